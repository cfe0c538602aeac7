#include "kova_rt/clock.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kova_rt {

// ---- SystemClock

struct SystemClock::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(boost::asio::io_context& c) : ctx(c) {}

  boost::asio::io_context& ctx;
  std::mutex m;
  TimerId next_id = 1;
  // Timer objects are touched only under m; their completions only erase them.
  std::unordered_map<TimerId, std::unique_ptr<boost::asio::steady_timer>> timers;
};

namespace {

// One asio timer re-armed in place. The completion of a replaced wait is told
// apart by the generation it carries; the owner's hook is called under `m`,
// so the destructor (which takes `m`) guarantees no call starts afterwards.
//
// Owners re-arm on nearly every turn, mostly to a later deadline. Moving an
// asio wait costs a cancelled completion and often a system call to move the
// reactor's timer; leaving it alone costs an early completion that finds the
// deadline not reached and waits again, which for a thread that would
// otherwise sleep is a whole wake-up. So a later deadline moves the wait at
// most once per kLaterSpacing: a connection that moves its deadline per packet
// keeps its pending wait between moves, while an idle one (a loss timer
// pushed out by the acknowledgement it waited for) sleeps through to the
// real deadline. An earlier deadline (or none) replaces the wait at once.
constexpr Duration kLaterSpacing = std::chrono::milliseconds(1);

class SystemTimer final : public ClockTimer {
 public:
  SystemTimer(boost::asio::io_context& ctx, std::function<void()> on_expiry)
      : s_(std::make_shared<Shared>(ctx, std::move(on_expiry))) {}
  ~SystemTimer() override {
    std::lock_guard lock(s_->m);
    s_->alive = false;
    s_->timer.cancel();
  }

  void arm(Instant deadline) override {
    std::lock_guard lock(s_->m);
    s_->wanted = deadline;
    if (s_->waiting && *s_->waiting <= deadline) {
      if (*s_->waiting == deadline) return;
      const Instant now = std::chrono::steady_clock::now();
      if (s_->moved_later && now - *s_->moved_later < kLaterSpacing) return;
      s_->moved_later = now;
    }
    wait_locked(s_, deadline);
  }
  void disarm() override {
    std::lock_guard lock(s_->m);
    s_->wanted.reset();
    if (!s_->waiting) return;
    s_->waiting.reset();
    ++s_->gen;
    s_->timer.cancel();
  }

 private:
  struct Shared {
    Shared(boost::asio::io_context& ctx, std::function<void()> f) : timer(ctx), on_expiry(std::move(f)) {}
    std::mutex m;
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    std::optional<Instant> wanted;   // the deadline the owner armed
    std::optional<Instant> waiting;  // the pending wait's deadline
    std::optional<Instant> moved_later;  // when a later deadline last moved it
    std::uint64_t gen = 0;           // of the pending wait
    bool alive = true;
  };

