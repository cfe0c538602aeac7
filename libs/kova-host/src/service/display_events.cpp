// Display events from the holder's agent: the layout, text focus, clipboard
// formats, cursor and screen lock, published to the sessions and kept for
// sessions that start later.
#include <fmt/format.h>

#include "agent_output.hpp"
#include "kova_host/service/displays.hpp"
#include "kova_rt/log.hpp"
#include "kova_wire/message.hpp"

namespace kova_host::service {

namespace {

using kova_rt::log::kv;
namespace host_event = kova_session::host_event;
const kova_rt::log::Logger kEventsLog("kova_host::service::route");

void publish(AgentHub& hub, kova_session::HostEvent e) { (void)hub.host_changes.send(std::move(e)); }

}  // namespace

kova_session::HostDisplayLayout to_host_layout(const kova::v1::DisplayLayout& layout) {
  kova_session::HostDisplayLayout out;
  out.generation = layout.generation();
  out.reported = std::make_shared<const kova::v1::DisplayLayout>(layout);
  out.displays.reserve(layout.displays().size());
  for (const auto& d : layout.displays()) {
    kova_session::HostDisplay h;
    h.id = d.id();
    h.primary = d.primary();
    if (d.frame().width() != 0 && d.frame().height() != 0) {
      h.current_mode = kova_session::PixelSize{d.frame().width(), d.frame().height()};
    }
    out.displays.push_back(std::move(h));
  }
  return out;
}

namespace detail {

void display_layout(AgentHub& hub, std::uint64_t agent_id, const msg::DisplaysChanged& m) {
  auto layout = kova::v1::DisplayLayout::decode(kova_wire::as_chars(m.layout), kova_wire::Profile::Strict);
  if (!layout || !from_holder(hub, agent_id)) return;
  hub.kept.layout = *layout;
  publish_kept(hub);
  publish(hub, host_event::Displays{to_host_layout(*layout)});
}

void text_focus(AgentHub& hub, std::uint64_t agent_id, const msg::TextFocusChanged& m) {
  auto focus = kova::v1::TextFocus::decode(kova_wire::as_chars(m.focus), kova_wire::Profile::Strict);
  if (!focus || !from_holder(hub, agent_id)) return;
  publish(hub, host_event::TextFocus{std::move(*focus)});
}

void clipboard_formats(AgentHub& hub, std::uint64_t agent_id, msg::ClipboardChanged&& m) {
  if (!from_holder(hub, agent_id)) return;
  publish(hub, host_event::Clipboard{std::move(m.types)});
}

void cursor_moved(AgentHub& hub, std::uint64_t agent_id, const msg::CursorMoved& m) {
  if (!from_holder(hub, agent_id)) return;
  // The agent's shape id is the position's context; `hidden` says whether it is set.
  const host_event::CursorPosition position{m.shape, m.x, m.y, m.local, m.hidden};
  hub.kept.cursor_position = position;
  publish_kept(hub);
  publish(hub, position);
}

void screen_lock(AgentHub& hub, std::uint64_t agent_id, const msg::ScreenLockChanged& m) {
  if (!from_holder(hub, agent_id)) return;
  hub.kept.screen_locked = m.locked;
  publish_kept(hub);
  publish(hub, host_event::ConsoleLock{m.locked});
}

void cursor_shape(AgentHub& hub, std::uint64_t agent_id, const msg::CursorShapeChanged& m) {
  kova::v1::CursorShape shape;
  if (!m.shape.empty()) {
    auto decoded = kova::v1::CursorShape::decode(kova_wire::as_chars(m.shape), kova_wire::Profile::Strict);
    if (!decoded) {
      kEventsLog.warn(fmt::format("agent cursor shape rejected: {}", decoded.error().text()), kv("agent", agent_id));
      return;
    }
    shape = std::move(*decoded);
  }
  if (!from_holder(hub, agent_id)) return;
  hub.kept.cursor_shape = shape;
  publish_kept(hub);
  publish(hub, host_event::CursorShape{std::move(shape)});
}

}  // namespace detail

}  // namespace kova_host::service
