// The flow trace: a CSV file per session with the media flow's figures, at
// most one row per 100 ms, for diagnosing a session after the fact. Written
// only when KOVA_FLOW_TRACE names a directory.
//
// The daemon runs as root and the directory may be shared, so the file is
// opened without following a planted link and readable by its owner only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova_rt/clock.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_flow {
struct RateSnapshot;
}

namespace kova_session {

// The rate controller's state as the trace and the logs read it. Rates in bit/s.
struct RateSnapshot {
  double target_bps = 0;
  double estimate_bps = 0;
  std::optional<double> path_capacity_bps;
  std::optional<double> tokens;
  kova_rt::Duration queue_delay{};
  kova_rt::Duration backlog{};
  double loss = 0;
  std::uint64_t expired = 0;
  std::uint64_t retx = 0;
  std::uint64_t probes = 0;
  std::uint64_t sent = 0;
  std::uint64_t other = 0;
  std::uint8_t stall = 0;
};

// The trace's figures of the flow's snapshot.
RateSnapshot trace_snapshot(const kova_flow::RateSnapshot& snapshot);

inline constexpr std::string_view kFlowTraceHeader =
    "t_ms,route,target_kbps,estimate_kbps,path_cap_kbps,rate_limit_kbps,cwnd,rtt_ms,queue_ms,loss,backlog_ms,"
    "link_queue,expired,retx,flow_sent,link_sent,quic_lost,probes,stall,other,tokens\n";
inline constexpr kova_rt::Duration kFlowTraceSpacing = std::chrono::milliseconds(100);

// One row, with its line feed. The `quic_lost` column counts the datagrams
// the link lost and those its queues dropped.
std::string format_flow_trace_row(std::int64_t t_ms, RouteKind route, const RateSnapshot& rate,
                                  const LinkStats& link);

class FlowTrace {
 public:
  // Creates "flow-<wall ms>.csv" in `dir` (empty: the current directory),
  // or when that exists "flow-<wall ms>-1.csv" up to "-100"; nullptr when no
  // new file can be created (the session then runs without a trace).
  static std::unique_ptr<FlowTrace> open(const std::filesystem::path& dir, kova_rt::WallTime wall_now);
  FlowTrace(const FlowTrace&) = delete;
  FlowTrace& operator=(const FlowTrace&) = delete;
  // Flushes what is buffered (at least the header) and closes the file.
  ~FlowTrace();

  // Offers one row at `now`; written when it is the first or at least 100 ms
  // after the last written one. Write errors are ignored.
  void record(kova_rt::Instant now, RouteKind route, const RateSnapshot& rate, const LinkStats& link);

  const std::filesystem::path& path() const { return path_; }

 private:
  FlowTrace(int fd, std::filesystem::path path);
  void flush();

  int fd_;
  std::filesystem::path path_;
  std::string buffer_;
  std::optional<kova_rt::Instant> origin_;
  std::optional<kova_rt::Instant> last_row_;
};

// The trace file name for a wall-clock time ("flow-<ms>.csv", 0 before
// 1970), and with a later attempt "flow-<ms>-<attempt>.csv".
std::string flow_trace_name(kova_rt::WallTime wall_now, unsigned attempt = 0);
inline constexpr unsigned kFlowTraceSuffixes = 100;

}  // namespace kova_session
