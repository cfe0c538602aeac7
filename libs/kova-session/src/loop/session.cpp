#include "kova_session/loop/session.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "kova_rt/interval.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/timer.hpp"

namespace kova_session {

using kova::v1::CloseReason;

Session::Session(OutboundSender outbound, kova_rt::Executor executor, kova_rt::Clock& c)
    : Session(std::move(outbound), boost::asio::make_strand(executor), c,
              kova_rt::mpsc::unbounded_channel<InboxEvent>()) {}

Session::Session(OutboundSender outbound, kova_rt::Strand strand, kova_rt::Clock& c)
    : Session(std::move(outbound), std::move(strand), c, kova_rt::mpsc::unbounded_channel<InboxEvent>()) {}

Session::Session(OutboundSender outbound, kova_rt::Strand executor, kova_rt::Clock& c,
                 std::pair<InboxSender, InboxReceiver> inbox_channel)
    : strand(executor),
      clock(c),
      sources(std::move(inbox_channel)),
      media(std::move(outbound), executor),
      feature_tasks(executor, kova_rt::TaskSet::Results::Drop),
      permission_cell_(std::make_shared<PermissionCell>(Permissions{})) {
  const InboxSender& inbox_tx = sources.inbox_tx;
  // Audio capture results come back through the session's own inbox.
  media.post_audio_started = [tx = inbox_tx](AudioCaptureStarted a) mutable {
    return tx.try_send(InboxEvent(std::move(a))).has_value();
  };
  media.clock = &clock;
  media.pacer = std::make_shared<TransferPacer>(clock);
  auto [media_tx, media_rx_end] = kova_rt::mpsc::channel<MediaInput>(kMediaQueue);
  media.media_tx = std::move(media_tx);
  sources.media = std::move(media_rx_end);
  media.display_posts.start_result = [tx = inbox_tx](DisplayStartOutcome r) mutable {
    return tx.try_send(InboxEvent(std::move(r))).has_value();
  };
  media.display_posts.restart_due = [tx = inbox_tx](std::uint32_t display) mutable {
    return tx.try_send(InboxEvent(inbox::RestartTimerFired{display})).has_value();
  };
  media.display_posts.stream_ended = [tx = inbox_tx](std::uint32_t display, std::uint8_t stream,
                                                     std::optional<HostError> error) mutable {
    return tx.try_send(InboxEvent(inbox::DisplayStreamEnded{display, std::move(error), stream})).has_value();
  };
  media.display_posts.mode_suggestion = [tx = inbox_tx](std::uint32_t display, std::uint8_t stream,
                                                        bool to_video) mutable {
    return tx.try_send(InboxEvent(inbox::ModeSuggestion{display, stream, to_video})).has_value();
  };
  media.display_posts.go_ahead = [tx = inbox_tx](std::uint32_t display, std::uint8_t stream,
                                                 kova_rt::oneshot::Sender<bool> reply) mutable {
    return tx.try_send(InboxEvent(inbox::ScreenGoAhead{std::move(reply), display, stream})).has_value();
  };
}

void Session::queue(kova::v1::HostMessage message) { queue_host_message(media.outbound, std::move(message)); }

void Session::report(SessionActivity a) {
  if (ports.activity) (void)ports.activity->try_send(std::move(a));
}

void Session::count(std::string_view metric) {
  if (ports.metrics) ports.metrics->counter(metric);
}

void Session::set_permissions(const Permissions& now) {
  media.permissions = now;
  permission_cell_->set(now);
}

const DatagramCounter& Session::datagram_sequence() const { return data ? data->sequence() : datagram_sequence_; }

void Session::spawn_task(boost::asio::awaitable<void> task, std::string name) {
  feature_tasks.spawn(std::move(task), std::move(name));
}

namespace {

// What the flow asks of the encoders: key frames, recoveries and long-term
// reference acknowledgements go to their stream; a new target becomes the
// session's flow target and the streams' rates.
void drain_encoder_events(Session& s) {
  if (!s.data) return;
  while (auto e = s.data->poll_event()) {
    std::visit(
        [&]<class E>(const E& ev) {
          if constexpr (std::is_same_v<E, kova_flow::TargetUpdate>) {
            s.media.flow_target = FlowTarget{ev.rate, ev.frame_rate};
            if (s.media.displays) s.media.displays->update_video_target(s.media);
          } else {
            DisplayStreamEntry* entry = s.media.streams.find_stream(ev.stream);
            if (!entry) return;
            if constexpr (std::is_same_v<E, kova_flow::KeyFrameNeeded>) {
              send_stream_command(*entry, stream_command::KeyFrame{});
            } else if constexpr (std::is_same_v<E, kova_flow::RecoveryNeeded>) {
              send_stream_command(*entry, stream_command::Recover{ev.ltr_frame});
            } else if constexpr (std::is_same_v<E, kova_flow::LtrAcknowledged>) {
              send_stream_command(*entry, stream_command::AckLongTermRef{ev.frame_number});
            }
          }
        },
        *e);
  }
}

}  // namespace

void send_datagram(Session& s, std::vector<std::uint8_t> datagram, kova_rt::Instant now) {
  kova_rt::assert_on(s.strand);
  if (s.data) {
    s.data->send_datagram(std::move(datagram), now);
  } else if (s.ports.link && !s.handed_over) {
    kova_flow::stamp_sequence(datagram, *s.datagram_sequence(), kova_flow::StampPath::Direct);
    (void)s.ports.link->send_datagram(std::move(datagram));
  }
}

// A call plays from its acceptance (states 1 to 3 are idle and the two
// pending asks).
void sync_data_routes(Session& s) {
  if (!s.data) return;
  s.data->routes.voice = s.call.playing() ? s.ports.voice : nullptr;
  s.data->routes.microphone = s.permissions().microphone;
}

void handle_media_input(Session& s, MediaInput input) {
  kova_rt::assert_on(s.strand);
  auto& frame = std::get<kova_flow::EncodedFrame>(input);
  const kova_rt::Instant now = s.clock.now();
  // Frames of a stream the session already stopped (still in the queue)
  // go nowhere; those of a stream whose start is not answered yet wait for
  // it, so that the viewer hears of the stream before its first datagram.
  DisplayStreamEntry* entry = s.media.streams.find_stream(frame.stream);
  if (!entry) {
    auto& pending = s.media.streams.pending_starts;
    auto p = std::find_if(pending.begin(), pending.end(), [&](const auto& x) { return x.stream == frame.stream; });
    if (p != pending.end() && p->early_frames.size() < kEarlyFrames) p->early_frames.push_back(std::move(frame));
    return;
  }
  if (entry->stopped) return;
  if (s.media.notice_on_next_picture) {
    kova::v1::HostMessage m;
    m.set_notice(std::move(*s.media.notice_on_next_picture));
    s.media.notice_on_next_picture.reset();
    s.queue(std::move(m));
  }
  if (entry->rates && !frame.flags.has(kova_flow::FrameFlags::KEY)) {
    entry->rates->add(now, frame.payload.size());
  }
  const auto now_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  s.stats.window().record_frame(now, frame.stream, now_us, frame.capture_us);
  if (s.media.displays) s.media.displays->frame_ready(s.media, frame.stream);
  if (!s.data) return;
  // A frame lasts one interval of the session's frame-rate cap (5 to 240
  // frames a second: 4 to 200 ms).
  const std::uint32_t fps = frame_rate_cap(s.media.settings.max_fps(), s.media.viewer_max_fps);
  kova_flow::FrameSample sample;
  sample.key = frame.stream;
  sample.units = static_cast<std::uint8_t>(std::clamp<std::uint32_t>((1000 + fps / 2) / fps, 1, 255));
  sample.flags = frame.flags.bits;
  sample.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(frame.payload.size(), std::numeric_limits<std::uint32_t>::max()));
  sample.capture_us = frame.capture_us;
  if (frame.capture_us != 0 && now_us >= frame.capture_us) {
    sample.figures[0] = static_cast<float>(now_us - frame.capture_us) / 1000.0F;
  }
  s.data->send_video_frame(std::move(frame), sample, now + kVideoFrameDeadline);
}

