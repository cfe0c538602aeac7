/*
 * Gives coroutines cancellation and a sleep that can be cut short: pause() waits for a timer or a
 * cancel callback, then removes both.
 */
#include "kova_host_kit/async.hpp"

#include <vector>

namespace kova_host_kit {

CancellationToken::CallbackId CancellationToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return 0;
  // Too late to register, so fn runs at once, inside this call.
  if (state_->cancelled) {
    fn();
    return 0;
  }
  const CallbackId id = state_->next++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void CancellationToken::withdraw(CallbackId id) const {
  if (state_) state_->callbacks.erase(id);
}

void CancellationSource::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // The list is taken out first, so a callback that registers or withdraws another does not change
  // the map being walked.
  auto callbacks = std::exchange(state_->callbacks, {});
  for (auto& [id, fn] : callbacks) fn();
}

QCoro::Task<bool> pause(platform::ContinuousClock& clock, platform::ContinuousTime d, CancellationToken token) {
  if (token.cancelled()) co_return false;
  Completion<bool> woken;
  const auto timer = clock.schedule(clock.now() + d, [woken]() mutable { woken.complete(true); });
  const auto cancel_id = token.on_cancel([woken]() mutable { woken.complete(false); });
  const bool slept = co_await woken;
  clock.cancel(timer);
  token.withdraw(cancel_id);
  co_return slept;
}

}  // namespace kova_host_kit
