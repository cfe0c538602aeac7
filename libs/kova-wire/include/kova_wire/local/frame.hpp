// Framing of the local control socket, shared by the daemon and the app.
//
// The socket carries a stream of frames: a 4-byte big-endian length, then
// that many bytes of one encoded LocalFrame. The length counts the payload
// only. Until the daemon has answered a connection's hello a payload may hold
// at most 4,096 bytes, afterwards at most 65,536. FrameReader is sans-IO: the
// caller feeds it what the socket delivered and takes whole payloads out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_wire::local {

// Largest payload before the hello has been answered.
inline constexpr std::size_t kHelloFrameLimit = 4096;
// Largest payload once the hello has been answered.
inline constexpr std::size_t kFrameLimit = 65536;
// Size of the length prefix.
inline constexpr std::size_t kFrameHeaderSize = 4;

enum class FrameError : std::uint8_t {
  // The length prefix announces more than the current limit allows.
  TooLarge,
};

std::string_view to_string(FrameError error);

// The length prefix followed by `payload`; fails when the payload is longer
// than `limit`.
[[nodiscard]] std::expected<std::string, FrameError> frame_bytes(std::string_view payload,
                                                                std::size_t limit = kFrameLimit);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps:
// frames may carry the host password.
void wipe_bytes(void* data, std::size_t size);

// Splits received bytes into payloads. The bytes of a payload taken out are
// overwritten in the reader's buffer. Memory grows only with the bytes fed,
// never with what a length prefix announces.
class FrameReader {
 public:
  explicit FrameReader(std::size_t limit = kHelloFrameLimit) : limit_(limit) {}

  // The limit for frames not yet taken out; the daemon raises it to
  // kFrameLimit once it has answered the hello.
  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t limit() const { return limit_; }

  // Appends bytes as they came from the socket.
  void feed(std::string_view bytes);

  // The next whole payload; nullopt while more bytes are needed. A length
  // above the limit fails, and the reader stays failed: the stream cannot be
  // trusted to hold frame boundaries any more.
  [[nodiscard]] std::expected<std::optional<std::string>, FrameError> next();

  // Bytes received and not yet taken out.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet taken out
  bool failed_ = false;
};

}  // namespace kova_wire::local
