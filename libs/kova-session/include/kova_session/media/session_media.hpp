// The media side of a running session as the settings, display selection and
// audio code see it: what the viewer asked for, the display streams and their
// pending starts, the audio sender and its start/stop tasks, and the services
// these drive. The session record owns one SessionMedia and hands it by
// exclusive reference from the task that owns the session.
//
// `apply_session_settings` and `apply_display_selection` run inside the
// session's loop and never wait; what must wait (turning audio capture on or
// off) runs as tasks of its own, chained so that the host services see the
// session's starts and stops in the order the session made them.
#pragma once

#include <atomic>
#include <cstdint>
#include "kova_rt/expected.hpp"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova/v1/hello.kova.fwd.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/media/adaptive_display.hpp"
#include "kova_session/media/display_stream_table.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/session_id.hpp"
#include "kova_session/media/media_input.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_session/permissions.hpp"
#include "kova_session/streams/bulk_share.hpp"

namespace kova_session {

inline constexpr std::int32_t kFeatureMultiDisplay = 2;
inline constexpr std::int32_t kFeatureAudioOut = 4;
inline constexpr std::int32_t kFeatureQualityLevels = 47;

struct SessionMedia;
struct DisplayStreamHandle;
class SessionLink;
class TransferPacer;

// The encoder target the media flow last announced.
struct FlowTarget {
  std::uint32_t bps = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const FlowTarget&, const FlowTarget&) = default;
};

// How a display capture start ended, posted by the start task.
struct DisplayStartOutcome {
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  bool tiles = false;
  std::expected<std::shared_ptr<DisplayStreamHandle>, HostError> outcome =
      std::unexpected(HostError(HostError::Kind::NotFound));
};

// What the display tasks post to the session's inbox; each answers false
// once the inbox has closed.
struct DisplayPosts {
  std::function<bool(DisplayStartOutcome)> start_result;
  std::function<bool(std::uint32_t display)> restart_due;
  // The stream's item queue closed; `error` is the stream's end reason.
  std::function<bool(std::uint32_t display, std::uint8_t stream, std::optional<HostError> error)> stream_ended;
  // The relay's low-rate check: the stream might do better in the other mode.
  std::function<bool(std::uint32_t display, std::uint8_t stream, bool to_video)> mode_suggestion;
  // A replacing tiles stream asks before its first update; the session
  // answers on `reply` (or drops it) once the replaced stream may stop.
  std::function<bool(std::uint32_t display, std::uint8_t stream, kova_rt::oneshot::Sender<bool> reply)> go_ahead;
};


// What the display pipeline chose for a display of a given size.
struct ModeChoice {
  bool tiles = false;
  std::optional<std::string> notice;  // e.g. "host.sharp_text_unavailable"
};

// The display pipeline's operations on a session's streams. The display
// subsystem implements them; each runs inside the session's loop.
class DisplayStreams {
 public:
  virtual ~DisplayStreams() = default;
  // Hands the media flow the pixel load of the running and pending streams
  // and the frame-rate cap.
  virtual void update_video_load(SessionMedia& session) = 0;
  // Recomputes each stream's bit-rate and frame-rate target.
  virtual void update_video_target(SessionMedia& session) = 0;
  virtual bool tiles_fit(SessionMedia& session, std::uint32_t width, std::uint32_t height) = 0;
  virtual ModeChoice choose_mode(SessionMedia& session, std::uint32_t width, std::uint32_t height) = 0;
  // Restarts the display's stream in the given mode.
  virtual void set_mode(SessionMedia& session, std::uint32_t display, std::uint8_t stream, bool tiles,
                        const HostDisplayLayout& layout) = 0;
  // Forgets the display's pending starts, takes its entry out of the table
  // and stops that stream.
  virtual void stop_stream(SessionMedia& session, std::uint32_t display) = 0;
  // Starts a stream for the display (a pending start until it answers);
  // without a fixed mode the stream picks video or tiles itself.
  virtual void run_display_stream(SessionMedia& session, std::uint32_t display, const HostDisplayLayout& layout,
                                  std::optional<bool> fixed_tiles) = 0;
  // Reconciles the wanted display set with the running streams and tells
  // the viewer the resulting layout.
  virtual void sync_streams(SessionMedia& session, const HostDisplayLayout& layout) = 0;

