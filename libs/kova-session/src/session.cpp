/*
 * Runs one session as a single loop that waits on the control stream, link operations, host
 * channels, inbox, microphone and timers, handles the one event that won, then flushes outgoing
 * datagrams. Handlers change the shared Session directly; slower work goes to spawned tasks, which
 * are given a sender to the inbox. A datagram the link refuses as busy waits in a single held slot
 * and goes out before newer media. The loop ends once a close has been recorded, and a guard then
 * releases the link tasks and host channels.
 */
#include "kova_session/session.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <sodium.h>

#include "kova_rt/interval.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_session {

PermissionCell::PermissionCell(Permissions initial)
    : PermissionCell(kova_rt::watch::channel<Permissions>(initial)) {}

PermissionCell::PermissionCell(std::pair<kova_rt::watch::Sender<Permissions>, kova_rt::watch::Receiver<Permissions>> p)
    : tx_(std::move(p.first)), rx_(std::move(p.second)) {}

boost::asio::awaitable<void> until_revoked(kova_rt::watch::Receiver<Permissions> cell,
                                           std::function<bool(const Permissions&)> permitted) {
  bool open = true;
  while (open && permitted(cell.get_and_update())) {
    auto changed = co_await cell.changed();
    open = changed.has_value();
  }
}

// The channel is made here so that the constructor below can split one pair into both inbox ends.
Session::Session(OutboundSender outbound, boost::asio::any_io_executor executor, kova_rt::Clock& c)
    : Session(std::move(outbound), std::move(executor), c, kova_rt::mpsc::unbounded_channel<InboxEvent>()) {}

// The executor serves both the media state and the task set, so it is copied into the first and
// not moved.
Session::Session(OutboundSender outbound, boost::asio::any_io_executor executor, kova_rt::Clock& c,
                 std::pair<InboxSender, InboxReceiver> inbox_channel)
    : permission_cell(std::make_shared<PermissionCell>(Permissions{})),
      media(std::move(outbound), executor),
      clock(c),
      inbox_tx(std::move(inbox_channel.first)),
      inbox(std::move(inbox_channel.second)),
      feature_tasks(executor, kova_rt::TaskSet::Results::Drop) {
  // Audio capture results come back through the session's own inbox.
  media.post_audio_started = [tx = inbox_tx](AudioCaptureStarted a) mutable {
    // The callback owns its own sender, and returns false when the inbox does not take the result,
    // so the caller can tell that nobody will handle it.
    return tx.try_send(InboxEvent(std::move(a))).has_value();
  };
}

// The first close wins: later calls change nothing, so a failure that follows from the close
// cannot replace the original reason.
void Session::record_close(std::uint32_t code, std::string text, bool resumable, std::optional<ErrorKind> error) {
  if (closed) return;
  closed = true;
  close_record = CloseRecord{code, std::move(text), resumable, std::move(error)};
}

void Session::queue(kova::v1::HostMessage message) { queue_host_message(media.outbound, std::move(message)); }

// Best effort: with no listener, or one that does not take the entry, the activity is dropped and
// the session carries on.
void Session::report(SessionActivity a) {
  if (activity) (void)activity->try_send(std::move(a));
}

void Session::count(std::string_view metric) {
  if (metrics) metrics->counter(metric);
}

void Session::spawn_task(boost::asio::awaitable<void> task, std::string name) {
  feature_tasks.spawn(std::move(task), std::move(name));
}

// Writes the next sequence number big-endian into bytes 2 and 3, so 0x1234 becomes 0x12, 0x34.
// Datagrams under 4 bytes, or whose first byte is 6 or 127, pass unchanged and use up no number.
// The counter wraps from 65535 to 0.
void stamp_datagram(std::vector<std::uint8_t>& d, std::atomic<std::uint16_t>& sequence) {
  if (d.size() < 4 || d[0] == 6 || d[0] == 127) return;
  const std::uint16_t seq = sequence.fetch_add(1, std::memory_order_relaxed);
  d[2] = static_cast<std::uint8_t>(seq >> 8);
  d[3] = static_cast<std::uint8_t>(seq);
}

