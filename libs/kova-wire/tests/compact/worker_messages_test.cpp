// The worker link's messages: a round trip of every variant, the text and
// byte-string columns kept apart, and replies a daemon must refuse.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_wire/compact/worker.hpp"

namespace kova_wire::compact::worker {
namespace {

// T is taken from the argument, so the loops below pass the whole variant and the tag is encoded
// with it. ASSERT_TRUE leaves only this helper when decoding fails; the calling loop goes on to
// the next value.
template <class T, class Encode, class Decode>
void round_trip(const T& value, Encode encode, Decode decode) {
  Bytes bytes;
  encode(bytes, value);
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

TEST(WorkerMessages, EveryVariantRoundTrips) {
  std::array<std::uint8_t, 32> nonce{};
  nonce.fill(7);
  // A request travels as a field of WorkerOpen, next to the two arrays, so it is tested inside
  // one. 65'535 is the largest value of 16 bits.
  for (const WorkerRequest& r : std::vector<WorkerRequest>{FilesRequest{{1, 2}}, ReadRequest{"a", 5},
                                                           WriteRequest{"b", 6}, TerminalRequest{3, {9}},
                                                           TunnelRequest{"localhost", 65'535}}) {
    round_trip(WorkerOpen{nonce, nonce, r}, encode_worker_open_into, decode_worker_open);
  }
  for (const WorkerOpenReply& r :
       std::vector<WorkerOpenReply>{Ready{}, FilesReply{{4, 5}}, Refused{true, false, "denied"}}) {
    round_trip(r, encode_worker_open_reply_into, decode_worker_open_reply);
  }
  // The -9 checks that a negative exit value comes back with its sign.
  for (const TerminalFrame& f : std::vector<TerminalFrame>{TerminalData{{'x'}}, TerminalResize{1000, 80},
                                                           TerminalClose{}, TerminalExit{-9}}) {
    round_trip(f, encode_terminal_frame_into, decode_terminal_frame);
  }
}

TEST(WorkerMessages, TextMustBeUtf8WhereBytesNeedNot) {
  // The same two bytes as a refusal's message (text) and as a files answer (bytes).
  Bytes refused;
  encode_worker_open_reply_into(refused, WorkerOpenReply(Refused{false, false, "ab"}));
  Bytes files;
  encode_worker_open_reply_into(files, WorkerOpenReply(FilesReply{{'a', 'b'}}));
  for (Bytes* b : {&refused, &files}) {
    auto at = std::search(b->begin(), b->end(), std::begin("ab"), std::end("ab") - 1);
    ASSERT_NE(at, b->end());
    *at = 0xff;
  }
  // FF cannot occur in UTF-8, so Refused with its text is rejected, while FilesReply carries plain
  // bytes and is accepted.
  EXPECT_FALSE(decode_worker_open_reply(refused));
  EXPECT_TRUE(decode_worker_open_reply(files));
}

TEST(WorkerMessages, RepliesBeyondTheEnumOrWithTrailingBytesAreRefused) {
  Bytes ready;
  encode_worker_open_reply_into(ready, WorkerOpenReply(Ready{}));
  Bytes longer = ready;
  longer.push_back(0);
  // Decoding has to use up the input exactly: one byte after a complete reply is refused, and so
  // is an empty input, which lacks even a tag.
  EXPECT_FALSE(decode_worker_open_reply(longer));
  EXPECT_FALSE(decode_worker_open_reply({}));
  Bytes exit;
  encode_terminal_frame_into(exit, TerminalFrame(TerminalExit{1}));
  EXPECT_FALSE(decode_worker_open_reply(exit));  // tag 3: past the reply's three variants
}

}  // namespace
}  // namespace kova_wire::compact::worker
