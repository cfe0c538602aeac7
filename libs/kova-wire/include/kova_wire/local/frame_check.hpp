// The daemon's look at a frame's raw bytes before it decodes them.
//
// A plain decode merges repeated records: two body records leave the last
// one set, two call records of one request are merged. The daemon must not
// act on such a frame, so it scans the bytes first: at most one field
// numbered 1 to 999 in the frame, and at most one field numbered 10 to 999
// inside each length-delimited one of them; no field number 0, no group or
// invalid wire type (3, 4, 6, 7) and no truncated field at either level. A
// frame that fails, does not decode or carries no request is dropped
// without an answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/expected.hpp"

namespace kova_wire::local {

// Why the daemon drops a frame without answering it.
enum class FrameDrop : std::uint8_t {
  SeveralBodies,   // more than one field numbered 1 to 999 in the frame
  SeveralMembers,  // more than one field numbered 10 to 999 in the body
  FieldZero,       // a field numbered 0
  BadWireType,     // wire type 3, 4, 6 or 7
  Truncated,       // a varint, a length or a value runs past the end
  Malformed,       // a varint longer than 10 bytes, or a field number too large
  Undecodable,     // the bytes pass the scan but do not decode
  NotARequest,     // the body is a response, an event, or absent
};

std::string_view to_string(FrameDrop drop);

// The structural scan alone.
[[nodiscard]] std::expected<void, FrameDrop> check_frame(std::string_view frame);

// Scan, decode and take the request out of a frame received by the daemon.
[[nodiscard]] std::expected<kova::local::v1::LocalRequest, FrameDrop> take_request(
    std::string_view frame);

}  // namespace kova_wire::local
