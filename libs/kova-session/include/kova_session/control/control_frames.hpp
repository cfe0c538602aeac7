// The framing of a session's control stream: varint-length-prefixed
// envelopes, the reader that cuts frames out of a byte stream, the envelope
// pre-check that runs before any envelope is decoded, and the decoder of the
// viewer's control frames.
//
// The pre-check is shared: every envelope a peer sends (control frames, local
// API frames, typed-stream openings, clipboard and signalling envelopes) may
// hold at most one payload field, and the check refuses a second one before
// the decoder allocates anything for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kova/v1/viewer_message.kova.fwd.hpp"
#include "kova_wire/codec_types.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/error_kind.hpp"

namespace kova_session {

// The largest control frame payload, inclusive.
inline constexpr std::size_t kMaxControlFrame = 65'536;
// The largest ViewerHello frame, inclusive.
inline constexpr std::size_t kMaxHelloFrame = 16'384;
// The highest payload field number of an envelope; 1000 and above are not
// payload (the scope is 1000).
inline constexpr std::uint32_t kMaxPayloadField = 999;
// The length prefix of a frame takes at most this many bytes.
inline constexpr std::size_t kMaxPrefixBytes = 5;

struct Varint {
  std::uint64_t value = 0;
  std::size_t next = 0;  // position after the varint
};

// What is wrong with a protobuf framing, each with its fixed text.
enum class FramingFault : std::uint8_t {
  Varint,          // "varint": cut short, longer than 10 bytes, or a tenth byte above 1
  FieldNumber,     // "field number": a key of 2^35 or more
  FieldZero,       // "field 0"
  WireType,        // "wire type": a group or an unknown wire type
  TruncatedField,  // "truncated field": a field reaching past the end
};
std::string_view framing_fault_text(FramingFault fault);

// Reads a varint of at most 10 bytes at `pos`; the tenth byte may only be 0
// or 1.
[[nodiscard]] std::expected<Varint, FramingFault> read_varint(std::span<const std::uint8_t> bytes, std::size_t pos);
// Appends `value` as a base-128 varint, least significant group first.
void put_varint(std::string& out, std::uint64_t value);

// What the pre-check found: whether a payload arm was seen, and its number.
struct EnvelopeScan {
  bool seen = false;
  std::uint32_t field = 0;

  friend bool operator==(const EnvelopeScan&, const EnvelopeScan&) = default;
};

// A refused envelope: a framing fault, or none for a second payload arm.
struct EnvelopeError {
  std::optional<FramingFault> framing;

  // "malformed protobuf framing: <text>", or
  // "more than one payload arm in one envelope".
  std::string message() const;

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Walks the top-level fields of `bytes`: each must be well formed, and at most
// one may be numbered `lowest` to 999.
[[nodiscard]] std::expected<EnvelopeScan, EnvelopeError> check_envelope(std::span<const std::uint8_t> bytes,
                                                                        std::uint32_t lowest);

// Why a length-delimited frame could not be read or written: the one error
// of every framed stream of the session (control, typed streams) and of the
// relay's control frames. Each kind has a fixed text.
struct StreamCodecError {
  enum class Kind : std::uint8_t {
    FrameTooLarge,     // "frame of {} bytes exceeds the {}-byte limit"
    MalformedVarint,   // "malformed varint"
    Decode,            // "protobuf decode: {}" with the decoder's text
    EndedInsideFrame,  // "stream ended inside a frame"
    Failed,            // "decoder failed earlier; the stream must be reset"
  };
  Kind kind = Kind::Failed;
  std::uint64_t length = 0;  // FrameTooLarge: the frame's length
  std::size_t limit = 0;     // FrameTooLarge: the largest allowed
  std::string decode;        // Decode: the decoder's own text

  StreamCodecError() = default;
  explicit StreamCodecError(Kind k) : kind(k) {}
  static StreamCodecError too_large(std::uint64_t length, std::size_t limit) {
    StreamCodecError e(Kind::FrameTooLarge);
    e.length = length;
    e.limit = limit;
    return e;
  }
  static StreamCodecError decode_error(std::string text) {
    StreamCodecError e(Kind::Decode);
    e.decode = std::move(text);
    return e;
  }

  std::string message() const;

  friend bool operator==(const StreamCodecError&, const StreamCodecError&) = default;
};

// The reader state of one varint-length-prefixed byte stream. Owned by the one
// task that reads the stream; once it fails it stays failed.
class StreamFrameReader {
 public:
  explicit StreamFrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

  // Adds received bytes. Frames returned earlier become invalid.
  void append(std::span<const std::uint8_t> bytes);

  // The next whole frame (a view into the buffer, valid until the next
  // append), nothing yet, or why the stream cannot be read further.
  [[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, StreamCodecError> next_frame();

  // The caller marks the stream failed when a frame it returned did not decode.
  void set_failed() { failed_ = true; }
  bool failed() const { return failed_; }
  // Bytes received and not yet taken out as frames.
  std::size_t buffered() const { return buffer_.size() - start_; }
  std::size_t max_frame() const { return max_frame_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before this were taken out already
  const std::size_t max_frame_;
  bool failed_ = false;
};

// The text of a message that did not decode, as the viewer is told it:
// "failed to decode Protobuf message: ", then "Message.field: " for each
// field from the failing one outwards (a oneof member named by its oneof),
// then what went wrong.
std::string protobuf_decode_text(const kova_wire::DecodeError& error);

// Decodes one control frame from the viewer. Every error is a Protocol one.
[[nodiscard]] std::expected<kova::v1::ViewerMessage, ErrorKind> decode_control_frame(
    std::span<const std::uint8_t> payload);

}  // namespace kova_session
