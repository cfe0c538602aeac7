// Wake-ups without data between tasks.
//
// notify_one() wakes the longest-waiting task in notified(), or, when nobody
// waits, stores one permit that the next notified() consumes at once (permits
// do not add up). notify_waiters() wakes every task waiting now and stores
// nothing.
#pragma once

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
    explicit Branch(Notify& n) : n_(&n) {}
    std::optional<Notified> poll();
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index);
    std::optional<Notified> fired() { return Notified{}; }  // the notification was handed over in the claim
    void unsubscribe(int fired, int index);

   private:
    Notify* n_;
    detail::Registration reg_;
  };
  Branch on_notified() { return Branch(*this); }

 private:
  std::mutex m_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

inline Notify::Branch on_notified(Notify& n) { return n.on_notified(); }

}  // namespace kova_rt
