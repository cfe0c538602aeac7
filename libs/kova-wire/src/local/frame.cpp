/*
 * Packs payloads behind a four-byte big-endian length and takes them back out of a byte stream. A
 * caller passes chunks of any size to feed, then calls next until it returns an empty optional,
 * because one chunk may complete several frames. An oversized length is final: from then on feed
 * ignores input and next keeps returning TooLarge.
 */
#include "kova_wire/local/frame.hpp"

namespace kova_wire::local {

std::string_view to_string(FrameError error) {
  switch (error) {
    case FrameError::TooLarge:
      return "local frame too large";
  }
  return "local frame error";
}

std::expected<std::string, FrameError> frame_bytes(std::string_view payload, std::size_t limit) {
  if (payload.size() > limit || payload.size() > UINT32_MAX) {
    return std::unexpected(FrameError::TooLarge);
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  // A payload of 300 bytes gets the header 00 00 01 2C.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void wipe_bytes(void* data, std::size_t size) {
  // Writes through a volatile pointer must be kept, even when the memory is not read again.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

void FrameReader::feed(std::string_view bytes) {
  if (failed_) {
    return;
  }
  // Drop what has been taken out once it is at least half the buffer, so a
  // steady stream of small frames does not keep moving the tail.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<std::string>, FrameError> FrameReader::next() {
  if (failed_) {
    return std::unexpected(FrameError::TooLarge);
  }
  const std::size_t have = buffer_.size() - start_;
  if (have < kFrameHeaderSize) {
    return std::optional<std::string>{};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Tested before waiting for the payload, so an oversized length fails at once instead of filling
  // the buffer.
  if (n > limit_) {
    failed_ = true;
    buffer_.clear();
    start_ = 0;
    return std::unexpected(FrameError::TooLarge);
  }
  // `have` is at least the header size here, so the subtraction cannot wrap. An incomplete frame
  // stays in place and its header is read again next time.
  if (have - kFrameHeaderSize < n) {
    return std::optional<std::string>{};
  }
  std::string payload = buffer_.substr(start_ + kFrameHeaderSize, n);
  // Taken bytes can stay in the buffer until a later feed drops them, so they are zeroed once the
  // payload is copied.
  wipe_bytes(buffer_.data() + start_, kFrameHeaderSize + n);
  start_ += kFrameHeaderSize + n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>{std::move(payload)};
}

}  // namespace kova_wire::local
