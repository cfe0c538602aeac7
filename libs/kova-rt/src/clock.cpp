#include "kova_rt/clock.hpp"

#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace kova_rt {

// ---- SystemClock

struct SystemClock::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;
  std::mutex m;
  TimerId next_id = 1;
  // Timer objects are touched only under m; their completions only erase them.
  std::unordered_map<TimerId, std::unique_ptr<boost::asio::steady_timer>> timers;
};

SystemClock::SystemClock(boost::asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

SystemClock::~SystemClock() {
  // Destroying a timer cancels its wait; the completions then find nothing.
  std::unordered_map<TimerId, std::unique_ptr<boost::asio::steady_timer>> timers;
  std::lock_guard lock(impl_->m);
  timers.swap(impl_->timers);
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::TimerId SystemClock::schedule(Instant deadline, std::function<void()> fire) {
  std::lock_guard lock(impl_->m);
  TimerId id = impl_->next_id++;
  auto timer = std::make_unique<boost::asio::steady_timer>(impl_->executor, deadline);
  timer->async_wait([impl = impl_, id, fire = std::move(fire)](const boost::system::error_code& ec) {
    std::unique_ptr<boost::asio::steady_timer> done;
    {
      std::lock_guard lock(impl->m);
      auto it = impl->timers.find(id);
      if (it != impl->timers.end()) {
        done = std::move(it->second);
        impl->timers.erase(it);
      }
    }
    if (!ec) fire();
  });
  impl_->timers.emplace(id, std::move(timer));
  return id;
}

void SystemClock::cancel(TimerId id) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->timers.find(id);
  if (it != impl_->timers.end()) it->second->cancel();
}

// ---- ManualClock

ManualClock::ManualClock(WallTime wall) : now_(Instant(std::chrono::hours(1))), wall_(wall) {}

Instant ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(m_);
  return wall_;
}

Clock::TimerId ManualClock::schedule(Instant deadline, std::function<void()> fire) {
  std::unique_lock lock(m_);
  TimerId id = next_id_++;
  if (deadline <= now_) {
    lock.unlock();
    fire();
    return id;
  }
  timers_.emplace(deadline, std::make_pair(id, std::move(fire)));
  cv_.notify_all();
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lock(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void ManualClock::advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(m_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    auto end = timers_.upper_bound(now_);
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    timers_.erase(timers_.begin(), end);
  }
  for (auto& f : due) f();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(m_);
  wall_ = wall;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return timers_.size() >= n; });
}

// ---- waiting for time

void DeadlineBranch::subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
  timer_ = clock_->schedule(deadline_, [w, index] { w->try_fire(index); });
}

void DeadlineBranch::unsubscribe(int fired, int index) {
  if (timer_ && fired != index) clock_->cancel(*timer_);
  timer_.reset();
}

boost::asio::awaitable<void> sleep_until(Clock& clock, Instant deadline) {
  co_await detail::await_branch(DeadlineBranch(clock, deadline));
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
  co_await detail::await_branch(DeadlineBranch(clock, clock.now() + d));
}

}  // namespace kova_rt
