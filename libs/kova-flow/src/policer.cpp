/*
 * Searches 250 ms send bins for a rate limiter: fast bins lose packets while slow ones hardly do.
 * The bins are sorted by send rate, and each split into a slow and a fast group is tested. The
 * reported rate is the mean delivered by the fast group. No state is kept between calls, but the
 * bins must arrive in ascending order.
 */
#include "kova_flow/policer.hpp"

#include <algorithm>
#include <array>

namespace kova_flow {

namespace {

// Bins 0 and 40 are exactly 10 s apart, hence 41 places.
constexpr std::size_t kMaxBins = 41;  // bins within 10 s of the newest

struct Usable {
  double send_rate;  // bit/s
  double delivered;  // bit/s
  std::uint32_t packets;
  std::uint32_t lost;
};

}  // namespace

PolicerVerdict detect_policer(const std::deque<SendBin>& bins) {
  if (bins.empty()) return {};
  const std::int64_t newest = bins.back().bin;
  std::array<Usable, kMaxBins> u{};
  std::size_t count = 0;
  for (const auto& b : bins) {
    // The two newest bins are skipped because their feedback may be incomplete.
    if (b.bin >= newest - 1 || b.packets < 20 || count == kMaxBins) continue;
    // 50,000 bytes in a bin make 1.6 Mbit/s.
    const double send = static_cast<double>(b.bytes) * 8 * 4;
    u[count++] = {send, send * (b.packets - b.lost) / b.packets, b.packets, b.lost};
  }
  if (count < 8) return {};
  std::stable_sort(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(count),
                   [](const Usable& a, const Usable& b) { return a.send_rate < b.send_rate; });

  // Prefix sums so each split is judged in constant time.
  std::array<double, kMaxBins + 1> send{}, deliv{};
  std::array<std::uint64_t, kMaxBins + 1> pk{}, lo{};
  for (std::size_t i = 0; i < count; ++i) {
    send[i + 1] = send[i] + u[i].send_rate;
    deliv[i + 1] = deliv[i] + u[i].delivered;
    pk[i + 1] = pk[i] + u[i].packets;
    lo[i + 1] = lo[i] + u[i].lost;
  }
  PolicerVerdict best;
  double best_gap = 0;
  for (std::size_t j = 4; j + 4 <= count; ++j) {
    const std::uint64_t low_p = pk[j], high_p = pk[count] - pk[j];
    if (low_p < 300 || high_p < 300) continue;
    const double high_loss = static_cast<double>(lo[count] - lo[j]) / static_cast<double>(std::max<std::uint64_t>(high_p, 1));
    const double low_loss = static_cast<double>(lo[j]) / static_cast<double>(std::max<std::uint64_t>(low_p, 1));
    const double n_high = static_cast<double>(count - j);
    const double high_mean = (send[count] - send[j]) / n_high;
    const double low_mean = send[j] / static_cast<double>(j);
    // With 10% loss in the fast group, the slow one may lose at most 1%.
    if (high_loss < 0.08 || high_mean < 1.1 * low_mean || low_loss > std::min(0.2 * high_loss, 0.01)) continue;
    const double gap = high_loss - low_loss;
    if (!best.detected || gap > best_gap) {
      best = {true, (deliv[count] - deliv[j]) / n_high};
      best_gap = gap;
    }
  }
  return best;
}

}  // namespace kova_flow
