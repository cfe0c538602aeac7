// Wake-ups without data between tasks.
//
// notify_one() wakes the longest-waiting task in notified(), or, when nobody
// waits, stores one permit that the next notified() consumes at once (permits
// do not add up). notify_waiters() wakes every task waiting now and stores
// nothing; a task that checks a condition and then waits must therefore
// register first, or a notify_waiters() between its check and its wait is lost:
//
//   auto ready = notify.enable();   // from here on no notification is missed
//   if (done_flag) co_return;
//   co_await ready.wait();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/select.hpp"

namespace kova_rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Waits for a notification (or takes the stored permit). Cancel-safe: a
  // cancelled wait consumes no notification.
  boost::asio::awaitable<void> notified();

  class Branch {
   public:
    struct Notified {};
    using result_type = Notified;
    explicit Branch(Notify& n, std::optional<std::uint64_t> epoch = std::nullopt) : n_(&n), epoch_(epoch) {}
    std::optional<Notified> poll();
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index);
    std::optional<Notified> fired() { return Notified{}; }  // the notification was handed over in the claim
    void unsubscribe(int fired, int index);

   private:
    bool ready_locked() const;
    Notify* n_;
    std::optional<std::uint64_t> epoch_;  // set for an enabled wait
    detail::Registration reg_;
  };
  Branch on_notified() { return Branch(*this); }

  // Interest in the next notification, taken before checking a condition:
  // its wait ends at once if notify_waiters() ran since enable(), or takes a
  // stored permit. Meant for one wait; enable again for the next.
  class Enabled {
   public:
    boost::asio::awaitable<void> wait() const;
    Branch on_notified() const { return Branch(*n_, epoch_); }

   private:
    friend class Notify;
    Enabled(Notify& n, std::uint64_t epoch) : n_(&n), epoch_(epoch) {}
    Notify* n_;
    std::uint64_t epoch_;
  };
  Enabled enable();

 private:
  std::mutex m_;
  bool permit_ = false;
  std::uint64_t epoch_ = 0;  // counts notify_waiters() calls
  detail::WaitList waiters_;
};

inline Notify::Branch on_notified(Notify& n) { return n.on_notified(); }
inline Notify::Branch on_notified(const Notify::Enabled& e) { return e.on_notified(); }

}  // namespace kova_rt
