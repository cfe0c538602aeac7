// The agent's message loop: one lease at a time, one start-up job per stream
// key, and the periodic checks of the session, the permissions, the cursor,
// the text focus and the display layout.
//
// The loop is the only caller of the platform. It takes one source at a time
// (incoming messages, timers, the console notification, start results); when
// several are ready it starts looking at a source chosen at random, so that
// a flood on one source cannot starve the others. Platform work that blocks
// runs on the blocking runner; the loop waits only for the Screen Recording
// probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_agent/blocking.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_agent/platform.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"

namespace kova_host::agent {

// Why the loop ended.
enum class LoopEnd : std::uint8_t {
  LinkClosed,     // the incoming queue closed and was drained
  Shutdown,       // the service said so
  ScreenGranted,  // Screen Recording was just granted: a new process will use it
};

// One capture start's outcome on its way back to the loop.
struct StartResult {
  std::uint8_t stream = 0;
  CaptureResult result;
};

inline constexpr std::size_t kStartResultCapacity = 16;

// A capture start in progress for one stream key.
struct PendingStart {
  std::uint64_t lease = 0;
  std::uint32_t start = 0;
  bool superseded = false;
  // The newest configuration that came for the same key meanwhile, with its lease.
  std::optional<std::pair<StreamConfig, std::uint64_t>> queued;
};

// Hands the memory the allocator keeps for reuse (see keep_frame_memory)
// back to the system; the loop calls it once the streams are over.
void release_freed_memory();

// How long after the last stream ended the freed memory is handed back: the
// captures' own stop threads finish their clean-up in that time.
inline constexpr kova_rt::Duration kReleaseDelay = std::chrono::seconds(2);

// What the loop needs from its surroundings.
struct LoopDeps {
  std::shared_ptr<AgentPlatform> platform;
  OutgoingSender outgoing;
  kova_rt::mpsc::Receiver<ServiceMessage> incoming;
  kova_rt::Clock* clock = nullptr;     // must outlive the loop
  BlockingRunner* blocking = nullptr;  // must outlive every job it ran
  std::uint64_t seed = 0;              // for the random start of each turn
  std::function<void()> release_memory = release_freed_memory;
};

// Slow periodic jobs are reported above this.
inline constexpr kova_rt::Duration kSlowJob = std::chrono::milliseconds(500);
bool job_was_slow(kova_rt::Duration took);
// A duration as the slow-job warning shows it ("1.5s", "501ms", "20µs", "3ns").
std::string format_took(kova_rt::Duration took);

// The loop's state. Lives on the loop's task; the blocking jobs share only
// the busy flags, the platform and clones of the outgoing sender.
class AgentContext {
 public:
  AgentContext(std::shared_ptr<AgentPlatform> platform, OutgoingSender outgoing,
               kova_rt::mpsc::Sender<StartResult> start_results, kova_rt::Clock& clock, BlockingRunner& blocking,
               boost::asio::any_io_executor executor, std::function<void()> release_memory = {});

  // The lease cleanup: pending starts superseded, streams forgotten, displays
  // restored, held keys released, system audio, microphone and voice off.
  void end_lease();
  // The session check of every watch tick and console notification; it also
  // hands freed memory back kReleaseDelay after the last stream ended.
  void check_session();
  // One incoming message; a value when the loop is to end.
  std::optional<LoopEnd> dispatch(ServiceMessage message);
  // One start result from the start-result queue.
  void on_start_result(StartResult result);
  // The permission tick; ScreenGranted when the probe answered granted.
  boost::asio::awaitable<std::optional<LoopEnd>> refresh_permissions();
  // The timers' jobs.
  void cursor_tick();
  void watcher_job();
  void layout_job();

  const std::optional<std::uint64_t>& lease() const { return lease_; }
  bool streaming() const { return !active_.empty(); }
  const std::set<std::uint8_t>& active_streams() const { return active_; }
  const std::map<std::uint8_t, PendingStart>& pending_starts() const { return pending_; }
  std::uint64_t dropped_inputs() const { return dropped_inputs_; }
  // Consumes the input-activity flag.
  bool take_input_activity() { return std::exchange(input_activity_, false); }
  OutgoingSender& outgoing() { return outgoing_; }

  // Begins a capture start for `config` under `lease`.
  void start_stream(std::uint64_t lease, StreamConfig config);

 private:
  bool matching(std::uint64_t lease) const { return lease_ && *lease_ == lease; }
  void begin_lease(std::uint64_t lease);
  void stop_stream(std::uint8_t stream);
  void inject_events(std::uint64_t lease, const std::vector<Bytes>& events);
  void inject_batch(std::uint64_t lease, const std::vector<Bytes>& events,
                    const std::optional<std::tuple<std::int32_t, std::int32_t, std::uint32_t>>& pointer);
  void inject_pointer(std::uint64_t lease, std::int32_t x, std::int32_t y, std::uint32_t buttons);
  void run_task(std::uint64_t id, std::uint64_t lease, AgentTask task);
  void query_usage();
  void run_job(const char* name, std::shared_ptr<std::atomic<bool>> busy, void (AgentPlatform::*op)(OutgoingSender));
  // After a capture stopped: with none left, the freed memory goes back soon.
  void captures_stopped();

  std::shared_ptr<AgentPlatform> platform_;
  OutgoingSender outgoing_;
  kova_rt::mpsc::Sender<StartResult> start_results_;
  kova_rt::Clock* clock_;
  BlockingRunner* blocking_;
  boost::asio::any_io_executor executor_;

  std::optional<std::uint64_t> lease_;
  std::set<std::uint8_t> active_;
  std::map<std::uint8_t, PendingStart> pending_;
  std::uint64_t dropped_inputs_ = 0;
  std::uint64_t reported_dropped_inputs_ = 0;
  bool input_activity_ = false;
  std::optional<PermissionState> permissions_;
  bool session_lost_ = false;
  std::function<void()> release_memory_;
  std::optional<kova_rt::Instant> release_at_;

  std::shared_ptr<std::atomic<bool>> cursor_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> watcher_busy_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs the loop until one of its ends; the lease is ended on the way out and
// the context (with its sender and platform reference) released before it
// returns.
boost::asio::awaitable<LoopEnd> run_message_loop(LoopDeps deps);

}  // namespace kova_host::agent
