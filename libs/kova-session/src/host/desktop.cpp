/*
 * Runs a task on the desktop while it can still be acquired, and otherwise the fallback, or a task
 * that ends at once when none was given.
 */
#include "kova_session/host/desktop.hpp"

#include <utility>

namespace kova_session {

namespace {

boost::asio::awaitable<void> nothing() { co_return; }

}  // namespace

std::optional<DesktopUse> DesktopUser::acquire() const {
  auto desktop = desktop_.lock();
  // The desktop is already gone, so there is nothing to hold.
  if (!desktop) return std::nullopt;
  return DesktopUse(std::move(desktop));
}

boost::asio::awaitable<void> desktop_task(const DesktopUser& user,
                                          const std::function<boost::asio::awaitable<void>(Desktop&)>& make,
                                          const std::function<boost::asio::awaitable<void>()>& none) {
  if (auto task = user.use<void>(make)) return std::move(*task);
  return none ? none() : nothing();
}

}  // namespace kova_session