// SHA-256 over each format's type and bytes, both prefixed with a big-endian length. Without the
// prefixes "ab" followed by "c" would hash like "a" followed by "bc". The order of the formats
// counts, so the same formats in another order give another digest.
std::array<std::uint8_t, 32> clipboard_digest(std::span<const ClipData> formats) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& f : formats) {
    std::uint8_t len[8];
    const auto ml = static_cast<std::uint32_t>(f.mime.size());
    for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(ml >> (24 - 8 * i));
    crypto_hash_sha256_update(&st, len, 4);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(f.mime.data()), f.mime.size());
    const auto bl = static_cast<std::uint64_t>(f.bytes.size());
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bl >> (56 - 8 * i));
    crypto_hash_sha256_update(&st, len, 8);
    crypto_hash_sha256_update(&st, f.bytes.data(), f.bytes.size());
  }
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

namespace {

using kova_rt::Instant;

// A datagram refused as busy is kept (it is the one to retry first); any
// other refusal loses it, which the media layer's repair absorbs.
// Returns false when the link was busy.
bool send_media(Session& s, std::vector<std::uint8_t> d) {
  // Stamped before the attempt, so a datagram that ends up held keeps its number for the retry.
  stamp_datagram(d, *s.datagram_sequence);
  auto r = s.link->send_datagram(d);
  if (r || r.error() != DatagramSendError::Busy) return true;
  // This overwrites the slot, so it must be empty on entry; flush_session sees to that by retrying
  // the held datagram first and skipping new media while the link is busy.
  s.held_datagram = std::move(d);
  return false;
}

void put_u32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void flush_input_ack(Session& s, Instant now) {
  auto& a = s.input_ack;
  // Inside the interval pending stays set, so the acknowledgement is put off to a later flush and
  // then carries the newest values.
  if (!a.pending || (a.last_sent && now - *a.last_sent < kAckInterval)) return;
  a.pending = false;
  a.last_sent = now;
  std::vector<std::uint8_t> d(18, 0);
  // Bytes 2 and 3 stay zero here for stamp_datagram to fill in.
  d[0] = 8;
  put_u32(d, 4, a.epoch);
  put_u32(d, 8, a.first);
  put_u32(d, 12, a.second);
  std::uint64_t us = 0;
  // An arrival that is missing or later than now leaves the delay at 0, as a negative count would
  // turn huge when made unsigned.
  if (a.arrival && now >= *a.arrival) {
    us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *a.arrival).count());
  }
  // The delay has two bytes, so it saturates: 1000 µs is sent as 0x03, 0xe8, and 70 ms as 65535.
  us = std::min<std::uint64_t>(us, 65'535);
  d[16] = static_cast<std::uint8_t>(us >> 8);
  d[17] = static_cast<std::uint8_t>(us);
  // The flow may rewrite the acknowledgement, or return it empty, in which case nothing is sent
  // here.
  std::vector<std::uint8_t> out = s.media.flow ? s.media.flow->on_input_ack(std::move(d), now) : std::move(d);
  if (!out.empty()) {
    // An acknowledgement refused as busy waits like any media datagram, but
    // never displaces one already held.
    stamp_datagram(out, *s.datagram_sequence);
    auto r = s.link->send_datagram(out);
    if (!r && r.error() == DatagramSendError::Busy && !s.held_datagram) s.held_datagram = std::move(out);
  }
}

void drain_encoder_events(Session& s) {
  if (!s.media.flow) return;
  for (const auto& e : s.media.flow->take_encoder_events()) {
    using K = FlowEncoderEvent::Kind;
    // A rate limit applies to the whole session, so it is handled before the stream lookup that
    // the other kinds need.
    if (e.kind == K::RateLimit) {
      s.media.rate_limit = e.value;
      if (s.media.displays) s.media.displays->update_video_target(s.media);
      continue;
    }
    DisplayStreamEntry* entry = s.media.streams.find_stream(e.stream);
    // The stream may be gone by the time its event is drained; the event is then dropped.
    if (!entry) continue;
    switch (e.kind) {
      case K::KeyFrame: send_stream_command(*entry, stream_command::KeyFrame{}); break;
      case K::SettingA: send_stream_command(*entry, stream_command::EncoderSettingA{e.value}); break;
      case K::SettingB: send_stream_command(*entry, stream_command::EncoderSettingB{e.value}); break;
      // Not reached, since the branch above has already taken this kind.
      case K::RateLimit: break;
    }
  }
}

}  // namespace

