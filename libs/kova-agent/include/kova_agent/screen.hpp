// The lossless screen path of one stream (sharp text instead of video): the
// agent keeps a pixel-exact copy of the screen, cuts it into 64×64 tiles and
// sends the viewer what changed since a canvas the viewer confirmed, under
// the viewer's credit. Updates, acknowledgements, credits and epochs are the
// `kova.v1` screen messages; the content of an update comes from kova-screen.
//
// One `ScreenPath` serves one stream of one lease. It is not thread-safe: its
// owner wraps it in a lock (`SharedScreenPath`) taken by the tick thread, the
// frame delivery and the message loop. Time comes in as arguments, so tests
// drive it with explicit `pump` calls on a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kova_agent/ipc_types.hpp"
#include "kova_screen/tile.hpp"

namespace kova_host::agent::screen {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using kova_screen::geom::Rect;

// The limits of a path, derived from the viewer's tile settings.
struct ScreenLimits {
  std::uint64_t max_pixels = 2'097'152;
  std::uint32_t max_side = 4'096;
  std::uint32_t max_tiles = 512;
  std::uint64_t max_update_bytes = 16u << 20;
  std::uint64_t max_inflight_bytes = 16u << 20;
  std::uint64_t cache_bytes = 32u << 20;
  std::uint32_t max_inflight_updates = 2;
  std::uint32_t rate_cap = 30;
  std::uint32_t budget_percent = 50;
  std::uint32_t profile = 1;
  friend bool operator==(const ScreenLimits&, const ScreenLimits&) = default;
};

using TileSettings = kova_wire::compact::ipc::ScreenLimits;

ScreenLimits limits_from_caps(const std::optional<TileSettings>& settings);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The canvas a source of `width` × `height` is captured at, within the limits
// and the viewer's screen.
FrameSize fit_frame_size(const ScreenLimits& limits, std::uint32_t width, std::uint32_t height,
                         std::optional<FrameSize> viewer);

// The refusal of a viewer's credit: "credit: {reason}".
struct ScreenProtocolError {
  std::string text;
};

// The processing-load governor: halves the update rate under sustained load
// above the budget and doubles it back when the load falls.
class RateController {
 public:
  // The first report opens the measuring window.
  RateController(double rate, std::uint32_t budget_percent);

  // The time an update (or an idle pump) took, told at `now`.
  void report(Duration busy, Instant now);
  // A new target: the current rate falls to it when higher.
  void set_target(double target);

  double current_rate() const { return current_; }
  double target_rate() const { return target_; }
  double load() const { return load_; }

 private:
  std::optional<Instant> window_start_;
  Duration busy_{};
  std::optional<Instant> overload_since_;
  std::optional<Instant> underload_since_;
  double threshold_;
  double target_;
  double current_;
  double load_ = 0;
  std::int32_t halvings_ = 0;
};

// How long the path may wait on the viewer alone (for an acknowledgement that
// prunes the bases, or a release that frees an in-flight slot) before it takes
// the silence for a message lost on the way and begins a new epoch: the viewer
// gets a reset and then a full update, as after a reset of its own.
inline constexpr Duration kViewerSilenceLimit = std::chrono::seconds(3);

class ScreenPath {
 public:
  // `work_clock` measures the time spent producing updates (the real clock by
  // default; tests pass one that stands still).
  ScreenPath(const StreamConfig& config, std::uint64_t lease, OutgoingSender out,
             std::function<Instant()> work_clock = &std::chrono::steady_clock::now);

  // A captured frame: `pixels` with `stride` bytes per row; `dirty` absent
  // when anything may have changed.
  void ingest_frame(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint32_t width,
                    std::uint32_t height, std::optional<std::span<const Rect>> dirty, std::uint64_t capture_us,
                    Instant now);
  // Sends what can be sent: the outbox, a pending reset, the next update.
  void pump(Instant now);
  // One viewer control message (an encoded ScreenAck, ScreenCredit or ScreenReset).
  void handle_control(const ScreenControlKind& control, Instant now);
  // A new frame rate from the service (0 changes nothing).
  void change_rate(std::uint32_t frame_rate);
  bool can_send(Instant now) const;

  std::uint32_t profile() const { return limits_.profile; }
  const ScreenLimits& limits() const { return limits_; }
  // For tests: what the viewer has been sent.
  std::uint32_t epoch() const { return epoch_; }
  std::span<const std::uint8_t> canvas() const { return tiles_.canvas; }
  std::span<const Rect> pending() const { return pending_; }
  std::uint64_t highest_committed() const { return committed_; }
  std::uint64_t next_update() const { return next_update_; }
  std::size_t in_flight() const { return inflight_.size(); }
  bool window_open() const { return window_open_; }
  bool stalled() const { return stalled_; }
  const RateController& rate() const { return rate_; }
  std::size_t outbox_size() const { return outbox_.size(); }
  std::uint64_t refused_credits() const { return refused_credits_; }

