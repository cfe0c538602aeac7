// The router's handlers of stream traffic and display events (internal).
#pragma once

#include <cstdint>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::detail {

// From the holder's agent; on the hub's strand.
bool from_holder(const AgentHub& hub, std::uint64_t agent_id);

// Stream traffic.
StartReport started_report(const msg::StreamStarted& m);
StartReport failed_report(const msg::StreamFailed& m);

// Display events.
void display_layout(AgentHub& hub, std::uint64_t agent_id, const msg::DisplaysChanged& m);
void text_focus(AgentHub& hub, std::uint64_t agent_id, const msg::TextFocusChanged& m);
void clipboard_formats(AgentHub& hub, std::uint64_t agent_id, msg::ClipboardChanged&& m);
void cursor_moved(AgentHub& hub, std::uint64_t agent_id, const msg::CursorMoved& m);
void screen_lock(AgentHub& hub, std::uint64_t agent_id, const msg::ScreenLockChanged& m);
void cursor_shape(AgentHub& hub, std::uint64_t agent_id, const msg::CursorShapeChanged& m);

}  // namespace kova_host::service::detail
