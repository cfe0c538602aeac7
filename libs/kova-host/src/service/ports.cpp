/*
 * Offers a session the host's services, bound to the GUI session that held the console when the
 * object was made. Display capture is passed on to the displays code with that session; input,
 * audio capture and terminals are turned down here.
 */
#include "kova_host/service/ports.hpp"

#include "kova/v1/input.kova.hpp"
#include "kova_host/service/displays.hpp"

namespace kova_host::service {

// The session is a copy, so a later change of console holder does not alter what this object
// captures.
DaemonHostServices::DaemonHostServices(std::shared_ptr<ServiceState> state, GuiSession snapshot,
                                       std::uint64_t services_id)
    : state_(std::move(state)), snapshot_(std::move(snapshot)), services_id_(services_id) {}

boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
DaemonHostServices::start_display_capture(kova_session::DisplayStreamRequest request) {
  co_return co_await displays::start_display_capture(state_, snapshot_, std::move(request));
}

boost::asio::awaitable<std::expected<void, kova_session::InputError>> DaemonHostServices::send_input(
    std::uint32_t, std::vector<kova::v1::InputEvent>) {
  co_return std::unexpected(kova_session::InputError::Unavailable);
}

boost::asio::awaitable<std::expected<void, kova_session::HostError>> DaemonHostServices::set_audio_capture(bool) {
  co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::NotImplemented));
}

std::shared_ptr<kova_session::TerminalService> DaemonHostServices::terminal_service(const std::string&) {
  return nullptr;
}

// Returns null when nobody holds the console, so callers must check. Each object takes a fresh id
// from the state.
std::shared_ptr<DaemonHostServices> make_host_services(const std::shared_ptr<ServiceState>& state) {
  const auto holder = console_holder(*state);
  if (!holder) return nullptr;
  return std::make_shared<DaemonHostServices>(state, holder->session, state->next_id());
}

}  // namespace kova_host::service
