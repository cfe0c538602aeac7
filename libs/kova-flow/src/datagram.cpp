/*
 * Turns received bytes into one typed datagram and lays out outgoing ones. `parse_datagram` picks
 * a parser by the first byte; the parser checks lengths in field order, reads fields at fixed
 * offsets, then tests their values. Payloads, entries and bodies in a result are views into the
 * caller's bytes, which must outlive it. The builders write matching offsets into a zeroed buffer
 * from `with_header`, so a layout change has to be made on both sides. They leave the sequence at
 * 0, and `stamp_sequence` fills it in from the caller's counter.
 */
#include "kova_flow/datagram.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "flow_math.hpp"
#include "kova_rt/datagram_buffers.hpp"

namespace kova_flow {

using detail::get_u16;
using detail::get_u32;
using detail::get_u64;
using detail::put_u16;
using detail::put_u32;
using detail::put_u64;

std::string_view invalid_text(DatagramInvalid reason) {
  switch (reason) {
    case DatagramInvalid::CursorPosLength: return "CURSOR_POS length";
    case DatagramInvalid::AudioTrailing: return "AUDIO trailing bytes or more than two RED blocks";
    case DatagramInvalid::AudioRedBlock: return "AUDIO RED block";
    case DatagramInvalid::AudioEmptyPrimary: return "AUDIO empty primary";
    case DatagramInvalid::AudioFrameDuration: return "AUDIO frame duration";
    case DatagramInvalid::AudioSilenceDuration: return "AUDIO silence duration";
    case DatagramInvalid::AudioSilenceWithPayload: return "AUDIO silence with payload";
    case DatagramInvalid::VideoHeaderVersion: return "VIDEO header version";
    case DatagramInvalid::VideoReservedField: return "VIDEO reserved field";
    case DatagramInvalid::VideoReservedFlag: return "VIDEO reserved flag";
    case DatagramInvalid::VideoShardSize: return "VIDEO shard size";
    case DatagramInvalid::VideoFrameLength: return "VIDEO frame length";
    case DatagramInvalid::VideoBlockCount: return "VIDEO block count";
    case DatagramInvalid::VideoBlockIndex: return "VIDEO block index";
    case DatagramInvalid::VideoDataShards: return "VIDEO data shards in block";
    case DatagramInvalid::VideoParityShards: return "VIDEO parity shards";
    case DatagramInvalid::VideoShardIndex: return "VIDEO shard index";
    case DatagramInvalid::VideoShardLength: return "VIDEO shard length";
    case DatagramInvalid::RateFeedbackCount: return "RATE_FEEDBACK count";
    case DatagramInvalid::RateFeedbackTrailing: return "RATE_FEEDBACK trailing bytes";
    case DatagramInvalid::VideoReportEmptyNack: return "VIDEO_REPORT empty NACK";
    case DatagramInvalid::VideoReportEntryType: return "VIDEO_REPORT entry type";
    case DatagramInvalid::VideoReportTrailing: return "VIDEO_REPORT trailing bytes";
    case DatagramInvalid::InputAckLength: return "INPUT_ACK length";
    case DatagramInvalid::PingLength: return "PING length";
    case DatagramInvalid::PongLength: return "PONG length";
  }
  return "invalid datagram";
}

std::string_view DatagramError::text() const {
  return kind == Kind::Short ? std::string_view("short datagram") : invalid_text(invalid);
}

namespace {

using Bytes = std::span<const std::uint8_t>;
using Result = std::expected<Datagram, DatagramError>;

// `needed` is the size of the field that could not be read, not the number of bytes missing. A
// CURSOR_POS body of 5 bytes ends inside `y`, so it reports 4 although 3 are missing.
std::unexpected<DatagramError> too_short(std::uint32_t needed) {
  return std::unexpected(DatagramError::short_of(needed));
}
std::unexpected<DatagramError> invalid(DatagramInvalid r) {
  return std::unexpected(DatagramError::invalid_of(r));
}

// Does no length check of its own, so it may run only once `parse_datagram` has seen a full
// header. Members it does not read start value-initialised.
template <class T>
T with_head(Bytes d) {
  T v{};
  v.kind = d[0];
  v.flags = d[1];
  v.sequence = get_u16(d.data() + 2);
  return v;
}

using detail::ceil_div;

Result parse_cursor_pos(Bytes d) {
  // Cannot wrap, as the 4 header bytes are known to be there. The limits below are where fields
  // end: two of 4 bytes at 8, one of 8 at 16, one of 2 at 18, one of 4 at 22.
  const std::size_t body = d.size() - 4;
  if (body < 8) return too_short(4);
  if (body < 16) return too_short(8);
  if (body < 18) return too_short(2);
  if (body < 22) return too_short(4);
  if (body > 22) return invalid(DatagramInvalid::CursorPosLength);
  auto v = with_head<CursorPos>(d);
  const std::uint8_t* p = d.data();
  v.x = get_u32(p + 4);
  v.y = get_u32(p + 8);
  v.timestamp = get_u64(p + 12);
  v.cursor_seq = get_u16(p + 20);
  v.layout_generation = get_u32(p + 22);
  return v;
}

Result parse_input_ack(Bytes d) {
  const std::size_t body = d.size() - 4;
  if (body < 12) return too_short(4);
  if (body < 14) return too_short(2);
  if (body > 14) return invalid(DatagramInvalid::InputAckLength);
  auto v = with_head<InputAck>(d);
  v.input_epoch = get_u32(d.data() + 4);
  v.last_seq = get_u32(d.data() + 8);
  v.sent_us = get_u32(d.data() + 12);
  v.hold_us = get_u16(d.data() + 16);
  return v;
}

Result parse_ping(Bytes d) {
  if (d.size() < 8) return too_short(4);
  if (d.size() < 16) return too_short(8);
  if (d.size() > 16) return invalid(DatagramInvalid::PingLength);
  auto v = with_head<Ping>(d);
  v.ping_id = get_u32(d.data() + 4);
  v.sent_us = get_u64(d.data() + 8);
  return v;
}

Result parse_pong(Bytes d) {
  const std::size_t body = d.size() - 4;
  // A 4-byte id and three 8-byte times make 4 + 3 x 8 = 28. A body of 20 ends before the last time
  // and reports 8.
  if (body < 4) return too_short(4);
  if (body < 28) return too_short(8);
  if (body > 28) return invalid(DatagramInvalid::PongLength);
  auto v = with_head<Pong>(d);
  v.ping_id = get_u32(d.data() + 4);
  v.ping_sent_us = get_u64(d.data() + 8);
  v.received_us = get_u64(d.data() + 16);
  v.replied_us = get_u64(d.data() + 24);
  return v;
}

// Applies to the primary frame and to RED blocks; a silence datagram skips it and may state any
// nonzero duration.
bool audio_duration_ok(std::uint8_t ms) { return ms == 10 || ms == 20; }

// Walks all the lengths before judging durations and empty parts, so a datagram with both kinds of
// fault reports the length one.
Result parse_audio(Bytes d) {
  const std::size_t body = d.size() - 4;
  if (body < 2) return too_short(1);
  if (body < 4) return too_short(2);
  if (body < 20) return too_short(4);
  auto v = with_head<Audio>(d);
  const std::uint8_t* p = d.data();
  v.stream = p[4];
  v.duration_ms = p[5];
  const std::uint16_t payload_len = get_u16(p + 6);
  v.counter = get_u32(p + 8);
  v.sample_pos = get_u32(p + 12);
  v.epoch = get_u32(p + 16);
  v.capture_us = get_u32(p + 20);
  // The body check above keeps the subtraction from wrapping, and this test keeps `subspan` within
  // the datagram, past which its behaviour is undefined.
  if (payload_len > d.size() - kAudioFixedSize) return too_short(payload_len);
  v.payload = d.subspan(kAudioFixedSize, payload_len);
  std::size_t pos = kAudioFixedSize + payload_len;
  // Stops after two blocks even if bytes remain; the `pos` test after the loop then refuses the
  // datagram, so a third block is an error and not ignored.
  while (v.red_count < 2) {
    const std::size_t r = d.size() - pos;
    if (r == 0) break;
    // A block head is 11 bytes, with fields ending at 4, 8, 9 and 11. With 9 or 10 bytes left the
    // length field is the one cut off, so 2 is reported.
    if (r <= 7) return too_short(4);
    if (r == 8) return too_short(1);
    if (r <= 10) return too_short(2);
    RedBlock& b = v.red[v.red_count];
    b.counter = get_u32(p + pos);
    b.sample_pos = get_u32(p + pos + 4);
    b.duration_ms = p[pos + 8];
    const std::uint16_t len = get_u16(p + pos + 9);
    if (len > r - kRedBlockHeadSize) return too_short(len);
    b.data = d.subspan(pos + kRedBlockHeadSize, len);
    // After a 100-byte payload `pos` is 124; a block with 80 data bytes moves it to 124 + 11 + 80
    // = 215, the datagram's size if nothing follows.
    pos += kRedBlockHeadSize + len;
    ++v.red_count;
  }
  if (pos != d.size()) return invalid(DatagramInvalid::AudioTrailing);
  // Silence returns from this branch, before the test for an empty payload that it would otherwise
  // fail.
  if (v.flags & datagram_flags::kAudioSilence) {
    if (payload_len != 0 || v.red_count != 0) return invalid(DatagramInvalid::AudioSilenceWithPayload);
    if (v.duration_ms == 0) return invalid(DatagramInvalid::AudioSilenceDuration);
    return v;
  }
  if (!audio_duration_ok(v.duration_ms)) return invalid(DatagramInvalid::AudioFrameDuration);
  if (payload_len == 0) return invalid(DatagramInvalid::AudioEmptyPrimary);
  for (std::uint8_t i = 0; i < v.red_count; ++i) {
    if (v.red[i].data.empty() || !audio_duration_ok(v.red[i].duration_ms))
      return invalid(DatagramInvalid::AudioRedBlock);
  }
  return v;
}

// Works out block count, data shards and payload size from the frame length and shard length, and
// demands that the header agrees. The order of the checks matters, because later ones divide by or
// build on values tested earlier.
Result parse_video(Bytes d) {
  const std::size_t n = d.size();
  const std::uint8_t* p = d.data();
  if (n < 6) return too_short(1);
  // The version comes before the remaining length checks so that a future
  // header layout is told apart from a truncated one.
  if (p[5] != 1) return invalid(DatagramInvalid::VideoHeaderVersion);
  if (n < 8) return too_short(2);
  if (n < 16) return too_short(4);
  if (n < 24) return too_short(2);
  if (n < 36) return too_short(4);
  if (n < 40) return too_short(2);
  auto v = with_head<Video>(d);
  v.parity = p[0] == static_cast<std::uint8_t>(DatagramKind::VIDEO_PARITY);
  v.stream = p[4];
  v.shard_index = get_u16(p + 6);
  v.epoch = get_u32(p + 8);
  v.frame_number = get_u32(p + 12);
  v.block_index = get_u16(p + 16);
  v.block_count = get_u16(p + 18);
  v.data_shards = get_u16(p + 20);
  v.parity_shards = get_u16(p + 22);
  v.reference = get_u32(p + 24);
  v.frame_length = get_u32(p + 28);
  v.stamp = get_u32(p + 32);
  v.shard_length = get_u16(p + 36);
  if (get_u16(p + 38) != 0) return invalid(DatagramInvalid::VideoReservedField);
  if (v.flags & datagram_flags::kVideoReserved) return invalid(DatagramInvalid::VideoReservedFlag);
  // Widened to 64 bits so that the products below cannot overflow. Zero is refused here, before
  // `ceil_div` divides by it.
  const std::uint64_t L = v.shard_length;
  if (L == 0 || L % 2 != 0) return invalid(DatagramInvalid::VideoShardSize);
  const std::uint64_t len = v.frame_length;
  if (len == 0 || len > kMaxVideoFrameLength) return invalid(DatagramInvalid::VideoFrameLength);
  // Taking 32 data shards a block, a 70,500-byte frame in shards of 1,000 bytes needs 70,500 /
  // 32,000 rounded up, 3 blocks; another count is refused.
  if (v.block_count < 1 || v.block_count > kMaxVideoBlocks ||
      v.block_count != ceil_div(len, kDataShardsPerBlock * L))
    return invalid(DatagramInvalid::VideoBlockCount);
  if (v.block_index >= v.block_count) return invalid(DatagramInvalid::VideoBlockIndex);
  const std::uint64_t block_start = kDataShardsPerBlock * L * v.block_index;
  // Block 2 of that frame starts at 64,000, leaving 6,500 bytes, so 7 data shards; the blocks
  // before it are capped at 32. With the count matched and the index below it, at least one byte
  // remains, and a block with 0 data shards cannot pass.
  const std::uint64_t remaining = len > block_start ? len - block_start : 0;
  if (v.data_shards != std::min<std::uint64_t>(ceil_div(remaining, L), kDataShardsPerBlock))
    return invalid(DatagramInvalid::VideoDataShards);
  if (v.parity_shards > std::min<std::uint16_t>(v.data_shards, kMaxParityShards))
    return invalid(DatagramInvalid::VideoParityShards);
  if (v.parity) {
    // Parity indices continue after the data ones: with 7 data and 2 parity shards, data has 0 to
    // 6 and parity 7 and 8. With no parity shards the range is empty and a parity datagram is
    // refused.
    const auto end = static_cast<std::uint16_t>(v.data_shards + v.parity_shards);
    if (v.shard_index < v.data_shards || v.shard_index >= end)
      return invalid(DatagramInvalid::VideoShardIndex);
  } else if (v.shard_index >= v.data_shards) {
    return invalid(DatagramInvalid::VideoShardIndex);
  }
  // A parity shard carries the full shard length, and so does a data shard unless it is the
  // frame's last. In the same example shard 6 of block 2 starts at (64 + 6) x 1,000 = 70,000, so
  // exactly 500 bytes must follow the header.
  std::uint64_t expected = L;
  if (!v.parity) {
    const std::uint64_t start = (std::uint64_t{kDataShardsPerBlock} * v.block_index + v.shard_index) * L;
    expected = std::min(L, len > start ? len - start : 0);
  }
  if (n - kVideoHeaderSize != expected) return invalid(DatagramInvalid::VideoShardLength);
  v.payload = d.subspan(kVideoHeaderSize);
  return v;
}

Result parse_rate_feedback(Bytes d) {
  const std::size_t body = d.size() - 4;
  if (body < 4) return too_short(2);
  if (body < 8) return too_short(4);
  if (body == 8) return too_short(1);
  if (body <= 10) return too_short(2);
  auto v = with_head<RateFeedback>(d);
  const std::uint8_t* p = d.data();
  v.base_sequence = get_u16(p + 4);
  v.packet_count = get_u16(p + 6);
  v.reference_us = get_u32(p + 8);
  v.spare = p[12];
  v.congestion_mark = get_u16(p + 13);
  v.entries = d.subspan(kRateFeedbackFixedSize);
  // The count is held against bytes, not entries: a count of 4 with the bytes 05 FD 00 10 passes,
  // though the walk below finds two entries there, of 1 and 3 bytes.
  if (v.packet_count > v.entries.size()) return invalid(DatagramInvalid::RateFeedbackCount);
  std::size_t pos = 0;
  // Entry bytes may run out before packet_count entries: the rest carry no report.
  for (std::uint32_t i = 0; i < v.packet_count && pos < v.entries.size(); ++i) {
    const std::size_t left = v.entries.size() - pos;
    switch (v.entries[pos]) {
      case 0xFD:
        if (left < 3) return too_short(2);
        pos += 3;
        break;
      case 0xFE:
        if (left < 5) return too_short(4);
        pos += 5;
        break;
      default:
        pos += 1;
    }
  }
  // The multi-byte cases test `left`, so `pos` cannot pass the end; a difference means that bytes
  // remain after `packet_count` entries.
  if (pos != v.entries.size()) return invalid(DatagramInvalid::RateFeedbackTrailing);
  return v;
}

Result parse_video_report(Bytes d) {
  const std::size_t body = d.size() - 4;
  if (body == 0) return too_short(1);
  if (body <= 4) return too_short(4);
  if (body == 5) return too_short(1);
  auto v = with_head<VideoReport>(d);
  const std::uint8_t* p = d.data();
  v.stream = p[4];
  v.epoch = get_u32(p + 5);
  v.entry_count = p[9];
  v.entries = d.subspan(kVideoReportFixedSize);
  std::size_t pos = kVideoReportFixedSize;
  for (unsigned i = 0; i < v.entry_count; ++i) {
    // `left` counts from the entry's type byte.
    const std::size_t left = d.size() - pos;
    if (left == 0) return too_short(1);
    switch (p[pos]) {
      case report_entry::NACK: {
        // A NACK is its type, 4 bytes, a range count and 4 bytes per range: 6 + 8 = 14 bytes for 2
        // ranges. These two tests come first so that `p[pos + 5]` exists and `left - 6` cannot
        // wrap.
        if (left < 5) return too_short(4);
        if (left == 5) return too_short(1);
        const std::uint8_t ranges = p[pos + 5];
        if (ranges == 0) return invalid(DatagramInvalid::VideoReportEmptyNack);
        const std::size_t need = std::size_t{4} * ranges;
        if (need > left - 6) return too_short(static_cast<std::uint32_t>(need));
        pos += 6 + need;
        break;
      }
      case report_entry::LOSS:
      case report_entry::LTR_ACK:
        if (left < 5) return too_short(4);
        pos += 5;
        break;
      case report_entry::KEY_REQUEST:
        pos += 1;
        break;
      default:
        // Entries carry no overall length, so the one after an unknown type cannot be found and
        // the whole report is refused.
        return invalid(DatagramInvalid::VideoReportEntryType);
    }
  }
  if (pos != d.size()) return invalid(DatagramInvalid::VideoReportTrailing);
  return v;
}

}  // namespace

std::expected<Datagram, DatagramError> parse_datagram(std::span<const std::uint8_t> d) {
  if (d.empty()) return too_short(1);
  // Tested before the common header, which this kind does not have: it is 1 kind byte, 7 bytes, a
  // middle part and a last 16. The minimum size must cover those 24 bytes, or `d.size() - 24`
  // would wrap. A 40-byte datagram has a middle of 16.
  if (d[0] == static_cast<std::uint8_t>(DatagramKind::EXTENSION)) {
    if (d.size() < kExtensionMinSize) return too_short(7);
    return Extension{d.subspan(1, 7), d.subspan(8, d.size() - 24), d.subspan(d.size() - 16)};
  }
  if (d.size() == 1) return too_short(1);
  if (d.size() < kDatagramHeaderSize) return too_short(2);
  const std::uint8_t kind = d[0];
  // A kind outside the range is a result and not an error, so the caller still sees its kind,
  // flags and sequence.
  if (kind == 0 || kind > static_cast<std::uint8_t>(DatagramKind::RESERVED)) return with_head<Unknown>(d);
  switch (static_cast<DatagramKind>(kind)) {
    case DatagramKind::INPUT: {
      auto v = with_head<Input>(d);
      v.body = d.subspan(4);
      return v;
    }
    case DatagramKind::PADDING: {
      auto v = with_head<Padding>(d);
      v.body = d.subspan(4);
      return v;
    }
    case DatagramKind::RESERVED: {
      auto v = with_head<Reserved>(d);
      v.body = d.subspan(4);
      return v;
    }
    case DatagramKind::CURSOR_POS: return parse_cursor_pos(d);
    case DatagramKind::INPUT_ACK: return parse_input_ack(d);
    case DatagramKind::PING: return parse_ping(d);
    case DatagramKind::PONG: return parse_pong(d);
    case DatagramKind::AUDIO: return parse_audio(d);
    case DatagramKind::VIDEO:
    case DatagramKind::VIDEO_PARITY: return parse_video(d);
    case DatagramKind::RATE_FEEDBACK: return parse_rate_feedback(d);
    case DatagramKind::VIDEO_REPORT: return parse_video_report(d);
    case DatagramKind::EXTENSION: break;
  }
  return with_head<Unknown>(d);
}

namespace {

std::vector<std::uint8_t> with_header(DatagramKind kind, std::uint8_t flags, std::size_t size) {
  // In a buffer the link gave back: a datagram allocates nothing.
  std::vector<std::uint8_t> out = kova_rt::take_datagram_buffer(size);
  // Sets the length and clears whatever the buffer held. The builders rely on the zeros for the
  // sequence and for bytes they do not write, such as the reserved field that `parse_video`
  // requires to be 0.
  out.assign(size, 0);
  out[0] = static_cast<std::uint8_t>(kind);
  out[1] = flags;
  return out;
}

}  // namespace

std::vector<std::uint8_t> build_cursor_pos(std::uint8_t flags, std::uint32_t x, std::uint32_t y,
                                           std::uint64_t timestamp, std::uint16_t cursor_seq,
                                           std::uint32_t layout_generation) {
  auto out = with_header(DatagramKind::CURSOR_POS, flags, kCursorPosSize);
  put_u32(out.data() + 4, x);
  put_u32(out.data() + 8, y);
  put_u64(out.data() + 12, timestamp);
  put_u16(out.data() + 20, cursor_seq);
  put_u32(out.data() + 22, layout_generation);
  return out;
}

std::vector<std::uint8_t> build_audio(std::uint8_t flags, const AudioFields& f,
                                      std::span<const std::uint8_t> payload,
                                      std::span<const RedBlock> red) {
  // `parse_audio` refuses more than two blocks, so further ones are left out here.
  red = red.first(std::min<std::size_t>(red.size(), 2));
  std::size_t size = kAudioFixedSize + payload.size();
  for (const auto& b : red) size += kRedBlockHeadSize + b.data.size();
  auto out = with_header(DatagramKind::AUDIO, flags, size);
  std::uint8_t* p = out.data();
  p[4] = f.stream;
  p[5] = f.duration_ms;
  // Keeps the low 16 bits only, so the caller must hold the payload and each RED block to 65,535
  // bytes, as `write_audio_datagram` does; 70,000 would be written as 4,464.
  put_u16(p + 6, static_cast<std::uint16_t>(payload.size()));
  put_u32(p + 8, f.counter);
  put_u32(p + 12, f.sample_pos);
  put_u32(p + 16, f.epoch);
  put_u32(p + 20, f.capture_us);
  std::copy(payload.begin(), payload.end(), p + kAudioFixedSize);
  std::size_t pos = kAudioFixedSize + payload.size();
  for (const auto& b : red) {
    put_u32(p + pos, b.counter);
    put_u32(p + pos + 4, b.sample_pos);
    p[pos + 8] = b.duration_ms;
    put_u16(p + pos + 9, static_cast<std::uint16_t>(b.data.size()));
    std::copy(b.data.begin(), b.data.end(), p + pos + kRedBlockHeadSize);
    pos += kRedBlockHeadSize + b.data.size();
  }
  return out;
}

std::vector<std::uint8_t> build_video(std::uint8_t flags, bool parity, const VideoFields& f,
                                      std::span<const std::uint8_t> payload) {
  auto out = with_header(parity ? DatagramKind::VIDEO_PARITY : DatagramKind::VIDEO, flags,
                         kVideoHeaderSize + payload.size());
  std::uint8_t* p = out.data();
  p[4] = f.stream;
  // The header version; `parse_video` refuses a datagram with another value here.
  p[5] = 1;
  put_u16(p + 6, f.shard_index);
  put_u32(p + 8, f.epoch);
  put_u32(p + 12, f.frame_number);
  put_u16(p + 16, f.block_index);
  put_u16(p + 18, f.block_count);
  put_u16(p + 20, f.data_shards);
  put_u16(p + 22, f.parity_shards);
  put_u32(p + 24, f.reference);
  put_u32(p + 28, f.frame_length);
  put_u32(p + 32, f.stamp);
  put_u16(p + 36, f.shard_length);
  std::copy(payload.begin(), payload.end(), p + kVideoHeaderSize);
  return out;
}

std::vector<std::uint8_t> build_input_ack(std::uint32_t input_epoch, std::uint32_t last_seq,
                                          std::uint32_t sent_us, std::uint16_t hold_us) {
  auto out = with_header(DatagramKind::INPUT_ACK, 0, kInputAckSize);
  put_u32(out.data() + 4, input_epoch);
  put_u32(out.data() + 8, last_seq);
  put_u32(out.data() + 12, sent_us);
  put_u16(out.data() + 16, hold_us);
  return out;
}

std::vector<std::uint8_t> build_ping(std::uint32_t ping_id, std::uint64_t sent_us) {
  auto out = with_header(DatagramKind::PING, 0, kPingSize);
  put_u32(out.data() + 4, ping_id);
  put_u64(out.data() + 8, sent_us);
  return out;
}

std::vector<std::uint8_t> build_pong(std::uint32_t ping_id, std::uint64_t ping_sent_us,
                                     std::uint64_t received_us, std::uint64_t replied_us) {
  auto out = with_header(DatagramKind::PONG, 0, kPongSize);
  put_u32(out.data() + 4, ping_id);
  put_u64(out.data() + 8, ping_sent_us);
  put_u64(out.data() + 16, received_us);
  put_u64(out.data() + 24, replied_us);
  return out;
}

// `total_size` includes the header and is raised to it when smaller, so 0 yields a bare header.
// The body is the zeros from `with_header`.
std::vector<std::uint8_t> build_padding(std::size_t total_size) {
  return with_header(DatagramKind::PADDING, 0, std::max(total_size, kDatagramHeaderSize));
}

// The refusals come before the counter is touched: on false no number is used up, which leaves no
// gap in the sequence, and the bytes stay as they were.
bool stamp_sequence(std::span<std::uint8_t> d, std::atomic<std::uint64_t>& counter, StampPath path) {
  if (d.size() < kDatagramHeaderSize) return false;
  if (d[0] == static_cast<std::uint8_t>(DatagramKind::RATE_FEEDBACK)) return false;
  if (path == StampPath::Direct && d[0] == static_cast<std::uint8_t>(DatagramKind::EXTENSION))
    return false;
  // The atomic add gives concurrent callers different numbers; relaxed order suffices because no
  // other data is published through the counter.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // The datagram carries the low 16 bits, so it wraps while the counter goes on: 65,537 is sent as
  // 1.
  put_u16(d.data() + 2, static_cast<std::uint16_t>(n));
  return true;
}

}  // namespace kova_flow