// The order matters: the acknowledgement gets the first try, then the held datagram, then new
// media. New media is pulled from the flow only while the link accepts it, so what does not fit
// stays queued in the flow.
void flush_session(Session& s) {
  const Instant now = s.clock.now();
  flush_input_ack(s, now);
  bool busy = false;
  if (s.held_datagram) {
    auto d = std::move(*s.held_datagram);
    // Moving out of an optional leaves it engaged, so without the reset an emptied datagram would
    // be sent on the next flush.
    s.held_datagram.reset();
    // Already stamped: sent as it was.
    auto r = s.link->send_datagram(d);
    // Only a busy link puts the datagram back; any other outcome lets it go.
    if (!r && r.error() == DatagramSendError::Busy) {
      s.held_datagram = std::move(d);
      busy = true;
    }
  }
  if (!busy && s.media.flow) {
    while (auto d = s.media.flow->next_datagram(now)) {
      if (!send_media(s, std::move(*d))) break;
    }
  }
  drain_encoder_events(s);
}

namespace {

// ---- select with a rotated polling order --------------------------------

// A branch of a source the session may lack: silent while absent.
template <class B>
class MaybeBranch {
 public:
  using result_type = typename B::result_type;
  explicit MaybeBranch(std::optional<B> b) : b_(std::move(b)) {}
  // An absent source looks just like one that is not ready, so the select needs no special case
  // for it.
  std::optional<result_type> poll() { return b_ ? b_->poll() : std::nullopt; }
  void subscribe(const std::shared_ptr<kova_rt::detail::Waiter>& w, int index) {
    if (b_) b_->subscribe(w, index);
  }
  std::optional<result_type> fired() { return b_ ? b_->fired() : std::nullopt; }
  void unsubscribe(int fired, int index) {
    if (b_) b_->unsubscribe(fired, index);
  }

