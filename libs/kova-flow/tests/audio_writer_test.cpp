/*
 * Checks the audio datagram writer: the exact bytes, which redundancy blocks it drops to meet a
 * size limit, and how two flows behave when a record is too large. RecordOf supplies records with
 * known contents, and parse_datagram reads the results back. Sizes follow from 24 header bytes,
 * the payload, and 11 bytes plus data for each RED block.
 */
#include "kova_flow/audio_writer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_flow/pass_flow.hpp"

#include "test_time.hpp"

namespace kova_flow {
namespace {

using testing::T0;

// Owns the bytes an `AudioRecord` borrows.
struct RecordOf {
  // record refers to these vectors, so they must outlive it. A copied RecordOf would have a record
  // that still refers to the original's bytes.
  std::vector<std::uint8_t> payload;
  std::vector<std::vector<std::uint8_t>> red_data;
  AudioRecord record;

  RecordOf(std::size_t payload_len, const std::vector<std::size_t>& red_lens) : payload(payload_len, 0xAA) {
    record.flags = datagram_flags::kAudioVoice;
    record.fields = {64, 20, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    record.payload = payload;
    red_data.reserve(red_lens.size());
    std::uint32_t back = 1;
    for (std::size_t len : red_lens) {
      // Block number back stands for the frame that many steps earlier: its counter is lower by
      // back, its position by 960 * back, and its data bytes are all equal to back. The newest
      // block comes first.
      red_data.emplace_back(len, static_cast<std::uint8_t>(back));
      record.red.push_back({record.fields.counter - back, record.fields.sample_pos - 960 * back, 20,
                            red_data.back()});
      ++back;
    }
  }
};

TEST(AudioWriter, LaysOutHeaderPayloadAndRedBlocksBigEndian) {
  const RecordOf r(3, {2});
  const auto d = write_audio_datagram(r.record, 1200);
  ASSERT_TRUE(d);
  // The RED block's counter ends in 3 instead of 4, and its position is 0x05060708 - 960 =
  // 0x05060348. Its 20, 0, 2 are the duration and the 16-bit length.
  const std::vector<std::uint8_t> expected = {
      3, 2, 0, 0, 64, 20, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // header
      0xAA, 0xAA, 0xAA,                                                                 // payload
      1, 2, 3, 3, 5, 6, 3, 0x48, 20, 0, 2, 1, 1};                                       // RED block
  EXPECT_EQ(*d, expected);
}

TEST(AudioWriter, DropsRedBlocksOlderFirstUntilItFits) {
  struct Case {
    const char* name;
    std::size_t max, payload;
    std::vector<std::size_t> red;
    std::optional<std::size_t> size;
    std::uint8_t blocks;
  };
  // Two blocks of 100 bytes with a payload of 100 take 24 + 100 + 111 + 111 = 346 bytes. The cases
  // beyond 16 bits raise the limit so that only the length field stands in the way. In the last
  // case the oversized block is dropped for size first, so its length no longer matters.
  const Case cases[] = {
      {"all blocks fit", 1200, 100, {100, 100}, 346, 2},
      {"exactly the limit with both", 346, 100, {100, 100}, 346, 2},
      {"older block goes", 1200, 400, {400, 400}, 835, 1},  // 1,246 is too large
      {"then the other", 1200, 1100, {100}, 1124, 0},       // 1,235 is too large
      {"both go", 300, 200, {100, 100}, 224, 0},
      {"primary exactly the limit", 1200, 1176, {}, 1200, 0},
      {"primary alone too big", 1200, 1177, {}, std::nullopt, 0},
      {"primary too big with blocks", 1200, 1177, {10, 10}, std::nullopt, 0},
      {"payload beyond 16 bits", 70000, 65536, {}, std::nullopt, 0},
      {"kept block beyond 16 bits", 140000, 100, {65536}, std::nullopt, 0},
      {"oversized block dropped for size", 1200, 100, {100, 65536}, 235, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordOf r(c.payload, c.red);
    const auto d = write_audio_datagram(r.record, c.max);
    ASSERT_EQ(d.has_value(), c.size.has_value());
    if (!d) continue;
    EXPECT_EQ(d->size(), *c.size);
    const auto parsed = parse_datagram(*d);
    ASSERT_TRUE(parsed);
    const auto& audio = std::get<Audio>(*parsed);
    EXPECT_EQ(audio.payload.size(), c.payload);
    EXPECT_EQ(audio.red_count, c.blocks);
    // red[0] must be the frame right before the primary, which shows that the older block was the
    // one dropped.
    if (c.blocks >= 1) {
      EXPECT_EQ(audio.red[0].counter, 0x01020303u);  // the previous frame stays
    }
  }
}

// Both flows hand a record that is too large with its redundancy to the
// writer: the frame goes out without its blocks instead of not at all.
TEST(AudioWriter, FlowsSendTheFrameWithFewerBlocks) {
  FlowSender sender(1200, T0);
  sender.controller().rate = 50e6;
  sender.set_pacer_rate(50e6);
  // A full token bucket, so pacing does not hold back the first datagram at T0.
  sender.pacer().tokens = sender.pacer().cap;
  PassFlow pass(1200);
  MediaFlow* flows[] = {&sender, &pass};
  for (MediaFlow* flow : flows) {
    SCOPED_TRACE(flow == &sender ? "FlowSender" : "PassFlow");
    const RecordOf fits_without(1100, {100});
    const RecordOf never_fits(1177, {});
    // 24 + 1,100 + 111 = 1,235 bytes is over the limit, so the block goes and 1,124 remain. The
    // second record has no block to give up and takes 1,201 bytes.
    flow->send_audio_frame_with(fits_without.record, T0);
    flow->send_audio_frame_with(never_fits.record, T0);
    const auto d = flow->poll_transmit(T0, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 1124u);
    const auto parsed = parse_datagram(*d);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Audio>(*parsed).red_count, 0);
    const auto next = flow->poll_transmit(T0, 0);
    // A flow may have some other datagram to send here. What must not appear is a second audio
    // datagram from never_fits.
    if (next) {
      EXPECT_NE((*next)[0], static_cast<std::uint8_t>(DatagramKind::AUDIO));
    }
  }
}

// Silence is queued but does not count as audio; a frame that cannot be
// written leaves the last audio time alone.
TEST(AudioWriter, LastAudioTimeFollowsQueuedVoiceOnly) {
  FlowSender sender(1200, T0);
  EXPECT_FALSE(sender.last_audio_time());
  const RecordOf voice(100, {});
  sender.send_audio_frame_with(voice.record, T0 + std::chrono::milliseconds(20));
  EXPECT_EQ(sender.last_audio_time(), T0 + std::chrono::milliseconds(20));
  RecordOf silence(3, {});
  silence.record.flags = datagram_flags::kAudioSilence;
  sender.send_audio_frame_with(silence.record, T0 + std::chrono::milliseconds(40));
  const RecordOf too_big(1177, {});
  sender.send_audio_frame_with(too_big.record, T0 + std::chrono::milliseconds(60));
  // Neither the silence at 40 ms nor the failed frame at 60 ms has moved the time on from 20 ms.
  EXPECT_EQ(sender.last_audio_time(), T0 + std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace kova_flow
