// Recognises a traffic policer from 250 ms send bins: when the faster bins
// lose many packets and the slower ones almost none, the path is being cut
// at a rate, and the delivered rate of the fast bins is that rate.
#pragma once

#include <cstdint>
#include <deque>

namespace kova_flow {

// 250 ms of sending time (by send time, not arrival).
struct SendBin {
  std::int64_t bin = 0;  // send_us / 250,000
  std::uint64_t bytes = 0;
  std::uint32_t packets = 0;
  std::uint32_t lost = 0;
};

struct PolicerVerdict {
  bool detected = false;
  double rate = 0;  // bit/s, the policed rate when detected
};

// Bins ordered by `bin`, oldest first; the newest two are still filling.
PolicerVerdict detect_policer(const std::deque<SendBin>& bins);

}  // namespace kova_flow
