#include "kova_host/ipc/codec.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kova_rt/io.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host::ipc::codec {

namespace asio = boost::asio;

CodecError CodecError::io(std::error_code code) {
  CodecError e(Kind::Io);
  e.code_ = code;
  e.text_ = code.message();
  return e;
}

CodecError CodecError::io(std::errc kind, std::string_view text) {
  CodecError e(Kind::Io);
  e.code_ = std::make_error_code(kind);
  e.text_ = std::string(text);
  return e;
}

CodecError CodecError::protocol(std::string text) {
  CodecError e(Kind::Protocol);
  e.text_ = std::move(text);
  return e;
}

std::string CodecError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io: {}", text_);
    case Kind::Protocol: return fmt::format("protocol: {}", text_);
    case Kind::Decode: return "undecodable message";
    case Kind::Closed: return "peer closed";
  }
  return "peer closed";
}

std::string to_string(const TimedError& error) {
  if (const auto* e = std::get_if<CodecError>(&error)) return e->to_string();
  return std::string(kDeadlineElapsed);
}

namespace {

std::uint32_t clamp_limit(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

namespace detail {

ReadState::ReadState(std::uint32_t max) : max_frame_length(max), data_(new std::uint8_t[kBufferSize]),
                                          capacity_(kBufferSize) {}

bool ReadState::lent() const {
  if (data_.use_count() > 1) return true;
  // The last holder may have let go on another thread: what it read of the
  // buffer comes before what is written into it next.
  std::atomic_thread_fence(std::memory_order_acquire);
  return false;
}

void ReadState::move_to_new_buffer(std::size_t size) {
  const std::size_t held = buffered();
  std::shared_ptr<std::uint8_t[]> fresh(new std::uint8_t[size]);
  if (held) std::memcpy(fresh.get(), data_.get() + begin_, held);
  data_ = std::move(fresh);
  capacity_ = size;
  begin_ = 0;
  end_ = held;
}

void ReadState::make_room(std::size_t contiguous) {
  if (capacity_ - begin_ >= contiguous) return;
  if (capacity_ >= contiguous) {
    const std::size_t held = end_ - begin_;
    std::memmove(data_.get(), data_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  } else {
    // Grow to the need and the next header's read beyond it (so a run of
    // frames of one size neither reallocates nor moves bytes), at least doubling.
    move_to_new_buffer(std::max(contiguous + kBufferSize, std::min<std::size_t>(2 * capacity_, std::size_t{1} << 30)));
  }
}

std::expected<std::optional<std::span<const std::uint8_t>>, CodecError> ReadState::cut() {
  if (!awaiting_payload_) {
    if (buffered() < 4) return std::nullopt;
    const std::uint8_t* h = data_.get() + begin_;
    const std::uint32_t n = static_cast<std::uint32_t>(h[0]) << 24 | static_cast<std::uint32_t>(h[1]) << 16 |
                            static_cast<std::uint32_t>(h[2]) << 8 | h[3];
    if (n > max_frame_length) {
      has_failed = true;
      return std::unexpected(CodecError::io(std::errc::bad_message, kFrameTooBig));
    }
    begin_ += 4;
    if (begin_ == end_ && !lent()) begin_ = end_ = 0;
    // Room for the payload is made as its bytes arrive (spare()), never on
    // the header's word alone: a peer that announces a large frame and sends
    // nothing more holds no more than its bytes.
    awaiting_payload_ = n;
  }
  const std::uint32_t n = *awaiting_payload_;
  if (buffered() < n) return std::nullopt;
  awaiting_payload_.reset();
  released_ = n;
  last_payload_ = n;
  return std::span<const std::uint8_t>(data_.get() + begin_, n);
}

Bytes ReadState::take_unread() {
  release();
  Bytes out(data_.get() + begin_, data_.get() + end_);
  begin_ = end_ = 0;
  return out;
}

std::span<std::uint8_t> ReadState::spare() {
  if (lent()) {
    // The bytes before begin_ are referred to. Read on behind them while the
    // frame being read (or one like the last) fits, else into a new buffer
    // made for it, so that a frame is not moved once its bytes are in. The
    // guess comes from bytes received, never from a header alone.
    const std::size_t guess = 4 + last_payload_;
    const std::size_t need = std::max(awaiting_payload_ ? *awaiting_payload_ : guess, buffered() + 1);
    if (capacity_ - begin_ < need) {
      move_to_new_buffer(std::max(buffered(), std::min(need, guess)) + kBufferSize);
    }
  } else if (end_ == capacity_) {
    // Full: move the held bytes to the front, or grow when they fill it all.
    make_room(buffered() + (begin_ > 0 ? 1 : capacity_));
  }
  return {data_.get() + end_, capacity_ - end_};
}

WriteState::WriteState(std::uint32_t max) : max_frame_length(max) { buffer.reserve(kBufferSize); }

asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> read_frame(
    Socket& socket, ReadState& state, kova_rt::Clock* clock, std::optional<kova_rt::Instant> deadline) {
  state.release();
  if (state.has_failed || state.end_of_input_seen) co_return std::unexpected(TimedError(CodecError::closed()));
  for (;;) {
    auto frame = state.cut();
    if (!frame) co_return std::unexpected(TimedError(frame.error()));
    if (*frame) co_return **frame;

    if (!state.socket_drained) {
      boost::system::error_code ec;
      const auto room = state.spare();
      const std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
      if (!ec) {
        state.filled(n);
        // Less than offered: the socket held nothing more just now. The wait
        // below still sees bytes that come meanwhile, so the next read waits
        // first instead of coming back empty.
        state.socket_drained = n < room.size();
        continue;
      }
      if (ec == asio::error::eof) {
        state.end_of_input_seen = true;
        auto last = state.cut();
        if (!last) co_return std::unexpected(TimedError(last.error()));
        if (*last) co_return **last;
        if (state.buffered() == 0) co_return std::unexpected(TimedError(CodecError::closed()));
        state.has_failed = true;
        co_return std::unexpected(TimedError(CodecError::io(std::errc::io_error, kBytesRemaining)));
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
        state.has_failed = true;
        co_return std::unexpected(TimedError(CodecError::io(std::error_code(ec))));
      }
      if (ec == asio::error::interrupted) continue;
    }
    state.socket_drained = false;
    if (deadline) {
      auto woke = co_await kova_rt::select(kova_rt::on_readable(socket), kova_rt::on_deadline(*clock, *deadline));
      if (woke.index() == 1) co_return std::unexpected(TimedError(DeadlineElapsed{}));
    } else {
      boost::system::error_code wait_ec;
      co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec));
      if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
    }
  }
}

asio::awaitable<std::expected<void, CodecError>> flush(Socket& socket, WriteState& state) {
  while (state.pending() != 0) {
    boost::system::error_code ec;
    const asio::const_buffer pending(state.buffer.data() + state.sent, state.pending());
    const std::size_t n = socket.write_some(std::array{pending}, ec);
    if (!ec) {
      if (n == 0) co_return std::unexpected(CodecError::io(std::errc::io_error, kWriteZero));
      state.sent += n;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::unexpected(CodecError::io(std::error_code(ec)));
    }
    // The wait for room uses a descriptor of its own, dropped once room is
    // there: a writable event left on the socket's registration would wake the
    // reactor every time the peer reads, for nothing.
    const int room_fd = ::dup(socket.native_handle());
    if (room_fd < 0) co_return std::unexpected(CodecError::io(std::error_code(errno, std::generic_category())));
    asio::posix::stream_descriptor room(socket.get_executor(), room_fd);
    boost::system::error_code wait_ec;
    co_await room.async_wait(asio::posix::stream_descriptor::wait_write,
                             asio::redirect_error(asio::use_awaitable, wait_ec));
    if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
  }
  state.buffer.clear();
  state.sent = 0;
  co_return std::expected<void, CodecError>{};
}

}  // namespace detail

namespace {

asio::awaitable<std::expected<std::span<const std::uint8_t>, CodecError>> untimed(
    Socket& socket, detail::ReadState& state) {
  auto r = co_await detail::read_frame(socket, state, nullptr, std::nullopt);
  if (!r) co_return std::unexpected(std::get<CodecError>(r.error()));
  co_return *r;
}

}  // namespace

IpcFramed::IpcFramed(Socket socket, std::uint32_t max_frame_length)
    : socket_(std::move(socket)), read_(max_frame_length), write_(max_frame_length) {
  socket_.non_blocking(true);
}

void IpcFramed::set_max_frame_length(std::uint64_t n) {
  read_.max_frame_length = clamp_limit(n);
  write_.max_frame_length = clamp_limit(n);
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, CodecError>> IpcFramed::read_frame() {
  return untimed(socket_, read_);
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> IpcFramed::read_frame_before(
    kova_rt::Instant deadline, kova_rt::Clock& clock) {
  return detail::read_frame(socket_, read_, &clock, deadline);
}

std::pair<Socket, Bytes> IpcFramed::into_stream() && {
  Bytes unread = read_.take_unread();
  return {std::move(socket_), std::move(unread)};
}

std::pair<FrameReader, FrameWriter> IpcFramed::split() && {
  // The writing half gets a descriptor of its own for the same socket, so the
  // two halves can wait on it from two tasks without sharing an object.
  const int fd = ::dup(socket_.native_handle());
  Socket writer_socket(socket_.get_executor());
  if (fd >= 0) {
    boost::system::error_code ec;
    writer_socket.assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec) ::close(fd);
    else writer_socket.non_blocking(true, ec);
  }
  // Without a descriptor the writing half fails its first write with an I/O error.
  const std::uint32_t limit = write_.max_frame_length;
  return {FrameReader(std::move(socket_), std::move(read_)), FrameWriter(std::move(writer_socket), limit)};
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, CodecError>> FrameReader::read_frame() {
  return untimed(socket_, read_);
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, TimedError>> FrameReader::read_frame_before(
    kova_rt::Instant deadline, kova_rt::Clock& clock) {
  return detail::read_frame(socket_, read_, &clock, deadline);
}

void FrameReader::set_max_frame_length(std::uint64_t n) { read_.max_frame_length = clamp_limit(n); }

asio::awaitable<std::expected<void, CodecError>> FrameWriter::write_raw(Bytes& bytes, std::size_t from) {
  from = std::min(from, bytes.size());
  if (write_.pending() == 0) {
    write_.buffer.clear();
    std::swap(write_.buffer, bytes);
    write_.sent = from;
  } else {
    write_.buffer.insert(write_.buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  }
  bytes.clear();
  co_return co_await detail::flush(socket_, write_);
}

void FrameWriter::set_max_frame_length(std::uint64_t n) { write_.max_frame_length = clamp_limit(n); }

void FrameWriter::shut_down() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  socket_.close(ec);
}

FrameWriter& FrameWriter::operator=(FrameWriter&& other) noexcept {
  if (this != &other) {
    shut_down();
    socket_ = std::move(other.socket_);
    write_ = std::move(other.write_);
  }
  return *this;
}

FrameWriter::~FrameWriter() { shut_down(); }

}  // namespace kova_host::ipc::codec
