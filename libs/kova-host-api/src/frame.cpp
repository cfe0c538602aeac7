/*
 * Turns responses and events into the bytes of one LocalFrame and renders server errors as text.
 * Both wrappers move their message into a frame and go through the same encoder, so the size limit
 * holds for both alike.
 */
#include "kova_host_api/frame.hpp"

#include "kova_wire/local/errors.hpp"

namespace kova_host_api::frame {

using kova::local::v1::LocalFrame;

std::expected<std::string, TooLarge> encode_local_frame(const LocalFrame& frame) {
  // Measuring and encoding must use the same profile, or the limit check would concern another
  // byte count. A length of 65536 passes; 65537 comes back as TooLarge{65537} before anything is
  // allocated for the output.
  const std::size_t length = frame.encoded_size(kova_wire::Profile::Preserving);
  if (length > kMaxLocalFrame) return std::unexpected(TooLarge{length});
  std::string out;
  out.reserve(length);
  frame.encode_to(out, kova_wire::Profile::Preserving);
  return out;
}

std::expected<std::string, TooLarge> encode_response(kova::local::v1::LocalResponse response) {
  LocalFrame frame;
  frame.set_response(std::move(response));
  return encode_local_frame(frame);
}

std::expected<std::string, TooLarge> encode_event(kova::local::v1::LocalEvent event) {
  LocalFrame frame;
  frame.set_event(std::move(event));
  return encode_local_frame(frame);
}

kova::local::v1::LocalResponse error_response(std::uint64_t id, kova::local::v1::LocalErrorCode code,
                                              std::string text) {
  return kova_wire::local::error_response(id, code, std::move(text));
}

std::string LocalApiError::to_string() const {
  switch (kind_) {
    case Kind::PeerRefused:
      return "peer refused: " + detail_;
    case Kind::Io:
      return "io: " + detail_;
    case Kind::Protocol:
      return "protocol: " + detail_;
    case Kind::Closed:
      return "connection closed";
    case Kind::Timeout:
      return "timed out";
    case Kind::ResyncRequired:
      return "resync required";
    case Kind::NotImplemented:
      return "not implemented yet";
  }
  // Reached only when kind_ holds a value outside the enumerators, since each case returns.
  return {};
}

}  // namespace kova_host_api::frame
