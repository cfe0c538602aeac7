// The agent's platform factory: every facility one agent process drives,
// made once at its start and handed to the agent's platform, as the daemon
// takes its facilities from `make_platform()`. This build makes the Linux
// stand-ins (an X server for capture, displays, input, cursor and the
// clipboard; PulseAudio for sound; the software encoder); tests build the
// struct from the scripted fakes of tests/support/platform_fakes instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kova_host_macos/platform.hpp"
#include "kova_host_macos/platform_error.hpp"

namespace kova_host_macos {

class CommandPort;
class PermissionPort;
namespace accessibility {
class AccessibilityPort;
}
namespace audio {
class AudioDevices;
}
namespace capture {
class CaptureBackend;
}
namespace clipboard {
class Pasteboard;
}
namespace console {
class LoginSessionPort;
}
namespace cursor {
class CursorPort;
}
namespace display {
class DisplayPort;
}
namespace encode {
class EncoderBackend;
}
namespace inject {
class EventPoster;
}
namespace permission_requests {
class PaneOpener;
class RequestPort;
}  // namespace permission_requests

struct AgentPortOptions {
  // The display server; empty: the one the environment names ($DISPLAY).
  std::string display_name;
  // The sink the viewers' voice plays on; empty: the default sink.
  std::string voice_sink;
  // The console list's options (the agent lets its own login session stand
  // in when the machine shows no console session at all).
  PlatformOptions console;
};

// What the factory made. Screen capture needs the capture backend and the
// display port together: when either could not be made both are empty and
// `capture_error` says why (the agent then runs and its capture starts fail
// with that reason). Without a pasteboard the clipboard is kept in memory
// (`pasteboard_error` says why).
struct AgentPorts {
  std::shared_ptr<SystemConsole> console;
  std::shared_ptr<console::LoginSessionPort> session;
  std::shared_ptr<PermissionPort> permissions;
  std::shared_ptr<CommandPort> commands;
  std::shared_ptr<inject::EventPoster> poster;
  std::shared_ptr<accessibility::AccessibilityPort> accessibility;
  std::shared_ptr<cursor::CursorPort> cursor;

  std::shared_ptr<capture::CaptureBackend> capture;
  std::shared_ptr<display::DisplayPort> displays;
  std::optional<MacError> capture_error;
  std::shared_ptr<encode::EncoderBackend> encoder;

  std::shared_ptr<clipboard::Pasteboard> pasteboard;
  std::string pasteboard_error;
  std::shared_ptr<permission_requests::RequestPort> permission_requests;
  std::shared_ptr<permission_requests::PaneOpener> pane_opener;
  std::shared_ptr<audio::AudioDevices> audio;
  // The capture backend of system-audio streams.
  std::shared_ptr<capture::CaptureBackend> system_audio;
};

// The agent's facilities of this build.
[[nodiscard]] AgentPorts make_agent_ports(const AgentPortOptions& options);

// This build's video encoder backend (the software codecs here), for an
// agent that encodes without the rest of the ports (the synthetic display).
[[nodiscard]] std::shared_ptr<encode::EncoderBackend> make_encoder_backend();

}  // namespace kova_host_macos
