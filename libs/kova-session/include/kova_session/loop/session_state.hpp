// The state a running session keeps, one class per concern: how it ended,
// the clipboard offers, the voice call, what it passes on of the host's own
// state, its statistics and its place in a joined kova session. Each owns
// its fields and the rules over them; the loop's handlers (on the session's
// strand) drive them and do the sending.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/watch.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_session/permissions.hpp"
#include "kova_session/loop/session_stats.hpp"
#include "kova_session/media/stats_window.hpp"

namespace kova_session {

inline constexpr kova_rt::Duration kTextFocusInterval = std::chrono::milliseconds(33);
inline constexpr kova_rt::Duration kStatsInterval = std::chrono::seconds(1);

// Why and how the session ended. Written once: the first reason wins.
struct CloseRecord {
  kova::v1::CloseReason reason = kova::v1::CloseReason::CLOSE_REASON_NORMAL;
  std::string text;
  bool resumable = false;
  std::optional<ErrorKind> error;
  // Set when a resume over another link replaced the session: the
  // successor's listed id.
  std::optional<std::array<std::uint8_t, 16>> replaced_by;
};

// The session's end: open until the first reason is recorded, which then
// stays (later ones are dropped).
class SessionClose {
 public:
  void record(kova::v1::CloseReason reason, std::string text, bool resumable, std::optional<ErrorKind> error);
  // The viewer resumed over another link, as session `successor`: ends as
  // replaced (CLOSE_REASON_REPLACED, "host.session_replaced"), unless a
  // reason came first.
  void record_replaced(const std::array<std::uint8_t, 16>& successor);
  bool closed() const { return closed_; }
  const CloseRecord& reason() const { return record_; }

 private:
  CloseRecord record_;
  bool closed_ = false;
};

// What one viewer clipboard offer may hold: formats kept (inline or asked
// for) and their bytes in all, the same 64 MiB as one read of the Mac's
// clipboard. Formats beyond either bound are dropped from the offer.
inline constexpr std::size_t kMaxClipOfferFormats = 32;
inline constexpr std::uint64_t kMaxClipOfferBytes = 67'108'864;
// An offer still waiting for blobs ends when none of its bytes arrived for
// this long: its formats are dropped and its blob streams end.
inline constexpr kova_rt::Duration kClipOfferStall = std::chrono::seconds(30);

// The clipboard offers in both directions. The viewer's latest offer
// collects its formats (inline ones at once, large ones as their blobs come
// in) until none is pending; the host's latest offer keeps its formats for
// the viewer's requests. The digest of what was last written to the Mac
// tells that write's echo apart from the person's own copy.
class ClipboardOffers {
 public:
  struct ViewerOffer {
    std::uint64_t id = 0;
    std::vector<ClipData> ready;
    struct Pending {
      std::string mime;
      std::uint64_t request = 0;
      std::uint64_t size = 0;
      // Alive while a blob stream reads it (one at a time); a stream that
      // ends early lets the next one in.
      std::weak_ptr<const void> stream;
    };
    std::vector<Pending> pending;
  };
  // A blob stream taken for a pending request: it holds `token` while it
  // reads, counts its bytes into `received` and ends once `live` no longer
  // names `offer`.
  struct BlobClaim {
    ViewerOffer::Pending pending;
    std::shared_ptr<const void> token;
    std::uint64_t offer = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> received;
    kova_rt::watch::Receiver<std::uint64_t> live;
  };

  ClipboardOffers();

  // Whether a viewer offer with `id` replaces the current one (ids rise).
  bool newer_than_viewer_offer(std::uint64_t id) const { return !viewer_ || id > viewer_->id; }
  // The id of the next ClipRequest to the viewer.
  std::uint64_t next_request() { return ++request_counter_; }
  // The offer replaces the previous one (whose blob streams end) at `now`.
  void set_viewer_offer(ViewerOffer offer, kova_rt::Instant now);
  // The viewer cancelled one of the offer's requests.
  void cancel_request(std::uint64_t request);
  // Takes request `request` for a blob stream of `size` bytes: none when it
  // is not pending, another stream has it, or the size is not the one
  // announced.
  std::optional<BlobClaim> claim_blob(std::uint64_t request, std::uint64_t size);
  // The viewer's bytes for request `request` arrived; false when the offer
  // no longer waits for them.
  bool take_viewer_data(std::uint64_t request, std::vector<std::uint8_t> bytes);
  // The viewer offer's ready formats once none is pending (none: nothing to
  // write yet); what is taken becomes the echo to ignore.
  std::optional<std::vector<ClipData>> take_complete_viewer_offer();
  // Ends a viewer offer whose blobs brought no byte for kClipOfferStall up
  // to `now`; true when it ended one.
  bool end_stalled_viewer_offer(kova_rt::Instant now);