 private:
  struct SentRecord {
    std::uint64_t update;
    std::uint64_t base;
    kova_screen::geom::TileSet changed;
  };

  void begin_epoch(std::uint32_t width, std::uint32_t height);
  void flush();
  void send(AgentMessage message);
  void send_reset();
  bool commit(kova_screen::tile::BuiltUpdate& update, std::uint64_t base, std::uint64_t capture_us, Instant now);
  void on_credit(const Bytes& bytes);
  void on_ack(const Bytes& bytes);
  void apply_rate(std::uint32_t max_updates_per_second);
  void coalesce();
  // True when only the viewer can let the next update go: too many bases
  // unacknowledged, or every in-flight slot taken.
  bool waiting_on_viewer() const;

  // identity
  std::uint8_t key_;
  std::uint8_t stream_;
  std::uint32_t start_;
  std::uint32_t display_;
  std::uint64_t lease_;
  ScreenLimits limits_;
  OutgoingSender out_;
  std::deque<AgentMessage> outbox_;
  std::function<Instant()> work_clock_;

  // latest frame
  std::uint32_t frame_w_ = 0, frame_h_ = 0;
  std::vector<std::uint8_t> frame_;
  std::vector<Rect> pending_;
  std::vector<Rect> coalesce_list_, coalesce_kept_;  // scratch of `coalesce`
  std::vector<std::uint64_t> coalesce_keys_;
  bool full_refresh_ = true;
  std::uint64_t capture_us_ = 0;
  bool frame_pending_ = false;

  // geometry and content
  kova_screen::tile::TileState tiles_;
  bool stalled_ = false;

  // epochs
  bool have_epoch_ = false;
  std::uint32_t epoch_ = 0;
  std::uint32_t epoch_base_;
  std::uint64_t epoch_first_update_ = 1;
  std::optional<Bytes> pending_reset_;

  // updates
  std::uint64_t next_update_ = 1;
  std::uint64_t committed_ = 0;
  std::deque<SentRecord> sent_;
  std::map<std::uint64_t, std::vector<kova_screen::codec::TileId>> offers_;

  // flow control
  bool window_open_ = false;
  std::uint64_t last_sequence_ = 0;
  std::uint32_t window_epoch_ = 0;
  std::uint64_t granted_updates_ = 0, granted_bytes_ = 0;
  std::uint64_t sent_updates_ = 0, sent_bytes_ = 0;
  std::map<std::uint64_t, std::uint64_t> inflight_;  // update → charge
  std::uint32_t credit_rate_ = 0;
  bool paused_ = false;
  std::optional<Instant> last_send_;
  std::uint64_t refused_credits_ = 0;
  // Since when a pending frame has waited on the viewer alone; reset by
  // every acknowledgement or release that moves the path on.
  std::optional<Instant> waiting_since_;

  // pacing
  std::optional<Instant> last_produced_;
  RateController rate_;
};

// A path behind its lock, as the tick thread, the frame sink and the
// platform share it.
struct SharedScreenPath {
  std::mutex lock;
  ScreenPath path;
  template <class... A>
  explicit SharedScreenPath(A&&... a) : path(std::forward<A>(a)...) {}
};

// The tick thread's clock: `now` and a 5 ms sleep that returns early once
// `running` reads false.
struct TickClock {
  std::function<Instant()> now;
  std::function<void(Duration, const std::atomic<bool>&)> sleep;
  static TickClock steady();
};

// A running tick thread ("kova-screen-tick"): pumps the path every 5 ms while
// `running` holds. The destructor clears the flag and joins.
class ScreenTick {
 public:
  ScreenTick(std::shared_ptr<SharedScreenPath> path, std::shared_ptr<std::atomic<bool>> running, TickClock clock);
  ~ScreenTick();
  ScreenTick(const ScreenTick&) = delete;
  ScreenTick& operator=(const ScreenTick&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

struct SpawnedPath {
  std::shared_ptr<SharedScreenPath> path;
  std::shared_ptr<std::atomic<bool>> running;
  std::unique_ptr<ScreenTick> tick;
};

// Wraps a new path in its lock and starts its tick thread.
SpawnedPath spawn_screen_tick(const StreamConfig& config, std::uint64_t lease, OutgoingSender out,
                              TickClock clock = TickClock::steady());

}  // namespace kova_host::agent::screen
