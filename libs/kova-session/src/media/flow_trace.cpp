/*
 * Writes a session's flow figures to a CSV file, one row per accepted sample. FlowTrace::open
 * creates the file and the constructor puts the header in the buffer, so the header goes out with
 * the first flush, from a row or from the destructor. record drops samples that come too close
 * together, formats the rest and flushes at once. The object owns the descriptor and closes it
 * when destroyed.
 */
#include "kova_session/media/flow_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kova_flow/rate_snapshot.hpp"

namespace kova_session {
namespace {

constexpr std::size_t kBufferSize = 8'192;

double millis(kova_rt::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

}  // namespace

// The field order here has to agree with kFlowTraceHeader. Bit rates are divided by 1000, so
// 2,500,000 prints as 2500. A missing optional prints as 0 and can't be told from a real zero.
std::string format_flow_trace_row(std::int64_t t_ms, RouteKind route, const RateSnapshot& rate,
                                  const LinkStats& link) {
  return fmt::format("{},{},{:.0f},{:.0f},{:.0f},{},{},{:.1f},{:.1f},{:.4f},{:.0f},{},{},{},{},{},{},{},{},{},{:.0f}\n",
                     t_ms, kova_net::to_string(route), rate.target_bps / 1000, rate.estimate_bps / 1000,
                     rate.path_capacity_bps.value_or(0) / 1000, link.rate_limit_bps.value_or(0) / 1000, link.cwnd,
                     millis(link.rtt), millis(rate.queue_delay), rate.loss, millis(rate.backlog), link.queue,
                     rate.expired, rate.retx, rate.sent, link.sent_bytes, link.lost + link.dropped, rate.probes,
                     static_cast<unsigned>(rate.stall), rate.other, rate.tokens.value_or(0));
}

RateSnapshot trace_snapshot(const kova_flow::RateSnapshot& s) {
  RateSnapshot out;
  out.target_bps = s.target;
  out.estimate_bps = s.rate;
  out.path_capacity_bps = s.path_cap;
  out.tokens = s.tokens;
  out.queue_delay = std::chrono::duration_cast<kova_rt::Duration>(s.qdelay);
  out.backlog = std::chrono::duration_cast<kova_rt::Duration>(s.backlog);
  out.loss = s.loss;
  out.expired = s.expired;
  out.retx = s.retx;
  out.probes = s.probes;
  out.sent = s.flow_sent;
  out.other = s.class_bytes[0];
  out.stall = s.stall ? 1 : 0;
  return out;
}

// Attempt 0 gives the plain name and later attempts add a suffix, such as flow-1000-2.csv for
// attempt 2 at 1000 ms. A clock before the epoch counts as 0, which keeps a minus sign out of the
// name.
std::string flow_trace_name(kova_rt::WallTime wall_now, unsigned attempt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  if (attempt == 0) return fmt::format("flow-{}.csv", ms < 0 ? 0 : ms);
  return fmt::format("flow-{}-{}.csv", ms < 0 ? 0 : ms, attempt);
}

std::unique_ptr<FlowTrace> FlowTrace::open(const std::filesystem::path& dir, kova_rt::WallTime wall_now) {
  const auto folder = dir.empty() ? std::filesystem::path(".") : dir;
  // A new file only: two sessions started in the same millisecond must not
  // share (and clobber) one trace, and a link planted under the predictable
  // name must not redirect a root-owned write.
  for (unsigned attempt = 0; attempt <= kFlowTraceSuffixes; ++attempt) {
    auto path = folder / flow_trace_name(wall_now, attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<FlowTrace>(new FlowTrace(fd, std::move(path)));
    // Only a taken name is worth another suffix; on any other error the caller gets no trace.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

FlowTrace::FlowTrace(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
  buffer_.append(kFlowTraceHeader);
}

FlowTrace::~FlowTrace() {
  flush();
  ::close(fd_);
}

void FlowTrace::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the trace is best effort
    done += static_cast<std::size_t>(n);
  }
  // Cleared after a failed write too, so unwritten rows are lost instead of piling up in memory.
  buffer_.clear();
}

void FlowTrace::record(kova_rt::Instant now, RouteKind route, const RateSnapshot& rate, const LinkStats& link) {
  if (!origin_) origin_ = now;
  // A sample earlier than the last row is dropped as well, so the time column never runs
  // backwards.
  if (last_row_ && (now < *last_row_ || now - *last_row_ < kFlowTraceSpacing)) return;
  last_row_ = now;
  const auto t_ms = now < *origin_ ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - *origin_).count();
  buffer_.append(format_flow_trace_row(t_ms, route, rate, link));
  flush();
}

}  // namespace kova_session
