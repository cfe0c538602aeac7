// Time for tasks: a clock interface, the real clock and a manual one for tests.
//
// Everything in kova_rt that waits for time (sleep, deadlines in select,
// Timer, Interval) takes a Clock, so tests drive time with ManualClock
// instead of sleeping. Monotonic time is steady_clock's time_point (deadlines
// and durations); wall time is system_clock's (timestamps shown or stored).
//
// This header is deliberately plain (no Asio): many files only need `now()`.
// Waiting for time from a coroutine is in timer.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kova_rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// A clock timer that its owner re-arms again and again (a connection's loss
// and idle timer). Made once; arm() and disarm() allocate nothing.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Replaces any earlier deadline. The expiry hook runs once `deadline` is
  // reached; a deadline in the past runs it at once (possibly inside arm()).
  virtual void arm(Instant deadline) = 0;
  virtual void disarm() = 0;
};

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

  // A re-armable timer calling `on_expiry` (on any thread) when an armed
  // deadline is reached. The hook may come late for a deadline that was just
  // replaced, so its owner checks what is due itself. No call of the hook
  // starts after the timer is destroyed.
  virtual std::unique_ptr<ClockTimer> make_timer(std::function<void()> on_expiry) = 0;
};

// The real clock; its timers complete on `ctx` (the runtime's).
class SystemClock final : public Clock {
 public:
  explicit SystemClock(boost::asio::io_context& ctx);
  ~SystemClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;
  std::unique_ptr<ClockTimer> make_timer(std::function<void()> on_expiry) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A clock that moves only when told to. Timers fire inside advance(), in
// deadline order (ties in the order they were armed), on the calling thread.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed monotonic instant and at `wall`.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;
  std::unique_ptr<ClockTimer> make_timer(std::function<void()> on_expiry) override;

  // Moves both clocks forward and fires the timers that became due.
  void advance(Duration d);
  // Moves to the earliest pending deadline and fires what is due then; false
  // (time unchanged) when no timer is pending.
  bool advance_to_next();
  // The earliest pending deadline.
  std::optional<Instant> next_deadline() const;
  // Sets wall time alone (a jump of the system clock); fires nothing.
  void set_wall(WallTime wall);

  // Number of timers waiting to fire (armed re-armable timers included).
  std::size_t pending() const;
  // Blocks the calling thread until at least `n` timers wait, or `timeout`
  // of real time passes; false on timeout. Lets a test advance time only once
  // the task under test has started waiting (on a multi-threaded runtime).
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Rearmable;
  struct Due;

 private:
  class Timer;
  void arm(const std::shared_ptr<Rearmable>& r, Instant deadline);
  void disarm(Rearmable& r);
  void forget(Rearmable& r);
  void collect_due_locked(std::vector<Due>& out);
  std::size_t pending_locked() const;
  std::optional<Instant> next_deadline_locked() const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Instant now_;
  WallTime wall_;
  std::uint64_t next_id_ = 1;  // timer ids and arm order
  std::multimap<Instant, std::pair<TimerId, std::function<void()>>> timers_;
  std::vector<std::shared_ptr<Rearmable>> rearmable_;
};

}  // namespace kova_rt
