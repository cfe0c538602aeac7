#include "kova_session/handshake/session_start.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "kova/v1/chat.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_session/loop/session_voice.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_wire/names.hpp"

namespace kova_session {
namespace {

constexpr std::int32_t kFeatureChatMessages = 14;
constexpr kova_rt::log::Logger kSessionStartLog("kova_host::net::session");

class TableEntry final : public SessionTableEntry {
 public:
  TableEntry(std::shared_ptr<SessionTable> table, SessionId id) : table_(std::move(table)), id_(id) {}
  void touch(kova_rt::Instant now) override { table_->touch(id_, now); }
  void store_settings(const kova::v1::SessionSettings& settings) override { table_->store_settings(id_, settings); }
  void remove() override { table_->remove(id_); }

 private:
  std::shared_ptr<SessionTable> table_;
  SessionId id_;
};

// Carries the joined kova session's events into the session: its end goes
// through the inbox like any of the session's own events; a chat line goes to
// the viewer as it is, when the viewer speaks chat.
boost::asio::awaitable<void> forward_joined(kova_rt::mpsc::Receiver<JoinedEvent> events, InboxSender inbox,
                                            OutboundSender outbound, bool chat) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (std::holds_alternative<JoinedEnd>(*event)) {
      if (!inbox.try_send(inbox::KovaSessionEnded{})) co_return;
      continue;
    }
    const auto& line = std::get<ChatEntry>(*event);
    if (!chat) continue;
    kova::v1::HostMessage m;
    auto* c = m.mutable_chat();
    c->set_id(line.id);
    c->set_text(line.text);
    c->set_sent_ms(line.sent_ms);
    c->set_from_viewer(line.from_viewer);
    queue_host_message(outbound, std::move(m));
  }
}

// The counter the session's datagrams are numbered from: its flow's when the
// flow numbers them, else the session's own.
kova_flow::SequenceCounter sequence_counter(Session& s) {
  if (s.media.flow) {
    if (auto counter = s.media.flow->sequence_counter()) return counter;
  }
  return s.datagram_sequence();
}

Numbering numbering(Session& s) {
  return {sequence_counter(s)->load(), s.media.streams.stream_epoch, s.media.audio.epochs};
}

void set_numbering(Session& s, const Numbering& from) {
  sequence_counter(s)->store(from.next_sequence);
  s.datagram_sequence()->store(from.next_sequence);
  s.media.streams.stream_epoch = std::max(from.next_epoch, s.media.streams.stream_epoch);
  s.media.audio.epochs = std::max(from.next_audio_epoch, s.media.audio.epochs);
}

// A running session's numbering, as a resume over another link takes it
// over. The session's fields are its strand's: the hand-over runs there.
class SessionNumbering final : public RunningNumbering {
 public:
  explicit SessionNumbering(const std::shared_ptr<Session>& s) : session_(s), strand_(s->strand) {}

  boost::asio::awaitable<std::optional<Numbering>> hand_over(const SessionKey& successor) override {
    auto task = kova_rt::spawn(
        strand_,
        [](std::weak_ptr<Session> weak, SessionKey successor) -> boost::asio::awaitable<std::optional<Numbering>> {
          const auto s = weak.lock();
          if (!s) co_return std::nullopt;
          // Silenced first, then read: no number drawn after the read.
          s->handed_over = true;
          if (s->data) s->data->silence();
          // Its viewer is served by the successor now: the old session
          // ends (its next iteration at the latest tick), so that its link
          // hears no more of it and nothing it asks is answered.
          s->close.record_replaced(successor);
          co_return numbering(*s);
        }(session_, successor),
        "numbering-hand-over");
    auto got = co_await task.join();
    if (got && *got) co_return *got;
    std::lock_guard lock(m_);
    co_return ended_;
  }

  // The session has ended here: a later hand-over gives this.
  void ended(Numbering at) {
    std::lock_guard lock(m_);
    ended_ = at;
  }

 private:
  std::weak_ptr<Session> session_;
  kova_rt::Strand strand_;
  std::mutex m_;
  std::optional<Numbering> ended_;
};

