/*
 * Calls refresh for each console notice until the event channel closes, ignoring other host
 * events.
 */
#include "kova_host/service/permissions_watch.hpp"

namespace kova_host::runtime::permissions {

boost::asio::awaitable<void> watch_task(kova_session::HostEventReceiver changes, std::function<void()> refresh) {
  for (;;) {
    auto next = co_await changes.recv();
    if (next) {
      if (std::holds_alternative<kova_session::host_event::ConsoleNotice>(*next)) refresh();
      continue;
    }
    // The skipped events may have included a console notice, so refresh as if one had.
    if (next.error().kind == kova_rt::RecvError::Kind::Lagged) {
      refresh();
      continue;
    }
    co_return;  // every sender is gone
  }
}

}  // namespace kova_host::runtime::permissions
