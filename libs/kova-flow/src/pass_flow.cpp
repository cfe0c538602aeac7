/*
 * Packs encoded video and audio into datagrams and queues them until the owner polls. Video is cut
 * into data shards without parity, each carrying its frame's deadline; audio has its own short
 * queue, which poll_transmit empties first. In the other direction, incoming video reports are
 * reduced to key-frame requests, collected through poll_event. NACK entries are only stepped over,
 * so nothing is sent again.
 */
#include "kova_flow/pass_flow.hpp"

#include <algorithm>

#include "kova_flow/audio_writer.hpp"
#include "flow_math.hpp"

namespace kova_flow {

namespace {

using detail::kMaxDatagram;
using detail::kMinDatagram;

using detail::ceil_div;

}  // namespace

void PassFlow::send_video_frame(EncodedFrame frame, Instant deadline) {
  const std::uint64_t n = frame.payload.size();
  if (n == 0 || n > kMaxVideoFrameLength) return;
  // A datagram size outside the bounds, or a frame needing more than 512
  // blocks, would give shards the viewer refuses: such frames are dropped.
  if (max_datagram_ < kMinDatagram || max_datagram_ > kMaxDatagram) return;
  const std::uint64_t e = max_datagram_ - kVideoHeaderSize;
  // The shard length is rounded down to an even number and capped so that it fits the 16-bit
  // field.
  const std::uint64_t L = std::min<std::uint64_t>(e & ~std::uint64_t{1}, 65'534);
  const std::uint64_t block_count = ceil_div(n, kDataShardsPerBlock * L);
  if (block_count > kMaxVideoBlocks) return;

  std::uint8_t flags = 0;
  if (frame.flags.has(FrameFlags::KEY)) flags |= datagram_flags::kVideoKey;
  if (frame.flags.has(FrameFlags::RECOVERY)) flags |= datagram_flags::kVideoRecovery;
  if (frame.flags.has(FrameFlags::LTR)) flags |= datagram_flags::kVideoLtr;
  VideoFields f;
  f.stream = frame.stream;
  f.epoch = frame.epoch;
  f.frame_number = frame.frame_number;
  f.block_count = static_cast<std::uint16_t>(block_count);
  f.parity_shards = 0;
  f.reference = frame.reference.value_or(kNoReference);
  f.frame_length = static_cast<std::uint32_t>(n);
  f.stamp = frame.stamp;
  f.shard_length = static_cast<std::uint16_t>(L);
  const std::uint8_t* bytes = frame.payload.data();
  for (std::uint64_t t = 0; t < block_count; ++t) {
    // Blocks before the last are full, and the last takes what remains. With 2,500 bytes and L of
    // 1,000, a block with room for them gets three shards, the third holding 500 bytes.
    const std::uint64_t d = std::min<std::uint64_t>(ceil_div(n - kDataShardsPerBlock * L * t, L), kDataShardsPerBlock);
    f.block_index = static_cast<std::uint16_t>(t);
    f.data_shards = static_cast<std::uint16_t>(d);
    for (std::uint64_t i = 0; i < d; ++i) {
      const std::uint64_t begin = (kDataShardsPerBlock * t + i) * L;
      const std::uint64_t end = std::min(begin + L, n);
      f.shard_index = static_cast<std::uint16_t>(i);
      // Only the shard that reaches the end of the frame carries the last-shard flag, and only
      // that one can be short.
      const std::uint8_t fl = end == n ? flags | datagram_flags::kVideoLastShard : flags;
      video_.push_back({build_video(fl, false, f, {bytes + begin, end - begin}), deadline});
    }
  }
}

// The queue is cut to one entry before the new one goes in, so at most two wait. Old audio is
// given up to keep the delay low, and each loss is counted.
void PassFlow::queue_audio(std::vector<std::uint8_t> datagram) {
  while (audio_.size() > 1) {
    audio_.pop_front();
    ++dropped_;
  }
  audio_.push_back(std::move(datagram));
}

void PassFlow::send_audio_frame(const AudioFrame& frame, Instant) {
  auto it = std::find_if(audio_counters_.begin(), audio_counters_.end(),
                         [&](const AudioCounter& c) { return c.stream == frame.stream; });
  if (it == audio_counters_.end())
    it = audio_counters_.insert(audio_counters_.end(), {frame.stream, 0, 0, frame.epoch});
  // A new epoch restarts the stream's frame counter and sample position at zero.
  if (it->epoch != frame.epoch) *it = {frame.stream, 0, 0, frame.epoch};
  std::span<const std::uint8_t> payload;
  if (!frame.silent && frame.payload) payload = *frame.payload;
  // Rejected before the counters move, so a refused frame leaves no gap in the numbering.
  if (payload.size() >= 65'536) return;
  AudioFields fields;
  fields.stream = frame.stream;
  fields.duration_ms = frame.frame_ms;
  fields.counter = it->frames;
  fields.sample_pos = it->samples;
  fields.epoch = frame.epoch;
  fields.capture_us = frame.stamp;
  auto datagram = build_audio(payload.empty() ? datagram_flags::kAudioSilence : 0, fields, payload, {});
  it->frames += 1;
  // 48 samples per millisecond: a 20 ms frame advances the position by 960.
  it->samples += std::uint32_t{frame.frame_ms} * 48;
  queue_audio(std::move(datagram));
}

// The record is written as given, and audio_counters_ is neither read nor advanced.
void PassFlow::send_audio_frame_with(const AudioRecord& record, Instant) {
  auto datagram = write_audio_datagram(record, max_datagram_);
  if (!datagram) return;
  queue_audio(std::move(*datagram));
}

void PassFlow::on_datagram(std::span<const std::uint8_t> datagram, Instant) {
  auto parsed = parse_datagram(datagram);
  if (!parsed) return;
  const auto* report = std::get_if<VideoReport>(&*parsed);
  if (!report) return;
  // Entries: NACK {type, frame u32, range count u8, ranges of 2 x u16};
  // LTR_ACK {type, frame u32}; the first LOSS or KEY_REQUEST raises the event.
  auto e = report->entries;
  std::size_t i = 0;
  while (i < e.size()) {
    const std::uint8_t type = e[i];
    if (type == report_entry::LOSS || type == report_entry::KEY_REQUEST) {
      // A stream already waiting is not added twice, so repeated requests yield one event until
      // poll_event takes it.
      if (std::find(key_requests_.begin(), key_requests_.end(), report->stream) == key_requests_.end())
        key_requests_.push_back(report->stream);
      return;
    }
    if (type == report_entry::LTR_ACK) {
      i += 5;
    } else if (type == report_entry::NACK) {
      // The range count is the sixth byte, so the fixed part must be present before it is read. An
      // entry with two ranges is 14 bytes long.
      if (i + 6 > e.size()) return;
      i += 6 + std::size_t{e[i + 5]} * 4;
    } else {
      return;
    }
    // An entry that claims more bytes than remain ends the walk.
    if (i > e.size()) return;
  }
}

std::optional<OutDatagram> PassFlow::poll_transmit(Instant now, std::uint64_t link_queued) {
  if (link_queued >= kLinkBacklogLimit) return std::nullopt;
  if (!audio_.empty()) {
    OutDatagram d = std::move(audio_.front());
    audio_.pop_front();
    return d;
  }
  while (!video_.empty()) {
    // Shards expire one by one. One whose deadline equals now is still sent.
    if (video_.front().deadline < now) {
      video_.pop_front();
      ++dropped_;
      continue;
    }
    OutDatagram d = std::move(video_.front().bytes);
    video_.pop_front();
    return d;
  }
  return std::nullopt;
}

std::optional<FlowEvent> PassFlow::poll_event() {
  if (key_requests_.empty()) return std::nullopt;
  const std::uint8_t stream = key_requests_.front();
  key_requests_.pop_front();
  return KeyFrameNeeded{stream};
}

}  // namespace kova_flow
