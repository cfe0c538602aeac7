// The daemon's host event broadcast: what the console, display, clipboard and
// cursor watchers publish for every running session. Each session holds one
// receiver; a receiver that falls behind is told how many events it missed
// (kova_rt::broadcast's Lagged) and resynchronises what it must.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_session/host/display_service.hpp"

namespace kova_session {

namespace host_event {
// The console changed hands. `granted` is absent while the console is
// changing or has no login session, and names the new holder's user once a
// holder is granted. `agent_lost` names the user when the holder's agent went
// away (it crashed, stopped answering or was replaced) while that user's
// login session stayed on the console: nobody holds the console until the
// agent that follows is granted, and the user has not changed.
struct ConsoleGranted {
  std::uint32_t uid = 0;
  friend bool operator==(const ConsoleGranted&, const ConsoleGranted&) = default;
};
struct ConsoleNotice {
  std::optional<ConsoleGranted> granted;
  std::optional<ConsoleGranted> agent_lost;
};
struct Displays {
  HostDisplayLayout layout;
};
struct TextFocus {
  kova::v1::TextFocus focus;
};
// The MIME types now on the Mac's clipboard.
struct Clipboard {
  std::vector<std::string> types;
};
// Where the holder's pointer is. `local`: not moved by injected input;
// `context_set`: `context` carries the agent's cursor context.
struct CursorPosition {
  std::uint64_t context = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool local = false;
  bool context_set = false;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};
struct CursorShape {
  kova::v1::CursorShape shape;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
struct ConsoleLock {
  bool locked = false;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::ConsoleNotice, host_event::Displays, host_event::TextFocus,
                               host_event::Clipboard, host_event::CursorPosition, host_event::CursorShape,
                               host_event::ConsoleLock>;

using HostEventSender = kova_rt::broadcast::Sender<HostEvent>;
using HostEventReceiver = kova_rt::broadcast::Receiver<HostEvent>;

}  // namespace kova_session
