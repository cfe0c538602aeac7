// The asynchronous layer of the model core: coroutines on the Qt event loop
// (QCoro tasks), a one-shot completion to await, our own cancellation token
// and `pause`, the wait on the continuous clock.
//
// Everything here belongs to one thread, the one running the event loop:
// completions resume their awaiting coroutine inline, on the completing
// call's stack, so code that completes several of them takes them out of
// its own containers first.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_kit {

// One value handed from whoever completes to the one coroutine that awaits.
// A second complete() is ignored. Copies share the state.
template <class T>
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->value.has_value(); }

  // Stores the value and resumes the waiting coroutine, if any, before
  // returning.
  void complete(T value) {
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    if (auto waiter = std::exchange(state_->waiter, {})) waiter.resume();
  }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->value.has_value(); }
      void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
      T await_resume() { return std::move(*state->value); }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<State> state_;
};

// Cancellation of our own tasks (QCoro tasks cannot be cancelled). A default
// token is never cancelled. Copies share the state.
class CancellationToken {
 public:
  using CallbackId = std::uint64_t;

  CancellationToken() = default;

  bool cancelled() const { return state_ && state_->cancelled; }
  // Calls `fn` once when the token is cancelled, at once when it already
  // is; 0 (nothing registered) for a token that can never be cancelled.
  CallbackId on_cancel(std::function<void()> fn) const;
  void withdraw(CallbackId id) const;

 private:
  friend class CancellationSource;
  struct State {
    bool cancelled = false;
    CallbackId next = 1;
    std::map<CallbackId, std::function<void()>> callbacks;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}
  CancellationToken token() const { return CancellationToken(state_); }
  // Marks the token cancelled and runs its callbacks, once.
  void cancel();

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

// Waits on `clock` until its now plus `d`. False when `token` was cancelled
// first (the only way it fails).
QCoro::Task<bool> pause(platform::ContinuousClock& clock, platform::ContinuousTime d,
                        CancellationToken token = {});

}  // namespace kova_host_kit
