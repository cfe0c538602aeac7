// The select() branch shared by the channels' receiving sides.
//
// A channel's waiters only learn that something may be there; the woken side
// takes it itself through poll(), so a branch that loses a select takes
// nothing. What differs from one channel to the next is what is ready and how
// it is taken; the registration with the channel's wait list is this class.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "kova_rt/detail/wait.hpp"

namespace kova_rt::detail {

// `Derived` (a channel's Branch) provides:
//   using result_type = ...;
//   std::optional<result_type> poll();  // take a ready result, or change nothing
//   bool ready_locked() const;          // under the channel's lock: poll() would answer
// and hands the channel's lock and wait list to the constructor.
template <class Derived>
class ListBranch {
 public:
  void subscribe(const std::shared_ptr<Waiter>& w, int index) {
    std::lock_guard lock(*m_);
    if (self().ready_locked()) {
      w->try_fire(index);
      return;
    }
    reg_.set(list_->emplace(list_->end(), WaitEntry{w, index}));
  }
  auto fired() { return self().poll(); }
  void unsubscribe(int fired, int index) {
    if (!reg_.active()) return;
    std::lock_guard lock(*m_);
    reg_.withdraw(*list_, fired, index);
  }

 protected:
  ListBranch(std::mutex& m, WaitList& list) : m_(&m), list_(&list) {}

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  std::mutex* m_;
  WaitList* list_;
  Registration reg_;
};

}  // namespace kova_rt::detail
