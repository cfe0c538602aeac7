// Keeps the local API clients' view current when the console changes hands:
// every console notice on the host change broadcast runs the refresh hook.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "kova_session/host/host_event.hpp"

namespace kova_host::runtime::permissions {

// Runs `refresh` on every console notice, and once after the receiver fell
// behind (a notice may have been missed); ends when the broadcast closes.
boost::asio::awaitable<void> watch_task(kova_session::HostEventReceiver changes, std::function<void()> refresh);

}  // namespace kova_host::runtime::permissions
