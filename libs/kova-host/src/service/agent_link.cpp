/*
 * Takes the messages that an agent sends over its link and hands stream traffic to the consumer
 * queues and to the stream owner. Frames, tile updates and statistics must carry the lease now
 * held, and they and the stream reports must match the route's epoch; whatever fails this is
 * dropped. Routes are the shared state: the owner's side adds them, and reports or closed queues
 * erase them. The entry points assert the strand, so the routes need no lock.
 */
#include "kova_host/service/agent_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "agent_output.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_wire/message.hpp"

namespace kova_host::service {

namespace {

using kova_rt::log::kv;
const kova_rt::log::Logger kLinkLog("kova_host::service::displays");

// Flag bits outside these four are cleared before a frame goes to its consumer.
constexpr std::uint8_t kFrameFlagMask = msg::kFrameKey | msg::kFrameLtr | msg::kFrameRecovery | msg::kFrameRefine;

template <class M>
std::optional<M> decode_strict(const kova_wire::compact::Bytes& bytes) {
  auto r = M::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Strict);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The debug format quotes and escapes the name, so odd characters in it cannot break up the log
// line.
std::string format_text(const std::optional<kova_session::VideoStreamInfo>& i) {
  if (!i) return "None";
  return fmt::format(
      "VideoStreamInfo {{ codec: {}, width: {}, height: {}, chroma: {}, bit_depth: {}, hardware: {}, resizable: {}, "
      "name: {:?} }}",
      i->codec, i->width, i->height, i->chroma, i->bit_depth, i->hardware, i->resizable, i->name);
}

}  // namespace

// The header is required: if it does not decode, the result is empty and screen_update drops the
// whole transaction.
std::optional<ScreenUpdateParts> decode_screen_update(const msg::ScreenUpdate& update) {
  auto header = decode_strict<kova::v1::ScreenUpdateHeader>(update.header);
  if (!header) return std::nullopt;
  ScreenUpdateParts parts{std::move(*header), std::nullopt};
  if (update.reset) parts.reset = decode_strict<kova::v1::ScreenReset>(*update.reset);
  return parts;
}

LinkCloser::LinkCloser(int fd) : fd_(fd) {}
LinkCloser::~LinkCloser() {
  if (fd_ >= 0) ::close(fd_);
}
// Shuts both directions down but leaves the descriptor open until the destructor. Its number
// therefore cannot be reused by another open while something still holds it.
void LinkCloser::close_link() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
// The zero timeout makes this a check that never waits. A poll error counts as no input.
bool LinkCloser::input_waiting() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

AgentLink::AgentLink(kova_rt::Strand strand, std::uint64_t agent_id, kova_rt::mpsc::Sender<msg::ServiceMessage> queue,
                     int fd, StreamOwner& owner)
    : strand_(std::move(strand)), agent_id_(agent_id), queue_(std::move(queue)), closer_(fd), owner_(owner) {}

// The first matching type takes the message. Types not handled here reach the owner whole, because
// nothing is moved out of them before the last line.
void AgentLink::receive(msg::AgentMessage message) {
  kova_rt::assert_on(strand_);
  if (auto* frame = std::get_if<msg::VideoFrame>(&message)) return video_frame(std::move(*frame));
  if (auto* update = std::get_if<msg::ScreenUpdate>(&message)) return screen_update(std::move(*update));
  if (auto* stats = std::get_if<msg::PipelineStats>(&message)) return pipeline_stats(*stats);
  if (auto* started = std::get_if<msg::StreamStarted>(&message)) {
    return stream_report(started->stream, started->start, detail::started_report(*started));
  }
  if (auto* failed = std::get_if<msg::StreamFailed>(&message)) {
    return stream_report(failed->stream, failed->start, detail::failed_report(*failed));
  }
  owner_.agent_message(agent_id_, std::move(message));
}

// Routes belong to one lease. Holding 7 again keeps them, while going from 7 to 8 or to none
// clears them without a StopStream or a call to the owner.
void AgentLink::hold(std::optional<std::uint64_t> lease) {
  kova_rt::assert_on(strand_);
  if (lease_ != lease) routes_.clear();
  lease_ = lease;
}

void AgentLink::add_route(std::uint8_t stream, StreamRoute route) {
  kova_rt::assert_on(strand_);
  routes_.insert_or_assign(stream, std::move(route));
}

void AgentLink::drop_route(std::uint8_t stream) {
  kova_rt::assert_on(strand_);
  routes_.erase(stream);
}

const StreamRoute* AgentLink::route(std::uint8_t stream) const {
  kova_rt::assert_on(strand_);
  auto it = routes_.find(stream);
  return it == routes_.end() ? nullptr : &it->second;
}

// With no lease held, every message counts as stale. The counter is atomic but relaxed, since it
// orders no other data.
bool AgentLink::current(std::uint64_t agent_lease) {
  if (lease_ && *lease_ == agent_lease) return true;
  stale_messages_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The first report for a route answers its start, good or bad, and goes to the owner as it is.
// Later ones mean a restart or an end. A report for epoch 4 is ignored once the route is at epoch
// 5.
void AgentLink::stream_report(std::uint8_t stream, std::uint32_t epoch, StartReport report) {
  auto it = routes_.find(stream);
  if (it == routes_.end() || it->second.epoch != epoch) return;
  StreamRoute& route = it->second;
  if (route.starting) {
    route.starting = false;
    if (report) route.announced = *report;
    owner_.stream_started(stream, epoch, std::move(report));
    return;
  }
  if (report) {
    const auto& now = *report;
    if (!now) return;
    const auto& was = route.announced;
    // Only codec, chroma and bit depth must stay the same. A restart from 1920x1080 to 1280x720
    // passes and is announced anew, but a change of bit depth from 8 to 10 ends the stream.
    if (!was || (was->codec == now->codec && was->chroma == now->chroma && was->bit_depth == now->bit_depth)) {
      route.announced = now;
      owner_.stream_announced(stream, epoch, *now);
      // The session tells its viewer before the restarted encoder's frames,
      // which this link hands on only after this.
      if (route.cell) route.cell->announce(*now);
      return;
    }
    kLinkLog.warn("restarted stream differs from its announcement; ending it", kv("stream", stream),
                  kv("announced", format_text(was)), kv("actual", format_text(now)));
    if (route.cell) {
      route.cell->set_end_reason(kova_session::HostError(kova_session::HostError::Kind::Message,
                                                         "restarted capture differs from its announcement"));
    }
  } else {
    kLinkLog.warn(fmt::format("capture ended: {}", report.error().display()), kv("stream", stream),
                  kv("display", route.display));
    if (route.cell) route.cell->set_end_reason(report.error());
  }
  // Erased before the owner is told, so a call back into this link finds no route, and frames
  // still on their way are dropped.
  routes_.erase(it);
  (void)send(msg::StopStream{stream});
  owner_.stream_closed(stream, epoch);
}

void AgentLink::video_frame(msg::VideoFrame&& frame) {
  if (!current(frame.lease)) {
    kLinkLog.trace("frame from a stale holder dropped", kv("agent", agent_id_), kv("lease", frame.lease));
    return;
  }
  auto it = routes_.find(frame.stream);
  if (it == routes_.end() || it->second.epoch != frame.start) {
    kLinkLog.trace("frame for no current stream dropped", kv("stream", frame.stream), kv("epoch", frame.start));
    return;
  }
  StreamRoute& route = it->second;
  auto* queue = std::get_if<FrameQueue>(&route.queue);
  if (!queue || !*queue) {
    kLinkLog.trace("frame before the stream has a consumer dropped", kv("stream", frame.stream));
    return;
  }
  kova_session::VideoFrameItem item;
  item.reference = frame.reference;
  item.payload = std::move(frame.data);  // still the bytes in the link's receive buffer
  // Keeps the low 32 bits, so the stamp wraps: 4294967301 becomes 5.
  item.stamp = static_cast<std::uint32_t>(frame.capture_us);
  item.epoch = frame.start;
  item.frame_number = frame.frame;
  item.stream = route.frame_byte;
  item.flags.bits = frame.flags & kFrameFlagMask;
  // Never waits for room, so a slow consumer cannot hold up the strand.
  auto sent = (*queue)->try_send(std::move(item));
  if (sent) return;
  const std::uint8_t id = frame.stream;
  if (sent.error() == kova_rt::TrySendError::Closed) {
    // Copied first, because erasing the route leaves the reference to it dangling.
    const std::uint32_t epoch = route.epoch;
    routes_.erase(it);
    (void)send(msg::StopStream{id});
    owner_.stream_closed(id, epoch);
    return;
  }
  // Stops at 4294967295 instead of wrapping to 0. A key frame is asked for because later frames
  // may build on the lost one.
  if (route.dropped_frames != std::numeric_limits<std::uint32_t>::max()) ++route.dropped_frames;
  kLinkLog.trace("frame queue full: frame dropped, key frame asked", kv("stream", id));
  (void)send(msg::RequestKeyFrame{id});
}

// Lease and epoch are checked before decoding, so a stale update costs little.
void AgentLink::screen_update(msg::ScreenUpdate&& update) {
  if (!current(update.lease)) return;
  auto it = routes_.find(update.stream);
  if (it == routes_.end() || it->second.epoch != update.start) return;
  auto* queue = std::get_if<TileQueue>(&it->second.queue);
  if (!queue) return;
  auto parts = decode_screen_update(update);
  if (!parts) return;
  kova_session::TileTransaction t;
  t.header = std::move(parts->header);
  t.tiles.reserve(update.tiles.size());
  for (auto& tile : update.tiles) t.tiles.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(tile)));
  t.reset = std::move(parts->reset);
  t.stamp = update.charge;
  auto sent = queue->try_send(std::move(t));
  if (sent) return;
  const std::uint8_t id = update.stream;
  if (sent.error() == kova_rt::TrySendError::Closed) {
    const std::uint32_t epoch = it->second.epoch;
    routes_.erase(it);
    (void)send(msg::StopStream{id});
    owner_.stream_closed(id, epoch);
    return;
  }
  // The route stays in place, and dropped_frames does not count this loss.
  kLinkLog.warn("tiles queue full; transaction dropped", kv("stream", id));
}

void AgentLink::pipeline_stats(const msg::PipelineStats& m) {
  auto stats = decode_strict<kova::v1::HostVideoPipeline>(m.stats);
  if (!stats) return;
  if (!current(m.lease)) return;
  auto it = routes_.find(m.stream);
  if (it == routes_.end() || it->second.epoch != m.start) return;
  // Reports the drops since the last accepted statistics: after 3 dropped frames this one says 3
  // and the next starts from 0. Statistics rejected above leave the count for a later report.
  stats->set_service_dropped(it->second.dropped_frames);
  it->second.dropped_frames = 0;
  owner_.stream_stats(m.stream, m.start, std::move(*stats));
}

}  // namespace kova_host::service
