// One frame of the control socket: a 4-byte big-endian body length, then the
// encoded LocalFrame of at most 65,536 bytes. Pure functions; the connection
// does the reading and writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kova_host_kit/local_api_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova::local::v1 {
class LocalFrame;
}

namespace kova_host_kit {

struct LocalFraming {
  static constexpr std::size_t kMaxBody = 65536;
  static constexpr std::size_t kHeaderSize = 4;

  // Header and body in one buffer sized exactly for them; "frame too large"
  // when the body would exceed kMaxBody. The buffer is built in place, so a
  // secret in the frame exists in it once and nowhere else.
  [[nodiscard]] static std::expected<std::string, LocalAPIError> encode(const kova::local::v1::LocalFrame& frame);
  // The frame of a body without its header, unknown fields kept; "malformed
  // frame" for anything that does not parse.
  [[nodiscard]] static std::expected<kova::local::v1::LocalFrame, LocalAPIError> decode(std::string_view body);
  // The length a header announces.
  static std::uint32_t body_length(const unsigned char* header);
};

}  // namespace kova_host_kit
