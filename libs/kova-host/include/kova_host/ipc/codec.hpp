// The frame codec of the local links (children on ipc.sock, the worker link,
// the broker link): a 4-byte big-endian payload length, then the payload, one
// value in the compact encoding per frame.
//
//   IpcFramed link(std::move(socket), kMaxFrameBeforeAuth);
//   co_await write_service_message(link, Challenge{nonce});
//   auto hello = co_await read_agent_message_before(link, deadline, clock);
//   link.set_max_frame_length(kMaxFrameAfterAuth);
//   auto [reader, writer] = std::move(link).split();
//
// Reading waits for readiness and reads without blocking into an 8 KiB buffer
// that is reused across frames; a header is checked against the limit, the
// buffer grows only as a payload's bytes arrive, and a payload is decoded in
// place. A decoded video frame keeps referring to the buffer (its data is a
// slice of it), so a buffer still referred to is never written over: reading
// goes on behind it, or in a new buffer.
// Writing encodes straight into the send buffer behind the header and returns
// once the whole frame has reached the socket. A link (or each half) is used
// by one task at a time; it is used until its first error and then dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::ipc::codec {

using Socket = boost::asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// Largest payload before the daemon has accepted a child, and on the worker
// and broker links for their whole life.
inline constexpr std::uint32_t kMaxFrameBeforeAuth = 1'048'576;
// Largest payload on an admitted child's link, in both directions.
inline constexpr std::uint32_t kMaxFrameAfterAuth = 67'174'400;
// Initial size of both buffers, and the backlog flushed before a new frame.
inline constexpr std::size_t kBufferSize = 8192;

// Failure of a link. Display texts: "io: {}", "protocol: {}",
// "undecodable message", "peer closed".
class CodecError {
 public:
  enum class Kind : std::uint8_t { Io, Protocol, Decode, Closed };

  // An error of the socket.
  static CodecError io(std::error_code code);
  // An I/O error raised by the frame rules, with its fixed text.
  static CodecError io(std::errc kind, std::string_view text);
  static CodecError protocol(std::string text);
  static CodecError decode() { return CodecError(Kind::Decode); }
  static CodecError closed() { return CodecError(Kind::Closed); }

  Kind kind() const { return kind_; }
  // The I/O error of an `Io` (empty otherwise).
  std::error_code io_code() const { return code_; }
  std::string to_string() const;

  bool operator==(const CodecError&) const = default;

 private:
  explicit CodecError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::error_code code_;
  std::string text_;  // the I/O error's or the protocol error's text
};

// Texts of the I/O errors the frame rules raise.
inline constexpr std::string_view kFrameTooBig = "frame size too big";
inline constexpr std::string_view kBytesRemaining = "bytes remaining on stream";
inline constexpr std::string_view kWriteZero = "failed to write frame to transport";

// A read bounded by a deadline that passed. Text: "deadline has elapsed".
struct DeadlineElapsed {
  bool operator==(const DeadlineElapsed&) const = default;
};
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

using TimedError = std::variant<CodecError, DeadlineElapsed>;
std::string to_string(const TimedError& error);

namespace detail {

// The reading side's state: the receive buffer and where the next frame stands.
class ReadState {
 public:
  explicit ReadState(std::uint32_t max_frame_length);
  ReadState(ReadState&&) noexcept = default;
  ReadState& operator=(ReadState&&) noexcept = default;

  std::uint32_t max_frame_length = 0;
  bool end_of_input_seen = false;
  bool has_failed = false;
  // The last read got less than it had room for: wait for the socket before
  // reading again.
  bool socket_drained = false;

  // Cuts the next frame from the buffered bytes: the payload, nothing when
  // more bytes are needed, or the oversize error.
  std::expected<std::optional<std::span<const std::uint8_t>>, CodecError> cut();
  // Room to read into (at least one byte), and the count of bytes read into it.
  std::span<std::uint8_t> spare();
  void filled(std::size_t n) { end_ += n; }
  // Releases the payload handed out by cut().
  void release() {
    begin_ += released_;
    released_ = 0;
    if (begin_ == end_ && !lent()) begin_ = end_ = 0;
  }
  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }
  // The bytes received behind the last frame handed out, taken out of the buffer.
  Bytes take_unread();
  // Keeps the buffer of the payloads cut() hands out alive: values decoded
  // from a payload may hold it to refer to the payload's bytes.
  std::shared_ptr<const void> owner() const { return data_; }

 private:
  void make_room(std::size_t contiguous);
  // Whether something decoded from an earlier payload still holds the buffer.
  bool lent() const;
  // A new buffer of `size` bytes holding the unread bytes, the old one left
  // to those that hold it.
  void move_to_new_buffer(std::size_t size);