  // The Mac's clipboard as the host read it: false when it is the echo of
  // the session's own write.
  bool echoes_own_write(std::span<const ClipData> formats) const;
  // Keeps `formats` as the host's new offer and gives its id.
  std::uint64_t keep_host_offer(std::vector<ClipData> formats);
  // The format of the host's offer `offer` in `mime` (null: none such).
  const ClipData* host_format(std::uint64_t offer, std::string_view mime) const;
  void set_file_summary(kova::v1::ClipFileSummary files) { file_summary_ = std::move(files); }
  const std::optional<kova::v1::ClipFileSummary>& file_summary() const { return file_summary_; }

 private:
  explicit ClipboardOffers(
      std::pair<kova_rt::watch::Sender<std::uint64_t>, kova_rt::watch::Receiver<std::uint64_t>> live);
  // Names the offer whose blobs are still wanted (0: none).
  void set_live();

  struct HostOffer {
    std::uint64_t id = 0;
    std::vector<ClipData> formats;
  };
  std::optional<ViewerOffer> viewer_;
  std::uint64_t request_counter_ = 0;
  // The viewer offer's progress: its blobs' bytes so far, the count last
  // seen and when it last grew.
  std::shared_ptr<std::atomic<std::uint64_t>> received_;
  std::uint64_t received_seen_ = 0;
  kova_rt::Instant progress_at_{};
  kova_rt::watch::Sender<std::uint64_t> live_tx_;
  kova_rt::watch::Receiver<std::uint64_t> live_rx_;
  std::optional<HostOffer> host_;
  std::uint64_t host_counter_ = 0;
  std::optional<std::array<std::uint8_t, 32>> echo_digest_;
  std::optional<kova::v1::ClipFileSummary> file_summary_;
};

// BLAKE3 over the formats: per format the 8-byte big-endian length of the
// type, the type, the 8-byte big-endian length of the bytes, the bytes.
std::array<std::uint8_t, 32> clipboard_digest(std::span<const ClipData> formats);

// The session's voice call. The state is the call's number (1 idle, 2 the
// viewer asked, 3 the host asked, above that the call's own states, which
// play); an ask of the viewer stays pending until the host answers it.
class SessionCall {
 public:
  static constexpr std::int32_t kIdle = 1;
  static constexpr std::int32_t kViewerAsked = 2;
  static constexpr std::int32_t kHostAsked = 3;

  std::int32_t state() const { return state_; }
  bool idle() const { return state_ == kIdle; }
  // A call plays from its acceptance.
  bool playing() const { return state_ > kHostAsked; }
  // False when the call already was in `state`.
  bool set(std::int32_t state);
  bool viewer_pending() const { return viewer_pending_; }
  void set_viewer_pending(bool pending) { viewer_pending_ = pending; }
  // The audio stream of the host's microphone, announced to the viewer
  // with its first chunk.
  std::uint8_t stream() const { return stream_; }
  void open_stream(std::uint8_t stream) {
    stream_ = stream;
    announced_ = false;
  }
  void close_stream() { open_stream(0); }
  // True once per stream, for its first chunk: the stream is announced.
  bool announce() { return !std::exchange(announced_, true); }
  bool announced() const { return announced_; }

 private:
  std::int32_t state_ = kIdle;
  bool viewer_pending_ = false;
  std::uint8_t stream_ = 0;
  bool announced_ = false;
};

// What the session passes on of the host's own state: the text focus (at
// most one every 33 ms), cursor positions and shapes, the privacy
// state, and the pace of UnsupportedFeature answers (one a second).
class HostSignals {
 public:
  void set_focus(kova::v1::TextFocus focus) { pending_focus_ = std::move(focus); }
  // The pending focus when one is due at `now` (it then counts as sent).
  std::optional<kova::v1::TextFocus> take_focus(kova_rt::Instant now);

