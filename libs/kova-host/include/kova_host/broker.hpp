// The daemon's link to kova-broker, the privileged process that knows who
// owns the console: a framed Unix socket on which the daemon says Hello and
// then long-polls with the owner it knows; the broker answers when the owner
// differs. BrokerConsole is the console source fed by that poll.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kova_host/ipc/codec.hpp"
#include "kova_host_macos/console.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host::broker {

inline constexpr std::string_view kBrokerSocket = "/var/run/kova-host/broker.sock";
// Bounds of the connect and of the wait for the answer to Hello.
inline constexpr kova_rt::Duration kConnectTimeout = std::chrono::seconds(5);
inline constexpr kova_rt::Duration kReconnectPause = std::chrono::seconds(1);

using Link = ipc::codec::IpcFramed;

// The console owner as the broker reports it; both slots start empty.
class BrokerConsole final : public kova_host_macos::ConsoleSource {
 public:
  std::optional<kova_host_macos::ConsoleUser> current_console_user() const override;
  // Replaces the registered watcher; never fails.
  bool watch_console(kova_host_macos::ConsoleCallback callback) override;

  // Used by the watch loop.
  void set_console_user(std::optional<kova_host_macos::ConsoleUser> user);
  void wake();

 private:
  mutable std::mutex user_m_;
  std::optional<kova_host_macos::ConsoleUser> user_;
  std::mutex watcher_m_;
  kova_host_macos::ConsoleCallback watcher_;
};

// Connects, says Hello and waits for Accepted; "broker refused" for any other
// answer. Each of the connect and the answer is bounded by kConnectTimeout.
boost::asio::awaitable<std::expected<Link, std::string>> connect(std::string path, kova_rt::Clock& clock);

// Keeps `console` current for the life of the process; reconnects once a
// second after the link fails.
boost::asio::awaitable<void> watch(Link link, std::string path, std::shared_ptr<BrokerConsole> console,
                                   kova_rt::Clock& clock);

}  // namespace kova_host::broker
