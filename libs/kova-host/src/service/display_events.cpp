// Display events from the holder's agent: the layout, text focus, clipboard
// formats, cursor and screen lock, published to the sessions and kept for
// sessions that start later.
#include <fmt/format.h>

#include "kova_host/service/hub.hpp"
#include "kova_host/service/displays.hpp"
#include "kova_rt/log.hpp"
#include "kova_wire/message.hpp"

namespace kova_host::service {

namespace {

using kova_rt::log::kv;
namespace host_event = kova_session::host_event;
const kova_rt::log::Logger kEventsLog("kova_host::service::route");

}  // namespace

kova_session::HostDisplayLayout to_host_layout(const kova::v1::DisplayLayout& layout) {
  kova_session::HostDisplayLayout out;
  out.generation = layout.generation();
  // The whole message travels along with the reduced list, for readers that need fields
  // HostDisplay does not carry.
  out.reported = std::make_shared<const kova::v1::DisplayLayout>(layout);
  out.displays.reserve(layout.displays().size());
  for (const auto& d : layout.displays()) {
    kova_session::HostDisplay h;
    h.id = d.id();
    h.primary = d.primary();
    // A frame with either side 0, such as 1920x0, leaves the current mode unset instead of
    // reporting an empty size.
    if (d.frame().width() != 0 && d.frame().height() != 0) {
      h.current_mode = kova_session::PixelSize{d.frame().width(), d.frame().height()};
    }
    out.displays.push_back(std::move(h));
  }
  return out;
}

void AgentHub::display_layout(std::uint64_t agent_id, const msg::DisplaysChanged& m) {
  auto layout = kova::v1::DisplayLayout::decode(kova_wire::as_chars(m.layout), kova_wire::Profile::Strict);
  // Undecodable layouts and those from an agent that is not the holder are dropped without a
  // trace. The kept copy is published before the event, so whoever reads it on hearing the event
  // finds this layout or a newer one.
  if (!layout || !from_holder(agent_id)) return;
  kept_.layout = *layout;
  publish_kept();
  publish_event(host_event::Displays{to_host_layout(*layout)});
  // The first accepted layout also releases the pending console publication; later ones skip it.
  if (!layout_reported_) {
    layout_reported_ = true;
    publish_console_pending();
  }
}

void AgentHub::text_focus(std::uint64_t agent_id, const msg::TextFocusChanged& m) {
  auto focus = kova::v1::TextFocus::decode(kova_wire::as_chars(m.focus), kova_wire::Profile::Strict);
  if (!focus || !from_holder(agent_id)) return;
  // Focus is not put into kept_, so a session that starts later hears of it at the next change.
  publish_event(host_event::TextFocus{std::move(*focus)});
}

void AgentHub::clipboard_formats(std::uint64_t agent_id, msg::ClipboardChanged&& m) {
  if (!from_holder(agent_id)) return;
  publish_event(host_event::Clipboard{std::move(m.types)});
}

void AgentHub::cursor_moved(std::uint64_t agent_id, const msg::CursorMoved& m) {
  if (!from_holder(agent_id)) return;
  // The agent's shape id is the position's context; `hidden` says whether it is set.
  const host_event::CursorPosition position{m.shape, m.x, m.y, m.local, m.hidden};
  kept_.cursor_position = position;
  publish_kept();
  publish_event(position);
}

void AgentHub::screen_lock(std::uint64_t agent_id, const msg::ScreenLockChanged& m) {
  if (!from_holder(agent_id)) return;
  kept_.screen_locked = m.locked;
  publish_kept();
  publish_event(host_event::ConsoleLock{m.locked});
}

void AgentHub::cursor_shape(std::uint64_t agent_id, const msg::CursorShapeChanged& m) {
  kova::v1::CursorShape shape;
  // An empty message is valid and stands for a default CursorShape, which is kept and published
  // like any other. Bytes that do not decode are logged and change nothing.
  if (!m.shape.empty()) {
    auto decoded = kova::v1::CursorShape::decode(kova_wire::as_chars(m.shape), kova_wire::Profile::Strict);
    if (!decoded) {
      kEventsLog.warn(fmt::format("agent cursor shape rejected: {}", decoded.error().text()), kv("agent", agent_id));
      return;
    }
    shape = std::move(*decoded);
  }
  if (!from_holder(agent_id)) return;
  // Copied here because the event below takes `shape` by move; the two cannot be swapped.
  kept_.cursor_shape = shape;
  publish_kept();
  publish_event(host_event::CursorShape{std::move(shape)});
}


}  // namespace kova_host::service
