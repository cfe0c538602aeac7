// The agent's platform on the machine it runs on: the platform interface's
// logic over the ports of the platform layer (console, QoS, and the capture,
// input and audio ports as they are built). An operation whose port does not
// exist yet answers "not implemented yet" (or, when it gives nothing back,
// does nothing and says so at debug level).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kova_agent/mac_capture.hpp"
#include "kova_agent/platform.hpp"
#include "kova_agent/watch.hpp"
#include "kova_host_macos/accessibility.hpp"
#include "kova_host_macos/agent_ports.hpp"
#include "kova_host_macos/command.hpp"
#include "kova_host_macos/console.hpp"
#include "kova_host_macos/cursor.hpp"
#include "kova_host_macos/inject.hpp"
#include "kova_host_macos/login_session.hpp"
#include "kova_host_macos/permissions.hpp"

namespace kova_host_macos::audio {
class AudioDevices;
}
namespace kova_host_macos::clipboard {
class Clipboard;
class Pasteboard;
}
namespace kova_host_macos::permission_requests {
class PaneOpener;
class RequestPort;
}

namespace kova_agent {

namespace mac_audio {
class MicCapture;
class SystemAudio;
class VoiceOutput;
}  // namespace mac_audio

// What host commands need of input injection and the console. A hook left
// empty falls back to the platform's own injector, power action and login
// session when their ports are there, else answers "not implemented yet";
// tests script them.
struct HostCommandHooks {
  // Locks the injector slot (making the injector when it is empty), then its
  // state, and presses Control+Command+Q.
  std::function<std::expected<void, AgentError>()> lock_shortcut;
  // Types `text` through the injector the same way (no Return added).
  std::function<std::expected<void, AgentError>(const std::string& text)> post_text;
  // The power action for `uid`; the error's display text.
  std::function<std::expected<void, AgentError>(std::int32_t action, std::uint32_t uid)> power_action;
  // The login session's screen-locked flag.
  std::function<bool()> screen_locked;
};

// Whether this process may capture the screen (the `--check-screen` probe).
// The Linux stand-in captures X11 displays, which need no grant.
bool screen_capture_preflight();

// What input operations answer while Accessibility is off.
inline constexpr std::string_view kAccessibilityOff =
    "Accessibility is off: viewers can watch but not control this Mac. Turn on Orvane Kova Host in System "
    "Settings › Privacy & Security › Accessibility.";

// The platform layer's ports behind the console, input, text-focus, cursor,
// power, clipboard, request and sound operations. A port left empty makes
// its operations do nothing (or answer "not implemented yet"); without a
// pasteboard the clipboard is kept in memory. `mac_ports` takes them from
// the platform layer's agent factory.
struct MacPorts {
  std::shared_ptr<kova_host_macos::console::LoginSessionPort> session;
  std::shared_ptr<kova_host_macos::PermissionPort> permissions;
  std::shared_ptr<kova_host_macos::CommandPort> commands;
  std::shared_ptr<kova_host_macos::inject::EventPoster> poster;
  std::shared_ptr<kova_host_macos::accessibility::AccessibilityPort> accessibility;
  std::shared_ptr<kova_host_macos::cursor::CursorPort> cursor;
  // The executable the Screen Recording probe runs; none: this process's.
  std::optional<std::filesystem::path> executable;
  // The clock of click timing; none: the capture clock, else steady time.
  const kova_rt::Clock* clock = nullptr;

  std::shared_ptr<kova_host_macos::clipboard::Pasteboard> pasteboard;
  std::shared_ptr<kova_host_macos::permission_requests::RequestPort> permission_requests;
  std::shared_ptr<kova_host_macos::permission_requests::PaneOpener> pane_opener;
  std::shared_ptr<kova_host_macos::audio::AudioDevices> audio;
  // The capture backend of system-audio streams.
  std::shared_ptr<kova_host_macos::capture::CaptureBackend> system_audio;
  // The display port when there are no capture ports.
  std::shared_ptr<kova_host_macos::display::DisplayPort> displays;
  HostCommandHooks host;
  std::chrono::milliseconds screenshot_deadline{5000};
  std::chrono::milliseconds microphone_start_wait{5000};
  // The monotonic clock of microphone time stamps; none: the steady clock.
  std::function<kova_rt::Instant()> now;
};

// The ports of `made` (what the platform layer's agent factory made), the
// agent's own settings left at their defaults.
[[nodiscard]] MacPorts mac_ports(const kova_host_macos::AgentPorts& made);

class MacPlatform;

// The platform over the facilities `made`: its console, its capture with
// encoders over its encoder backend (timed by `clock`, which outlives the
// platform; `raise_thread` raises each video worker's thread), and its
// ports; `uid` is the effective user id.
[[nodiscard]] std::shared_ptr<MacPlatform> make_mac_platform(kova_host_macos::AgentPorts made, std::uint32_t uid,
                                                             const kova_rt::Clock& clock,
                                                             std::function<void()> raise_thread);

class MacPlatform final : public AgentPlatform {
 public:
  // `console` is the platform layer's console; `uid` the effective user id.
  // `capture` holds the capture and display ports and the encoder factory;
  // without it (or with `capture_error` set, the reason the ports could not
  // be made) capture starts fail.
  // `ports` serve every operation but capture.
  MacPlatform(std::shared_ptr<kova_host_macos::SystemConsole> console, std::uint32_t uid,
              std::optional<mac_capture::CaptureDeps> capture = std::nullopt, std::string capture_error = {},
              MacPorts ports = {});
  ~MacPlatform() override;