  // A new display layout: reselects and restarts the streams as needed.
  virtual void on_displays_changed(SessionMedia& session, const HostDisplayLayout& layout) = 0;
  // Stops every display stream.
  virtual void reset_streams(SessionMedia& session) = 0;
  // Arms the display's restart timer; it fires into the session's inbox.
  virtual void schedule_capture_restart(SessionMedia& session, std::uint32_t display) = 0;
  // Whether a failed start is tried again (the restart policy); true when a
  // retry was scheduled.
  virtual bool retry_start(SessionMedia& session, std::uint32_t display, const HostError& error) = 0;
  // Re-applies each stream's encode size (viewport, rate limit) at `now`.
  virtual void apply_encode_size(SessionMedia& session, kova_rt::Instant now) = 0;
  // Restarts every display stream with 4:4:4 chroma on or off.
  virtual void restart_with_chroma(SessionMedia& session, bool chroma_444) = 0;
  // Sum of width x height of the encode sizes of the streams in the video.
  virtual std::uint64_t video_pixels(SessionMedia& session) = 0;
  // A capture start answered: a started stream becomes the display's entry
  // (replacing the stream a mode switch replaces); true when it did. A
  // stream nobody waits for any more is stopped.
  virtual bool start_finished(SessionMedia& /*session*/, DisplayStartOutcome& /*result*/) { return false; }
  // A frame of video stream `stream` is about to be sent: when the stream's
  // encoder restarted since the viewer was last told, the viewer is told
  // again first.
  virtual void frame_ready(SessionMedia& /*session*/, std::uint8_t /*stream*/) {}
  // The display's stream `stream` ended by itself: its entry goes.
  virtual void stream_gone(SessionMedia& /*session*/, std::uint32_t /*display*/, std::uint8_t /*stream*/) {}
  // Stops the companion of the display's stream `stream`, if it has one (a
  // replacing stream is about to draw).
  virtual void stop_companion(SessionMedia& /*session*/, std::uint32_t /*display*/, std::uint8_t /*stream*/) {}
};

// The audio sender task that streams the host's audio to the viewer.
struct AudioSender {
  kova_rt::JoinHandle<void> task;
  std::uint8_t stream = 0;
  // Set by the sender once it has announced the stream to the viewer.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
};

struct AudioState {
  std::optional<AudioSender> sender;
  // The request id of an audio start asked for and not yet answered.
  std::optional<std::uint32_t> pending_start;
  std::uint32_t start_counter = 0;  // wraps
  // The last audio start or stop task; the next one waits for it.
  kova_rt::JoinHandle<void> last_task;
  // Read, then incremented, for every audio sender; the value read is the
  // sender's epoch.
  std::uint32_t epochs = 1;
};

// The outcome of an audio start, for the session's inbox.
struct AudioCaptureStarted {
  std::uint32_t request = 0;
  // The captured blocks (none: the host has no system audio capture).
  std::expected<std::optional<AudioFeed>, HostError> outcome;
};
// Posts to the session's inbox; false once the inbox has closed.
using AudioStartedPost = std::function<bool(AudioCaptureStarted)>;

// What the display restart handling keeps per display.
struct DisplayRestartRecord {
  bool restarting = false;  // a restart is under way
  std::optional<kova_rt::Instant> last_restart;  // of the last one that succeeded
  std::uint32_t attempts = 0;  // saturating
};

struct SessionMedia {
  SessionMedia(OutboundSender out, boost::asio::any_io_executor ex) : outbound(std::move(out)), executor(std::move(ex)) {}

  SessionId session_id{};
  FeatureMap features;
  kova::v1::SessionSettings settings;  // the viewer's last
  std::uint32_t viewer_max_fps = 0;    // from ViewerStats; 0: never reported
  Permissions permissions;             // the current set

  OutboundSender outbound;
  boost::asio::any_io_executor executor;  // where the audio tasks run
  // The session's own desktop; none: the session goes without.
  std::unique_ptr<SessionDesktop> desktop;
  std::shared_ptr<DisplayService> display_service;
  // The session's media flow; its data plane drives it, the display and
  // settings code set its limits.
  std::shared_ptr<kova_flow::MediaFlow> flow;
  std::shared_ptr<DisplayStreams> displays;
  AudioStartedPost post_audio_started;
  DisplayPosts display_posts;
  kova_rt::Clock* clock = nullptr;  // the session's
  // The viewer's hello (decoders, screen capabilities, device); none
  // before the handshake handed it over.
  std::shared_ptr<const kova::v1::ViewerHello> hello;
  // Stores the selection as the inherited one of this session's resumable
  // entry (under the session table's lock); empty: nothing to store.
  std::function<void(std::span<const std::uint32_t>)> store_inherited_selection;