std::shared_ptr<Session> build_session(HandshakeResult& r, const SessionStartServices& services, SessionParts parts,
                                       boost::asio::any_io_executor ex) {
  // The session runs on its link's strand (the viewer's); a link without one
  // gets the session a strand of its own on the runtime the handshake runs on.
  auto& context = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
  const std::optional<kova_rt::Strand> link_strand = r.link ? r.link->strand() : std::nullopt;
  auto s = link_strand ? std::make_shared<Session>(r.outbound, *link_strand, services.clock)
                       : std::make_shared<Session>(r.outbound, kova_rt::executor_of(context), services.clock);
  s->peer.id = r.session_id;
  s->peer.console_uid = r.console_uid;
  s->peer.auth_method = kova_wire::enum_number(r.method);
  s->peer.granted = r.granted;
  s->set_permissions(r.granted);
  if (r.joined) {
    s->kova.join(std::move(*r.joined), services.kova);
    r.joined.reset();
  }
  if (r.kept) s->terminals.emplace(services.kept, *r.kept, r.outbound, s->strand, s->feature_tasks);

  SessionMedia& m = s->media;
  m.session_id = r.session_id;
  m.features = r.features;
  // The desktop is the session's from here on.
  m.desktop = std::move(r.desktop);
  m.display_service = std::move(parts.display_service);
  // Without a flow of the host's the session sends through a pass-through
  // flow, which the settings and display code steer like any other.
  m.flow = flow_or_pass(std::move(parts.flow), r.link);
  m.displays = std::move(parts.displays);
  m.hello = std::make_shared<const kova::v1::ViewerHello>(r.hello);
  m.adaptive = adaptive_display_config(r.features);
  m.host_low_cpu = r.low_cpu;
  m.post_audio_started = [tx = s->sources.inbox_tx](AudioCaptureStarted a) mutable {
    return tx.try_send(std::move(a)).has_value();
  };

  SessionSources& in = s->sources;
  SessionPorts& ports = s->ports;
  in.control.emplace(std::move(r.control));
  in.host_commands = std::move(r.commands);
  r.commands.reset();
  in.early_commands = std::exchange(r.early_commands, {});
  ports.activity = std::move(r.activity);
  r.activity.reset();
  in.host_events = std::move(parts.host_events);
  in.mic = std::move(parts.mic);
  ports.link = r.link;
  ports.path_upgrade = r.path_upgrade;
  ports.flow_trace = std::move(r.flow_trace);
  ports.input = std::move(parts.input);
  ports.voice = std::move(parts.voice);
  if (!ports.voice) {
    // The session's own voice calls, fed by its own microphone channel.
    auto [mic_tx, mic_rx] = kova_rt::mpsc::channel<MicChunk>(kMicQueue);
    in.mic = std::move(mic_rx);
    ports.voice = std::make_shared<SessionVoice>(*s, std::move(mic_tx));
  }
  ports.tasks = std::move(parts.tasks);
  if (!ports.tasks) {
    std::shared_ptr<TunnelConnector> tunnels = services.tunnel_connector;
    if (auto own = tunnels ? tunnels->for_session() : nullptr) tunnels = std::move(own);
    ports.tasks = std::make_shared<SessionTasksImpl>(SessionTasksImpl::Parts{
        ports.link, services.tunnel_policy, std::move(tunnels), desktop_user(m), r.outbound,
        s->permission_cell(), s->media.features, std::move(parts.file_worker), s->media.pacer, ports.activity,
        r.viewer_key, &services.clock});
  }
  ports.metrics = services.metrics;
  ports.resources = std::move(parts.resources);
  ports.bulk_share = BulkShare::join(services.bulk_share);
  if (r.resume_token) {
    ports.table_entry = session_table_entry(services.sessions, r.session_id);
    m.store_inherited_selection = [table = services.sessions, id = r.session_id](std::span<const std::uint32_t> d) {
      table->store_displays(id, d);
    };
  }
  if (!ports.input) {
    // The session's own input path, from input epoch 1 (the one SessionReady
    // names).
    SessionInputPath::Hooks hooks;
    hooks.host = desktop_user(m);
    hooks.input_reset = [out = r.outbound](std::uint32_t epoch) mutable {
      kova::v1::InputReset reset;
      reset.set_epoch(epoch);
      kova::v1::HostMessage m;
      m.set_input_reset(std::move(reset));
      queue_host_message(out, std::move(m));
    };
    hooks.count = [metrics = services.metrics](std::string_view counter) { metrics->counter(counter); };
    hooks.touch = [entry = ports.table_entry](kova_rt::Instant now) {
      if (entry) entry->touch(now);
    };
    ports.input = std::make_shared<SessionInputPath>(1, std::move(hooks));
  }
  ports.input->set_allowed(r.granted.control);
  if (r.candidates) s->spawn_task(run_candidates_forward(std::move(r.candidates), r.outbound), "path-candidates");
  if (r.joined_events) {
    s->spawn_task(forward_joined(std::move(*r.joined_events), in.inbox_tx, r.outbound,
                                 has_feature(r.features, kFeatureChatMessages)),
                  "joined-events");
    r.joined_events.reset();
  }
  return s;
}

// The session's part of the ordered end, run by the handshake after the held
// input went back and before its Goodbye. The record goes with it, so its
// senders no longer keep the control writer open.
boost::asio::awaitable<void> stop_session(std::shared_ptr<Session> s) {
  if (!s) co_return;
  if (s->media.displays) s->media.displays->reset_streams(s->media);
  stop_session_audio(s->media);
  if (s->ports.voice && !s->call.idle()) s->ports.voice->end_call();
  s->terminals.reset();
  co_await s->feature_tasks.shutdown();
  if (s->ports.tasks) s->ports.tasks->end_transfers();
}

