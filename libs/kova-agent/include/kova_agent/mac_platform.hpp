// The agent's platform on the machine it runs on: the platform interface's
// logic over the ports of the platform layer (console, QoS, and the capture,
// input and audio ports as they are built). An operation whose port does not
// exist yet answers "not implemented yet" (or, when it gives nothing back,
// does nothing and says so at debug level).
#pragma once

#include <atomic>
#include <memory>

#include "kova_agent/mac_capture.hpp"
#include "kova_agent/platform.hpp"
#include "kova_host_macos/console.hpp"

namespace kova_host::agent {

// Whether this process may capture the screen (the `--check-screen` probe).
// The Linux stand-in captures X11 displays, which need no grant.
bool screen_capture_preflight();

class MacPlatform final : public AgentPlatform {
 public:
  // `console` is the platform layer's console; `uid` the effective user id.
  // `capture` holds the capture and display ports and the encoder factory;
  // without it (or with `capture_error` set, the reason the ports could not
  // be made) capture starts fail.
  MacPlatform(std::shared_ptr<kova_host_macos::SystemConsole> console, std::uint32_t uid,
              std::optional<mac_capture::CaptureDeps> capture = std::nullopt, std::string capture_error = {});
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
  std::expected<void, ErrorText> set_microphone(bool on, OutgoingSender out) override;
  void screen_control(std::uint8_t stream, const ScreenControlKind& control) override;
  std::expected<void, ErrorText> inject_input(const kova::v1::InputEvent& event) override;
  std::expected<void, ErrorText> inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) override;
  void sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) override;
  void release_held_keys() override;
  std::expected<Bytes, ErrorText> request(const AgentTask& task) override;
  std::expected<void, ErrorText> system_audio(bool on, OutgoingSender out) override;
  void text_focus(OutgoingSender out) override;
  void cursor_shape(OutgoingSender out) override;
  void check_layout(OutgoingSender out) override;

 private:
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
};

}  // namespace kova_host::agent
