// Waiting for time from a coroutine: sleeps, deadlines in select, and a
// re-armable Timer.
//
//   kova_rt::Timer timer(clock);            // one per connection
//   for (;;) {
//     auto r = co_await kova_rt::select(kova_rt::on_readable(socket), timer.on_expiry());
//     ... step the connection ...
//     timer.arm(next_deadline);             // no allocation per arm
//   }
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt {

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

// One deadline, re-armed as often as its owner likes. Arming replaces the
// deadline (also under a select that is waiting on it); an expiry is taken
// once, after which the timer is disarmed until the next arm(). A disarmed
// timer never fires. arm()/disarm() come from one owner at a time (its
// strand); the expiry arrives from the clock on any thread.
class Timer {
 public:
  // `clock` must outlive the timer.
  explicit Timer(Clock& clock);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void arm(Instant deadline);
  void disarm();
  std::optional<Instant> deadline() const;

  // Waits for the armed deadline (forever while disarmed); returns it.
  boost::asio::awaitable<Instant> wait();

  class Branch {
   public:
    using result_type = Instant;
    explicit Branch(Timer& t) : t_(&t) {}
    std::optional<Instant> poll() { return t_->take(); }
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index);
    std::optional<Instant> fired() { return poll(); }
    void unsubscribe(int fired, int index);

   private:
    Timer* t_;
    detail::Registration reg_;
  };
  Branch on_expiry() { return Branch(*this); }

 private:
  std::optional<Instant> take();
  bool due_locked() const;
  void expired();

  Clock* clock_;
  mutable std::mutex m_;
  std::optional<Instant> deadline_;
  detail::WaitList waiters_;
  std::unique_ptr<ClockTimer> timer_;
};

inline Timer::Branch on_expiry(Timer& t) { return t.on_expiry(); }

}  // namespace kova_rt
