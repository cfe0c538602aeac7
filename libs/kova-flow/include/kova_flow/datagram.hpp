// The media datagram format: the 4-byte header every datagram starts with,
// the body of each kind, the builders of the kinds the host sends, the
// sequence stamp, and `parse_datagram`, the one reader every receiver in the
// host goes through.
//
// All multi-byte fields are big-endian. The parsed `Datagram` borrows the
// received bytes: its spans stay valid only as long as the input does.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_flow {

enum class DatagramKind : std::uint8_t {
  INPUT = 1,
  CURSOR_POS = 2,
  AUDIO = 3,
  VIDEO = 4,
  VIDEO_PARITY = 5,
  RATE_FEEDBACK = 6,
  VIDEO_REPORT = 7,
  INPUT_ACK = 8,
  PING = 9,
  PONG = 10,
  PADDING = 11,
  RESERVED = 12,
  EXTENSION = 127,
};

inline constexpr std::size_t kDatagramHeaderSize = 4;
inline constexpr std::size_t kVideoHeaderSize = 40;
inline constexpr std::size_t kCursorPosSize = 26;
inline constexpr std::size_t kInputAckSize = 18;
inline constexpr std::size_t kPingSize = 16;
inline constexpr std::size_t kPongSize = 32;
inline constexpr std::size_t kAudioFixedSize = 24;
inline constexpr std::size_t kRedBlockHeadSize = 11;
inline constexpr std::size_t kRateFeedbackFixedSize = 15;
inline constexpr std::size_t kVideoReportFixedSize = 10;
inline constexpr std::size_t kExtensionMinSize = 28;
inline constexpr std::uint32_t kMaxVideoFrameLength = 8'388'608;
inline constexpr std::uint16_t kMaxVideoBlocks = 512;
inline constexpr std::uint16_t kDataShardsPerBlock = 32;
inline constexpr std::uint16_t kMaxParityShards = 16;
inline constexpr std::uint32_t kNoReference = 0xFFFFFFFF;

// Flag bits of the header's flags byte.
namespace datagram_flags {
inline constexpr std::uint8_t kUnknownMustReport = 0x80;
inline constexpr std::uint8_t kAudioSilence = 0x01;
inline constexpr std::uint8_t kAudioVoice = 0x02;
inline constexpr std::uint8_t kVideoKey = 0x01;
inline constexpr std::uint8_t kVideoRecovery = 0x02;
inline constexpr std::uint8_t kVideoLtr = 0x04;
inline constexpr std::uint8_t kVideoRetransmission = 0x10;
inline constexpr std::uint8_t kVideoReserved = 0x20;
inline constexpr std::uint8_t kVideoLastShard = 0x40;
}  // namespace datagram_flags

// VIDEO_REPORT entry types.
namespace report_entry {
inline constexpr std::uint8_t NACK = 1;
inline constexpr std::uint8_t LOSS = 2;
inline constexpr std::uint8_t LTR_ACK = 3;
inline constexpr std::uint8_t KEY_REQUEST = 4;
}  // namespace report_entry

// The three header fields every kind but EXTENSION carries.
struct DatagramHead {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint16_t sequence = 0;
};

struct Input : DatagramHead {
  std::span<const std::uint8_t> body;
};

struct CursorPos : DatagramHead {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t cursor_seq = 0;
  std::uint32_t layout_generation = 0;
};

struct RedBlock {
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint8_t duration_ms = 0;
  std::span<const std::uint8_t> data;  // `len` is data.size()
};

struct AudioFields {
  std::uint8_t stream = 0;
  std::uint8_t duration_ms = 0;
  std::uint32_t counter = 0;
  std::uint32_t sample_pos = 0;
  std::uint32_t epoch = 0;
  std::uint32_t capture_us = 0;
};

struct Audio : DatagramHead, AudioFields {
  std::span<const std::uint8_t> payload;  // `payload_len` is payload.size()
  std::array<RedBlock, 2> red{};
  std::uint8_t red_count = 0;
};

// The 40-byte VIDEO / VIDEO_PARITY header after the kind, flags and sequence
// bytes (version is always 1 and the last u16 always 0, so neither is kept).
struct VideoFields {
  std::uint8_t stream = 0;
  std::uint16_t shard_index = 0;
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  std::uint16_t block_index = 0;
  std::uint16_t block_count = 0;
  std::uint16_t data_shards = 0;
  std::uint16_t parity_shards = 0;
  std::uint32_t reference = kNoReference;
  std::uint32_t frame_length = 0;
  std::uint32_t stamp = 0;
  std::uint16_t shard_length = 0;
};

struct Video : DatagramHead, VideoFields {
  bool parity = false;  // kind 5
  std::span<const std::uint8_t> payload;
};

struct RateFeedback : DatagramHead {
  std::uint16_t base_sequence = 0;
  std::uint16_t packet_count = 0;
  std::uint32_t reference_us = 0;
  std::uint8_t spare = 0;  // byte 12, not interpreted
  std::uint16_t congestion_mark = 0;
  std::span<const std::uint8_t> entries;
};