  static void wait_locked(const std::shared_ptr<Shared>& s, Instant deadline) {
    const std::uint64_t gen = ++s->gen;
    s->waiting = deadline;
    s->timer.expires_at(deadline);
    s->timer.async_wait([s, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(s->m);
      if (!s->alive || s->gen != gen) return;
      s->waiting.reset();
      if (!s->wanted) return;
      if (*s->wanted > std::chrono::steady_clock::now()) {
        wait_locked(s, *s->wanted);
        return;
      }
      s->wanted.reset();
      s->on_expiry();
    });
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace

SystemClock::SystemClock(boost::asio::io_context& ctx) : impl_(std::make_shared<Impl>(ctx)) {}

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
  auto timer = std::make_unique<boost::asio::steady_timer>(impl_->ctx, deadline);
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

std::unique_ptr<ClockTimer> SystemClock::make_timer(std::function<void()> on_expiry) {
  return std::make_unique<SystemTimer>(impl_->ctx, std::move(on_expiry));
}

// ---- ManualClock

// A re-armable timer's state, listed with its clock for as long as it lives.
struct ManualClock::Rearmable {
  explicit Rearmable(std::function<void()> f) : on_expiry(std::move(f)) {}
  // Guarded by the clock's m_.
  std::optional<Instant> deadline;
  std::uint64_t order = 0;
  // `fire_m` serialises the hook with the destructor of the timer.
  std::mutex fire_m;
  bool alive = true;
  std::function<void()> on_expiry;
};

struct ManualClock::Due {
  Instant at;
  std::uint64_t order;
  std::function<void()> once;                // a scheduled timer
  std::shared_ptr<ManualClock::Rearmable> r;  // or a re-armable one
};

class ManualClock::Timer final : public ClockTimer {
 public:
  Timer(ManualClock& clock, std::shared_ptr<Rearmable> r) : clock_(clock), r_(std::move(r)) {}
  ~Timer() override { clock_.forget(*r_); }
  void arm(Instant deadline) override { clock_.arm(r_, deadline); }
  void disarm() override { clock_.disarm(*r_); }

 private:
  ManualClock& clock_;
  std::shared_ptr<Rearmable> r_;
};

ManualClock::ManualClock(WallTime wall) : now_(Instant(std::chrono::hours(1))), wall_(wall) {}

ManualClock::~ManualClock() = default;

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

std::unique_ptr<ClockTimer> ManualClock::make_timer(std::function<void()> on_expiry) {
  auto r = std::make_shared<Rearmable>(std::move(on_expiry));
  std::lock_guard lock(m_);
  rearmable_.push_back(r);
  return std::make_unique<Timer>(*this, std::move(r));
}

void ManualClock::arm(const std::shared_ptr<Rearmable>& r, Instant deadline) {
  {
    std::lock_guard lock(m_);
    if (deadline > now_) {
      r->deadline = deadline;
      r->order = next_id_++;
      cv_.notify_all();
      return;
    }
    r->deadline.reset();
  }
  std::lock_guard fire(r->fire_m);
  if (r->alive) r->on_expiry();
}

void ManualClock::disarm(Rearmable& r) {
  std::lock_guard lock(m_);
  r.deadline.reset();
}

void ManualClock::forget(Rearmable& r) {
  {
    std::lock_guard lock(m_);
    r.deadline.reset();
    std::erase_if(rearmable_, [&](const auto& p) { return p.get() == &r; });
  }
  // Waits for a hook already running; none starts after this.
  std::lock_guard fire(r.fire_m);
  r.alive = false;
}

void ManualClock::collect_due_locked(std::vector<Due>& out) {
  auto end = timers_.upper_bound(now_);
  for (auto it = timers_.begin(); it != end; ++it) out.push_back(Due{it->first, it->second.first, std::move(it->second.second), {}});
  timers_.erase(timers_.begin(), end);
  for (auto& r : rearmable_) {
    if (r->deadline && *r->deadline <= now_) {
      out.push_back(Due{*r->deadline, r->order, {}, r});
      r->deadline.reset();
    }
  }
  std::sort(out.begin(), out.end(), [](const Due& a, const Due& b) {
    return a.at != b.at ? a.at < b.at : a.order < b.order;
  });
}

void ManualClock::advance(Duration d) {
  std::vector<Due> due;
  {
    std::lock_guard lock(m_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    collect_due_locked(due);
  }
  for (auto& e : due) {
    if (e.once) {
      e.once();
    } else {
      std::lock_guard fire(e.r->fire_m);
      if (e.r->alive) e.r->on_expiry();
    }
  }
}

bool ManualClock::advance_to_next() {
  Duration step;
  {
    std::lock_guard lock(m_);
    auto next = next_deadline_locked();
    if (!next) return false;
    step = *next - now_;
  }
  advance(step);
  return true;
}

std::optional<Instant> ManualClock::next_deadline_locked() const {
  std::optional<Instant> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  for (auto& r : rearmable_) {
    if (r->deadline && (!next || *r->deadline < *next)) next = r->deadline;
  }
  return next;
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(m_);
  return next_deadline_locked();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(m_);
  wall_ = wall;
}

std::size_t ManualClock::pending_locked() const {
  std::size_t n = timers_.size();
  for (auto& r : rearmable_) n += r->deadline ? 1 : 0;
  return n;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(m_);
  return pending_locked();
}

bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return pending_locked() >= n; });
}

}  // namespace kova_rt
