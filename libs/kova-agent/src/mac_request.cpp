// MacPlatform's `request`: the dispatcher over the seven
// `AgentTask` alternatives, host commands, display modes and permission
// requests. Clipboard, screenshots and display modes are the platform
// layer's; this file only routes and words the answers.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova_agent/errors.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_host_macos/permission_requests.hpp"
#include "kova_host_macos/capture/screenshot.hpp"
#include "kova_wire/codec_types.hpp"

namespace kova_agent {

namespace {

namespace permission_requests = kova_host_macos::permission_requests;

// request_permission puts a pane name such as Privacy_Microphone straight behind this, so the
// question mark has to stay at its end.
constexpr std::string_view kPanePrefix = "x-apple.systempreferences:com.apple.preference.security?";

// The Protocol Buffers runtime's wording of a decoding failure.
std::string request_decode_text(const kova_wire::DecodeError& error) {
  std::string out = "failed to decode Protobuf message: ";
  std::string_view name = error.message;
  // Keeps what follows the last dot: the name a.b.HostCommand with the field power and a truncated
  // input gives "failed to decode Protobuf message: HostCommand.power: buffer underflow". A name
  // without a dot stays whole, and the prefix is left out when the name or the field is empty.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (!name.empty() && !error.field.empty()) out.append(name).append(".").append(error.field).append(": ");
  switch (error.kind) {
    case kova_wire::DecodeErrorKind::Truncated: out.append("buffer underflow"); break;
    case kova_wire::DecodeErrorKind::MalformedVarint: out.append("invalid varint"); break;
    case kova_wire::DecodeErrorKind::InvalidUtf8: out.append("invalid string value: data is not UTF-8 encoded"); break;
    // Kinds without a wording of their own here take the codec's text.
    default: out.append(kova_wire::error_text(error.kind)); break;
  }
  return out;
}

// A view of the same memory, so the buffer has to outlive it; both uses below pass it directly to
// a decode call.
std::string_view as_chars(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}


}  // namespace

// Chooses by the variant's index, so the case numbers are tied to the order of the alternatives in
// AgentTask and have to change together with it.
std::expected<Bytes, AgentError> MacPlatform::request(const AgentTask& task) {
  switch (task.index()) {
    case 0: {  // ReadClipboard
      const auto& [mime] = std::get<0>(task);
      return clipboard_->read(mime);
    }
    case 1: {  // WriteClipboard
      const auto& [items] = std::get<1>(task);
      // The items go over in one write, in the task's order, rather than in one write for each
      // MIME type.
      std::vector<kova_host_macos::clipboard::ItemView> views;
      views.reserve(items.size());
      for (const auto& [mime, data] : items) views.push_back({mime, data});
      return clipboard_->write(views);
    }
    case 2: {  // HostCommand
      const auto& [command] = std::get<2>(task);
      return host_command(command);
    }
    case 3: {  // Screenshot
      const auto& [display] = std::get<3>(task);
      return screenshot(display);
    }
    case 4: {  // SetDisplayMode
      const auto& [mode] = std::get<4>(task);
      return set_display_mode(mode);
    }
    case 5: {  // RequestPermission
      const auto& [permission] = std::get<5>(task);
      return request_permission(permission);
    }
    default:  // AudioRequest: the message loop serves it with system_audio
      return std::unexpected(AgentError::failed("audio requests need the capture output"));
  }
}

// A payload that does not decode comes back as an error text. Locking and typing ask for
// Accessibility before they look for the port's function, so a caller lacking both hears about the
// permission first.
std::expected<Bytes, AgentError> MacPlatform::host_command(const Bytes& encoded) {
  auto command = kova::v1::HostCommand::decode(as_chars(encoded), kova_wire::Profile::Strict);
  if (!command) return std::unexpected(AgentError::failed(request_decode_text(command.error())));
  // Asked only by the operations that need it. The permission port answers when there is one,
  // called with false where request_permission passes true.
  const auto trusted = [&] {
    return ports_.permission_requests ? ports_.permission_requests->accessibility_trusted(false)
                                      : accessibility_trusted();
  };
  // Success without a value becomes the empty answer; an error passes through unchanged.
  auto done = [](std::expected<void, AgentError> r) -> std::expected<Bytes, AgentError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return Bytes{};
  };

