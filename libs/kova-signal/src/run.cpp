#include "kova_signal/run.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "kova_rt/interval.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "use_tuple.hpp"

namespace kova_signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using kova_rt::Duration;
using kova_rt::Instant;

constexpr kova_rt::log::Logger kRunLog{"kova_signal::run"};
using detail::use_tuple;
// A connection that lasted longer than this starts the back-off afresh.
constexpr auto kBackoffReset = std::chrono::seconds(30);
// How long the close at stop may wait for the server's answering close.
constexpr auto kCloseGrace = std::chrono::seconds(1);

std::uint64_t fresh_seed() {
  std::array<std::uint8_t, 8> bytes{};
  if (kova_trust::crypto::random_bytes(bytes)) {
    std::uint64_t seed = 0;
    for (auto b : bytes) seed = (seed << 8) | b;
    return seed;
  }
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// One result of the connection's reader.
struct ReadEvent {
  enum class Kind : std::uint8_t { Message, Malformed, Closed, Failed };
  Kind kind = Kind::Closed;
  pb::SignalToClient message;
  std::string error;
};

using LastReceived = std::atomic<Instant::rep>;

bool closed_by_peer(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// The connection's one reader. A Beast read that is cancelled may leave the
// stream unusable, so reads are never raced per loop turn: this task reads
// until the stream fails or the run loop closes it, and hands each result on.
asio::awaitable<void> read_loop(std::shared_ptr<SignalWebSocket> ws, kova_rt::mpsc::Sender<ReadEvent> out,
                                kova_rt::Clock& clock, std::shared_ptr<LastReceived> last) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    (void)n;
    last->store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    ReadEvent ev;
    if (ec) {
      ev.kind = closed_by_peer(ec) ? ReadEvent::Kind::Closed : ReadEvent::Kind::Failed;
      ev.error = ec.message();
    } else if (!ws->got_binary()) {
      ev.kind = ReadEvent::Kind::Closed;
    } else {
      const auto data = buffer.cdata();
      auto decoded = decode_signal_to_client(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (decoded) {
        ev.kind = ReadEvent::Kind::Message;
        ev.message = std::move(*decoded);
      } else {
        ev.kind = ReadEvent::Kind::Malformed;
      }
    }
    const bool last_event = ev.kind != ReadEvent::Kind::Message;
    if (!co_await out.send(std::move(ev)) || last_event) co_return;
  }
}

// Whether the writer is inside a write; read and written on the connection's
// strand only.
struct WriterState {
  bool writing = false;
};

// The connection's one writer: takes the send queue's frames in order and
// writes each. A write that blocks (a server that stopped reading) holds only
// this task, so the run loop still runs its keepalive check and sees the
// stop. Ends with the reason the connection should end for.
asio::awaitable<std::string> write_loop(std::shared_ptr<SignalWebSocket> ws, kova_rt::mpsc::Receiver<SignalFrame> queue,
                                        std::shared_ptr<WriterState> state) {
  for (;;) {
    auto frame = co_await queue.recv();
    if (!frame) co_return "sender closed";
    state->writing = true;
    auto [ec, n] = co_await ws->async_write(asio::buffer(*frame), use_tuple);
    (void)n;
    state->writing = false;
    if (ec) co_return ec.message();
  }
}

SignalReply reply_of(pb::SignalToClient msg) {
  if (msg.msg_case() == pb::SignalToClient::MsgCase::kNotSet) return std::unexpected(SignalClientError::unsupported());
  if (msg.has_error()) {
    const auto& e = msg.error();
    return std::unexpected(SignalClientError::server(e.code(), e.detail(), e.retry_after_s()));
  }
  return msg;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using StopResult = std::expected<StopSignal, kova_rt::RecvError>;
using ReadResult = std::expected<ReadEvent, kova_rt::RecvError>;
using WriterResult = std::expected<std::string, kova_rt::JoinError>;

// What one turn of the loop got, from whichever source won.
struct Turn {
  enum class Source : std::uint8_t { Stop, Read, Writer, Tick };
  Source source = Source::Stop;
  std::optional<ReadResult> read;
  std::optional<WriterResult> writer;
};

template <class V>
Turn to_turn(V v) {
  Turn t;
  std::visit(Overloaded{[&](StopResult&&) { t.source = Turn::Source::Stop; },
                        [&](ReadResult&& r) {
                          t.source = Turn::Source::Read;
                          t.read.emplace(std::move(r));
                        },
                        [&](WriterResult&& w) {
                          t.source = Turn::Source::Writer;
                          t.writer.emplace(std::move(w));
                        },
                        [&](Instant) { t.source = Turn::Source::Tick; }},
             std::move(v));
  return t;
}

// select() polls its branches in order; starting each turn at a random one of
// the four keeps a busy source from starving the others.
asio::awaitable<Turn> next_turn(unsigned start, kova_rt::oneshot::Receiver<StopSignal>& stop,
                                kova_rt::mpsc::Receiver<ReadEvent>& reads, kova_rt::JoinHandle<std::string>& writer,
                                kova_rt::Interval& tick) {
  using kova_rt::select;
  switch (start % 4) {
    case 0:
      co_return to_turn(co_await select(stop.on_recv(), reads.on_recv(), writer.on_join(), tick.on_tick()));
    case 1:
      co_return to_turn(co_await select(reads.on_recv(), writer.on_join(), tick.on_tick(), stop.on_recv()));
    case 2:
      co_return to_turn(co_await select(writer.on_join(), tick.on_tick(), stop.on_recv(), reads.on_recv()));
    default:
      co_return to_turn(co_await select(tick.on_tick(), stop.on_recv(), reads.on_recv(), writer.on_join()));
  }
}

struct Ended {
  bool stopped = false;
  std::string reason;
};

void route(SignalShared& shared, pb::SignalToClient msg) {
  if (msg.id() != 0) {
    if (auto slot = shared.take_pending(msg.id())) {
      // A requester that has gone drops the reply.
      (void)slot->send(reply_of(std::move(msg)));
      return;
    }
  }
  (void)shared.events.send(std::move(msg));
}

// Whether the connection's socket takes more bytes right now.
bool socket_takes_bytes(SignalWebSocket& ws) {
  pollfd p{ws.next_layer().lowest_layer().native_handle(), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Runs one installed connection until it ends or the stop signal comes.
asio::awaitable<Ended> drive(SignalShared& shared, RegisteredConnection conn,
                             kova_rt::oneshot::Receiver<StopSignal>& stop, kova_rt::Clock& clock,
                             std::mt19937_64& rng) {
  std::shared_ptr<SignalWebSocket> ws(std::move(conn.ws));
  auto last = std::make_shared<LastReceived>(clock.now().time_since_epoch().count());
  // Pings and pongs count as traffic; Beast answers pings itself.
  ws->control_callback([last, &clock](websocket::frame_type, beast::string_view) {
    last->store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
  });
  auto [reads_tx, reads] = kova_rt::mpsc::channel<ReadEvent>(16);
  auto ex = co_await asio::this_coro::executor;
  auto reader = kova_rt::spawn(ex, read_loop(ws, std::move(reads_tx), clock, last), "signal-read");
  auto writer_state = std::make_shared<WriterState>();
  auto writer = kova_rt::spawn(ex, write_loop(ws, std::move(conn.queue), writer_state), "signal-write");

  const Duration interval = conn.keepalive;
  const Duration limit = interval * 2 + interval / 2;
  kova_rt::Interval keepalive(clock, interval, kova_rt::MissedTickPolicy::Skip);

  Ended ended;
  for (bool done = false; !done;) {
    Turn turn = co_await next_turn(static_cast<unsigned>(rng() & 3), stop, reads, writer, keepalive);
    switch (turn.source) {
      case Turn::Source::Stop:
        ended.stopped = true;
        done = true;
        break;
      case Turn::Source::Read: {
        if (!*turn.read) {
          ended.reason = "closed by server";
          done = true;
          break;
        }
        ReadEvent& ev = **turn.read;
        switch (ev.kind) {
          case ReadEvent::Kind::Message:
            route(shared, std::move(ev.message));
            break;
          case ReadEvent::Kind::Malformed:
            ended.reason = "malformed frame";
            done = true;
            break;
          case ReadEvent::Kind::Closed:
            ended.reason = "closed by server";
            done = true;
            break;
          case ReadEvent::Kind::Failed:
            ended.reason = ev.error;
            done = true;
            break;
        }
        break;
      }
      case Turn::Source::Writer:
        ended.reason = *turn.writer ? std::move(**turn.writer) : std::string("sender closed");
        done = true;
        break;
      case Turn::Source::Tick: {
        const Instant last_rx{Duration(last->load(std::memory_order_relaxed))};
        if (clock.now() - last_rx > limit) {
          ended.reason = "keepalive timeout";
          done = true;
        }
        break;
      }
    }
  }

  shared.set_queue(std::nullopt);
  // A writer waiting for its next frame is ended here; one inside a write
  // ends with the socket below.
  asio::steady_timer grace(ex, kCloseGrace);
  bool write_blocked = writer_state->writing;
  bool writer_joined = false;
  if (ended.stopped && write_blocked && socket_takes_bytes(*ws)) {
    // A write with room in the socket is not stuck: its bytes may even have
    // gone without the writer resumed yet. It gets the close grace to end
    // (the queue is closed, so the writer ends with it) before the close is
    // given up as stuck behind it. A write waiting for room is stuck behind
    // a server that stopped reading, and the stop does not wait for it.
    auto r = co_await (writer.join() || grace.async_wait(use_tuple));
    writer_joined = r.index() == 0;
    write_blocked = !writer_joined;
  }
  if (!write_blocked && !writer_joined) (void)co_await writer.shutdown();
  if (ended.stopped && !write_blocked) {
    // A close with no code and no reason; the server's answer is awaited
    // for what is left of the grace, and a failure changes nothing. Behind
    // a blocked write the close could not go out: the socket is just closed.
    (void)co_await (ws->async_close(websocket::close_reason{}, use_tuple) || grace.async_wait(use_tuple));
  }
  error_code ignored;
  ws->next_layer().lowest_layer().close(ignored);
  // The reader and a blocked writer end on the closed socket; without a
  // receiver the reader drops what it read.
  { auto gone = std::move(reads); }
  (void)co_await reader.join();
  if (write_blocked) (void)co_await writer.join();
  co_return ended;
}

}  // namespace

Duration keepalive_interval(std::uint32_t keepalive_s) {
  return std::chrono::seconds(std::clamp<std::uint32_t>(keepalive_s, 5, 120));
}

SignalBackoff::SignalBackoff(Duration reconnect_min, Duration reconnect_max, std::uint64_t seed)
    : initial_(std::max<Duration>(reconnect_min, std::chrono::milliseconds(1))),
      ceiling_(),
      cap_(std::max(initial_, reconnect_max)),
      rng_(seed) {
  ceiling_ = std::max(initial_, cap_ / 2);
}

Duration SignalBackoff::next() {
  // 24 random bits give every float in [0, 1) on the 2^-24 grid, never 1.
  const float r = static_cast<float>(rng_() >> 40) * 0x1p-24f;
  return next(r);
}

Duration SignalBackoff::next(float r) {
  using FloatSeconds = std::chrono::duration<float>;
  Duration base;
  if (!current_) {
    base = initial_;
  } else if (*current_ < ceiling_) {
    const float grown = FloatSeconds(*current_).count() * 2.0f;
    base = std::min(std::chrono::duration_cast<Duration>(FloatSeconds(grown)), ceiling_);
  } else {
    base = *current_;
  }
  current_ = base;
  const float base_s = FloatSeconds(base).count();
  const float jittered = base_s + base_s * r;
  return std::min(std::chrono::duration_cast<Duration>(FloatSeconds(jittered)), cap_);
}

RegisteredConnection signal_install(SignalShared& shared, SignalConnection connection) {
  shared.set_server_info(connection.server_info);
  shared.set_last_registered(connection.registered);
  auto [tx, rx] = kova_rt::mpsc::channel<SignalFrame>(kSendQueueCapacity);
  if (auto viewers = shared.trusted_viewers(); !viewers.empty()) {
    pb::ClientToSignal envelope;
    envelope.mutable_trusted_viewers()->set_viewers(std::move(viewers));
    (void)tx.try_send(encode_client_frame(envelope));
  }
  shared.set_queue(std::move(tx));
  shared.status.send(SignalStatus{SignalStatus::Connected{connection.registered.device_id()}});
  return RegisteredConnection{std::move(connection.ws), keepalive_interval(connection.server_info.keepalive_s()),
                              std::move(rx)};
}

asio::awaitable<void> signal_run(std::shared_ptr<SignalShared> shared, kova_rt::oneshot::Receiver<StopSignal> stop,
                                 std::optional<RegisteredConnection> first, kova_rt::Clock& clock) {
  const auto make_backoff = [&] {
    return SignalBackoff(shared->config.reconnect_min, shared->config.reconnect_max, fresh_seed());
  };
  SignalBackoff backoff = make_backoff();
  std::mt19937_64 rng(fresh_seed());
  std::optional<RegisteredConnection> conn = std::move(first);
  const auto ex = co_await asio::this_coro::executor;

  for (;;) {
    std::string reason;
    if (!conn) {
      shared->status.send(SignalStatus{SignalStatus::Connecting{}});
      auto attempt = kova_rt::spawn(ex, connect_with_timeout(*shared), "signal-connect");
      auto raced = co_await kova_rt::select(stop.on_recv(), attempt.on_join());
      if (raced.index() == 0) {
        (void)co_await attempt.shutdown();
        break;
      }
      auto joined = std::move(std::get<1>(raced));
      if (!joined) {
        reason = "signal connect failed";
      } else if (!*joined) {
        reason = joined->error().message();
      } else {
        conn = signal_install(*shared, std::move(**joined));
      }
    }
    if (conn) {
      const Instant started = clock.now();
      Ended ended = co_await drive(*shared, std::move(*conn), stop, clock, rng);
      conn.reset();
      shared->fail_pending();
      if (ended.stopped) break;
      reason = std::move(ended.reason);
      if (clock.now() - started > kBackoffReset) backoff = make_backoff();
    }

    const Duration delay = backoff.next();
    shared->status.send(SignalStatus{SignalStatus::Disconnected{reason, delay}});
    kRunLog.debug("signal reconnect scheduled",
                  kova_rt::log::kv("delay", fmt::format("{:.3f}s", std::chrono::duration<double>(delay).count())),
                  kova_rt::log::kv("reason", reason));
    auto waited = co_await kova_rt::select(stop.on_recv(), shared->reconnect_now.on_notified(),
                                           kova_rt::on_timeout(clock, delay));
    if (waited.index() == 0) break;
  }

  shared->set_queue(std::nullopt);
  shared->fail_pending();
  shared->status.send(SignalStatus{SignalStatus::Stopped{}});
}

}  // namespace kova_signal