  std::shared_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t released_ = 0;
  // Size of the last payload handed out: a guess at the next one's.
  std::size_t last_payload_ = 0;
  std::optional<std::uint32_t> awaiting_payload_;
};

class WriteState {
 public:
  explicit WriteState(std::uint32_t max_frame_length);
  WriteState(WriteState&&) noexcept = default;
  WriteState& operator=(WriteState&&) noexcept = default;

  std::uint32_t max_frame_length = 0;
  Bytes buffer;            // pending bytes from `sent`
  std::size_t sent = 0;    // bytes of `buffer` already written
  std::size_t pending() const { return buffer.size() - sent; }
};

boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> read_frame(
    Socket& socket, ReadState& state, kova_rt::Clock* clock, std::optional<kova_rt::Instant> deadline);

// Appends one frame whose payload `encode` writes into the buffer it is given.
template <class Encode>
std::expected<void, CodecError> append_frame(WriteState& state, Encode&& encode) {
  const std::size_t at = state.buffer.size();
  state.buffer.resize(at + 4);
  encode(state.buffer);
  const std::size_t length = state.buffer.size() - at - 4;
  if (length > state.max_frame_length) {
    state.buffer.resize(at);
    return std::unexpected(CodecError::io(std::errc::invalid_argument, kFrameTooBig));
  }
  for (int i = 0; i < 4; ++i) state.buffer[at + i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
  return {};
}

boost::asio::awaitable<std::expected<void, CodecError>> flush(Socket& socket, WriteState& state);

}  // namespace detail

class FrameReader;
class FrameWriter;

// A connected local stream socket in the frame codec.
class IpcFramed {
 public:
  IpcFramed(Socket socket, std::uint32_t max_frame_length);
  IpcFramed(IpcFramed&&) noexcept = default;
  IpcFramed& operator=(IpcFramed&&) noexcept = default;

  // Sets the limit of every later header read and frame written; values past
  // what four bytes can carry are lowered to 4,294,967,295.
  void set_max_frame_length(std::uint64_t n);
  std::uint32_t max_frame_length() const { return read_.max_frame_length; }

  // The reading half keeps the bytes already buffered; the writing half starts
  // with an empty send buffer. Both keep the limit. Dropping the writing half
  // shuts down the sending direction.
  std::pair<FrameReader, FrameWriter> split() &&;

  Socket& socket() { return socket_; }

  // Gives up the framing: the socket, and the bytes received behind the last
  // frame read, in order.
  std::pair<Socket, Bytes> into_stream() &&;

  // One frame's payload, valid until the next read.
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, CodecError>> read_frame();
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> read_frame_before(
      kova_rt::Instant deadline, kova_rt::Clock& clock);
  // Holding it keeps the last payload read valid beyond the next read.
  std::shared_ptr<const void> frame_owner() const { return read_.owner(); }
  // Flushes first when 8 KiB or more are pending, appends, flushes to the end.
  template <class Encode>
  boost::asio::awaitable<std::expected<void, CodecError>> write_frame(Encode encode);

 private:
  Socket socket_;
  detail::ReadState read_;
  detail::WriteState write_;
};

class FrameReader {
 public:
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, CodecError>> read_frame();
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> read_frame_before(
      kova_rt::Instant deadline, kova_rt::Clock& clock);
  // Holding it keeps the last payload read valid beyond the next read.
  std::shared_ptr<const void> frame_owner() const { return read_.owner(); }
  void set_max_frame_length(std::uint64_t n);
  Socket& socket() { return socket_; }

 private:
  friend class IpcFramed;
  FrameReader(Socket socket, detail::ReadState state) : socket_(std::move(socket)), read_(std::move(state)) {}
  Socket socket_;
  detail::ReadState read_;
};

class FrameWriter {
 public:
  FrameWriter(FrameWriter&&) noexcept = default;
  FrameWriter& operator=(FrameWriter&& other) noexcept;
  ~FrameWriter();
  template <class Encode>
  boost::asio::awaitable<std::expected<void, CodecError>> write_frame(Encode encode);
  // Writes `bytes` from `from` on as they are, behind anything pending, to the
  // end: the rest of a frame begun on the socket by other means. `bytes` is
  // left empty (it may get the send buffer's storage in exchange).
  boost::asio::awaitable<std::expected<void, CodecError>> write_raw(Bytes& bytes, std::size_t from);
  void set_max_frame_length(std::uint64_t n);
  std::uint32_t max_frame_length() const { return write_.max_frame_length; }
  Socket& socket() { return socket_; }

 private:
  friend class IpcFramed;
  FrameWriter(Socket socket, std::uint32_t max_frame_length) : socket_(std::move(socket)), write_(max_frame_length) {}
  void shut_down();
  Socket socket_;
  detail::WriteState write_;
};

