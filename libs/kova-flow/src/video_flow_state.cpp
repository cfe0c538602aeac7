/*
 * Keeps small pieces of video flow state: running totals per frame key, a history of samples
 * limited by age and count, a size class for datagrams, and a rate cap that is recombined on each
 * change.
 */
#include "kova_flow/video_flow_state.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

namespace kova_flow {

void FrameRecords::record(FrameSample& sample) {
  auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.key == sample.key; });
  if (e == entries_.end()) e = entries_.insert(entries_.end(), Entry{0, sample.key, 0});
  // The sample gets the totals from before it was added, so the first one for a key sees 0 and 0.
  sample.count = e->count;
  sample.total = e->total;
  e->count += 1;
  e->total += 48u * sample.units;
}

void RateHistory::push(const FrameSample& sample, Instant at, Instant deadline) {
  entries_.push_back({sample, at, deadline});
  while (!entries_.empty() && (entries_.size() > kMaxEntries || at - entries_.front().at > std::chrono::seconds(1))) {
    entries_.pop_front();
  }
}

std::uint32_t datagram_size_class(std::size_t length) {
  // Lengths below 1,024 all give class 1. For 1,200 the masked value is 1,024 | 512 = 1,536, its
  // bit width is 11, s is 1 and the result 5. The largest result is 29.
  const std::uint64_t v = (static_cast<std::uint64_t>(length) & ~std::uint64_t{1'023}) | 512u;
  const auto s = static_cast<std::uint32_t>(std::bit_width(v) - 1 - 9);
  return 4 * std::min<std::uint32_t>(7, s) + 1;
}

void RateCaps::set(bool a_on, double a_kbps, bool b_on, double b_kbps) {
  a = {a_on && a_kbps != 0, a_kbps};
  b = {b_on && b_kbps != 0, b_kbps};
  combine();
}

void RateCaps::set_other(std::optional<double> kbps) {
  other = kbps ? RateCap{true, *kbps} : RateCap{};
  combine();
}

void RateCaps::combine() {
  if (!other.on) {
    effective = a;
  } else {
    effective = {true, a.on ? std::min(other.kbps, a.kbps) : other.kbps};
  }
}

}  // namespace kova_flow
