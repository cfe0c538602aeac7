// An asynchronous mutex for state held across suspension points.
//
// Fair: waiting tasks get the lock in arrival order, handed over directly on
// unlock, so a newcomer never overtakes a waiter. Cancel-safe: a lock() that
// is cancelled while waiting neither takes the lock nor leaves it stuck. Not
// re-entrant. The guard unlocks when destroyed; it may be released on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/select.hpp"

namespace kova_rt {

class Mutex {
 public:
  // Ownership of the lock; movable.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases the lock early.
    void unlock();

   private:
    friend class Mutex;
    explicit Guard(Mutex& m) : m_(&m) {}
    Mutex* m_;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock();

  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;

 private:
  class Branch;
  void release();

  mutable std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace kova_rt