  switch (command->op_case()) {
    case kova::v1::HostCommand::OpCase::kPower: {
      // Handled as a plain number, because a wire enum can carry a value that has no name here and
      // such a value has to reach the range check below.
      const auto action = static_cast<std::int32_t>(command->power());
      if (action == static_cast<std::int32_t>(kova::v1::PowerAction::POWER_ACTION_LOCK)) {
        if (!trusted()) return std::unexpected(AgentError::failed(std::string(kAccessibilityOff)));
        if (!ports_.host.lock_shortcut) return std::unexpected(AgentError::not_implemented());
        return done(ports_.host.lock_shortcut());
      }
      // Lets 0 to 5 through, while -1 or 6 ends here. Passing says nothing about support: that is
      // left to the port's function.
      if (action < 0 || action > 5) return std::unexpected(AgentError::failed("unknown power action"));
      if (!ports_.host.power_action) return std::unexpected(AgentError::not_implemented());
      // The hint about the root broker is added to any failure of this call, not just to those of
      // restart and shut down.
      if (auto r = ports_.host.power_action(action, uid_); !r)
        return std::unexpected(
            AgentError::failed(fmt::format("{} (restart/shut down need the root broker)", r.error().text())));
      return Bytes{};
    }
    case kova::v1::HostCommand::OpCase::kTypeOsPassword: {
      // A missing screen_locked function counts as not locked. Without this check the password
      // could be typed into whatever window has the focus.
      const bool locked = ports_.host.screen_locked && ports_.host.screen_locked();
      if (!locked) return std::unexpected(AgentError::failed("the lock screen is not in front"));
      if (!trusted()) return std::unexpected(AgentError::failed(std::string(kAccessibilityOff)));
      if (!ports_.host.post_text) return std::unexpected(AgentError::not_implemented());
      return done(ports_.host.post_text(command->type_os_password()));
    }
    default:
      return std::unexpected(AgentError::failed("unsupported command"));
  }
}

std::expected<Bytes, AgentError> MacPlatform::set_display_mode(const Bytes& encoded) {
  auto message = kova::v1::SetDisplayMode::decode(as_chars(encoded), kova_wire::Profile::Strict);
  if (!message) return std::unexpected(AgentError::failed(request_decode_text(message.error())));
  if (!display_port_) return std::unexpected(AgentError::not_implemented());
  // Restoring wins over a mode sent in the same message, and the display number is not read.
  if (message->restore_original()) {
    display_port_->restore_permanent_configuration();
    return Bytes{};
  }
  if (!message->has_mode()) return std::unexpected(AgentError::failed("no mode"));
  if (auto r = kova_host_macos::display::apply_display_mode(*display_port_, message->display(), message->mode()); !r)
    return std::unexpected(std::move(r.error()));
  // Counted after the mode has been applied, so a failed change leaves the counter as it was.
  mode_changes_.fetch_add(1);
  return Bytes{};
}

// Returns empty bytes once the permission is there, has been asked for, or its settings pane has
// been opened. Success therefore does not tell the caller that the permission was granted.
std::expected<Bytes, AgentError> MacPlatform::request_permission(std::int32_t permission) {
  if (permission < 1 || permission > 5) return std::unexpected(AgentError::failed("unknown permission"));
  if (!ports_.permission_requests || !ports_.pane_opener) return std::unexpected(AgentError::not_implemented());
  permission_requests::RequestPort& port = *ports_.permission_requests;
  std::string_view pane;
  switch (permission) {
    case 1:
      // The order matters: the system is asked only when the preflight finds the permission
      // missing.
      if (port.screen_capture_preflight() || port.request_screen_capture()) return Bytes{};
      pane = "Privacy_ScreenCapture";
      break;
    case 2:
      if (port.accessibility_trusted(true)) return Bytes{};
      pane = "Privacy_Accessibility";
      break;
    case 3:
      switch (port.microphone_status()) {
        case permission_requests::MicrophoneStatus::Authorized: return Bytes{};
        // The outcome of the request is not read here, so a caller who wants it has to query the
        // status again.
        case permission_requests::MicrophoneStatus::NotDetermined:
          port.request_microphone();
          return Bytes{};
        default: pane = "Privacy_Microphone"; break;
      }
      break;
    // The last two have no query here and go straight to their pane, even if the permission has
    // been given already.
    case 4: pane = "Privacy_LocalNetwork"; break;
    default: pane = "Privacy_AllFiles"; break;
  }
  if (auto r = ports_.pane_opener->open(fmt::format("{}{}", kPanePrefix, pane)); !r)
    return std::unexpected(AgentError::failed(std::move(r.error())));
  return Bytes{};
}

std::expected<Bytes, AgentError> MacPlatform::screenshot(std::uint32_t display) {
  // Both the backend and the display port are needed. A recorded capture_error_ explains their
  // absence; without one the answer is not_implemented.
  if (!capture_backend_ || !display_port_)
    return std::unexpected(capture_error_.empty() ? AgentError::not_implemented()
                                                  : AgentError::failed(capture_error_));
  auto png = kova_host_macos::screenshot::take_screenshot(capture_backend_, display_port_, display,
                                                          ports_.screenshot_deadline);
  if (!png) return std::unexpected(std::move(png.error()));
  // The explicit move keeps the image from being copied, since *png names an lvalue of a type
  // other than the return type.
  return std::move(*png);
}

}  // namespace kova_agent
