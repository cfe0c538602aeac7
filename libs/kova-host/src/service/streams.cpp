// Stream start-up reports from the holder's agent (its frames, screen
// transactions and statistics go through its link's stream table).
#include <memory>

#include <fmt/format.h>

#include "agent_output.hpp"
#include "kova_rt/log.hpp"

namespace kova_host::service::detail {

namespace {

using kova_rt::log::kv;
using kova_session::HostError;
const kova_rt::log::Logger kStreamLog("kova_host::service::displays");

std::string info_text(const std::optional<kova_session::VideoStreamInfo>& i) {
  if (!i) return "None";
  return fmt::format(
      "VideoStreamInfo {{ codec: {}, width: {}, height: {}, chroma: {}, bit_depth: {}, hardware: {}, resizable: {}, "
      "name: {:?} }}",
      i->codec, i->width, i->height, i->chroma, i->bit_depth, i->hardware, i->resizable, i->name);
}

}  // namespace

bool from_holder_locked(const ServiceState& state, std::uint64_t agent_id) {
  return state.console.holder && state.console.holder->agent_id == agent_id;
}

bool from_holder(ServiceState& state, std::uint64_t agent_id) {
  const auto holder = console_holder(state);
  return holder && holder->agent_id == agent_id;
}

StartReport started_report(const msg::StreamStarted& m) {
  if (m.codec == 0) return std::optional<kova_session::VideoStreamInfo>{};
  if (m.codec < 1 || m.codec > 4 || m.chroma < 0 || m.chroma > 2) {
    return std::unexpected(HostError(HostError::Kind::Message, "invalid encoder output format"));
  }
  kova_session::VideoStreamInfo info;
  info.codec = static_cast<std::uint32_t>(m.codec);
  info.width = m.width;
  info.height = m.height;
  info.chroma = static_cast<std::uint32_t>(m.chroma);
  info.bit_depth = m.bit_depth;
  info.hardware = m.hardware;
  info.resizable = m.live;
  info.name = m.description;
  return std::optional<kova_session::VideoStreamInfo>(std::move(info));
}

StartReport failed_report(const msg::StreamFailed& m) {
  return std::unexpected(
      HostError(HostError::Kind::Message, m.permission ? "host.permission.screen: " + m.error : m.error));
}

void stream_report(ServiceState& state, std::uint64_t agent_id, std::uint8_t stream, std::uint32_t epoch,
                   StartReport report) {
  {
    std::unique_lock lock(state.m);
    // Only the holder's agent speaks for the streams: another agent could
    // otherwise end, or fake the start of, another user's stream.
    if (!from_holder_locked(state, agent_id)) return;
    auto it = state.streams.find(stream);
    if (it == state.streams.end() || it->second.epoch != epoch) return;
    DisplayStream& entry = it->second;
    if (entry.start_waiter) {
      auto waiter = std::move(*entry.start_waiter);
      entry.start_waiter.reset();
      if (report) entry.announced = *report;
      (void)waiter.send(std::move(report));
      return;
    }
    if (report) {
      const auto& now = *report;
      if (!now) return;
      const auto& was = entry.announced;
      if (!was || (was->codec == now->codec && was->chroma == now->chroma && was->bit_depth == now->bit_depth)) {
        entry.announced = now;
        // The session tells its viewer before the restarted encoder's frames.
        if (entry.cell) entry.cell->announce(*now);
        return;
      }
      kStreamLog.warn("restarted stream differs from its announcement; ending it", kv("stream", stream),
                      kv("announced", info_text(was)), kv("actual", info_text(now)));
      entry.cell->set_end_reason(HostError(HostError::Kind::Message, "restarted capture differs from its announcement"));
    } else {
      kStreamLog.warn(fmt::format("capture ended: {}", report.error().display()), kv("stream", stream),
                      kv("display", entry.request.display));
      entry.cell->set_end_reason(report.error());
    }
    state.streams.erase(it);
    post_to_link_locked(state, agent_id, [stream](AgentLink& link) { link.drop_route(stream); });
  }
  send_to_holder(state, msg::StopStream{stream});
}

}  // namespace kova_host::service::detail