 private:
  std::optional<B> b_;
};

// Turns the runtime index k into a compile-time tuple index: the fold tries each N and only the
// match polls. The result is built by position and not by type, so two sources with the same
// result type stay apart.
template <class Tuple, class Result, std::size_t... I>
void poll_at(Tuple& t, std::size_t k, std::optional<Result>& out, std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (k != N) return;
    if (auto r = std::get<N>(t).poll()) out.emplace(std::in_place_index<N>, std::move(*r));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, std::size_t... I>
void subscribe_at(Tuple& t, std::size_t k, const std::shared_ptr<kova_rt::detail::Waiter>& w,
                  std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    // The waiter is given the tuple position and not the rotated one, so the index that fires
    // means the same source whatever the start was.
    if (k == N) std::get<N>(t).subscribe(w, static_cast<int>(N));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

// kova_rt::select, polling and registering from `start` onward so that no
// source can starve the ones after it. Consumes nothing from a source that
// did not win.
template <class... B>
boost::asio::awaitable<std::variant<typename B::result_type...>> rotated_select(std::size_t start, B... branches) {
  using Result = std::variant<typename B::result_type...>;
  constexpr std::size_t n = sizeof...(B);
  std::tuple<B...> t(std::move(branches)...);
  constexpr auto seq = std::index_sequence_for<B...>{};
  for (;;) {
    std::optional<Result> out;
    // The first ready source from start onward wins: with ten sources and start 7 the order is 7,
    // 8, 9, 0 and on to 6.
    for (std::size_t i = 0; i < n && !out; ++i) poll_at(t, (start + i) % n, out, seq);
    if (out) co_return std::move(*out);
    std::shared_ptr<kova_rt::detail::Waiter> waiter;
    int fired = co_await kova_rt::detail::wait_fired(
        [&](const std::shared_ptr<kova_rt::detail::Waiter>& w) {
          for (std::size_t i = 0; i < n; ++i) {
            // A source may fire while the others are still being registered; the rest are then
            // left alone.
            if (w->fired() != kova_rt::detail::Waiter::kPending) return;
            subscribe_at(t, (start + i) % n, w, seq);
          }
        },
        waiter);
    kova_rt::detail::unsubscribe_each(t, fired, seq);
    if (fired == kova_rt::detail::Waiter::kCancelled) kova_rt::detail::throw_cancelled();
    // The source that fired may have nothing to give after all; out then stays empty and the loop
    // polls again.
    kova_rt::detail::fired_at(t, fired, out, seq);
    if (out) co_return std::move(*out);
  }
}

std::size_t next_start() {
  // xorshift32 per thread: uniform enough over ten sources, and cheap.
  thread_local std::uint32_t x = 0x9e3779b9u;
  // The state starts nonzero and these steps keep it so; from zero it would stay at zero and the
  // order would never rotate.
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // The 10 is the number of branches session_main_loop passes, so adding one there means changing
  // it here.
  return x % 10;
}

using DatagramResult = std::expected<std::vector<std::uint8_t>, std::string>;
using UniResult = std::expected<std::unique_ptr<ControlRecv>, std::string>;
using BiResult = std::expected<LinkBiStream, std::string>;

// Takes the shared pointer by value so that the coroutine frame keeps the link alive while the
// operation is pending.
template <class T>
boost::asio::awaitable<T> run_op(std::shared_ptr<SessionLink> link, boost::asio::awaitable<T> (SessionLink::*op)()) {
  co_return co_await ((*link).*op)();
}

// The three pending link operations: each stays armed across iterations
// until it completes, so a datagram or stream is never dropped with an
// iteration that another source won.
struct LinkOps {
  kova_rt::JoinHandle<DatagramResult> datagram;
  kova_rt::JoinHandle<UniResult> uni;
  kova_rt::JoinHandle<BiResult> bi;

  // Starts only operations whose handle is empty. The main loop clears a handle once its result is
  // taken, and that is what starts the next one.
  void arm(Session& s) {
    const auto ex = s.media.executor;
    if (!datagram) datagram = kova_rt::spawn(ex, run_op(s.link, &SessionLink::recv_datagram), "link-dgram");
    if (!uni) uni = kova_rt::spawn(ex, run_op(s.link, &SessionLink::accept_uni), "link-uni");
    if (!bi) bi = kova_rt::spawn(ex, run_op(s.link, &SessionLink::accept_bi), "link-bi");
  }
};

// Flattens two layers of failure into one: a task that did not finish gets a fixed text, while the
// link's own error passes through unchanged.
template <class T>
std::expected<T, std::string> joined(std::expected<std::expected<T, std::string>, kova_rt::JoinError> r) {
  if (!r) return std::unexpected(std::string("link task ended"));
  return std::move(*r);
}

void link_failed(Session& s, const std::string& text) {
  s.record_close(0, "link closed", true, ErrorKind::link(text));
}

// The outer error means the stream ended, the inner one that an item could not be read. Lost links
// are recorded as resumable; a frame that is itself bad closes with code 8 and is not, since the
// peer broke the protocol.
void handle_control(Session& s, std::expected<ControlItem, kova_rt::RecvError> item) {
  if (!item) {
    s.record_close(0, "control stream ended", true, ErrorKind::peer_closed("control stream ended"));
    return;
  }
  if (!*item) {
    const ErrorKind& e = item->error();
    if (e.variant() == ErrorKind::Variant::Link) {
      s.record_close(0, "connection lost", true, e);
    } else {
      s.record_close(8, "bad control frame", false, e);
    }
    return;
  }
  dispatch_viewer_message(s, std::move(**item));
}

}  // namespace

boost::asio::awaitable<void> session_main_loop(Session& s) {
  kova_rt::Interval tick(s.clock, kTickPeriod, kova_rt::MissedTickPolicy::Delay);
  kova_rt::Timer pacing(s.clock);
  LinkOps ops;
  // A guard, so the cleanup also runs when the select throws on cancellation and not just when the
  // loop ends.
  struct Release {
    Session& s;
    LinkOps& ops;
    ~Release() {
      ops.datagram.abort();
      ops.uni.abort();
      ops.bi.abort();
      // Closing the command channel wakes its senders; the subscription and
      // the link reference go with the loop.
      if (s.host_commands) s.host_commands->close();
      s.host_commands.reset();
      s.host_events.reset();
    }
  } release{s, ops};
  // The session's tasks read the permissions from the cell; it starts out
  // as the admitted set.
  if (s.permission_cell) s.permission_cell->set(s.media.permissions);

  while (!s.closed) {
    ops.arm(s);
    const Instant now = s.clock.now();
    if (auto deadline = s.media.flow ? s.media.flow->next_deadline() : std::nullopt) {
      // A deadline already past is moved a little ahead of now, which keeps the loop from spinning
      // on a timer that is due at once.
      pacing.arm(std::max(*deadline, now + kPacingResolution));
    } else {
      // Without this a deadline armed earlier would still wake the loop.
      pacing.disarm();
    }
    using ControlB = kova_rt::mpsc::Receiver<ControlItem>::Branch;
    using EventB = kova_rt::broadcast::Receiver<HostEvent>::Branch;
    using CommandB = kova_rt::mpsc::Receiver<SessionCommand>::Branch;
    using MicB = kova_rt::mpsc::Receiver<MicChunk>::Branch;
    // The position of a branch here is its case number in the switch below, so the two must change
    // together.
    auto ev = co_await rotated_select(
        next_start(), MaybeBranch<ControlB>(s.control ? std::optional(s.control->on_recv()) : std::nullopt),
        ops.datagram.on_join(), ops.uni.on_join(), ops.bi.on_join(),
        MaybeBranch<EventB>(s.host_events ? std::optional(s.host_events->on_recv()) : std::nullopt),
        MaybeBranch<CommandB>(s.host_commands ? std::optional(s.host_commands->on_recv()) : std::nullopt),
        s.inbox.on_recv(), MaybeBranch<MicB>(s.mic ? std::optional(s.mic->on_recv()) : std::nullopt), tick.on_tick(),
        pacing.on_expiry());
    switch (ev.index()) {
      case 0: handle_control(s, std::move(std::get<0>(ev))); break;
      case 1: {
        // The handle is cleared before the result is looked at, so that arm starts the next
        // receive even if this one is dropped.
        ops.datagram = {};
        auto d = joined(std::move(std::get<1>(ev)));
        if (!d) {
          link_failed(s, d.error());
          break;
        }
        s.received_bytes += d->size();
        // Input handling updates input_ack, which the flush at the end of this same iteration may
        // send. With no input handler the datagram is counted and then dropped.
        if (s.input) s.input->handle_input_batch(*d, s.input_ack, s.clock.now());
        break;
      }
      case 2: {
        ops.uni = {};
        auto r = joined(std::move(std::get<2>(ev)));
        if (!r) {
          link_failed(s, r.error());
          break;
        }
        // The opening is read in a task, so a peer that opens a stream and then stalls does not
        // hold up the loop. A one-way stream has no send half, hence the nullptr.
        if (s.tasks) s.spawn_task(s.tasks->read_stream_open(std::move(*r), nullptr, s.inbox_tx), "stream-open");
        break;
      }
      case 3: {
        ops.bi = {};
        auto r = joined(std::move(std::get<3>(ev)));
        if (!r) {
          link_failed(s, r.error());
          break;
        }
        if (s.tasks) {
          s.spawn_task(s.tasks->read_stream_open(std::move(r->recv), std::move(r->send), s.inbox_tx), "stream-open");
        }
        break;
      }
      case 4: {
        auto e = std::move(std::get<4>(ev));
        // A closed broadcast stays closed: without dropping it the loop
        // would wake for it on every iteration.
        if (!e && e.error().kind == kova_rt::RecvError::Kind::Closed) {
          s.host_events.reset();
          break;
        }
        // Errors other than Closed go to the handler too, since the subscription is still usable
        // after them.
        handle_host_event(s, std::move(e));
        break;
      }
      case 5: {
        auto c = std::move(std::get<5>(ev));
        if (!c) {
          // Dropped for the same reason as the broadcast above: a closed channel would be ready on
          // every iteration.
          s.host_commands.reset();
          break;
        }
        handle_host_command(s, std::move(*c));
        break;
      }
      case 6: {
        auto e = std::move(std::get<6>(ev));
        if (e) handle_inbox_event(s, std::move(*e));
        break;
      }
      case 7: {
        auto c = std::move(std::get<7>(ev));
        if (!c) {
          s.mic.reset();
          break;
        }
        handle_mic_chunk(s, *c);
        break;
      }
      case 8: run_tick(s); break;
      case 9: break;  // pacing: the flush below sends what fell due
    }
    // Runs after each event, even one that closed the session, because the loop condition is
    // tested only afterwards; what is ready gets one last try.
    flush_session(s);
  }
}

}  // namespace kova_session