  DisplayStreamTable streams;
  std::vector<std::uint32_t> wanted_displays;  // in the viewer's order, repeats kept
  // Failed starts per display (the start retries).
  std::map<std::uint32_t, std::uint32_t> restart_counts;
  std::map<std::uint32_t, DisplayRestartRecord> restart_records;
  AudioState audio;
  // The encoder target the media flow last announced.
  std::optional<FlowTarget> flow_target;
  // The file downloads' pacer, and its rate, which the tick steps from the
  // media's pressure (streams/bulk_share.hpp).
  std::shared_ptr<TransferPacer> pacer;
  BulkRate bulk_rate;
  // Goes to the viewer with the next video frame (a notice that the
  // pictures it was told had stopped are back).
  std::optional<kova::v1::Notice> notice_on_next_picture;
  // The viewer's shown size of each display.
  std::map<std::uint32_t, PixelSize> viewports;
  // The 4:4:4 decision: undecided until a start or the tick decides it.
  enum class Chroma : std::uint8_t { Undecided, On, Off } chroma = Chroma::Undecided;
  // Set when no display may stream as video.
  bool video_ruled_out = false;
  // Whether the host saves CPU now (in a virtual machine, or by its
  // setting); empty: it never does.
  std::function<bool()> host_low_cpu;
  // Bytes per second the screen-tile streams may use; all ones: unlimited.
  std::uint64_t tile_budget = ~std::uint64_t{0};
  // Where the video streams' frame sinks put their frames; none: no media
  // queue.
  std::optional<kova_rt::mpsc::Sender<MediaInput>> media_tx;
  // Present only with FEATURE_ADAPTIVE_DISPLAY negotiated (see
  // adaptive_display.hpp); the rate windows and writers get a copy.
  std::optional<AdaptiveDisplayConfig> adaptive;
  // The adaptive switches of each display, for the hold.
  ModeSwitchHistory mode_switches;
  // What the screen-update writers of tiles streams send on: the viewer's
  // link (none: updates are dropped) and the count of bytes they wrote,
  // which the tick hands to the flow and empties.
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<std::atomic<std::uint64_t>> screen_update_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The frame-rate cap of the settings and the viewer's reported maximum.
std::uint32_t frame_rate_cap(std::uint32_t settings_max_fps, std::uint32_t viewer_max_fps);
// Whether the session saves CPU: the viewer asked for it in its settings,
// or the host saves CPU now.
bool low_cpu_wanted(const SessionMedia& session);
// Whether the session runs in low-latency mode under its settings.
bool low_latency_wanted(const kova::v1::SessionSettings& settings, const FeatureMap& features);

// Applies the viewer's settings: frame-rate cap, latency mode, per-stream
// low-latency commands, adaptive display modes and audio on or off.
void apply_session_settings(SessionMedia& session);

// Runs the streams of the requested displays (those present in the layout)
// and stops the others.
void apply_display_selection(SessionMedia& session, std::span<const std::uint32_t> requested);

// Stops the session's audio: the sender (telling the viewer when it had
// announced its stream) and, through a task, the host's capture.
void stop_session_audio(SessionMedia& session);

// Waits for `previous`, turns the host's audio capture on and posts the
// outcome; turns it off again when nobody is left to take it.
boost::asio::awaitable<void> audio_start_task(Desktop& host, AudioStartedPost post,
                                              std::uint32_t request, kova_rt::JoinHandle<void> previous);
// The same without a desktop: waits for `previous` and posts that there is
// no console user.
boost::asio::awaitable<void> audio_start_without_desktop(AudioStartedPost post, std::uint32_t request,
                                                         kova_rt::JoinHandle<void> previous);
// Waits for `previous`, then turns the host's audio capture off.
boost::asio::awaitable<void> audio_stop_task(Desktop& host, kova_rt::JoinHandle<void> previous);
// The same without a desktop: only waits for `previous`, so that what comes
// after still runs in order.
boost::asio::awaitable<void> audio_stop_without_desktop(kova_rt::JoinHandle<void> previous);

// The session's desktop as its tasks reach it; empty without one.
DesktopUser desktop_user(const SessionMedia& session);

}  // namespace kova_session
