// The resource sampler: CPU, memory and disk figures for the whole machine
// and for the product's own processes and files. A thread "kova-resources"
// samples while someone asks (the host context's `resources`), and ends by
// itself once nobody has asked for 10 s. Agents report their own usage when
// asked; those reports stand in for processes the daemon cannot read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kova_rt/clock.hpp"

namespace kova_host::resources {

inline constexpr std::chrono::seconds kIdleEnd{10};
inline constexpr std::chrono::seconds kAgentPollSpacing{2};
inline constexpr std::chrono::seconds kReportFresh{10};
// Agent reports older than this, in whole seconds, go when another comes in.
inline constexpr std::chrono::seconds kReportKeep{60};
inline constexpr std::chrono::seconds kWalkSpacing{60};
inline constexpr std::chrono::milliseconds kFirstPause{1100};
inline constexpr std::chrono::seconds kPause{2};
inline constexpr std::size_t kMaxChildren = 64;
inline constexpr std::size_t kWalkCap = 100'000;

// The values of a HostResources message.
struct ResourceSnapshot {
  float cpu_total_pct = 0;
  float cpu_kova_pct = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_kova_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_kova_bytes = 0;
  bool operator==(const ResourceSnapshot&) const = default;
};

// One agent's report about itself.
struct UsageReport {
  std::uint64_t cpu_time_ns = 0;
  std::uint64_t footprint_bytes = 0;
  kova_rt::Instant received{};
};

// Shared by the host state, the `resources` operation and the sampler thread.
struct ResourcesState {
  std::mutex m;
  std::optional<ResourceSnapshot> snapshot;
  std::vector<std::filesystem::path> disk_roots;
  std::vector<std::int32_t> agent_pids;
  std::optional<kova_rt::Instant> last_request;
  std::optional<kova_rt::Instant> last_agent_poll;
  std::map<std::int32_t, UsageReport> reports;
  // Outside the mutex: true while a sampler thread exists.
  std::atomic<bool> running{false};

  // An agent's answer to the usage request (the router's entry point);
  // drops the reports of `kReportKeep` or more. Here rather than with the
  // sampler: the router that calls it sits in the children's library.
  void record_usage(std::int32_t pid, std::uint64_t cpu_time_ns, std::uint64_t footprint_bytes, kova_rt::Instant now) {
    std::lock_guard lock(m);
    reports[pid] = UsageReport{cpu_time_ns, footprint_bytes, now};
    // Whole seconds: a report 59.9 s old stays, one of 60 s goes.
    std::erase_if(reports, [&](const auto& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.received) >= kReportKeep;
    });
  }
};

// Sorted by path components, duplicates removed, and every path that lies
// inside one kept before it dropped.
[[nodiscard]] std::vector<std::filesystem::path> normalise_roots(std::vector<std::filesystem::path> roots);

// The space the files under `roots` take (st_blocks × 512, links not
// followed), visiting at most `cap` entries.
[[nodiscard]] std::uint64_t walk_disk_usage(const std::vector<std::filesystem::path>& roots,
                                            std::size_t cap = kWalkCap);

// What the sampler reads of the system. The Linux one reads `proc_root`
// (normally "/proc") and statfs("/").
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
struct ProcessUsage {
  std::uint64_t cpu_time_ns = 0;
  std::uint64_t footprint_bytes = 0;
};
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
struct DiskFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual std::optional<CpuTicks> cpu_ticks() = 0;
  virtual std::int32_t own_pid() = 0;
  // Direct children of `pid`, at most `max`.
  virtual std::vector<std::int32_t> children(std::int32_t pid, std::size_t max) = 0;
  virtual std::optional<ProcessUsage> process(std::int32_t pid) = 0;
  virtual unsigned processors() = 0;  // 0: not known
  virtual MemoryFigures memory() = 0;
  virtual DiskFigures root_disk() = 0;
};

[[nodiscard]] std::unique_ptr<SystemProbe> proc_probe(std::filesystem::path proc_root = "/proc");

// The figures the sampler publishes: one pass after another, each with its
// inputs copied out of the state. Keeps what a pass needs of the one before.
class Sampler {
 public:
  explicit Sampler(SystemProbe& probe) : probe_(probe) {}

  struct Inputs {
    std::vector<std::int32_t> agent_pids;
    std::vector<std::filesystem::path> disk_roots;
    std::map<std::int32_t, UsageReport> reports;
  };
  // One pass at `now`: none before a CPU figure exists or when the CPU ticks
  // cannot be read.
  std::optional<ResourceSnapshot> pass(const Inputs& inputs, kova_rt::Instant now);

 private:
  struct PidEntry {
    kova_rt::Instant at{};
    std::uint64_t cpu_ns = 0;
    double rate = 0;  // ns per second
  };
  SystemProbe& probe_;
  std::optional<CpuTicks> prev_ticks_;
  std::optional<float> cpu_total_pct_;
  std::map<std::int32_t, PidEntry> pids_;
  std::optional<kova_rt::Instant> walked_at_;
  std::uint64_t disk_kova_ = 0;
};

// The body of the "kova-resources" thread: passes until the last request is
// 10 s old, then clears `running` and returns. `sleep` pauses the thread.
void sample_resources(std::shared_ptr<ResourcesState> state, SystemProbe& probe, kova_rt::Clock& clock,
                      const std::function<void(kova_rt::Duration)>& sleep);

// The request side of `resources`: records the request at `now`, tells
// whether the agents are due for a usage request (at most every 2 s), and
// returns the current snapshot. `agent_pids` is called (outside the state's
// lock) with that decision and answers the registered agents' pids.
// `start` runs when no sampler thread exists; false from it clears
// `running` again so that a later call retries.
[[nodiscard]] std::optional<ResourceSnapshot> request(
    ResourcesState& state, kova_rt::Instant now, const std::function<std::vector<std::int32_t>(bool poll)>& agent_pids,
    const std::function<bool()>& start);

// Starts the detached "kova-resources" thread over the real /proc, on the
// monotonic clock (requests must be stamped by it too); false when the thread
// cannot be started.
bool start_sampler_thread(std::shared_ptr<ResourcesState> state);

}  // namespace kova_host::resources
