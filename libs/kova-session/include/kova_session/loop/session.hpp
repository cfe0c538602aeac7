// A running viewer session and its main loop.
//
// After the handshake a session is driven by one task, `session_main_loop`,
// that owns the `Session` record and waits on all its sources at once: the
// control queue, the link (datagrams and the two kinds of stream), the host
// event broadcast, the host's per-session commands, the session's own inbox,
// the microphone of a voice call, a 5 ms tick and the pacing timer. Each event
// is handled to its end, then the media datagrams that are due are flushed.
// The loop never sends to the viewer itself: it queues HostMessages for the
// control writer and hands datagrams to the link.
//
// Everything that can wait (display modes, host commands, screenshots,
// clipboard transfers, streams, path upgrades, terminals) runs as a feature
// task that reports back through the inbox.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/watch.hpp"
#include "kova_session/loop/path_candidate_pacer.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/metrics_sink.hpp"
#include "kova_session/permission_cell.hpp"
#include "kova_session/host/host_control.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kept_terminal.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_session/host/session_activity.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_session/media/adaptive_display.hpp"
#include "kova_session/media/flow_trace.hpp"
#include "kova_session/media/session_audio.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_session/media/stats_window.hpp"
#include "kova_session/loop/session_state.hpp"
#include "kova_session/streams/stream_open.hpp"
#include "kova_session/streams/transfer_pacer.hpp"
#include "kova_session/streams/tunnel.hpp"
#include "kova_session/host/viewer_sessions.hpp"

