#include "kova_agent/mac_platform.hpp"

#include <charconv>
#include <fstream>
#include <string>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_agent/errors.hpp"
#include "kova_agent/mac_audio.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"

namespace kova_host::agent {

namespace {

const kova_rt::log::Logger kMacLog("kova_host::agent");

// The audit session of this process (the kernel's session id on Linux); 0
// when it cannot be read.
std::uint32_t own_audit_session() {
  std::ifstream in("/proc/self/sessionid");
  std::string text;
  if (!(in >> text)) return 0;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

std::string not_implemented() { return AgentError::not_implemented().text(); }

}  // namespace

bool screen_capture_preflight() { return true; }

MacPlatform::MacPlatform(std::shared_ptr<kova_host_macos::SystemConsole> console, std::uint32_t uid,
                         std::optional<mac_capture::CaptureDeps> capture, std::string capture_error,
                         PlatformPorts ports)
    : console_(std::move(console)),
      uid_(uid),
      audit_session_(own_audit_session()),
      capture_error_(std::move(capture_error)),
      ports_(std::move(ports)) {
  if (capture && capture_error_.empty()) {
    // Until the console check is built every frame counts as on the console.
    if (!capture->on_console) capture->on_console = [] { return true; };
    display_port_ = capture->displays;
    capture_backend_ = capture->backend;
    captures_ = std::make_unique<mac_capture::Captures>(std::move(*capture));
  }
  if (!display_port_) display_port_ = ports_.displays;
  if (!ports_.pasteboard) ports_.pasteboard = std::make_shared<kova_host_macos::clipboard::MemoryPasteboard>();
  clipboard_ = std::make_unique<kova_host_macos::clipboard::Clipboard>(ports_.pasteboard);
  if (ports_.system_audio)
    system_audio_ = std::make_unique<mac_audio::SystemAudio>(ports_.system_audio, display_port_);
  if (!ports_.now) ports_.now = [] { return std::chrono::steady_clock::now(); };
  if (ports_.audio) {
    microphone_ = std::make_unique<mac_audio::MicCapture>(ports_.audio, ports_.now, ports_.microphone_start_wait);
    voice_ = std::make_unique<mac_audio::VoiceOutput>(ports_.audio);
  }
}

MacPlatform::~MacPlatform() = default;

std::optional<kova_host_macos::ConsoleSession> MacPlatform::own_entry() const {
  if (!console_) return std::nullopt;
  for (auto& s : console_->read_console_sessions()) {
    if (s.audit_session_id == audit_session_) return s;
  }
  return std::nullopt;
}

std::optional<ConsoleSession> MacPlatform::console_session() {
  auto entry = own_entry();
  if (!entry) return std::nullopt;
  return ConsoleSession{audit_session_, entry->session_id, entry->session_uuid, entry->on_console};
}

// Capture, input and audio on this build need no grant the agent could lack.
PermissionState MacPlatform::permissions() { return {true, true, std::nullopt}; }

ScreenProbe MacPlatform::probe_screen_permission() {
  return screen_capture_preflight() ? ScreenProbe::Granted : ScreenProbe::NotGranted;
}

bool MacPlatform::session_on_console() {
  auto entry = own_entry();
  return entry && entry->on_console;
}

bool MacPlatform::start_console_watch(std::shared_ptr<kova_rt::Notify> notify) {
  if (!console_) return false;
  return console_->watch_console([notify = std::move(notify)] { notify->notify_one(); });
}

kova::v1::DisplayLayout MacPlatform::displays() {
  kova::v1::DisplayLayout layout;
  layout.set_generation(1);
  return layout;
}

CaptureResult MacPlatform::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  if (!captures_) {
    return std::unexpected(CaptureFailure{capture_error_.empty() ? not_implemented() : capture_error_, false});
  }
  return captures_->start_capture(config, lease, std::move(out));
}

void MacPlatform::stop_capture(std::uint8_t stream) {
  if (captures_) captures_->stop_capture(stream);
}

void MacPlatform::restore_displays() {
  if (captures_) captures_->stop_all();
  if (display_port_) kova_host_macos::display::restore_display_modes(*display_port_, mode_changes_);
}

void MacPlatform::request_key_frame(std::uint8_t stream) {
  if (captures_) captures_->request_key_frame(stream);
}

void MacPlatform::recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) {
  if (captures_) captures_->recover_stream(stream, long_term_ref);
}

void MacPlatform::ack_long_term_ref(std::uint8_t stream, std::uint32_t token) {
  if (captures_) captures_->ack_long_term_ref(stream, token);
}

void MacPlatform::update_capture(std::uint8_t stream, std::uint32_t first, std::uint32_t second) {
  if (captures_) captures_->update_capture(stream, first, second);
}

void MacPlatform::set_max_size(std::uint8_t stream, std::optional<MaxSize> size) {
  if (captures_) captures_->set_max_size(stream, size);
}

void MacPlatform::set_stream_option(std::uint8_t stream, std::uint8_t low_latency) {
  if (captures_) captures_->set_stream_option(stream, low_latency);
}

void MacPlatform::voice_out(std::vector<float> samples) {
  if (voice_) {
    voice_->play(std::move(samples));
  } else if (!samples.empty()) {
    kMacLog.debug("voice playback has no audio device");
  }
}

std::expected<void, ErrorText> MacPlatform::set_microphone(bool on, OutgoingSender out) {
  if (microphone_) return microphone_->set(on, std::move(out));
  if (on) return std::unexpected(not_implemented());
  return {};
}

void MacPlatform::screen_control(std::uint8_t stream, const ScreenControlKind& control) {
  if (captures_) captures_->screen_control(stream, control);
}

std::expected<void, ErrorText> MacPlatform::inject_input(const kova::v1::InputEvent&) {
  return std::unexpected(not_implemented());
}

std::expected<void, ErrorText> MacPlatform::inject_pointer(std::int32_t, std::int32_t, std::uint32_t) {
  return std::unexpected(not_implemented());
}

void MacPlatform::sync_held_keys(std::vector<std::uint32_t>, std::uint32_t) {}
void MacPlatform::release_held_keys() {}

std::expected<void, ErrorText> MacPlatform::system_audio(bool on, OutgoingSender out) {
  if (system_audio_) return system_audio_->set(on, std::move(out));
  if (on) return std::unexpected(not_implemented());
  return {};
}

void MacPlatform::text_focus(OutgoingSender out) {
  const std::uint64_t t = watcher_ticks_.fetch_add(1);
  if (t % 8 == 0) clipboard_watch(out);
}

void MacPlatform::clipboard_watch(OutgoingSender& out) {
  clipboard_->watch([&](std::vector<std::string> offered) {
    send_to_service(out, AgentMessage(std::in_place_type<kova_wire::compact::ipc::ClipboardChanged>,
                                      kova_wire::compact::ipc::ClipboardChanged{std::move(offered)}));
  });
}
void MacPlatform::cursor_shape(OutgoingSender) {}
void MacPlatform::check_layout(OutgoingSender) {}

}  // namespace kova_host::agent