namespace detail {
template <class Encode>
boost::asio::awaitable<std::expected<void, CodecError>> write_frame(Socket& socket, WriteState& state, Encode encode) {
  if (state.pending() >= kBufferSize) {
    auto flushed = co_await flush(socket, state);
    if (!flushed) co_return flushed;
  }
  auto appended = append_frame(state, encode);
  if (!appended) co_return appended;
  co_return co_await flush(socket, state);
}
}  // namespace detail

template <class Encode>
boost::asio::awaitable<std::expected<void, CodecError>> IpcFramed::write_frame(Encode encode) {
  return detail::write_frame(socket_, write_, std::move(encode));
}

template <class Encode>
boost::asio::awaitable<std::expected<void, CodecError>> FrameWriter::write_frame(Encode encode) {
  return detail::write_frame(socket_, write_, std::move(encode));
}

// ---------------------------------------------------------------------------
// The generic operations, fixed to a message type by its decoder and encoder.

template <class T>
struct MessageTraits;

// An agent's video frames refer to the link's buffer (`owner`) instead of
// being copied out of it.
template <>
struct MessageTraits<kova_wire::compact::ipc::AgentMessage> {
  static auto decode(std::span<const std::uint8_t> b, const std::shared_ptr<const void>& owner) {
    return kova_wire::compact::ipc::decode_agent_message(b, owner);
  }
  static void encode(Bytes& out, const kova_wire::compact::ipc::AgentMessage& m) {
    kova_wire::compact::ipc::encode_agent_message_into(out, m);
  }
};

template <>
struct MessageTraits<kova_wire::compact::ipc::ServiceMessage> {
  static auto decode(std::span<const std::uint8_t> b) { return kova_wire::compact::ipc::decode_service_message(b); }
  static void encode(Bytes& out, const kova_wire::compact::ipc::ServiceMessage& m) {
    kova_wire::compact::ipc::encode_service_message_into(out, m);
  }
};

namespace detail {
// Decodes a payload of `link`, letting the value refer to the link's buffer
// where T's decoder can.
template <class T, class Link>
auto decode_payload(std::span<const std::uint8_t> payload, const Link& link) {
  if constexpr (requires { MessageTraits<T>::decode(payload, link.frame_owner()); }) {
    return MessageTraits<T>::decode(payload, link.frame_owner());
  } else {
    return MessageTraits<T>::decode(payload);
  }
}
}  // namespace detail

// Reads and decodes one value of T: `Closed` at a clean end between frames,
// `Io` for socket errors, an end inside a frame and an oversize header,
// `Decode` for a payload that is not exactly one value.
template <class T, class Link>
boost::asio::awaitable<std::expected<T, CodecError>> read_ipc_frame(Link& link) {
  auto frame = co_await link.read_frame();
  if (!frame) co_return std::unexpected(frame.error());
  auto value = detail::decode_payload<T>(*frame, link);
  if (!value) co_return std::unexpected(CodecError::decode());
  co_return std::move(*value);
}

// read_ipc_frame bounded by an absolute deadline on `clock`.
template <class T, class Link>
boost::asio::awaitable<std::expected<T, TimedError>> read_ipc_frame_before(Link& link, kova_rt::Instant deadline,
                                                                             kova_rt::Clock& clock) {
  auto frame = co_await link.read_frame_before(deadline, clock);
  if (!frame) co_return std::unexpected(frame.error());
  auto value = detail::decode_payload<T>(*frame, link);
  if (!value) co_return std::unexpected(TimedError(CodecError::decode()));
  co_return std::move(*value);
}

// Encodes `value` as one frame and writes it to the end; `Io` otherwise.
template <class T, class Link>
boost::asio::awaitable<std::expected<void, CodecError>> write_ipc_frame(Link& link, const T& value) {
  return link.write_frame([&value](Bytes& out) { MessageTraits<T>::encode(out, value); });
}

// The instances of the child link.
template <class Link>
auto read_agent_message(Link& link) {
  return read_ipc_frame<kova_wire::compact::ipc::AgentMessage>(link);
}
template <class Link>
auto read_agent_message_before(Link& link, kova_rt::Instant deadline, kova_rt::Clock& clock) {
  return read_ipc_frame_before<kova_wire::compact::ipc::AgentMessage>(link, deadline, clock);
}
template <class Link>
auto read_service_message(Link& link) {
  return read_ipc_frame<kova_wire::compact::ipc::ServiceMessage>(link);
}
template <class Link>
auto write_service_message(Link& link, const kova_wire::compact::ipc::ServiceMessage& message) {
  return write_ipc_frame(link, message);
}
template <class Link>
auto write_agent_message(Link& link, const kova_wire::compact::ipc::AgentMessage& message) {
  return write_ipc_frame(link, message);
}

}  // namespace kova_host::ipc::codec