namespace kova_session {

inline constexpr kova_rt::Duration kTickPeriod = std::chrono::milliseconds(5);
inline constexpr kova_rt::Duration kPacingResolution = std::chrono::microseconds(250);
inline constexpr kova_rt::Duration kHeldInputRelease = std::chrono::seconds(3);
inline constexpr kova_rt::Duration kVideoFrameDeadline = std::chrono::milliseconds(150);

// The session's entry in the table of resumable sessions (kept by the
// handshake). Each call takes the table's lock briefly.
class SessionTableEntry {
 public:
  virtual ~SessionTableEntry() = default;
  virtual void touch(kova_rt::Instant now) = 0;
  virtual void store_settings(const kova::v1::SessionSettings& settings) = 0;
  // Forgets the entry: the session can no longer be resumed.
  virtual void remove() = 0;
};

// The voice call of the session (the call state is kept by the session).
class VoicePort {
 public:
  virtual ~VoicePort() = default;
  virtual void accept_call() = 0;
  virtual void end_call() = 0;
  // Mono samples of the host's microphone for the voice encoder.
  virtual void encode(std::span<const float> mono) = 0;
  // The same with the chunk's capture time in microseconds.
  virtual void encode_at(std::span<const float> mono, std::uint64_t capture_us) {
    (void)capture_us;
    encode(mono);
  }
  // The voice stream's resampler decides the decoder's pre-skip.
  virtual bool resampler_in_use() const = 0;
  // The voice stream's epoch, which its AudioStreamStart carries.
  virtual std::uint32_t epoch() const { return 0; }
  // Whether microphone chunks of the capture under `lease` are the current
  // voice sender's (a stale capture's chunks are dropped).
  virtual bool takes_lease(std::uint32_t lease) const {
    (void)lease;
    return true;
  }
  // One voice AUDIO datagram of the viewer, arrived at `now`: into the
  // call's jitter buffer while the call plays, else dropped.
  virtual void push_datagram(const kova_flow::Audio&, kova_rt::Instant) {}
};

// Events of the session's own tasks and services (the inbox). The events of
// the collaborators that report through a SessionPost live with them
// (host control, the adaptive display, the system audio sender).
namespace inbox {
struct DisplayStreamEnded {
  std::uint32_t display = 0;
  std::optional<HostError> error;  // none: the stream ended without one
  std::optional<std::uint8_t> stream;  // the stream that ended; none: the display's
};
struct RestartTimerFired {
  std::uint32_t display = 0;
};
using DisplayStartResult = DisplayStartOutcome;
struct DisplayStateUpdate {
  std::uint32_t display = 0;
};
struct HostClipboardRead {
  std::vector<ClipData> formats;
  std::optional<kova::v1::ClipFileSummary> files;
};
// The viewer's bytes answering the host's clipboard request `request`.
struct ViewerClipData {
  std::uint64_t request = 0;
  std::vector<std::uint8_t> bytes;
};
struct KovaSessionEnded {};
// A stream the viewer opened, once its header task has read the StreamOpen
// that says what it carries; `send` is null for a one-way stream.
using StreamOpened = OpenedStream;
// A replacing tiles stream is about to draw its first update: the session
// stops the companion of that stream, then answers (or drops `reply`).
struct ScreenGoAhead {
  kova_rt::oneshot::Sender<bool> reply;
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
};
}  // namespace inbox

using InboxEvent =
    std::variant<inbox::DisplayStreamEnded, inbox::RestartTimerFired, inbox::DisplayStartResult,
                 inbox::DisplayModeResult, inbox::DisplayStateUpdate, AudioCaptureStarted, inbox::AudioCaptureStopped,
                 inbox::CommandOutcome, inbox::HostClipboardRead, inbox::ViewerClipData, OpenedKeptTerminal,
                 inbox::KovaSessionEnded, inbox::StreamOpened, inbox::ModeSuggestion, inbox::ScreenGoAhead>;
using InboxSender = kova_rt::mpsc::Sender<InboxEvent>;
using InboxReceiver = kova_rt::mpsc::Receiver<InboxEvent>;

// A SessionPost that queues each event on `inbox`.
template <class Event>
SessionPost<Event> post_to(InboxSender inbox) {
  return [inbox = std::move(inbox)](Event event) mutable {
    return inbox.try_send(InboxEvent(std::move(event))).has_value();
  };
}

// The feature tasks of the display, clipboard, stream and command services.
// Each call gives the task; the loop spawns it and keeps its handle.
class SessionTasks {
 public:
  virtual ~SessionTasks() = default;
  // A stream the viewer opened (`send` is null for a one-way stream): reads
  // its StreamOpen and posts StreamOpened, or closes a stream whose header
  // is bad or does not come in time on `clock` (which outlives the task).
  virtual boost::asio::awaitable<void> read_stream_open(std::unique_ptr<ControlRecv> recv,
                                                        std::unique_ptr<ControlSend> send, InboxSender context,
                                                        kova_rt::Clock& clock) = 0;
  // The typed streams, each once the loop let it through. The loop ends a
  // tunnel, file or terminal stream itself when its permission is taken.
  // The viewer's bytes for the host's clipboard request `request` (of type
  // `mime`, announced as `size` bytes): reads exactly `size` bytes and posts
  // ViewerClipData; a stream that ends early posts nothing.
  virtual boost::asio::awaitable<void> blob_receive(std::uint64_t request, std::string mime, std::uint64_t size,
                                                    std::unique_ptr<ControlRecv> recv, InboxSender context) = 0;
  // A loopback TCP tunnel.
  virtual boost::asio::awaitable<void> tunnel_stream(kova::v1::TunnelConnect connect, LinkBiStream stream) = 0;
  // File requests or file data (`stream.send` is null for a one-way stream).
  virtual boost::asio::awaitable<void> file_stream(kova::v1::StreamOpen header, LinkBiStream stream,
                                                   InboxSender context) = 0;
  // A viewer stream attached to a kept terminal: sends `attach.replay`, then
  // each chunk of `output`; copies the stream's bytes into `attach.input`.
  virtual boost::asio::awaitable<void> terminal_stream(std::uint32_t terminal, KeptRegistry::StreamAttach attach,
                                                       kova_rt::mpsc::Receiver<TerminalChunk> output,
                                                       LinkBiStream stream) = 0;
  virtual boost::asio::awaitable<void> display_mode(kova::v1::SetDisplayMode request, InboxSender context) = 0;
  // Runs the command and posts its CommandOutcome.
  virtual boost::asio::awaitable<void> command(kova::v1::HostCommand command, InboxSender context) = 0;
  virtual boost::asio::awaitable<void> screenshot(kova::v1::ScreenshotRequest request, OutboundSender outbound) = 0;
  // Reads the Mac's clipboard in `types` (and its files, when `files`) and
  // posts HostClipboardRead.
  virtual boost::asio::awaitable<void> clipboard_read(std::vector<std::string> types, bool files,
                                                      InboxSender context) = 0;
  virtual boost::asio::awaitable<void> clipboard_write(std::vector<ClipData> formats) = 0;
  // Sends `bytes` to the viewer on a stream of its own.
  virtual boost::asio::awaitable<void> blob_send(std::uint64_t request, std::string mime,
                                                 std::vector<std::uint8_t> bytes) = 0;
  // Opens the cursor stream and sends each shape queued on `shapes`.
  virtual boost::asio::awaitable<void> cursor_stream(kova_rt::mpsc::Receiver<host_event::CursorShape> shapes) = 0;
  // Once the tasks are stopped: the uploads that never finished are
  // reported to the audit as cut short, and forgotten.
  virtual void end_transfers() {}
};

// Who the viewer is to the session, fixed at admission.
struct SessionPeer {
  SessionKey id{};
  std::uint32_t console_uid = 0;
  std::int32_t auth_method = 0;  // AuthMethod of the grant
  // The most the session may hold: the host can narrow its permissions
  // within this set, never widen them past it.
  Permissions granted;
};

// The loop's sources besides the link. An optional one is absent where the
// host has none, and dropped once it closed (a closed channel would wake
// the loop on every round).
struct SessionSources {
  explicit SessionSources(std::pair<InboxSender, InboxReceiver> inbox_channel)
      : inbox_tx(std::move(inbox_channel.first)), inbox(std::move(inbox_channel.second)) {}

