// Periodic ticks on a Clock.
//
// The first tick is due at once, then one every period. When a tick is late
// (the task was busy, or time jumped in a test) the policy decides what follows:
//   Burst: the missed ticks come back to back until the schedule is caught up;
//   Delay: the next tick is one period after the late one (the schedule shifts);
//   Skip:  missed ticks are dropped; the next tick is the next one on the
//          original schedule.
// A tick is late when it is taken more than 5 ms after its due time, so the
// ordinary wake-up latency of a real clock does not shift a Delay schedule.
//
// The interval makes two re-armable clock timers and keeps the next two ticks
// armed, one on each: when a tick fires, the reactor already holds the one
// after it, so taking a tick arms a deadline that is not the earliest (no
// system call to move the reactor's timer). A tick allocates nothing. One
// task waits on an interval at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt {

enum class MissedTickPolicy : std::uint8_t { Burst, Delay, Skip };

class Interval {
 public:
  // `period` must be positive; `clock` must outlive the interval.
  Interval(Clock& clock, Duration period, MissedTickPolicy policy = MissedTickPolicy::Burst);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // Waits for the next tick; returns the instant it was due. Cancel-safe: a
  // cancelled tick() consumes no tick.
  boost::asio::awaitable<Instant> tick();

  // Restarts the schedule: the next tick is one period from now.
  void reset();

  // When the next tick is due.
  Instant next() const { return next_; }
  Duration period() const { return period_; }

  class Branch {
   public:
    using result_type = Instant;
    explicit Branch(Interval& i) : i_(&i) {}
    std::optional<Instant> poll() { return i_->take(); }
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index);
    std::optional<Instant> fired() { return poll(); }
    void unsubscribe(int fired, int index);

   private:
    Interval* i_;
  };
  Branch on_tick() { return Branch(*this); }

 private:
  std::optional<Instant> take();
  // A timer's hook: wakes the waiting task, if any (on any thread).
  void wake(int timer);
  // Keeps the due tick and the one after it armed, one on each timer.
  void arm_ahead();

  Clock* clock_;
  Duration period_;
  MissedTickPolicy policy_;
  Instant next_;

  std::mutex waiter_m_;  // guards the three below against the timers' hooks
  std::shared_ptr<detail::Waiter> waiter_;
  int waiter_index_ = 0;
  std::optional<Instant> armed_[2];  // each timer's pending deadline
  // Last, so that they go first: no hook runs once they are destroyed.
  std::unique_ptr<ClockTimer> timers_[2];
};

inline Interval::Branch on_tick(Interval& i) { return i.on_tick(); }

}  // namespace kova_rt
