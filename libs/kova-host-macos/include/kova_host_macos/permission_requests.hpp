// Asking for the privacy permissions (module
// `kova_host_macos::permission_requests`), as a viewer's permission request
// and the host commands do: the checks that may show the system's own prompt
// (Screen Recording, Accessibility, the microphone) and the opener that shows
// a settings pane.
//
// Linux stand-in: X11 capture and injection need no grant and PulseAudio
// asks nobody, so everything reads as granted; panes open with `xdg-open`
// when it is installed (there is no pane to show otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_host_macos::permission_requests {

// AVFoundation's authorisation status for audio capture.
enum class MicrophoneStatus : std::int32_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// Any thread.
class RequestPort {
 public:
  virtual ~RequestPort() = default;
  // CGPreflightScreenCaptureAccess.
  virtual bool screen_capture_preflight() = 0;
  // CGRequestScreenCaptureAccess: may show the system's prompt.
  virtual bool request_screen_capture() = 0;
  // AXIsProcessTrusted; with `prompt` the system shows its own prompt when
  // not trusted (AXIsProcessTrustedWithOptions).
  virtual bool accessibility_trusted(bool prompt) = 0;
  virtual MicrophoneStatus microphone_status() = 0;
  // Asks for microphone access; returns at once, the answer is not waited for.
  virtual void request_microphone() = 0;
};

// Opens addresses (settings panes) with the system's opener.
class PaneOpener {
 public:
  virtual ~PaneOpener() = default;
  // Runs the opener with `url` as its only argument and waits for it; an
  // error only when it cannot be run (its exit status does not count).
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

[[nodiscard]] std::shared_ptr<RequestPort> make_request_port();
// `program`: the opener (searched on PATH when it has no "/"); when it is not
// found nothing is opened and that counts as success.
[[nodiscard]] std::shared_ptr<PaneOpener> make_pane_opener(std::string program = "xdg-open");

}  // namespace kova_host_macos::permission_requests