  std::uint16_t next_cursor_sequence() { return ++cursor_sequence_; }
  // Queues a cursor shape for the cursor stream (dropped when the queue is
  // full). A closed queue means its stream ended: the shape starts a new
  // one, whose receiving end is returned for the stream's task.
  std::optional<kova_rt::mpsc::Receiver<host_event::CursorShape>> push_cursor_shape(host_event::CursorShape shape);
  // Lets the cursor stream end (the view permission went off).
  void end_cursor_stream() { cursor_shapes_.reset(); }

  // A privacy or block-input command took effect.
  void set_privacy_mode(bool on) { privacy_mode_ = on; }
  void set_input_blocked(bool on) { input_blocked_ = on; }
  bool privacy_mode() const { return privacy_mode_; }
  bool input_blocked() const { return input_blocked_; }

  // Whether an UnsupportedFeature answer may go at `now` (it then counts
  // as sent). A clock that reads earlier than the last answer counts as
  // within its second.
  bool unsupported_due(kova_rt::Instant now);

 private:
  std::optional<kova::v1::TextFocus> pending_focus_;
  std::optional<kova_rt::Instant> last_focus_sent_;
  std::uint16_t cursor_sequence_ = 0;
  std::optional<kova_rt::mpsc::Sender<host_event::CursorShape>> cursor_shapes_;
  bool privacy_mode_ = false;
  bool input_blocked_ = false;
  std::optional<kova_rt::Instant> last_unsupported_;
};

// The figures the session keeps for the host statistics: one sample per
// encoded frame, the viewer's reports folded once a second, the route last
// logged, capture restarts and the loop's rounds.
class SessionStatistics {
 public:
  StatsWindow& window() { return window_; }
  const StatsWindow& window() const { return window_; }
  // True when the route changed since the last call.
  bool route_changed(std::uint32_t index);
  // True when the host statistics are due at `now` (they then count as sent).
  bool due(kova_rt::Instant now);
  // The viewer's latest report, folded with the next host statistics.
  void set_viewer_report(const kova::v1::ViewerStats& report) { viewer_report_ = report; }
  // Folds the pending report (if any) and gives the viewer's figures.
  const stats::ViewerFigures& fold_viewer(kova_rt::Instant now);
  const stats::ViewerFigures& viewer_figures() const { return viewer_figures_; }
  void count_capture_restart();
  std::uint32_t capture_restarts() const { return capture_restarts_; }
  // A wake-up of the loop.
  void count_round() { ++loop_rounds_; }
  std::uint64_t loop_rounds() const { return loop_rounds_; }

 private:
  StatsWindow window_;
  std::optional<std::uint32_t> route_index_;
  std::optional<kova_rt::Instant> last_stats_;
  std::optional<kova::v1::ViewerStats> viewer_report_;
  stats::ViewerStatsWindow viewer_window_;
  stats::ViewerFigures viewer_figures_;
  std::uint32_t capture_restarts_ = 0;  // saturating
  std::uint64_t loop_rounds_ = 0;
};

// The kova session this viewer joined, if any, and its entry in the kova
// session table: chat goes through the table, the call state and the grant
// records are kept in the entry (each change broadcast to the table's
// subscribers once its lock is released).
class KovaMembership {
 public:
  void join(JoinedSession joined, std::shared_ptr<KovaSessionTable> table);
  bool joined() const { return joined_.has_value(); }
  // The session's entry is gone: the viewer no longer belongs to it.
  void leave() { joined_.reset(); }
  // Relays the chat text to the kova session's other members; false when
  // the session belongs to none (the text then goes to the viewer alone).
  bool relay_chat(std::string_view text, bool from_viewer);
  void record_call(std::int32_t state, kova_rt::Instant now);
  // The host narrowed the session's permissions to `now`: every grant
  // record loses `turned_off`; the session's own method's record holds `now`.
  void narrow_grants(const Permissions& turned_off, const Permissions& now, std::int32_t auth_method,
                     kova_rt::Instant at);
  // The viewer ended the kova session: its entry is finished and left.
  void finish();

 private:
  std::optional<JoinedSession> joined_;
  std::shared_ptr<KovaSessionTable> table_;
};

}  // namespace kova_session