boost::asio::awaitable<SessionEnd> run_session(HandshakeResult& r, std::shared_ptr<const SessionStartServices> services) {
  auto ex = co_await boost::asio::this_coro::executor;
  SessionParts parts = services->parts(r);
  std::shared_ptr<Session> s = build_session(r, *services, std::move(parts), ex);
  if (r.settings) s->media.settings = *r.settings;
  std::shared_ptr<SessionNumbering> running;
  if (r.resume_token) {
    running = std::make_shared<SessionNumbering>(s);
    services->sessions->store_running(r.session_id, running);
  }
  if (r.resumed) {
    // The viewer's receive state goes on from the old session's numbers:
    // where it stopped, or, when its link was lost without the host
    // noticing and it still runs, where it stands once it is silenced.
    Numbering from = r.numbering;
    if (r.running_from) {
      if (auto live = co_await r.running_from->hand_over(r.listed_id)) from = *live;
    }
    kSessionStartLog.debug("resumed session numbering", kova_rt::log::kv("next_sequence", from.next_sequence),
                           kova_rt::log::kv("next_epoch", from.next_epoch),
                           kova_rt::log::kv("next_audio_epoch", from.next_audio_epoch),
                           kova_rt::log::kv("taken_over", r.running_from != nullptr));
    set_numbering(*s, from);
    r.running_from.reset();
    // Back to what the viewer had before its link dropped: its displays,
    // then its settings over them.
    apply_display_selection(s->media, r.displays);
    apply_session_settings(s->media);
  } else if (r.settings) {
    // The hello's settings take effect as a settings message would, before
    // the loop starts any picture.
    apply_session_settings(s->media);
  }
  {
    // The loop runs on the session's strand and holds the session while it
    // runs, so an abandoned handshake cannot drop the record under it.
    auto loop = kova_rt::spawn(
        s->strand, [](std::shared_ptr<Session> s) -> boost::asio::awaitable<void> { co_await session_main_loop(*s); }(s),
        "session");
    struct AbortOnExit {
      kova_rt::JoinHandle<void>& loop;
      ~AbortOnExit() { loop.abort(); }
    } abort_on_exit{loop};
    (void)co_await loop.join();
  }

  SessionEnd end;
  const CloseRecord& record = s->close.reason();
  end.error = record.error;
  end.reason = record.reason;
  end.text = record.text;
  end.resumable = record.resumable;
  end.replaced_by = record.replaced_by;
  {
    const Numbering at = numbering(*s);
    if (running) running->ended(at);
    if (end.resumable) services->sessions->store_numbering(r.session_id, at);
  }
  if (s->ports.input) {
    end.held_releases = s->ports.input->take_held_releases();
    end.input_lease = s->ports.input->lease();
  }
  auto slot = std::make_shared<std::shared_ptr<Session>>(std::move(s));
  end.stop_tasks = [slot]() { return stop_session(std::exchange(*slot, nullptr)); };
  co_return end;
}

}  // namespace

SessionParts::SessionParts(std::shared_ptr<DisplayService> display_service, std::shared_ptr<DisplayStreams> displays,
                           HostEventReceiver host_events,
                           std::function<std::optional<kova::v1::HostResources>()> resources)
    : display_service(detail::required_seam(std::move(display_service), "session parts built without the display service")),
      displays(detail::required_seam(std::move(displays), "session parts built without the display streams")),
      host_events(std::move(host_events)),
      resources(detail::required_seam(std::move(resources), "session parts built without the host resources")) {}

SessionStartServices::SessionStartServices(kova_rt::Clock& clock, std::shared_ptr<SessionTable> sessions,
                                           std::shared_ptr<KovaSessionTable> kova, std::shared_ptr<KeptRegistry> kept,
                                           std::shared_ptr<MetricsSink> metrics,
                                           std::function<SessionParts(const HandshakeResult&)> parts)
    : clock(clock),
      sessions(detail::required_seam(std::move(sessions), "session start services built without the session table")),
      kova(detail::required_seam(std::move(kova), "session start services built without the kova sessions")),
      kept(detail::required_seam(std::move(kept), "session start services built without the kept registry")),
      metrics(detail::required_seam(std::move(metrics), "session start services built without the metrics")),
      parts(detail::required_seam(std::move(parts), "session start services built without the parts builder")) {}

std::shared_ptr<SessionTableEntry> session_table_entry(std::shared_ptr<SessionTable> table, SessionId session_id) {
  return std::make_shared<TableEntry>(std::move(table), session_id);
}

MainLoop session_main_loop_for(std::shared_ptr<const SessionStartServices> services) {
  return [services = std::move(services)](HandshakeResult& r) { return run_session(r, services); };
}

}  // namespace kova_session
