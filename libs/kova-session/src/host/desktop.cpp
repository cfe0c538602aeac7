#include "kova_session/host/desktop.hpp"

#include <utility>

namespace kova_session {

DesktopUse::~DesktopUse() {
  if (!cell_) return;
  std::unique_ptr<Desktop> last;
  {
    std::lock_guard lock(cell_->m);
    if (--cell_->uses == 0 && cell_->orphan) {
      last = std::move(cell_->orphan);
      cell_->desktop = nullptr;
    }
  }
  // The last use of a desktop its owner let go of ends it, outside the lock.
}

std::optional<DesktopUse> DesktopUser::acquire() const {
  if (!cell_) return std::nullopt;
  std::lock_guard lock(cell_->m);
  if (!cell_->desktop) return std::nullopt;
  ++cell_->uses;
  return DesktopUse(cell_, *cell_->desktop);
}

SessionDesktop::SessionDesktop(std::unique_ptr<Desktop> desktop)
    : desktop_(std::move(desktop)), cell_(std::make_shared<detail::DesktopCell>()) {
  cell_->desktop = desktop_.get();
}

SessionDesktop::~SessionDesktop() {
  std::unique_ptr<Desktop> now = std::move(desktop_);
  std::lock_guard lock(cell_->m);
  if (cell_->uses == 0) {
    cell_->desktop = nullptr;
    return;  // `now` ends it, once the lock is let go
  }
  cell_->orphan = std::move(now);
}

boost::asio::awaitable<void> desktop_task(const DesktopUser& user,
                                          const std::function<boost::asio::awaitable<void>(Desktop*)>& make) {
  auto task = user.use<void>([&](Desktop& desktop) { return make(&desktop); });
  if (task) return std::move(*task);
  return make(nullptr);
}

}  // namespace kova_session
