// Input that kova-agent posts on a remote viewer's behalf, told apart from
// the person's own: the one test behind every control that only the person
// at this computer may use (the approval panel, the request card, widening
// a viewer's access, the settings that widen what viewers get).
//
// The agent marks what it posts in one of two ways, and either counts. Where
// an event carries source user data, the agent writes the injection tag into
// it; X11 carries none, and there the agent posts through the XTEST
// extension, so its input comes from the server's XTEST devices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

class QEvent;
class QInputEvent;

namespace kova_host_ui::InjectedInput {

// "KOVAINJ1", the first character the high byte; kova-agent writes it into
// every event it posts for a viewer.
inline constexpr std::uint64_t tag = 0x4B4F5641494E4A31ULL;
inline constexpr bool is_tag(std::uint64_t value) { return value == tag; }

// Where an input event's source user data comes from. X11 input carries
// none, so there is no source by default; the synthetic path (tests, a
// platform that carries user data) installs one. Main thread only.
using SourceUserData = std::function<std::optional<std::uint64_t>(const QInputEvent&)>;
void set_source_user_data(SourceUserData source);

// Whether the event came from one of the X server's XTEST devices.
bool from_xtest_device(const QInputEvent& event);

// True for a mouse button, move or drag, a key, a modifier change or the
// wheel that carries the tag or comes from an XTEST device. Entering,
// leaving and every other event never count.
bool is_injected(const QEvent& event);

// Whether the input event being delivered now (or, between events, the last
// one delivered) was injected. For actions run from a button's signal, which
// carries no event. Answers false until watch_current_input() was called.
bool current_is_injected();
// Starts following the application's input events for current_is_injected();
// needs the application object. Calling it again changes nothing.
void watch_current_input();

}  // namespace kova_host_ui::InjectedInput
