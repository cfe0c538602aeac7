#include "kova_session/loop/data_plane.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "kova_flow/audio_writer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_flow/pass_flow.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/flow_trace.hpp"

namespace kova_session {

std::uint64_t session_clock_us(kova_rt::Instant now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
}

namespace {

constexpr std::uint8_t kUnknownAsksAnswer = 0x80;

}  // namespace

std::shared_ptr<kova_flow::MediaFlow> flow_or_pass(std::shared_ptr<kova_flow::MediaFlow> flow,
                                                   const std::shared_ptr<SessionLink>& link) {
  if (flow) return flow;
  const std::size_t limit = link ? link->max_datagram_size() : 0;
  return std::make_shared<kova_flow::PassFlow>(limit ? limit : 1'200);
}

DataPlane::DataPlane(kova_rt::Clock& clock, kova_rt::Strand strand, std::shared_ptr<SessionLink> link,
                     std::shared_ptr<InputPath> input, std::shared_ptr<kova_flow::MediaFlow> flow,
                     DatagramCounter sequence)
    : clock_(clock),
      strand_(std::move(strand)),
      link_(std::move(link)),
      input_(std::move(input)),
      flow_(flow_or_pass(std::move(flow), link_)) {
  // One counter for every datagram of the session: the flow's when it keeps
  // one (its emission step stamps from it too), else the session's.
  DatagramCounter flow_counter = flow_->sequence_counter();
  flow_stamps_ = flow_counter != nullptr;
  sequence_ = flow_stamps_ ? std::move(flow_counter) : std::move(sequence);
  if (!sequence_) sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

DataPlane::~DataPlane() {
  if (attached_) link_->set_datagram_sink({});
}

void DataPlane::attach() {
  kova_rt::assert_on(strand_);
  if (attached_ || !link_) return;
  attached_ = true;
  // The plane leaves the link in detach() (or when it goes) before it is
  // gone, so the link never calls into a plane that is no more.
  link_->set_datagram_sink([this](std::span<const std::uint8_t> d) { on_datagram(d); });
}

void DataPlane::set_trace(std::unique_ptr<FlowTrace> trace) { trace_ = std::move(trace); }

void DataPlane::detach() {
  kova_rt::assert_on(strand_);
  if (attached_) link_->set_datagram_sink({});
  attached_ = false;
  routes = {};
  input_.reset();
}

void DataPlane::silence() {
  kova_rt::assert_on(strand_);
  silenced_ = true;
  held_datagram.reset();
  input_ack.pending = false;
  // What the link still holds would reach the viewer's old link after the
  // session's Goodbye there.
  link_->drop_unsent_datagrams();
}

void DataPlane::touch(kova_rt::Instant now) {
  if (routes.touch) routes.touch(now);
}

void DataPlane::on_datagram(std::span<const std::uint8_t> d) {
  kova_rt::assert_on(strand_);
  received_bytes += d.size();
  auto parsed = kova_flow::parse_datagram(d);
  if (!parsed) return;
  const kova_rt::Instant now = clock_.now();
  std::visit(
      [&]<class D>(const D& g) {
        if constexpr (std::is_same_v<D, kova_flow::Input>) {
          if (!input_) return;
          input_->handle_input_batch(g.body, input_ack, now);
          flush_input_ack(now);
        } else if constexpr (std::is_same_v<D, kova_flow::Audio>) {
          if (g.stream == kVoiceStream && routes.microphone && routes.voice) routes.voice->push_datagram(g, now);
        } else if constexpr (std::is_same_v<D, kova_flow::RateFeedback> || std::is_same_v<D, kova_flow::VideoReport> ||
                             std::is_same_v<D, kova_flow::Pong>) {
          touch(now);
          flow_->on_datagram(d, now);
        } else if constexpr (std::is_same_v<D, kova_flow::Ping>) {
          touch(now);
          answer_ping(g.ping_id, g.sent_us, now);
        } else if constexpr (std::is_same_v<D, kova_flow::Padding>) {
          touch(now);
        } else if constexpr (std::is_same_v<D, kova_flow::Unknown>) {
          if ((g.flags & kUnknownAsksAnswer) && routes.unsupported) routes.unsupported(g.kind, now);
        }
        // Cursor positions, video, acknowledgements, reserved and extension
        // datagrams are the host's own kinds or none at all: dropped.
      },
      *parsed);
}

// The pong's deadline is the ping's arrival; one reading of the clock fills
// both of its times.
void DataPlane::answer_ping(std::uint32_t ping_id, std::uint64_t ping_sent_us, kova_rt::Instant now) {
  const std::uint64_t us = session_clock_us(clock_.now());
  send_datagram(kova_flow::build_pong(ping_id, ping_sent_us, us, us), now);
}

void DataPlane::send_datagram(std::vector<std::uint8_t> d, kova_rt::Instant now) {
  kova_rt::assert_on(strand_);
  if (silenced_) return;
  auto out = flow_->queue_datagram(std::move(d), now);
  if (!out) return;
  kova_flow::stamp_sequence(*out, *sequence_, kova_flow::StampPath::Direct);
  // The direct path holds nothing back: a datagram the link does not take
  // now is lost.
  if (!link_->send_datagram(std::move(*out))) ++dropped_;
}

void DataPlane::send_audio(const kova_flow::AudioRecord& record) {
  if (silenced_) return;
  flow_->send_audio_frame_with(record, clock_.now());
  flush();
}

void DataPlane::send_video_frame(kova_flow::EncodedFrame frame, const kova_flow::FrameSample& sample,
                                 kova_rt::Instant deadline) {
  if (silenced_) return;
  flow_->record_frame(sample, clock_.now(), deadline);
  flow_->send_video_frame(std::move(frame), deadline);
}

FlowStats DataPlane::stats() const {
  FlowStats out;
  if (auto summary = flow_->rate_summary()) {
    out.target_kbps = summary->target / 1000;
    out.loss_pct = summary->loss * 100;
  }
  if (auto figures = flow_->snapshot_short()) out.fps_limit = figures->frame_rate;
  return out;
}

void DataPlane::on_tick(const LinkRoute& route, const LinkStats& stats, std::size_t max_datagram,
                        kova_rt::Instant now) {
  kova_rt::assert_on(strand_);
  link_queued_ = stats.queue;
  kova_flow::PathStats path;
  path.capacity = stats.rate_limit_bps;
  path.rtt = std::chrono::duration_cast<kova_flow::Duration>(stats.rtt);
  path.cwnd = stats.cwnd;
  path.sent_bytes = stats.sent_bytes;
  path.lost_packets = stats.lost;
  path.link_queue = stats.queue;
  path.yielding_bytes = stats.yielding_sent;
  flow_->on_path_stats(route.kind, path, max_datagram, now);
  if (!trace_) return;
  const auto snap = flow_->snapshot();
  if (!snap) return;
  LinkStats row = stats;
  row.dropped += dropped_;
  trace_->record(now, route.kind, trace_snapshot(*snap), row);
}

// A datagram refused as busy is kept (it is the one to retry first); any
// other refusal loses it, which the media layer's repair absorbs.
bool DataPlane::send_media(std::vector<std::uint8_t>&& d) {
  if (!flow_stamps_) kova_flow::stamp_sequence(d, *sequence_, kova_flow::StampPath::Flow);
  auto r = link_->send_datagram(std::move(d));
  if (r) return true;
  if (r.error() != DatagramSendError::Busy) {
    ++dropped_;
    return true;
  }
  held_datagram = std::move(d);
  return false;
}

void DataPlane::flush_input_ack(kova_rt::Instant now) {
  auto& a = input_ack;
  if (!a.pending || (a.last_sent && now - *a.last_sent < kAckInterval)) return;
  a.pending = false;
  a.last_sent = now;
  std::uint64_t us = 0;
  if (a.arrival && now >= *a.arrival) {
    us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *a.arrival).count());
  }
  send_datagram(kova_flow::build_input_ack(a.epoch, a.first, a.second,
                                           static_cast<std::uint16_t>(std::min<std::uint64_t>(us, 65'535))),
                now);
}

void DataPlane::flush() {
  kova_rt::assert_on(strand_);
  if (silenced_) return;
  const kova_rt::Instant now = clock_.now();
  flush_input_ack(now);
  if (held_datagram) {
    // Already stamped: sent as it was.
    auto r = link_->send_datagram(std::move(*held_datagram));
    if (!r && r.error() == DatagramSendError::Busy) return;
    if (!r) ++dropped_;
    held_datagram.reset();
  }
  while (auto d = flow_->poll_transmit(now, link_queued_)) {
    if (!send_media(std::move(*d))) break;
  }
}

std::optional<kova_rt::Instant> DataPlane::next_deadline() const {
  if (held_datagram || silenced_) return std::nullopt;
  return flow_->next_wakeup();
}

boost::asio::awaitable<void> DataPlane::room() {
  if (held_datagram) co_await link_->datagram_room(held_datagram->size());
}

}  // namespace kova_session