  std::optional<ControlQueueReceiver> control;
  std::optional<HostEventReceiver> host_events;
  std::optional<SessionCommandReceiver> host_commands;
  // Commands that came before the loop started, handled as it starts.
  std::vector<SessionCommand> early_commands;
  std::optional<MicReceiver> mic;
  // The display relays' frames (bounded: a relay waits while it is full).
  std::optional<kova_rt::mpsc::Receiver<MediaInput>> media;
  // The session's own tasks and services report here.
  InboxSender inbox_tx;
  InboxReceiver inbox;
};

// The collaborators the session is built with. Any may be absent where the
// host has none; the session then goes without.
struct SessionPorts {
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<PathUpgrade> path_upgrade;
  std::shared_ptr<InputPath> input;
  std::shared_ptr<VoicePort> voice;
  std::shared_ptr<SessionTasks> tasks;
  std::shared_ptr<MetricsSink> metrics;
  std::shared_ptr<SessionTableEntry> table_entry;
  std::optional<ActivitySender> activity;
  // The host's resource figures for HostStats (the host context's
  // `resources`); none while the sampler has no figure yet.
  std::function<std::optional<kova::v1::HostResources>()> resources;
  // The flow trace the data plane writes when the loop starts; null: none.
  std::unique_ptr<FlowTrace> flow_trace;
  // The session's place in the host's bulk share; null: the session's
  // downloads yield to its own media only.
  std::unique_ptr<BulkShare::Member> bulk_share;
};

// The session record. Everything in it is touched on `strand` only: the
// loop, its handlers and the data plane run there, and the handlers assert
// it. The session's own tasks (feature tasks, audio) are spawned there too.
// Over a link that lives on a strand of its own, that strand is the
// session's: the link, its connection and the session share one.
struct Session {
  // Makes the session's strand on `executor`'s context.
  Session(OutboundSender outbound, kova_rt::Executor executor, kova_rt::Clock& clock);
  // Runs the session on `strand` (its link's).
  Session(OutboundSender outbound, kova_rt::Strand strand, kova_rt::Clock& clock);

  // The session's strand.
  kova_rt::Strand strand;
  kova_rt::Clock& clock;

  SessionPeer peer;
  SessionPorts ports;
  SessionSources sources;
  // Media: features, settings, current permissions, streams, audio.
  SessionMedia media;
  // Datagrams in and out; made when the loop starts.
  std::shared_ptr<DataPlane> data;
  // A resume over another link took the session's numbering over: its data
  // plane is silenced, also one the loop has yet to make.
  bool handed_over = false;