void flush_session(Session& s) {
  kova_rt::assert_on(s.strand);
  if (s.data) s.data->flush();
  drain_encoder_events(s);
}

namespace {

using kova_rt::Instant;

std::size_t next_start() {
  // xorshift32 per thread: uniform enough over the loop's sources, and cheap.
  thread_local std::uint32_t x = 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

using UniResult = std::expected<std::unique_ptr<ControlRecv>, LinkFailure>;
using BiResult = std::expected<LinkBiStream, LinkFailure>;

template <class T>
boost::asio::awaitable<T> run_op(std::shared_ptr<SessionLink> link, boost::asio::awaitable<T> (SessionLink::*op)()) {
  co_return co_await ((*link).*op)();
}

boost::asio::awaitable<void> wait_room(std::shared_ptr<DataPlane> plane) { co_await plane->room(); }

// The link's long-lived tasks: the two stream accepts (each stays armed
// across iterations until it completes, so a stream is never dropped with an
// iteration that another source won; either fails once the link is gone),
// and the wait for room while the link is full. The viewer's datagrams need
// no task: the data plane is the link's datagram sink.
struct LinkOps {
  kova_rt::JoinHandle<UniResult> uni;
  kova_rt::JoinHandle<BiResult> bi;
  kova_rt::JoinHandle<void> room;

  void arm(Session& s) {
    const auto& ex = s.strand;
    if (!uni) uni = kova_rt::spawn(ex, run_op(s.ports.link, &SessionLink::accept_uni), "link-uni");
    if (!bi) bi = kova_rt::spawn(ex, run_op(s.ports.link, &SessionLink::accept_bi), "link-bi");
    if (s.data->link_full() && !room) room = kova_rt::spawn(ex, wait_room(s.data), "link-room");
  }
  void abort() {
    uni.abort();
    bi.abort();
    room.abort();
  }
};

// A link task that did not end by itself counts as a failed link.
template <class T>
std::expected<T, LinkFailure> joined(std::expected<std::expected<T, LinkFailure>, kova_rt::JoinError> r) {
  if (!r) return std::unexpected(LinkFailure::Failed);
  return std::move(*r);
}

void link_failed(Session& s, LinkFailure failure) {
  s.record_close(CloseReason::CLOSE_REASON_NORMAL, "link closed", true, ErrorKind::link(to_string(failure)));
}

void handle_control(Session& s, std::expected<ControlItem, kova_rt::RecvError> item) {
  if (!item) {
    s.record_close(CloseReason::CLOSE_REASON_NORMAL, "control stream ended", true,
                   ErrorKind::peer_closed("control stream ended"));
    return;
  }
  if (!*item) {
    const ErrorKind& e = item->error();
    if (e.variant() == ErrorKind::Variant::Link) {
      s.record_close(CloseReason::CLOSE_REASON_NORMAL, "connection lost", true, e);
    } else {
      s.record_close(CloseReason::CLOSE_REASON_PROTOCOL_ERROR, "bad control frame", false, e);
    }
    return;
  }
  dispatch_viewer_message(s, std::move(**item));
}

}  // namespace

kova_rt::JoinHandle<void> spawn_session_main_loop(Session& s) {
  return kova_rt::spawn(s.strand, session_main_loop(s), "session");
}

boost::asio::awaitable<void> session_main_loop(Session& s) {
  kova_rt::assert_on(s.strand);
  kova_rt::Interval tick(s.clock, kTickPeriod, kova_rt::MissedTickPolicy::Delay);
  kova_rt::Timer pacing(s.clock);
  LinkOps ops;
  struct Release {
    Session& s;
    LinkOps& ops;
    ~Release() {
      ops.abort();
      // Closing the command channel wakes its senders; the subscription and
      // the link reference go with the loop.
      if (s.data) s.data->detach();
      auto& in = s.sources;
      if (in.host_commands) in.host_commands->close();
      in.host_commands.reset();
      in.host_events.reset();
    }
  } release{s, ops};
  // The session's tasks read the permissions from the cell; it starts out
  // as the admitted set.
  s.set_permissions(s.media.permissions);
  // The screen-update writers open their streams on the session's link.
  s.media.link = s.ports.link;
  // Without a flow handed in the session sends through the pass-through
  // flow: plain datagrams, stamped from the session's own counter.
  s.data = std::make_shared<DataPlane>(s.clock, s.strand, s.ports.link, s.ports.input, s.media.flow,
                                       s.datagram_sequence());
  s.media.flow = s.data->flow();
  if (s.handed_over) s.data->silence();
  if (s.ports.flow_trace) s.data->set_trace(std::move(s.ports.flow_trace));
  s.data->routes.touch = [entry = s.ports.table_entry](kova_rt::Instant now) {
    if (entry) entry->touch(now);
  };
  s.data->routes.unsupported = [&s](std::uint32_t kind, kova_rt::Instant) {
    send_unsupported(s, kind, 0, std::nullopt);
  };
  sync_data_routes(s);
  if (s.ports.input && s.media.display_service) {
    s.ports.input->set_layout_generation(s.media.display_service->current_layout().generation);
  }
  s.data->attach();

  SessionSources& in = s.sources;
  for (auto& command : std::exchange(in.early_commands, {})) handle_host_command(s, std::move(command));
  while (!s.close.closed()) {
    s.stats.count_round();
    ops.arm(s);
    const Instant now = s.clock.now();
    // While the link is full the room wait wakes the loop, not the pacing.
    // A deadline at or after the next tick needs no timer of its own: the
    // tick wakes the loop first and the flush after it sends what is due
    // (the flow's upkeep wake-up, 20 ms after its latest event, would
    // otherwise chase the clock and wake the loop for nothing).
    auto deadline = s.data->next_deadline();
    if (deadline) deadline = std::max(*deadline, now + kPacingResolution);
    if (deadline && *deadline < tick.next()) {
      pacing.arm(*deadline);
    } else {
      pacing.disarm();
    }
    using kova_rt::maybe_branch;
    auto ev = co_await kova_rt::select_from(
        next_start(), maybe_branch(in.control.has_value(), [&] { return in.control->on_recv(); }), ops.uni.on_join(),
        ops.bi.on_join(), maybe_branch(in.host_events.has_value(), [&] { return in.host_events->on_recv(); }),
        maybe_branch(in.host_commands.has_value(), [&] { return in.host_commands->on_recv(); }), in.inbox.on_recv(),
        maybe_branch(in.mic.has_value(), [&] { return in.mic->on_recv(); }), tick.on_tick(), pacing.on_expiry(),
        maybe_branch(static_cast<bool>(ops.room), [&] { return ops.room.on_join(); }),
        maybe_branch(in.media.has_value(), [&] { return in.media->on_recv(); }));
    switch (ev.index()) {
      case 0: handle_control(s, std::move(std::get<0>(ev))); break;
      case 1: {
        ops.uni = {};
        auto r = joined(std::move(std::get<1>(ev)));
        if (!r) {
          link_failed(s, r.error());
          break;
        }
        if (s.ports.tasks) {
          s.spawn_task(s.ports.tasks->read_stream_open(std::move(*r), nullptr, in.inbox_tx, s.clock), "stream-open");
        }
        break;
      }
      case 2: {
        ops.bi = {};
        auto r = joined(std::move(std::get<2>(ev)));
        if (!r) {
          link_failed(s, r.error());
          break;
        }
        if (s.ports.tasks) {
          s.spawn_task(s.ports.tasks->read_stream_open(std::move(r->recv), std::move(r->send), in.inbox_tx, s.clock),
                       "stream-open");
        }
        break;
      }
      case 3: {
        auto e = std::move(std::get<3>(ev));
        // A closed broadcast stays closed: without dropping it the loop
        // would wake for it on every iteration.
        if (!e && e.error().kind == kova_rt::RecvError::Kind::Closed) {
          in.host_events.reset();
          break;
        }
        handle_host_event(s, std::move(e));
        break;
      }
      case 4: {
        auto c = std::move(std::get<4>(ev));
        if (!c) {
          in.host_commands.reset();
          break;
        }
        handle_host_command(s, std::move(*c));
        break;
      }
      case 5: {
        auto e = std::move(std::get<5>(ev));
        if (e) handle_inbox_event(s, std::move(*e));
        break;
      }
      case 6: {
        auto c = std::move(std::get<6>(ev));
        if (!c) {
          in.mic.reset();
          break;
        }
        handle_mic_chunk(s, *c);
        break;
      }
      case 7: run_tick(s); break;
      case 8: break;  // pacing: the flush below sends what fell due
      case 9: ops.room = {}; break;  // room on the link: the flush below retries
      case 10: {
        auto item = std::move(std::get<10>(ev));
        if (!item) {
          in.media.reset();
          break;
        }
        handle_media_input(s, std::move(*item));
        break;
      }
    }
    flush_session(s);
  }
}

}  // namespace kova_session
