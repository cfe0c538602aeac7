// Time for tasks: a clock interface, the real clock and a manual one for tests.
//
// Everything in kova_rt that waits for time (sleep, deadlines in select,
// Interval) takes a Clock, so tests drive time with ManualClock::advance()
// instead of sleeping. Monotonic time is steady_clock's time_point (deadlines
// and durations); wall time is system_clock's (timestamps shown or stored).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_rt/select.hpp"

namespace kova_rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // Monotonic now; never goes back.
  virtual Instant now() const = 0;
  // Wall-clock now; may jump.
  virtual WallTime wall_now() const = 0;

  // Calls `fire` once when now() reaches `deadline`, on any thread (also
  // inside schedule() when the deadline has passed). The clock must outlive
  // its timers.
  virtual TimerId schedule(Instant deadline, std::function<void()> fire) = 0;
  // Withdraws a timer. A timer that is already due may still fire once.
  virtual void cancel(TimerId id) = 0;
};

// The real clock; its timers run on `executor` (the runtime's).
class SystemClock final : public Clock {
 public:
  explicit SystemClock(boost::asio::any_io_executor executor);
  ~SystemClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A clock that moves only when told to. Timers fire inside advance(), in
// deadline order, on the calling thread.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed monotonic instant and at `wall`.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));

  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Moves both clocks forward and fires the timers that became due.
  void advance(Duration d);
  // Sets wall time alone (a jump of the system clock); fires nothing.
  void set_wall(WallTime wall);

  // Number of timers waiting to fire.
  std::size_t pending() const;
  // Blocks the calling thread until at least `n` timers wait, or `timeout`
  // of real time passes; false on timeout. Lets a test advance time only once
  // the task under test has started waiting.
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Instant now_;
  WallTime wall_;
  TimerId next_id_ = 1;
  std::multimap<Instant, std::pair<TimerId, std::function<void()>>> timers_;
};

// select() branch that fires when `clock` reaches `deadline`; its result is the deadline.
class DeadlineBranch {
 public:
  using result_type = Instant;
  DeadlineBranch(Clock& clock, Instant deadline) : clock_(&clock), deadline_(deadline) {}
  std::optional<Instant> poll() {
    if (clock_->now() >= deadline_) return deadline_;
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w, int index);
  std::optional<Instant> fired() { return poll(); }
  void unsubscribe(int fired, int index);

 private:
  Clock* clock_;
  Instant deadline_;
  std::optional<Clock::TimerId> timer_;
};

inline DeadlineBranch on_deadline(Clock& clock, Instant deadline) { return DeadlineBranch(clock, deadline); }
inline DeadlineBranch on_timeout(Clock& clock, Duration d) { return DeadlineBranch(clock, clock.now() + d); }

// Waits until `clock` reaches `deadline` / for `d`. Cancellable.
boost::asio::awaitable<void> sleep_until(Clock& clock, Instant deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d);

}  // namespace kova_rt
