// The agent's platform factory of this build: the X server for capture,
// displays, input, cursor and the clipboard, PulseAudio for sound, x264 for
// video, logind for the login session.
#include "kova_host_macos/agent_ports.hpp"

#include "kova_host_macos/accessibility.hpp"
#include "kova_host_macos/command.hpp"
#include "kova_host_macos/encode/x264_backend.hpp"
#include "kova_host_macos/linux/pulse_audio.hpp"
#include "kova_host_macos/linux/x11_capture.hpp"
#include "kova_host_macos/linux/x11_cursor.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_host_macos/linux/x11_pasteboard.hpp"
#include "kova_host_macos/linux/xtest_poster.hpp"
#include "kova_host_macos/login_session.hpp"
#include "kova_host_macos/permission_requests.hpp"
#include "kova_host_macos/permissions.hpp"

namespace kova_host_macos {

AgentPorts make_agent_ports(const AgentPortOptions& options) {
  AgentPorts p;
  p.console = make_console(options.console);
  p.session = console::make_login_session_port();
  p.permissions = make_permission_port();
  p.commands = make_command_port();
  p.poster = inject::make_xtest_poster(options.display_name);
  p.accessibility = accessibility::make_accessibility_port();
  p.cursor = cursor::make_x11_cursor_port(options.display_name);

  // Without an X server the agent still runs; its capture starts fail with
  // the reason.
  auto backend = capture::make_x11_capture_backend(options.display_name);
  auto displays = display::make_x11_display_port(options.display_name);
  if (!backend) {
    p.capture_error = std::move(backend.error());
  } else if (!displays) {
    p.capture_error = std::move(displays.error());
  } else {
    p.capture = std::move(*backend);
    p.displays = std::shared_ptr<display::DisplayPort>(std::move(*displays));
  }
  p.encoder = make_encoder_backend();

  if (auto board = clipboard::make_x11_pasteboard(options.display_name)) {
    p.pasteboard = std::move(*board);
  } else {
    p.pasteboard_error = std::move(board.error());
  }
  p.permission_requests = permission_requests::make_request_port();
  p.pane_opener = permission_requests::make_pane_opener();
  audio::PulseOptions pulse;
  pulse.voice_sink = options.voice_sink;
  p.audio = audio::make_pulse_audio_devices(pulse);
  p.system_audio = audio::make_pulse_system_audio_backend(p.displays, pulse);
  return p;
}

std::shared_ptr<encode::EncoderBackend> make_encoder_backend() { return encode::make_x264_backend(); }

}  // namespace kova_host_macos
