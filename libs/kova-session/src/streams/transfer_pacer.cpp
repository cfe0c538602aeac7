/*
 * Spaces out transfers by giving each chunk a time slot as long as its bytes take at the current
 * rate. A caller waits for its slot's start, and slots follow one another through a shared, locked
 * end time.
 */
#include "kova_session/streams/transfer_pacer.hpp"

#include <algorithm>
#include <chrono>

#include "kova_rt/timer.hpp"

namespace kova_session {

namespace {

// A slot never lasts longer than this, whatever the figures (1 byte a
// second and a huge count would overflow the clock's duration).
constexpr double kLongestSlotSeconds = 86'400;

// The rate must not be 0; 1,000 bytes at 500 a second give 2 s.
kova_rt::Duration slot_length(std::uint64_t bytes, std::uint64_t rate) {
  const double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), kLongestSlotSeconds);
  return std::chrono::duration_cast<kova_rt::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::optional<std::size_t> TransferPacer::unsent_limit() const {
  const std::uint64_t r = rate();
  if (r == kUnlimited) return std::nullopt;
  // Capped below before the cast, since converting a double too large for size_t is undefined.
  const double bytes = static_cast<double>(r) * std::chrono::duration<double>(kUnsentFor).count();
  return std::max(kUnsentFloor, static_cast<std::size_t>(std::min(bytes, 1e12)));
}

kova_rt::Instant TransferPacer::reserve(std::uint64_t bytes, std::uint64_t rate, kova_rt::Instant now) {
  const kova_rt::Duration d = slot_length(bytes, rate);
  std::lock_guard lock(m_);
  // Starting slightly in the past lets a late caller catch up, while longer idle time earns no
  // further credit.
  kova_rt::Instant start = now.time_since_epoch() >= kBackDate ? now - kBackDate : now;
  if (next_ && *next_ > start) start = *next_;
  next_ = start + d;
  return start;
}

boost::asio::awaitable<void> transfer_pacer_wait(TransferPacer& pacer, std::uint64_t bytes) {
  kova_rt::Clock& clock = pacer.clock();
  for (;;) {
    const std::uint64_t rate = pacer.rate();
    if (rate == TransferPacer::kUnlimited) {
      pacer.count_admitted(bytes);
      co_return;
    }
    if (rate == TransferPacer::kPaused) {
      // Nothing is reserved while paused; the rate is read again after each sleep.
      co_await kova_rt::sleep_for(clock, TransferPacer::kBackDate);
      continue;
    }
    const kova_rt::Instant now = clock.now();
    const kova_rt::Instant start = pacer.reserve(bytes, rate, now);
    pacer.count_admitted(bytes);
    if (start > now) co_await kova_rt::sleep_until(clock, start);
    co_return;
  }
}

}  // namespace kova_session
