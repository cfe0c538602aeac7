// The router's handlers of stream traffic and display events (internal).
#pragma once

#include <cstdint>

#include "kova_host/service/state.hpp"

namespace kova_host::service::detail {

// From the holder's agent: under the state lock, and as the hub last
// published the holder.
bool from_holder_locked(const ServiceState& state, std::uint64_t agent_id);
bool from_holder(ServiceState& state, std::uint64_t agent_id);

// Stream traffic.
StartReport started_report(const msg::StreamStarted& m);
StartReport failed_report(const msg::StreamFailed& m);

// Display events.
void display_layout(ServiceState& state, std::uint64_t agent_id, const msg::DisplaysChanged& m);
void text_focus(ServiceState& state, std::uint64_t agent_id, const msg::TextFocusChanged& m);
void clipboard_formats(ServiceState& state, std::uint64_t agent_id, msg::ClipboardChanged&& m);
void cursor_moved(ServiceState& state, std::uint64_t agent_id, const msg::CursorMoved& m);
void screen_lock(ServiceState& state, std::uint64_t agent_id, const msg::ScreenLockChanged& m);
void cursor_shape(ServiceState& state, std::uint64_t agent_id, const msg::CursorShapeChanged& m);

}  // namespace kova_host::service::detail
