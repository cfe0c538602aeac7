// The Encoder over the real x264 session: what leaves encode_frame must
// decode picture by picture, from the first frame and from any key frame.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cstdlib>
#include <vector>

#include "kova_host_macos/encode/convert.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_host_macos/encode/inflight.hpp"
#include "kova_host_macos/encode/sps.hpp"
#include "kova_host_macos/encode/x264_backend.hpp"

namespace {

using namespace kova_host_macos::encode;

class H264PictureDecoder {
 public:
  H264PictureDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
  }
  ~H264PictureDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // One picture per packet, or fails.
  bool decode(const std::vector<std::uint8_t>& annex_b) {
    buf_.assign(annex_b.begin(), annex_b.end());
    buf_.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = buf_.data();
    pkt_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  const AVFrame& frame() const { return *frame_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* pkt_ = av_packet_alloc();
  std::vector<std::uint8_t> buf_;
};

std::vector<std::uint8_t> moving_picture(std::uint32_t w, std::uint32_t h, int n) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const bool box = (x + static_cast<std::uint32_t>(n) * 5) % 80 < 20 && y % 60 < 30;
      p[0] = box ? 30 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = box ? 200 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = box ? 30 : 128;
      p[3] = 255;
    }
  return px;
}

TEST(EncoderOnX264, FramesDecodeAndRestartAtKeyFrames) {
  std::shared_ptr<EncoderBackend> backend = make_x264_backend();
  // A generous wait: a loaded machine must not turn into time-outs.
  Encoder enc(backend, StreamParams{}, Encoder::Options{nullptr, std::chrono::seconds(30)});
  const auto info = enc.configure(EncoderConfig{Codec::H265, 320, 240, 30, 1'000'000, true, true});
  ASSERT_TRUE(info.has_value()) << info.error().detail();
  EXPECT_EQ(info->description, "VideoToolbox H.264 (software, low-latency RC)");
  EXPECT_EQ(info->codec, Codec::H264);
  EXPECT_FALSE(info->hardware);
  EXPECT_FALSE(info->ltr);  // the software session has no long-term references
  EXPECT_EQ(enc.format(), (VideoFormat{Codec::H264, 320, 240, false, 8, false, false, std::nullopt}));

  H264PictureDecoder from_start;
  std::optional<H264PictureDecoder> rejoined;
  std::uint64_t t = 5'000'000;
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t w = i < 10 ? 320 : 160;
    const std::uint32_t h = i < 10 ? 240 : 120;
    if (i == 4) enc.set_target(2'000'000, 30);
    const auto px = moving_picture(w, h, i);
    Frame f;
    f.capture_us = t;
    t += 33'333;
    f.width = w;
    f.height = h;
    f.pixels = kova_host_macos::capture::RawPixels{px.data(), px.size(), w * 4};
    const RequestKind req = i == 6 ? RequestKind::Key : i == 8 ? RequestKind::RecoverFrom : RequestKind::Normal;
    auto out = enc.encode_frame(f, {req, 3});
    ASSERT_TRUE(out.has_value()) << out.error().detail();
    ASSERT_TRUE(out->has_value()) << "frame " << i;
    const EncodedFrame& e = **out;
    EXPECT_EQ(e.frame_number, static_cast<std::uint32_t>(i));
    EXPECT_EQ(e.capture_us, f.capture_us);
    const bool key = i == 0 || i == 6 || i == 8 || i == 10;  // 8: no references, so a key; 10: a new size
    EXPECT_EQ((e.flags & frame_flags::kKey) != 0, key) << "frame " << i;
    EXPECT_EQ(e.reference, key ? 0u : e.frame_number - 1);
    if (key) { EXPECT_EQ(sps::parameter_sets(e.data, false), (sps::CodedFormat{1, 8, 8})); }
    if (i == 6) rejoined.emplace();
    ASSERT_TRUE(from_start.decode(e.data)) << "frame " << i;
    EXPECT_EQ(from_start.frame().width, static_cast<int>(w));
    EXPECT_EQ(from_start.frame().height, static_cast<int>(h));
    EXPECT_EQ(from_start.frame().format, AV_PIX_FMT_YUV420P);
    if (rejoined) { EXPECT_TRUE(rejoined->decode(e.data)) << "frame " << i; }
  }
  const auto refused = enc.refused_properties();
  EXPECT_EQ(std::count(refused.begin(), refused.end(), "AverageBitRate"), 0);
  EXPECT_EQ(enc.counters().timeouts, 0u);
  EXPECT_EQ(enc.colour_tags().primaries, "ITU_R_709_2");
}

// A still picture (a soft gradient) with, where `box` says, a light square
// on it.
using kova_host_macos::capture::DirtyRect;
std::vector<std::uint8_t> still_picture(std::uint32_t w, std::uint32_t h, std::optional<DirtyRect> box) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const bool in = box && x >= box->x && x < box->x + box->width && y >= box->y && y < box->y + box->height;
      p[0] = in ? 240 : static_cast<std::uint8_t>(40 + x * 100 / w);
      p[1] = in ? 230 : static_cast<std::uint8_t>(60 + y * 100 / h);
      p[2] = in ? 220 : 90;
      p[3] = 255;
    }
  return px;
}

// The mean distance of the decoded luma from `px`'s own, inside `area`
// (clipped to the picture) or outside it.
double luma_distance(const AVFrame& decoded, const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                     const DirtyRect& area, bool inside) {
  I420 ref;
  bgra_to_i420(px.data(), w, h, w * 4, ref);
  double sum = 0, n = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool in = x >= area.x && x - area.x < area.width && y >= area.y && y - area.y < area.height;
      if (in != inside) continue;
      sum += std::abs(int(decoded.data[0][std::ptrdiff_t(y) * decoded.linesize[0] + x]) - int(ref.y[std::size_t{y} * w + x]));
      ++n;
    }
  return n == 0 ? 0 : sum / n;
}

