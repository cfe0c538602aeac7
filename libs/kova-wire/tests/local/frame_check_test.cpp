/*
 * Checks the two steps a raw frame passes before a request is acted on. check_frame scans the
 * undecoded bytes and rejects broken wire data as well as frames with more than one body or more
 * than one member in a body; take_request accepts a frame only if it also holds a request that
 * decodes. The scan has to work on raw bytes because a decoded message no longer shows that an
 * earlier body was overwritten.
 */
#include "kova_wire/local/frame_check.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "hex.hpp"

namespace kova_wire::local {
namespace {

using kova::local::v1::LocalFrame;
using kova::local::v1::LocalRequest;
using testing::unhex;

struct CheckCase {
  const char* name;
  const char* frame;
  // The scan judges structure alone, so nullopt does not mean that the frame holds a request: an
  // empty frame passes here and is dropped by take_request as NotARequest.
  std::optional<FrameDrop> check;  // nullopt: the scan passes
};

TEST(LocalFrameCheck, ScansRawBytes) {
  // A key is the field number times 8 plus the wire type. So c2 3e is 8002, field 1000 and not
  // counted, while ba 3e is 7994, field 999 and counted as a second body. The last key, fa ff ff
  // ff 1f, gives field 1,073,741,823, above the protobuf limit of 536,870,911.
  const CheckCase cases[] = {
      {"request id 1 get_snapshot", "0a 04 08 01 62 00", std::nullopt},
      {"empty frame", "", std::nullopt},
      {"scope beside the body", "0a 02 62 00 c2 3e 00", std::nullopt},
      {"scope and unknown 1001 only", "c2 3e 00 ca 3e 00", std::nullopt},
      {"extension member with request scope", "0a 06 a2 06 00 c2 3e 00", std::nullopt},
      {"id twice is no member", "0a 06 08 01 08 02 62 00", std::nullopt},
      {"member 1000+ inside the body not counted", "0a 05 62 00 c2 3e 00", std::nullopt},
      {"two request records", "0a 02 62 00 0a 02 62 00", FrameDrop::SeveralBodies},
      {"request then response", "0a 02 62 00 12 00", FrameDrop::SeveralBodies},
      {"unknown field 5 beside the body", "0a 02 62 00 28 01", FrameDrop::SeveralBodies},
      {"varint body and a request", "08 01 0a 00", FrameDrop::SeveralBodies},
      {"field 999 counts as a body", "0a 00 ba 3e 00", FrameDrop::SeveralBodies},
      {"same call member twice", "0a 04 62 00 62 00", FrameDrop::SeveralMembers},
      {"subscribe and get_snapshot", "0a 04 5a 00 62 00", FrameDrop::SeveralMembers},
      {"call and an unknown member 26", "0a 05 62 00 d2 01 00", FrameDrop::SeveralMembers},
      {"event with two changes", "1a 04 78 01 78 02", FrameDrop::SeveralMembers},
      {"field 0 in the frame", "00 00", FrameDrop::FieldZero},
      {"field 0 in the body", "0a 02 00 00", FrameDrop::FieldZero},
      {"start group in the frame", "0b 0c", FrameDrop::BadWireType},
      {"end group in the body", "0a 01 64", FrameDrop::BadWireType},
      {"wire type 6", "0e", FrameDrop::BadWireType},
      {"wire type 7 in the body", "0a 02 0f 00", FrameDrop::BadWireType},
      {"length past the end", "0a 05 08 01", FrameDrop::Truncated},
      {"varint value missing in the body", "0a 01 08", FrameDrop::Truncated},
      {"fixed64 short", "09 01 02 03", FrameDrop::Truncated},
      {"fixed32 short in the body", "0a 03 0d 01 02", FrameDrop::Truncated},
      {"unfinished key", "82", FrameDrop::Truncated},
      {"eleven-byte varint", "08 ff ff ff ff ff ff ff ff ff ff 01", FrameDrop::Malformed},
      {"field number above the largest", "fa ff ff ff 1f 00", FrameDrop::Malformed},
  };
  for (const auto& c : cases) {
    auto result = check_frame(unhex(c.frame));
    if (c.check) {
      // Stops before error() is read from a result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.check) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << to_string(result.error());
    }
  }
}

// The frame holds request 1 with get_snapshot, followed by response 1. Both belong to one oneof,
// where the later record replaces the earlier one.
TEST(LocalFrameCheck, RequestThenResponseWouldDecodeAsResponse) {
  // A plain decode keeps the last body; the scan is what keeps the daemon
  // from acting on such a frame.
  const std::string frame = unhex("0a 04 08 01 62 00 12 02 08 01");
  auto decoded = LocalFrame::decode(frame, kova_wire::Profile::Preserving);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->body_case(), LocalFrame::BodyCase::kResponse);
  EXPECT_EQ(take_request(frame).error(), FrameDrop::SeveralBodies);
}

TEST(LocalFrameCheck, TakesOnlyDecodableRequests) {
  auto request = take_request(unhex("0a 06 08 02 da 01 00"));
  EXPECT_EQ(request.error(), FrameDrop::Truncated);  // the length runs one byte past the end

  // The same bytes with the right length: 08 02 is id 2, and da 01 is key 218, field 27 with an
  // empty get_usage.
  request = take_request(unhex("0a 05 08 02 da 01 00"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id(), 2u);
  EXPECT_EQ(request->call_case(), LocalRequest::CallCase::kGetUsage);

  // A request without a member still reaches the daemon's id and hello rules.
  request = take_request(unhex("0a 02 08 05"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->call_case(), LocalRequest::CallCase::kNotSet);

  // Apart from the last row these frames are well formed and have at most one body, so the reason
  // must be NotARequest. The last one is a request in structure and fails only when its string is
  // decoded.
  const struct {
    const char* name;
    const char* frame;
    FrameDrop drop;
  } dropped[] = {
      {"empty frame", "", FrameDrop::NotARequest},
      {"scope only", "c2 3e 00", FrameDrop::NotARequest},
      {"response", "12 02 08 07", FrameDrop::NotARequest},
      {"event", "1a 02 08 01", FrameDrop::NotARequest},
      {"request as a varint", "08 01", FrameDrop::NotARequest},
      // hello { client_version = FF FE }: not UTF-8.
      {"invalid UTF-8", "0a 06 52 04 1a 02 ff fe", FrameDrop::Undecodable},
  };
  for (const auto& d : dropped) {
    auto r = take_request(unhex(d.frame));
    ASSERT_FALSE(r.has_value()) << d.name;
    EXPECT_EQ(r.error(), d.drop) << d.name;
  }
}

}  // namespace
}  // namespace kova_wire::local
