// The host services of one viewer session in the daemon: every operation
// goes to the agent of the login session that holds the console.
#pragma once

#include <cstdint>
#include <memory>

#include "kova_host/service/state.hpp"
#include "kova_session/host/host_services.hpp"

namespace kova_host::service {

class DaemonHostServices final : public kova_session::HostServices {
 public:
  // `snapshot`: the holder's login session when the session was made.
  DaemonHostServices(std::shared_ptr<ServiceState> state, GuiSession snapshot, std::uint64_t services_id);

  boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
  start_display_capture(kova_session::DisplayStreamRequest request) override;

  // Not yet served by the daemon: input answers Unavailable, audio capture
  // NotImplemented; there is no system audio feed and no terminal service.
  boost::asio::awaitable<std::expected<void, kova_session::InputError>> send_input(
      std::uint32_t lease, std::vector<kova::v1::InputEvent> events) override;
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> set_audio_capture(bool on) override;
  std::shared_ptr<kova_session::TerminalService> terminal_service(const std::string& user) override;

  const GuiSession& snapshot() const { return snapshot_; }
  std::uint64_t services_id() const { return services_id_; }

 private:
  std::shared_ptr<ServiceState> state_;
  GuiSession snapshot_;
  std::uint64_t services_id_;
};

// The host services of a session that starts now: none when no login
// session holds the console.
std::shared_ptr<DaemonHostServices> make_host_services(const std::shared_ptr<ServiceState>& state);

}  // namespace kova_host::service
