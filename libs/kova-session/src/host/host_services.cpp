/*
 * Gives the answers of a host service that does not provide a function: input calls fail with
 * NoConsoleUser, the other calls with NotImplemented, and the two worker getters return null. The
 * arguments are ignored, so nothing reaches a desktop and no state changes. The asynchronous calls
 * put the error in their result rather than throwing. The texts of both error types are built here
 * too.
 */
#include "kova_session/host/host_services.hpp"

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"

namespace kova_session {

std::string_view input_error_text(InputError error) {
  switch (error) {
    case InputError::Unavailable: return "unavailable";
    case InputError::Refused: return "refused";
  }
  // Covers values outside the enum, which a cast can produce.
  return "unknown input error";
}

// Services without input injection answer that no agent can take input.
std::expected<void, HostError> HostServices::try_send_input_batch(std::uint32_t, std::vector<EncodedInputEvent>,
                                                                  std::optional<InputPointer>) {
  return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
}

boost::asio::awaitable<std::expected<void, HostError>> HostServices::send_input_batch(
    std::uint32_t, std::vector<kova::v1::InputEvent>, std::optional<InputPointer>) {
  // An awaitable starts when it is awaited, so this refusal arrives then, while
  // try_send_input_batch answers at once.
  co_return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
}

// Services that serve only part of the interface refuse the rest.
namespace {
HostError not_served() { return HostError(HostError::Kind::NotImplemented); }
}  // namespace

std::expected<void, HostError> HostServices::send_input(std::vector<kova::v1::InputEvent>) {
  return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
}
std::expected<void, HostError> HostServices::send_pointer(PointerUpdate) {
  return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
}
boost::asio::awaitable<std::expected<SharedBytes, HostError>> HostServices::read_clipboard(std::vector<std::uint8_t>) {
  co_return std::unexpected(not_served());
}
boost::asio::awaitable<std::expected<void, HostError>> HostServices::write_clipboard(std::vector<ClipboardEntry>) {
  co_return std::unexpected(not_served());
}
boost::asio::awaitable<std::expected<SharedBytes, HostError>> HostServices::take_screenshot(std::uint32_t) {
  co_return std::unexpected(not_served());
}
// An error here differs from a successful result holding no receiver, which the optional inside
// the expected allows for.
boost::asio::awaitable<std::expected<std::optional<AudioBlockReceiver>, HostError>> HostServices::set_system_audio(
    bool) {
  co_return std::unexpected(not_served());
}
// Null means the service has no worker to offer, so callers must test the pointer before use.
std::shared_ptr<WorkerLink> HostServices::worker_link() { return nullptr; }
std::shared_ptr<FileWorker> HostServices::file_worker() { return nullptr; }
boost::asio::awaitable<std::expected<void, HostError>> HostServices::set_display_mode(const kova::v1::SetDisplayMode&) {
  co_return std::unexpected(HostError(HostError::Kind::NotImplemented));
}

boost::asio::awaitable<std::expected<void, HostError>> HostServices::host_command(const kova::v1::HostCommand&) {
  // command_error_text shows this kind as "not implemented yet", not as "unsupported".
  co_return std::unexpected(HostError(HostError::Kind::NotImplemented));
}

boost::asio::awaitable<std::expected<std::optional<PcmFeed>, HostError>> HostServices::voice_capture(bool) {
  co_return std::unexpected(HostError(HostError::Kind::NotImplemented));
}

std::expected<void, HostError> HostServices::voice_playback(std::span<const float>) {
  return std::unexpected(HostError(HostError::Kind::NotImplemented));
}

// Three kinds use detail_: Unsupported and OsPermissionMissing put it after a prefix, so a detail
// of "hdr" reads "unsupported: hdr", and Message returns it alone, which is an empty text when the
// detail is empty.
std::string HostError::display() const {
  switch (kind_) {
    case Kind::NoConsoleUser: return "no console user session";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::Unsupported: return "unsupported: " + detail_;
    case Kind::Busy: return "busy";
    case Kind::NotFound: return "not found";
    case Kind::TimedOut: return "timed out";
    case Kind::Message: return detail_;
    case Kind::OsPermissionMissing: return "OS permission missing: " + detail_;
    case Kind::NotImplemented: return "not implemented yet";
  }
  return "unknown host error";
}

}  // namespace kova_session
