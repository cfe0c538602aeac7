// Stream traffic from the holder's agent: start-up reports, frames, screen
// transactions and pipeline statistics.
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "agent_output.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_wire/message.hpp"

namespace kova_host::service::detail {

namespace {

using kova_rt::log::kv;
using kova_session::HostError;
const kova_rt::log::Logger kStreamLog("kova_host::service::displays");

constexpr std::uint8_t kFrameFlagMask = msg::kFrameKey | msg::kFrameLtr | msg::kFrameRecovery | msg::kFrameRefine;

std::string info_text(const std::optional<kova_session::VideoStreamInfo>& i) {
  if (!i) return "None";
  return fmt::format(
      "VideoStreamInfo {{ codec: {}, width: {}, height: {}, chroma: {}, bit_depth: {}, hardware: {}, resizable: {}, "
      "name: {:?} }}",
      i->codec, i->width, i->height, i->chroma, i->bit_depth, i->hardware, i->resizable, i->name);
}

bool with_current_lease_locked(const ServiceState& state, std::uint64_t agent_id, std::uint64_t lease) {
  return from_holder_locked(state, agent_id) && state.console.holder->lease_id == lease;
}

// Queues a stop or key-frame request for the holder's agent; under the lock.
void to_holder_locked(ServiceState& state, msg::ServiceMessage m) {
  if (!state.console.holder) return;
  if (auto it = state.agents.find(state.console.holder->agent_id); it != state.agents.end()) {
    (void)it->second.queue.try_send(std::move(m));
  }
}

template <class M>
std::optional<M> decode_v1(const kova_wire::compact::Bytes& bytes) {
  auto r = M::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Strict);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

bool from_holder_locked(const ServiceState& state, std::uint64_t agent_id) {
  return state.console.holder && state.console.holder->agent_id == agent_id;
}

bool from_holder(ServiceState& state, std::uint64_t agent_id) {
  std::lock_guard lock(state.m);
  return from_holder_locked(state, agent_id);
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
  }
  if (auto holder = console_holder(state)) send_to_registered(state, holder->agent_id, msg::StopStream{stream});
}

void video_frame(ServiceState& state, std::uint64_t agent_id, msg::VideoFrame&& frame) {
  std::lock_guard lock(state.m);
  if (!with_current_lease_locked(state, agent_id, frame.lease)) {
    ++state.stale_messages;
    kStreamLog.trace("frame from a stale holder dropped", kv("agent", agent_id), kv("lease", frame.lease));
    return;
  }
  auto it = state.streams.find(frame.stream);
  if (it == state.streams.end() || it->second.epoch != frame.start) {
    kStreamLog.trace("frame for no current stream dropped", kv("stream", frame.stream), kv("epoch", frame.start));
    return;
  }
  DisplayStream& entry = it->second;
  auto* queue = std::get_if<FrameQueue>(&entry.queue);
  if (!queue || !*queue) {
    kStreamLog.trace("frame before the stream has a consumer dropped", kv("stream", frame.stream));
    return;
  }
  kova_session::VideoFrameItem item;
  item.reference = frame.reference;
  item.payload = std::move(frame.data);  // still the bytes in the link's receive buffer
  item.stamp = static_cast<std::uint32_t>(frame.capture_us);
  item.epoch = frame.start;
  item.frame_number = frame.frame;
  item.stream = entry.request.frame_byte;
  item.flags.bits = frame.flags & kFrameFlagMask;
  auto sent = (*queue)->try_send(std::move(item));
  if (sent) return;
  const std::uint8_t id = frame.stream;
  if (sent.error() == kova_rt::TrySendError::Closed) {
    state.streams.erase(it);
    to_holder_locked(state, msg::StopStream{id});
    return;
  }
  if (entry.dropped_frames != std::numeric_limits<std::uint32_t>::max()) ++entry.dropped_frames;
  kStreamLog.trace("frame queue full: frame dropped, key frame asked", kv("stream", id));
  to_holder_locked(state, msg::RequestKeyFrame{id});
}

void screen_update(ServiceState& state, std::uint64_t agent_id, msg::ScreenUpdate&& update) {
  std::lock_guard lock(state.m);
  if (!with_current_lease_locked(state, agent_id, update.lease)) {
    ++state.stale_messages;
    return;
  }
  auto it = state.streams.find(update.stream);
  if (it == state.streams.end() || it->second.epoch != update.start) return;
  auto* queue = std::get_if<TileQueue>(&it->second.queue);
  if (!queue) return;
  std::optional<kova::v1::ScreenReset> reset;
  if (update.reset) reset = decode_v1<kova::v1::ScreenReset>(*update.reset);
  auto header = decode_v1<kova::v1::ScreenUpdateHeader>(update.header);
  if (!header) return;
  kova_session::TileTransaction t;
  t.header = std::move(*header);
  t.tiles.reserve(update.tiles.size());
  for (auto& tile : update.tiles) t.tiles.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(tile)));
  t.reset = std::move(reset);
  t.stamp = update.charge;
  auto sent = queue->try_send(std::move(t));
  if (sent) return;
  const std::uint8_t id = update.stream;
  if (sent.error() == kova_rt::TrySendError::Closed) {
    state.streams.erase(it);
    if (auto agent = state.agents.find(agent_id); agent != state.agents.end()) {
      (void)agent->second.queue.try_send(msg::StopStream{id});
    }
    return;
  }
  kStreamLog.warn("tiles queue full; transaction dropped", kv("stream", id));
}

void pipeline_stats(ServiceState& state, std::uint64_t agent_id, const msg::PipelineStats& m) {
  auto stats = decode_v1<kova::v1::HostVideoPipeline>(m.stats);
  if (!stats) return;
  std::lock_guard lock(state.m);
  if (!with_current_lease_locked(state, agent_id, m.lease)) {
    ++state.stale_messages;
    return;
  }
  auto it = state.streams.find(m.stream);
  if (it == state.streams.end() || it->second.epoch != m.start) return;
  stats->set_service_dropped(it->second.dropped_frames);
  it->second.dropped_frames = 0;
  it->second.latest_stats.emplace(state.clock->now(), std::move(*stats));
}

}  // namespace kova_host::service::detail
