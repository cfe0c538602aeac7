/*
 * Tests the framing of the local stream, where a 4-byte big-endian length precedes each payload.
 * frame_bytes writes one frame and FrameReader takes the stream apart again: feed adds bytes in
 * pieces of any size, and next is called until it has no whole frame left. next answers on two
 * levels: an error means the stream is broken, an empty optional that more bytes are needed.
 */
#include "kova_wire/local/frame.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace kova_wire::local {
namespace {

using testing::hex;
using testing::unhex;

TEST(LocalFrameCodec, PrefixesTheBigEndianLength) {
  EXPECT_EQ(hex(*frame_bytes(unhex("0a 04 08 01 62 00"))), "00 00 00 06 0a 04 08 01 62 00");
  EXPECT_EQ(hex(*frame_bytes("")), "00 00 00 00");
  EXPECT_EQ(hex(frame_bytes(std::string(300, 'x'))->substr(0, 4)), "00 00 01 2c");
}

TEST(LocalFrameCodec, RefusesToWriteMoreThanTheLimit) {
  EXPECT_TRUE(frame_bytes(std::string(kFrameLimit, 'x')).has_value());
  EXPECT_EQ(frame_bytes(std::string(kFrameLimit + 1, 'x')).error(), FrameError::TooLarge);
  EXPECT_EQ(frame_bytes(std::string(kHelloFrameLimit + 1, 'x'), kHelloFrameLimit).error(),
            FrameError::TooLarge);
}

// The empty frame is complete with its fourth length byte, so it must come out without waiting for
// a byte of the next frame.
TEST(LocalFrameCodec, ReassemblesFramesFedByteByByte) {
  const std::string stream = *frame_bytes("abc") + *frame_bytes("") + *frame_bytes("defg");
  FrameReader reader;
  std::vector<std::string> frames;
  for (char c : stream) {
    reader.feed(std::string_view(&c, 1));
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next.has_value());
      if (!next->has_value()) {
        break;
      }
      frames.push_back(**next);
    }
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "", "defg"}));
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(LocalFrameCodec, SplitsSeveralFramesFedAtOnce) {
  FrameReader reader;
  // The trailing 00 00 is half a length prefix; it stays buffered and must not be taken for an
  // empty frame.
  reader.feed(*frame_bytes("one") + *frame_bytes("two") + unhex("00 00"));
  EXPECT_EQ(**reader.next(), "one");
  EXPECT_EQ(**reader.next(), "two");
  EXPECT_FALSE(reader.next()->has_value());
  EXPECT_EQ(reader.buffered(), 2u);
}

TEST(LocalFrameCodec, HelloLimitUntilRaised) {
  // 4,096 bytes pass before the hello has been answered, 4,097 do not.
  {
    FrameReader reader;
    reader.feed(*frame_bytes(std::string(kHelloFrameLimit, 'h')));
    EXPECT_EQ((*reader.next())->size(), kHelloFrameLimit);
  }
  {
    FrameReader reader;
    reader.feed(unhex("00 00 10 01"));  // announces 4,097 bytes
    EXPECT_EQ(reader.next().error(), FrameError::TooLarge);
  }
  // Raised after the hello: a queued 65,536-byte frame is taken.
  FrameReader reader;
  // Both frames are fed while the hello limit still holds. The big one must not fail at that
  // point, so the limit that counts is the one in force when next reaches the frame.
  reader.feed(*frame_bytes("hello") + *frame_bytes(std::string(kFrameLimit, 'x')));
  EXPECT_EQ(**reader.next(), "hello");
  reader.set_limit(kFrameLimit);
  EXPECT_EQ((*reader.next())->size(), kFrameLimit);
}

TEST(LocalFrameCodec, OversizeLengthFailsForGoodWithoutBuffering) {
  FrameReader reader(kFrameLimit);
  reader.feed(unhex("ff ff ff ff"));
  EXPECT_EQ(reader.next().error(), FrameError::TooLarge);
  // Once a length was refused there is no way to find the next frame start, so even a valid frame
  // fed later must give the same error.
  reader.feed(*frame_bytes("late"));
  EXPECT_EQ(reader.next().error(), FrameError::TooLarge);
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
}  // namespace kova_wire::local
