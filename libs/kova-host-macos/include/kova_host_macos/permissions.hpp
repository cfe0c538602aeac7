// The operating-system permissions the agent reports and needs: Screen
// Recording (capture), Accessibility (input injection and text focus) and
// the microphone.
//
// Linux stand-in: nothing on X11 or PulseAudio asks for a grant, so capture
// and input are granted and the microphone counts as never asked; the
// switches let tests (and a test harness) turn a permission off.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace kova_host_macos {

class PermissionPort {
 public:
  virtual ~PermissionPort() = default;

  // CGPreflightScreenCaptureAccess.
  [[nodiscard]] virtual bool screen_recording() = 0;
  // AXIsProcessTrusted.
  [[nodiscard]] virtual bool accessibility() = 0;
  // The microphone authorisation: true authorised, false denied, none when
  // not determined, restricted or unknown.
  [[nodiscard]] virtual std::optional<bool> microphone() = 0;
};

// Permissions answered from switches; any thread.
class SwitchPermissions final : public PermissionPort {
 public:
  void set_screen_recording(bool on) { screen_.store(on); }
  void set_accessibility(bool on) { accessibility_.store(on); }
  // -1: not determined, 0 denied, 1 authorised.
  void set_microphone(std::optional<bool> state) { microphone_.store(state ? (*state ? 1 : 0) : -1); }

  bool screen_recording() override { return screen_.load(); }
  bool accessibility() override { return accessibility_.load(); }
  std::optional<bool> microphone() override {
    const int m = microphone_.load();
    if (m < 0) return std::nullopt;
    return m == 1;
  }

 private:
  std::atomic<bool> screen_{true};
  std::atomic<bool> accessibility_{true};
  std::atomic<int> microphone_{-1};
};

// The permissions of this build: all granted, the microphone never asked.
[[nodiscard]] inline std::shared_ptr<SwitchPermissions> make_permission_port() {
  return std::make_shared<SwitchPermissions>();
}

}  // namespace kova_host_macos
