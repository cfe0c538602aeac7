// The fake platform's synthetic encoder: real frames of the test picture,
// decoded here, carrying the capture time in their time bar.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kova_agent/fake_platform.hpp"
#include "kova_host_macos/agent_ports.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_test/time_bar.hpp"
#include "vt_decoder.hpp"

namespace kova_agent::fake {
namespace {

namespace ipc = kova_wire::compact::ipc;

// The wanted codec is H.265, but a viewer that decodes only H.264 gets H.264.
TEST(SyntheticVt, TheViewersDecodersChooseTheCodec) {
  for (const auto& [decoders, codec] : {std::pair{std::vector<std::int32_t>{1}, 1}, {{2}, 2}}) {
    auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
    FakePlatform p(320, 240, kova_host_macos::make_encoder_backend(), std::nullopt, monotonic_clock(),
                   std::chrono::seconds(30));
    StreamConfig c;
    c.stream = 2;
    c.decoders = decoders;
    c.fps = 30;
    c.bitrate = 1'000'000;
    const auto started = p.start_capture(c, 11, tx);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->codec, codec) << decoders.size();
    p.stop_capture(2);
  }
}

TEST(SyntheticVt, FramesDecodeAndCarryTheirCaptureTime) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  // A generous frame wait: a loaded machine must not turn into dropped frames.
  FakePlatform p(1280, 720, kova_host_macos::make_encoder_backend(), std::nullopt, monotonic_clock(),
                 std::chrono::seconds(30));
  StreamConfig c;
  c.stream = 2;
  c.epoch = 7;
  c.display = 1;
  c.decoders = {2, 1};
  c.fps = 30;
  c.bitrate = 4'000'000;
  const std::uint64_t before_ms = synthetic::wall_clock_ms();
  const auto started = p.start_capture(c, 11, tx);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->codec == 1 || started->codec == 2) << started->codec;
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->height, 720u);

  // A key request once three frames are out, then a recovery once the
  // requested key frame came; until three key frames and eight frames.
  std::vector<ipc::VideoFrame> frames;
  int keys_seen = 0;
  bool asked_key = false;
  bool asked_recovery = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((frames.size() < 8 || keys_seen < 3) && std::chrono::steady_clock::now() < give_up) {
    while (auto m = rx.try_recv()) {
      if (auto* f = std::get_if<ipc::VideoFrame>(&*m)) {
        keys_seen += (f->flags & ipc::kFrameKey) != 0;
        frames.push_back(std::move(*f));
      }
    }
    if (!asked_key && frames.size() >= 3) {
      p.request_key_frame(2);
      asked_key = true;
    }
    if (!asked_recovery && keys_seen >= 2) {
      p.recover_stream(2, 5);  // no long-term references here: a key frame
      asked_recovery = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p.stop_capture(2);
  const std::uint64_t after_ms = synthetic::wall_clock_ms();
  ASSERT_GE(frames.size(), 8u);

  testing::VtDecoder decoder(started->codec == 2 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  std::optional<testing::VtDecoder> rejoined;  // starts at the second key frame
  std::uint64_t last_bar = 0;
  int keys = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.stream, 2);
    EXPECT_EQ(f.start, 7u);
    EXPECT_EQ(f.lease, 11u);
    EXPECT_EQ(f.frame, i);
    const bool key = (f.flags & ipc::kFrameKey) != 0;
    if (i == 0) { EXPECT_TRUE(key); }
    EXPECT_EQ(f.reference, key ? std::nullopt : std::optional<std::uint32_t>(f.frame - 1)) << i;
    keys += key;
    if (key && i > 0 && !rejoined) rejoined.emplace(started->codec == 2 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ASSERT_TRUE(decoder.decode(f.data)) << "frame " << i;
    if (rejoined) { EXPECT_TRUE(rejoined->decode(f.data)) << "frame " << i; }
    EXPECT_EQ(decoder.frame().width, 1280);
    EXPECT_EQ(decoder.frame().height, 720);
    EXPECT_EQ(decoder.frame().format, AV_PIX_FMT_YUV420P);
    const Bytes grey = decoder.grey_bgra();
    const auto bar = kova_test::read_time_bar(grey, 1280, 720);
    ASSERT_TRUE(bar.has_value()) << "frame " << i;
    EXPECT_GE(*bar, before_ms);
    EXPECT_LE(*bar, after_ms);
    EXPECT_GE(*bar, last_bar);
    last_bar = *bar;
  }
  EXPECT_GE(keys, 3);  // frame 0, the requested one and the recovery
  EXPECT_TRUE(rejoined.has_value());
}

}  // namespace
}  // namespace kova_agent::fake