struct VideoReport : DatagramHead {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint8_t entry_count = 0;
  std::span<const std::uint8_t> entries;
};

struct InputAck : DatagramHead {
  std::uint32_t input_epoch = 0;
  std::uint32_t last_seq = 0;
  std::uint32_t sent_us = 0;
  std::uint16_t hold_us = 0;
};

struct Ping : DatagramHead {
  std::uint32_t ping_id = 0;
  std::uint64_t sent_us = 0;
};

struct Pong : DatagramHead {
  std::uint32_t ping_id = 0;
  std::uint64_t ping_sent_us = 0;
  std::uint64_t received_us = 0;
  std::uint64_t replied_us = 0;
};

struct Padding : DatagramHead {
  std::span<const std::uint8_t> body;
};

struct Reserved : DatagramHead {
  std::span<const std::uint8_t> body;
};

// Kind 127 has no flags or sequence: bytes 1..7 are an opaque header.
struct Extension {
  std::span<const std::uint8_t> header;   // 7 bytes
  std::span<const std::uint8_t> body;     // at least 4 bytes
  std::span<const std::uint8_t> trailer;  // 16 bytes
};

struct Unknown : DatagramHead {};

using Datagram = std::variant<Input, CursorPos, Audio, Video, RateFeedback, VideoReport, InputAck,
                              Ping, Pong, Padding, Reserved, Extension, Unknown>;

// Field values the format forbids; each carries its fixed text.
enum class DatagramInvalid : std::uint8_t {
  CursorPosLength,
  AudioTrailing,
  AudioRedBlock,
  AudioEmptyPrimary,
  AudioFrameDuration,
  AudioSilenceDuration,
  AudioSilenceWithPayload,
  VideoHeaderVersion,
  VideoReservedField,
  VideoReservedFlag,
  VideoShardSize,
  VideoFrameLength,
  VideoBlockCount,
  VideoBlockIndex,
  VideoDataShards,
  VideoParityShards,
  VideoShardIndex,
  VideoShardLength,
  RateFeedbackCount,
  RateFeedbackTrailing,
  VideoReportEmptyNack,
  VideoReportEntryType,
  VideoReportTrailing,
  InputAckLength,
  PingLength,
  PongLength,
};

std::string_view invalid_text(DatagramInvalid reason);

struct DatagramError {
  enum class Kind : std::uint8_t {
    Short,    // the datagram ended inside a field of `needed` bytes
    Invalid,  // `invalid` names the offending field
  };
  Kind kind = Kind::Short;
  std::uint32_t needed = 0;
  DatagramInvalid invalid{};

  static DatagramError short_of(std::uint32_t needed) { return {Kind::Short, needed, {}}; }
  static DatagramError invalid_of(DatagramInvalid r) { return {Kind::Invalid, 0, r}; }
  // The fixed text of an Invalid error; "short datagram" for Short.
  std::string_view text() const;
  friend bool operator==(const DatagramError&, const DatagramError&) = default;
};

[[nodiscard]] std::expected<Datagram, DatagramError> parse_datagram(
    std::span<const std::uint8_t> bytes);

// Builders. Each writes sequence 0; the send path stamps it.
std::vector<std::uint8_t> build_cursor_pos(std::uint8_t flags, std::uint32_t x, std::uint32_t y,
                                           std::uint64_t timestamp, std::uint16_t cursor_seq,
                                           std::uint32_t layout_generation);
// An AUDIO datagram: primary payload then up to two RED blocks (callers keep
// to two; a third is not written).
std::vector<std::uint8_t> build_audio(std::uint8_t flags, const AudioFields& fields,
                                      std::span<const std::uint8_t> payload,
                                      std::span<const RedBlock> red);
// A VIDEO (parity false) or VIDEO_PARITY datagram.
std::vector<std::uint8_t> build_video(std::uint8_t flags, bool parity, const VideoFields& fields,
                                      std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> build_input_ack(std::uint32_t input_epoch, std::uint32_t last_seq,
                                          std::uint32_t sent_us, std::uint16_t hold_us);
std::vector<std::uint8_t> build_ping(std::uint32_t ping_id, std::uint64_t sent_us);
std::vector<std::uint8_t> build_pong(std::uint32_t ping_id, std::uint64_t ping_sent_us,
                                     std::uint64_t received_us, std::uint64_t replied_us);
// A PADDING datagram of `total_size` bytes (at least the header).
std::vector<std::uint8_t> build_padding(std::size_t total_size);

// Which send path stamps: the flow's emission step, or the session's direct
// send, which also leaves EXTENSION datagrams alone.
enum class StampPath : std::uint8_t { Flow, Direct };

// Stamps bytes 2-3 with the low 16 bits of the session's shared datagram
// counter and advances it, unless the datagram is one that is never stamped
// (shorter than the header, RATE_FEEDBACK, or EXTENSION on the direct path).
// Returns whether it stamped.
bool stamp_sequence(std::span<std::uint8_t> datagram, std::atomic<std::uint64_t>& counter,
                    StampPath path);

}  // namespace kova_flow
