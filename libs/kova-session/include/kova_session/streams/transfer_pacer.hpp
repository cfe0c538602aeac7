// The session's byte-rate pacer, shared by its file downloads: each waits
// for its bytes before writing them, so that what they send stays within the
// rate the session gives them. The session's tick sets that rate from the
// bulk share (`bulk_share.hpp`): unlimited while nothing measures the path,
// else what the media's queue leaves; it reads back the bytes the waits let
// through to know the downloads' own pace.
//
// A wait reserves the next slot under the pacer's mutex and sleeps outside
// it. The slot start is back-dated by up to 50 ms, so an idle pacer lets
// about 50 ms worth of bytes through at once; after that, bytes pass at the
// rate, in the order their waits reserved.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"

namespace kova_session {

class TransferPacer {
 public:
  // Rates in bytes per second: nothing passes while paused, everything at
  // once while unlimited.
  static constexpr std::uint64_t kPaused = 0;
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  // How far an idle pacer back-dates the next slot; also the step in which a
  // paused pacer looks at its rate again.
  static constexpr kova_rt::Duration kBackDate = std::chrono::milliseconds(50);

  // `clock` must outlive the pacer and every wait on it.
  explicit TransferPacer(kova_rt::Clock& clock, std::uint64_t rate = kUnlimited) : clock_(clock), rate_(rate) {}

  kova_rt::Clock& clock() const { return clock_; }
  std::uint64_t rate() const {
    std::lock_guard lock(m_);
    return rate_;
  }
  void set_rate(std::uint64_t bytes_per_second) {
    std::lock_guard lock(m_);
    rate_ = bytes_per_second;
  }
  // What a download may leave unsent in the link beside its pacer (its
  // stream's unsent limit, ControlSend::set_yielding): 25 ms of the rate,
  // at least 16 KiB, so that a cut of the rate holds back what follows at
  // once and a reopened congestion window finds no more than that to
  // burst; none while unlimited.
  static constexpr kova_rt::Duration kUnsentFor = std::chrono::milliseconds(25);
  static constexpr std::size_t kUnsentFloor = 16 * 1024;
  std::optional<std::size_t> unsent_limit() const;

  // Bytes the waits let through so far, limited or not.
  std::uint64_t admitted() const { return admitted_.load(std::memory_order_relaxed); }
  void count_admitted(std::uint64_t bytes) { admitted_.fetch_add(bytes, std::memory_order_relaxed); }

  // Reserves the slot of `bytes` at `rate` seen at `now`; returns its start.
  kova_rt::Instant reserve(std::uint64_t bytes, std::uint64_t rate, kova_rt::Instant now);

 private:
  kova_rt::Clock& clock_;
  mutable std::mutex m_;
  std::optional<kova_rt::Instant> next_;  // end of the last reserved slot
  std::uint64_t rate_;
  std::atomic<std::uint64_t> admitted_{0};
};

// Completes once `bytes` may be sent: at once while unlimited, after 50 ms
// steps while paused, else when their slot starts. Counts them admitted.
boost::asio::awaitable<void> transfer_pacer_wait(TransferPacer& pacer, std::uint64_t bytes);

}  // namespace kova_session