  ClipboardOffers clipboard;
  SessionCall call;
  HostSignals host;
  KovaMembership kova;
  std::optional<SessionTerminals> terminals;
  // The viewer's PathCandidates on their way to the path upgrade.
  PathCandidatePacer path_pacer;
  SessionStatistics stats;
  SessionClose close;
  kova_rt::TaskSet feature_tasks;

  // The first reason recorded wins; later ones are dropped.
  void record_close(kova::v1::CloseReason reason, std::string text, bool resumable, std::optional<ErrorKind> error) {
    close.record(reason, std::move(text), resumable, std::move(error));
  }
  void queue(kova::v1::HostMessage message);
  void report(SessionActivity activity);
  void count(std::string_view metric);
  void spawn_task(boost::asio::awaitable<void> task, std::string name);
  const Permissions& permissions() const { return media.permissions; }
  bool feature(std::int32_t f) const { return has_feature(media.features, f); }
  // The current permissions become `now`: the media record and the cell the
  // feature and stream tasks watch change together.
  void set_permissions(const Permissions& now);
  // The cell of the current permissions, for the session's tasks.
  const std::shared_ptr<PermissionCell>& permission_cell() const { return permission_cell_; }
  // The counter that stamps the session's datagrams: the data plane's once
  // the loop runs, else the session's own (which the data plane takes over).
  const DatagramCounter& datagram_sequence() const;

 private:
  Session(OutboundSender outbound, kova_rt::Strand strand, kova_rt::Clock& clock,
          std::pair<InboxSender, InboxReceiver> inbox_channel);

  std::shared_ptr<PermissionCell> permission_cell_;
  DatagramCounter datagram_sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Runs the session until a close reason is recorded; the outcome is
// `session.close.reason()`. Must run on the session's strand.
boost::asio::awaitable<void> session_main_loop(Session& session);
// Spawns the loop on the session's strand; `session` must outlive it.
kova_rt::JoinHandle<void> spawn_session_main_loop(Session& session);

// Handlers, each run inside the loop (exposed for the loop's tests).
void dispatch_viewer_message(Session& session, kova::v1::ViewerMessage message);
void handle_host_event(Session& session, std::expected<HostEvent, kova_rt::RecvError> event);
void handle_host_command(Session& session, SessionCommand command);
void handle_inbox_event(Session& session, InboxEvent event);
void handle_mic_chunk(Session& session, const MicChunk& chunk);
// One item of the media queue: a video frame goes to the media flow, due
// within 150 ms, and into the statistics window.
void handle_media_input(Session& session, MediaInput input);
// A typed stream of the viewer: let through to its stream task when the
// session's permissions and features allow that kind, else closed.
void handle_stream_opened(Session& session, inbox::StreamOpened stream);
void run_tick(Session& session);
// Writes the viewer offer's ready formats to the Mac once none is pending.
void complete_viewer_offer(Session& session);
// Acknowledgement, held datagram, due datagrams (through the data plane),
// encoder events.
void flush_session(Session& session);
// Releases every key and button the viewer still holds (a task); failures
// are counted.
void release_held_input(Session& session);
// Answers something the host does not support with UnsupportedFeature, at
// most once a second (later requests within the second are dropped).
void send_unsupported(Session& session, std::uint32_t feature, std::uint32_t version,
                      std::optional<kova::v1::ExtensionOffer> extension);
// One ready-built datagram to the viewer through the data plane (sequence
// stamped on the way out); `now` is its deadline.
void send_datagram(Session& session, std::vector<std::uint8_t> datagram, kova_rt::Instant now);
// Points the data plane's routes at the session's current call and
// permissions.
void sync_data_routes(Session& session);
// Sends the pending text focus when 33 ms have passed since the last one.
void flush_text_focus(Session& session);

// Sets the voice call state and reports it as a Call activity.
void set_call_state(Session& session, std::int32_t state);
// Queues the command's result; a successful privacy or block-input command
// also sends the new PrivacyState, a successful restart closes the session.
void report_command_outcome(Session& session, const inbox::CommandOutcome& outcome);

// Target bit rate and pixel need of the 4:4:4 decision.
std::uint64_t chroma_target_bps(std::uint32_t max_kbps, std::optional<FlowTarget> flow_target);
double chroma_need_bps(std::uint64_t pixels, std::uint32_t fps_cap);

}  // namespace kova_session