  // AgentPlatform
  std::optional<ConsoleSession> console_session() override;
  PermissionState permissions() override;
  ScreenProbe probe_screen_permission() override;
  bool session_on_console() override;
  bool start_console_watch(std::shared_ptr<kova_rt::Notify> notify) override;
  kova::v1::DisplayLayout displays() override;
  CaptureResult start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) override;
  void stop_capture(std::uint8_t stream) override;
  void restore_displays() override;
  void request_key_frame(std::uint8_t stream) override;
  void recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) override;
  void ack_long_term_ref(std::uint8_t stream, std::uint32_t token) override;
  void update_capture(std::uint8_t stream, std::uint32_t first, std::uint32_t second) override;
  void set_max_size(std::uint8_t stream, std::optional<MaxSize> size) override;
  void set_stream_option(std::uint8_t stream, std::uint8_t low_latency) override;
  void voice_out(std::vector<float> samples) override;
  std::expected<void, AgentError> set_microphone(bool on, OutgoingSender out) override;
  void screen_control(std::uint8_t stream, const ScreenControlKind& control) override;
  std::expected<void, AgentError> inject_input(const kova::v1::InputEvent& event) override;
  std::expected<void, AgentError> inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) override;
  void sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) override;
  void release_held_keys() override;
  std::expected<Bytes, AgentError> request(const AgentTask& task) override;
  std::expected<void, AgentError> system_audio(bool on, OutgoingSender out) override;
  void text_focus(OutgoingSender out) override;
  void cursor_shape(OutgoingSender out) override;
  void check_layout(OutgoingSender out) override;

  // For requests: runs `f` on the injector's state under the
  // slot and state locks, making the injector first when there is none (its
  // error is the answer). No permission check.
  std::expected<void, kova_host_macos::AgentError> use_injector(
      const std::function<kova_host_macos::inject::InjectResult(kova_host_macos::inject::InjectState&)>& f);
  // The power action for the user id taken at start.
  std::expected<void, kova_host_macos::AgentError> power(std::int32_t action);
  // The login session's state; all false without a session port.
  kova_host_macos::console::CurrentSession current_session();
  // AXIsProcessTrusted.
  bool accessibility_trusted();

  // The clipboard watch of the watcher tick: `ClipboardChanged`
  // when the clipboard changed on this machine.
  void clipboard_watch(OutgoingSender& out);

 private:
  // The requests of `request`.
  std::expected<Bytes, AgentError> host_command(const Bytes& encoded);
  std::expected<Bytes, AgentError> set_display_mode(const Bytes& encoded);
  std::expected<Bytes, AgentError> request_permission(std::int32_t permission);
  std::expected<Bytes, AgentError> screenshot(std::uint32_t display);

  // This process's entry in the console session list.
  std::optional<kova_host_macos::ConsoleSession> own_entry() const;

  std::shared_ptr<kova_host_macos::SystemConsole> console_;
  std::uint32_t uid_;
  std::uint32_t audit_session_;
  std::unique_ptr<mac_capture::Captures> captures_;
  std::string capture_error_;
  std::shared_ptr<kova_host_macos::display::DisplayPort> display_port_;
  // Display-mode changes since the last restore.
  std::atomic<std::uint32_t> mode_changes_{0};

  // Console, input, focus, cursor and power (mac_console.cpp, mac_input.cpp,
  // mac_watch.cpp). Lock order: layout watch, then injector slot, then the
  // injector's state; the input operations release the layout watch before
  // they take the slot.
  void focus_report(OutgoingSender& out);
  std::optional<kova_host_macos::AgentError> ensure_injector();  // under injector_mu_
  const kova_rt::Clock& input_clock() const;
  // Fills the host-command hooks left empty with this platform's own.
  void default_host_hooks();

  MacPorts ports_;
  std::mutex layout_mu_;
  LayoutWatch layout_;
  std::mutex injector_mu_;
  std::unique_ptr<kova_host_macos::inject::Injector> injector_;
  std::atomic<std::uint64_t> watcher_tick_{0};
  std::atomic<bool> last_screen_locked_{false};
  std::mutex screen_lock_mu_;
  std::shared_ptr<kova_host_macos::capture::CaptureBackend> capture_backend_;
  std::unique_ptr<kova_host_macos::clipboard::Clipboard> clipboard_;
  std::unique_ptr<mac_audio::SystemAudio> system_audio_;
  std::unique_ptr<mac_audio::MicCapture> microphone_;
  std::unique_ptr<mac_audio::VoiceOutput> voice_;
};

}  // namespace kova_agent