// With dirty rectangles only the blocks they touch are taken afresh, and
// the rest of the picture stays as it was; a key frame, and a frame after
// one the encoder did not take, are taken whole whatever the list says.
TEST(EncoderOnX264, DirtyRectanglesBringTheirBlocksUpToDate) {
  // 328 × 232: the last column and row of blocks are half blocks.
  constexpr std::uint32_t w = 328, h = 232;
  struct Case {
    const char* name;
    DirtyRect square;  // what changes, and the list that says so
  };
  const Case cases[] = {
      {"inside", {40, 50, 30, 20}},
      {"edge blocks", {300, 210, 28, 22}},
      {"beyond the picture", {310, 100, 1000, 1000}},
  };
  const DirtyRect none{0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(make_x264_backend(), StreamParams{}, Encoder::Options{nullptr, std::chrono::seconds(30)});
    ASSERT_TRUE(enc.configure(EncoderConfig{Codec::H264, w, h, 30, 2'000'000, true, false}).has_value());
    H264PictureDecoder decoder;
    std::uint64_t t = 1'000'000;
    const auto encode = [&](const std::vector<std::uint8_t>& px, std::optional<std::vector<DirtyRect>> dirty,
                            RequestKind request = RequestKind::Normal, std::size_t length = 0) {
      Frame f;
      f.capture_us = t += 33'333;
      f.width = w;
      f.height = h;
      f.pixels = kova_host_macos::capture::RawPixels{px.data(), length ? length : px.size(), w * 4};
      if (dirty) f.dirty = std::span<const DirtyRect>(*dirty);
      return enc.encode_frame(f, {request, 0});
    };
    const auto decode = [&](const std::vector<std::uint8_t>& px, std::optional<std::vector<DirtyRect>> dirty,
                            RequestKind request = RequestKind::Normal) {
      auto out = encode(px, std::move(dirty), request);
      ASSERT_TRUE(out.has_value() && out->has_value());
      EXPECT_EQ(((*out)->flags & frame_flags::kKey) != 0, request == RequestKind::Key);
      ASSERT_TRUE(decoder.decode((*out)->data));
    };

    // A still picture, coded until it is fine, then the square with its rectangle.
    const auto still = still_picture(w, h, std::nullopt);
    for (int i = 0; i < 6; ++i) decode(still, std::vector<DirtyRect>{}, i == 0 ? RequestKind::Key : RequestKind::Normal);
    const auto square = still_picture(w, h, c.square);
    decode(square, std::vector<DirtyRect>{none, c.square});
    EXPECT_LT(luma_distance(decoder.frame(), square, w, h, c.square, true), 4);
    EXPECT_LT(luma_distance(decoder.frame(), square, w, h, c.square, false), 4);

    // Back to the still picture with a list that leaves the square out: its
    // blocks keep the square, until a key frame takes the picture whole.
    decode(still, std::vector<DirtyRect>{});
    EXPECT_LT(luma_distance(decoder.frame(), square, w, h, c.square, true), 4);
    decode(still, std::vector<DirtyRect>{}, RequestKind::Key);
    EXPECT_LT(luma_distance(decoder.frame(), still, w, h, c.square, true), 4);

    // A frame the encoder refuses (its buffer is short) is not in the
    // session's picture: the next one is taken whole, its list untrusted.
    EXPECT_FALSE(encode(square, std::nullopt, RequestKind::Normal, w * 4).has_value());
    decode(square, std::vector<DirtyRect>{});
    EXPECT_LT(luma_distance(decoder.frame(), square, w, h, c.square, true), 4);
  }
}

// A picture the session refuses is not in its planes: the one after it is
// converted whole, whatever its list says.
TEST(EncoderOnX264, SessionTakesThePictureAfterARefusedOneWhole) {
  constexpr std::uint32_t w = 128, h = 96;
  const DirtyRect box{16, 16, 32, 32};
  auto session = make_x264_backend()->create({.codec = BackendCodec::H264, .width = w, .height = h},
                                             [](BackendOutput) { ADD_FAILURE() << "callback"; });
  ASSERT_TRUE(session.has_value());
  H264PictureDecoder decoder;
  // The output as the encoder hands it on: parameter sets first on a key frame.
  const auto decode = [&](BackendOutput out) {
    const auto made = inflight::make_frame_output(std::move(out));
    const auto* coded = std::get_if<inflight::CodedFrame>(&made);
    return coded != nullptr && decoder.decode(coded->data);
  };
  const auto still = still_picture(w, h, std::nullopt), square = still_picture(w, h, box);
  const std::vector<DirtyRect> nothing;
  SubmitOptions key;
  key.force_key = true;
  auto first = (*session)->encode_inline({still.data(), w, h, w * 4, std::nullopt}, key);
  ASSERT_TRUE(first.has_value() && decode(std::move(*first)));
  SubmitOptions next;
  next.pts_us = 33'333;
  EXPECT_FALSE((*session)->encode_inline({square.data(), w, h, w * 2, std::nullopt}, next).has_value());
  auto after = (*session)->encode_inline({square.data(), w, h, w * 4, std::span<const DirtyRect>(nothing)}, next);
  ASSERT_TRUE(after.has_value() && decode(std::move(*after)));
  EXPECT_LT(luma_distance(decoder.frame(), square, w, h, box, true), 4);
}

}  // namespace
