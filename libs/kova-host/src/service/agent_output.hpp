// The router's handlers of stream traffic and display events (internal).
#pragma once

#include <cstdint>

#include "kova_host/service/state.hpp"

namespace kova_host::service::detail {

// From the holder's agent; on the hub's strand.
bool from_holder(const AgentHub& state, std::uint64_t agent_id);

// Stream traffic.
StartReport started_report(const msg::StreamStarted& m);
StartReport failed_report(const msg::StreamFailed& m);

// Display events.
void display_layout(AgentHub& state, std::uint64_t agent_id, const msg::DisplaysChanged& m);
void text_focus(AgentHub& state, std::uint64_t agent_id, const msg::TextFocusChanged& m);
void clipboard_formats(AgentHub& state, std::uint64_t agent_id, msg::ClipboardChanged&& m);
void cursor_moved(AgentHub& state, std::uint64_t agent_id, const msg::CursorMoved& m);
void screen_lock(AgentHub& state, std::uint64_t agent_id, const msg::ScreenLockChanged& m);
void cursor_shape(AgentHub& state, std::uint64_t agent_id, const msg::CursorShapeChanged& m);

}  // namespace kova_host::service::detail
