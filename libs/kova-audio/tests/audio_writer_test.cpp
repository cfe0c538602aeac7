/*
 * Checks the byte layout of written audio datagrams, which redundant blocks are given up to meet a
 * size limit, and what the send queue records. Packets are built with recognisable byte patterns,
 * written out, and then compared byte by byte or parsed back.
 */
#include "kova_audio/audio_writer.hpp"

#include <gtest/gtest.h>

#include "audio_test_support.hpp"

namespace kova_audio {
namespace {

SharedBytes bytes(std::size_t n, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

// Builds a packet whose header fields have distinct bytes, so a swapped or reversed field shows
// up. Each length in red adds a block one 20 ms frame (960 samples) further back, filled with its
// distance: 1, then 2.
AudioPacket packet(std::size_t payload, std::vector<std::size_t> red) {
  AudioPacket p;
  p.payload = bytes(payload, 0xAA);
  p.counter = 0x01020304;
  p.sample_pos = 0x05060708;
  p.epoch = 0x090A0B0C;
  p.capture_us = 0x0D0E0F10;
  p.stream = 64;
  p.flags = kAudioFlagVoice;
  p.duration_ms = 20;
  std::uint32_t back = 1;
  for (std::size_t len : red) {
    p.red.push_back(RedBlock{p.counter - back, p.sample_pos - 960 * back, 20, bytes(len, static_cast<std::uint8_t>(back))});
    ++back;
  }
  return p;
}

TEST(AudioWriter, LaysOutHeaderPayloadAndRedBlocksBigEndian) {
  const auto d = write_audio_datagram(packet(3, {2}), 1200);
  ASSERT_TRUE(d);
  // The RED block carries its own counter and position: 0x01020304 - 1 ends in 3, and 0x05060708 -
  // 960 is 0x05060348.
  const std::vector<std::uint8_t> expected = {
      3, 2, 0, 0, 64, 20, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // header
      0xAA, 0xAA, 0xAA,                                                                 // payload
      1, 2, 3, 3, 5, 6, 3, 0x48, 20, 0, 2, 1, 1};                                       // RED block
  EXPECT_EQ(*d, expected);
}

TEST(AudioWriter, DropsRedBlocksLastFirstUntilItFits) {
  struct Case {
    std::size_t max, payload;
    std::vector<std::size_t> red;
    std::optional<std::size_t> size;
    std::size_t blocks;
  };
  // The header takes 24 bytes and each RED block 11 plus its data, so the first case is 24 + 400 +
  // 411 = 835 with one block and 1,246 with two. The last case would fit its limit at 65,560
  // bytes, so only the length field can refuse it.
  const Case cases[] = {
      {1200, 400, {400, 400}, 835, 1},     // 1,246 too large: the second block goes
      {1200, 1100, {100}, 1124, 0},        // 1,235 too large: the only block goes
      {1200, 1177, {}, std::nullopt, 0},   // 1,201 bytes: nothing fits
      {1200, 1176, {}, 1200, 0},           // exactly the limit
      {1200, 100, {100, 100}, 346, 2},     // everything fits
      {70000, 65536, {}, std::nullopt, 0}, // payload length beyond 16 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << " max " << c.max);
    const auto d = write_audio_datagram(packet(c.payload, c.red), c.max);
    ASSERT_EQ(d.has_value(), c.size.has_value());
    if (!d) continue;
    EXPECT_EQ(d->size(), *c.size);
    const auto back = test::read_audio(*d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->red_count, c.blocks);
    if (c.blocks >= 1) {
      EXPECT_EQ(back->red[0].counter, 0x01020303u);  // the previous frame stays
    }
  }
}

TEST(AudioWriter, QueueKeepsLastAudioTimeForNonSilenceOnly) {
  AudioSendQueue q;
  const Instant t0{};
  queue_audio_datagram(q, packet(100, {100}), t0, 1200);
  ASSERT_EQ(q.datagrams.size(), 1u);
  EXPECT_EQ(q.last_audio_time, t0);

  // The silence packet and the oversized one below are queued at later times than t0, so a wrong
  // update of the last audio time would be seen. Silence is still sent; the oversized packet
  // leaves the queue unchanged.
  AudioPacket silence;
  silence.flags = kAudioFlagSilence;
  silence.duration_ms = 200;
  queue_audio_datagram(q, silence, t0 + std::chrono::seconds(1), 1200);
  EXPECT_EQ(q.datagrams.size(), 2u);
  EXPECT_EQ(q.last_audio_time, t0);

  queue_audio_datagram(q, packet(1177, {}), t0 + std::chrono::seconds(2), 1200);  // cannot fit
  EXPECT_EQ(q.datagrams.size(), 2u);
  EXPECT_EQ(q.last_audio_time, t0);
}

}  // namespace
}  // namespace kova_audio
