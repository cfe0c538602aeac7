// The fake platform's synthetic encoder: real frames of the test picture,
// decoded here, carrying the capture time in their time bar.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <thread>

#include "kova_agent/fake_platform.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_test/time_bar.hpp"

namespace kova_host::agent::fake {
namespace {

namespace ipc = kova_wire::compact::ipc;

// One picture per packet (low delay), or fails.
class VtDecoder {
 public:
  explicit VtDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  ~VtDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool decode(const Bytes& annex_b) {
    if (!ok_) return false;
    padded_.assign(annex_b.begin(), annex_b.end());
    padded_.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded_.data();
    pkt_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  const AVFrame& frame() const { return *frame_; }

  // The luma plane as grey BGRA, enough for the time bar.
  Bytes grey_bgra() const {
    const auto w = static_cast<std::size_t>(frame_->width);
    const auto h = static_cast<std::size_t>(frame_->height);
    Bytes out(w * h * 4, 255);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t l = frame_->data[0][y * static_cast<std::size_t>(frame_->linesize[0]) + x];
        std::uint8_t* p = &out[(y * w + x) * 4];
        p[0] = p[1] = p[2] = l;
      }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* pkt_ = av_packet_alloc();
  Bytes padded_;
  bool ok_ = false;
};

TEST(SyntheticVt, FramesDecodeAndCarryTheirCaptureTime) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  // A generous frame wait: a loaded machine must not turn into dropped frames.
  FakePlatform p(1280, 720, true, std::nullopt, monotonic_clock(), std::chrono::seconds(30));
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

  std::vector<ipc::VideoFrame> frames;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (frames.size() < 8 && std::chrono::steady_clock::now() < give_up) {
    if (frames.size() == 4) p.request_key_frame(2);
    while (auto m = rx.try_recv())
      if (auto* f = std::get_if<ipc::VideoFrame>(&*m)) frames.push_back(std::move(*f));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p.stop_capture(2);
  const std::uint64_t after_ms = synthetic::wall_clock_ms();
  ASSERT_GE(frames.size(), 8u);

  VtDecoder decoder(started->codec == 2 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  std::optional<VtDecoder> rejoined;  // starts at the second key frame
  std::uint64_t last_bar = 0;
  int keys = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.stream, 2);
    EXPECT_EQ(f.start, 7u);
    EXPECT_EQ(f.lease, 11u);
    EXPECT_EQ(f.frame, i);
    const bool key = (f.flags & ipc::kFrameKey) != 0;
    if (i == 0) EXPECT_TRUE(key);
    EXPECT_EQ(f.reference, key ? std::nullopt : std::optional<std::uint32_t>(f.frame - 1)) << i;
    keys += key;
    if (key && i > 0 && !rejoined) rejoined.emplace(started->codec == 2 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ASSERT_TRUE(decoder.decode(f.data)) << "frame " << i;
    if (rejoined) EXPECT_TRUE(rejoined->decode(f.data)) << "frame " << i;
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
  EXPECT_GE(keys, 2);  // frame 0 and the requested one
  EXPECT_TRUE(rejoined.has_value());
}

}  // namespace
}  // namespace kova_host::agent::fake
