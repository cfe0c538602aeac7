/*
 * Assembles the agent's platform object from the ports it is given and passes requests on to the
 * parts that could be built. make_mac_platform gathers the ports and either the capture
 * dependencies or the reason capture is unavailable; the constructor then creates captures,
 * clipboard, audio and the default host hooks. Optional parts stay null when their port is absent,
 * and each forwarding call checks for that. Stream requests then do nothing, while calls that
 * return a result report an error when something was to be started.
 */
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
#include "kova_host_macos/permission_requests.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"

namespace kova_agent {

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
  // The whole text has to be a number that fits 32 bits: "42" gives 42, while "42x" and
  // "4294967296" give 0.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

std::string not_implemented() { return AgentError::not_implemented().text(); }

}  // namespace

bool screen_capture_preflight() {
  return kova_host_macos::permission_requests::make_request_port()->screen_capture_preflight();
}

// Copies the handles and leaves made intact, as make_mac_platform still needs its console. The
// clock is not part of it and is set by the caller.
MacPorts mac_ports(const kova_host_macos::AgentPorts& made) {
  MacPorts ports;
  ports.session = made.session;
  ports.permissions = made.permissions;
  ports.commands = made.commands;
  ports.poster = made.poster;
  ports.accessibility = made.accessibility;
  ports.cursor = made.cursor;
  ports.pasteboard = made.pasteboard;
  ports.permission_requests = made.permission_requests;
  ports.pane_opener = made.pane_opener;
  ports.audio = made.audio;
  ports.system_audio = made.system_audio;
  ports.displays = made.displays;
  return ports;
}

std::shared_ptr<MacPlatform> make_mac_platform(kova_host_macos::AgentPorts made, std::uint32_t uid,
                                               const kova_rt::Clock& clock, std::function<void()> raise_thread) {
  std::optional<mac_capture::CaptureDeps> deps;
  std::string error;
  // Either the error text or the dependencies get filled, never both. The constructor relies on
  // this to decide whether captures exist.
  if (made.capture_error) {
    error = made.capture_error->text();
  } else {
    deps = mac_capture::CaptureDeps{};
    deps->backend = made.capture;
    deps->displays = made.displays;
    deps->make_encoder = kova_host_macos::encode::encoder_factory(made.encoder, &clock);
    // Kept as a plain pointer here, in the encoder factory and in the ports, so the clock must
    // outlive the platform.
    deps->clock = &clock;
    deps->raise_thread = std::move(raise_thread);
  }
  // The constructor puts a memory pasteboard in place of a missing port, so this is no reason to
  // fail.
  if (!made.pasteboard_error.empty()) kMacLog.debug("clipboard kept in memory: " + made.pasteboard_error);
  MacPorts ports = mac_ports(made);
  ports.clock = &clock;
  return std::make_shared<MacPlatform>(std::move(made.console), uid, std::move(deps), std::move(error),
                                       std::move(ports));
}

// The order of the steps matters: the values needed from capture are copied before it is moved
// into Captures, and ports_ gets its defaults before the objects that use them are built.
MacPlatform::MacPlatform(std::shared_ptr<kova_host_macos::SystemConsole> console, std::uint32_t uid,
                         std::optional<mac_capture::CaptureDeps> capture, std::string capture_error, MacPorts ports)
    : console_(std::move(console)),
      uid_(uid),
      audit_session_(own_audit_session()),
      capture_error_(std::move(capture_error)),
      ports_(std::move(ports)) {
  // With an error text captures_ stays null, and start_capture returns that text later, so the
  // rest of the platform still works.
  if (capture && capture_error_.empty()) {
    // Frames count only while this login session is on the console.
    if (!capture->on_console) {
      if (auto session = ports_.session) {
        // The lambda shares ownership of the session port and does not refer to this, so it stays
        // valid on the capture's own threads.
        capture->on_console = [session] { return session->current_session().on_console; };
      } else {
        // Without a session port there is nothing to ask, and frames are accepted as if on the
        // console.
        capture->on_console = [] { return true; };
      }
    }
    // A clock given in the ports wins; otherwise input shares the clock of the capture.
    if (!ports_.clock) ports_.clock = capture->clock;
    display_port_ = capture->displays;
    capture_backend_ = capture->backend;
    captures_ = std::make_unique<mac_capture::Captures>(std::move(*capture));
  }
  // The display port of the capture is preferred, so layout, injector and capture look at the same
  // displays.
  if (!display_port_) display_port_ = ports_.displays;
  // The layout watch starts from the displays active now, generation 1.
  if (display_port_) layout_.displays = kova_host_macos::display::active_displays(*display_port_);
  if (!ports_.pasteboard) ports_.pasteboard = std::make_shared<kova_host_macos::clipboard::MemoryPasteboard>();
  clipboard_ = std::make_unique<kova_host_macos::clipboard::Clipboard>(ports_.pasteboard);
  if (ports_.system_audio)
    system_audio_ = std::make_unique<mac_audio::SystemAudio>(ports_.system_audio, display_port_);
  // Has to be set before MicCapture is built below, which receives a copy of it or the reference.
  if (!ports_.now) ports_.now = [] { return std::chrono::steady_clock::now(); };
  if (ports_.audio) {
    microphone_ = std::make_unique<mac_audio::MicCapture>(ports_.audio, ports_.now, ports_.microphone_start_wait);
    voice_ = std::make_unique<mac_audio::VoiceOutput>(ports_.audio);
  }
  // Runs last, once ports_ is final, because it decides from the ports which hooks to fill.
  default_host_hooks();
}

MacPlatform::~MacPlatform() = default;

// Without captures the failure carries the setup error, or the general not-implemented text if
// none was recorded.
CaptureResult MacPlatform::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  if (!captures_) {
    return std::unexpected(CaptureFailure{capture_error_.empty() ? not_implemented() : capture_error_, false});
  }
  return captures_->start_capture(config, lease, std::move(out));
}

void MacPlatform::stop_capture(std::uint8_t stream) {
  if (captures_) captures_->stop_capture(stream);
}

// Captures are stopped first, so that no stream is still running on a display while its mode is
// changed back.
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

// Without a voice output the samples are dropped; an empty batch is not even logged.
void MacPlatform::voice_out(std::vector<float> samples) {
  if (voice_) {
    voice_->play(std::move(samples));
  } else if (!samples.empty()) {
    kMacLog.debug("voice playback has no audio device");
  }
}

// Switching off without a microphone succeeds, as it is off already. Only switching on is an
// error, and system_audio below follows the same rule.
std::expected<void, AgentError> MacPlatform::set_microphone(bool on, OutgoingSender out) {
  if (microphone_) return microphone_->set(on, std::move(out));
  if (on) return std::unexpected(AgentError::not_implemented());
  return {};
}

void MacPlatform::screen_control(std::uint8_t stream, const ScreenControlKind& control) {
  if (captures_) captures_->screen_control(stream, control);
}

std::expected<void, AgentError> MacPlatform::system_audio(bool on, OutgoingSender out) {
  if (system_audio_) return system_audio_->set(on, std::move(out));
  if (on) return std::unexpected(AgentError::not_implemented());
  return {};
}

// The callback refers to the caller's sender and does not copy it, so out must stay alive for as
// long as the clipboard may call back.
void MacPlatform::clipboard_watch(OutgoingSender& out) {
  clipboard_->watch([&](std::vector<std::string> offered) {
    send_to_service(out, AgentMessage(std::in_place_type<kova_wire::compact::ipc::ClipboardChanged>,
                                      kova_wire::compact::ipc::ClipboardChanged{std::move(offered)}));
  });
}

}  // namespace kova_agent
