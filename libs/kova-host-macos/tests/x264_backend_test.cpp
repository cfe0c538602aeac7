/*
 * Checks the software H.264 path: generated BGRA pictures are converted to I420, encoded by the
 * x264 backend and decoded again with libavcodec. The conversion is held against swscale on its
 * own, because the encoder test measures its loss against that same conversion. One test drives a
 * session directly and collects its outputs through a callback; another goes through the in-flight
 * record, which waits for the output of each picture before the next is submitted. Outputs reach
 * the decoder in submit order, since later pictures depend on earlier ones.
 */
#include "kova_host_macos/encode/x264_backend.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <mutex>
#include <vector>

#include "kova_host_macos/encode/convert.hpp"
#include "kova_host_macos/encode/inflight.hpp"
#include "kova_host_macos/encode/sps.hpp"

namespace {

using namespace kova_host_macos::encode;
using Bytes = std::vector<std::uint8_t>;

// A moving picture with text-like edges and gradients.
Bytes synthetic_bgra(std::uint32_t w, std::uint32_t h, int frame) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // Dark bars 6 pixels wide repeat every 18 pixels in alternate bands of 10 rows, and move 4
      // pixels to the left per frame: columns 18 to 23 are dark in frame 0, columns 14 to 19 in
      // frame 1.
      const bool glyph = ((x + static_cast<std::uint32_t>(frame) * 4) / 6 % 3 == 0) && (y / 10 % 2 == 0);
      p[0] = glyph ? 20 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = glyph ? 20 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = glyph ? 20 : static_cast<std::uint8_t>(200 - (x + y) % 128);
      p[3] = 255;
    }
  return px;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Equal buffers have no error to divide by, so they get a fixed 99 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

TEST(BgraToI420, MatchesSwscaleReference) {
  const std::uint32_t w = 64, h = 32;
  const Bytes px = synthetic_bgra(w, h, 3);
  I420 ours;
  bgra_to_i420(px.data(), w, h, w * 4, ours);
  SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_BGRA, static_cast<int>(w),
                                   static_cast<int>(h), AV_PIX_FMT_YUV420P, SWS_POINT | SWS_ACCURATE_RND, nullptr,
                                   nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  // The reference has to follow the same rules as ours: BT.709 coefficients, with 0 for limited
  // range; 1 << 16 is 1.0 for contrast and saturation in 16.16 fixed point.
  sws_setColorspaceDetails(sws, coeffs, 0, coeffs, 0, 0, 1 << 16, 1 << 16);
  Bytes y(w * h), u(w * h / 4), v(w * h / 4);
  const std::uint8_t* src[] = {px.data()};
  const int src_stride[] = {static_cast<int>(w * 4)};
  std::uint8_t* dst[] = {y.data(), u.data(), v.data()};
  const int dst_stride[] = {static_cast<int>(w), static_cast<int>(w / 2), static_cast<int>(w / 2)};
  sws_scale(sws, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  sws_freeContext(sws);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(ours.y[i], y[i], 2) << "luma " << i;
  // The reference picks one sample per block with SWS_POINT; ours averages,
  // so compare loosely on the flat parts only through PSNR.
  EXPECT_GT(psnr(ours.u.data(), u.data(), u.size()), 25);
  EXPECT_GT(psnr(ours.v.data(), v.data(), v.size()), 25);
}

struct Decoder {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  Decoder() {
    ctx = avcodec_alloc_context3(codec);
    // Low delay and a single thread make the decoder return a picture for the packet just sent;
    // frame threads would hold pictures back and decode() would report failure.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
  }
  ~Decoder() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  // One picture per packet, or fails.
  bool decode(Bytes& annex_b) {
    // The packet only borrows the bytes: it has no buffer reference of its own, so av_packet_free
    // leaves the vector's memory alone.
    pkt->data = annex_b.data();
    pkt->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx, pkt) < 0) return false;
    return avcodec_receive_frame(ctx, frame) == 0;
  }
};

TEST(X264Backend, OutputDecodesFrameByFrame) {
  const std::uint32_t w = 320, h = 240;
  auto backend = make_x264_backend();
  EXPECT_EQ(backend->profiles(BackendCodec::Hevc), std::vector<std::string>{});
  SessionSpec spec{.codec = BackendCodec::H264, .width = w, .height = h, .require_hardware = true};
  // A software encoder cannot meet require_hardware, so the session is refused; the spec is
  // accepted below with the flag off.
  EXPECT_FALSE(backend->create(spec, [](BackendOutput) {}).has_value());

  std::mutex mu;
  std::vector<BackendOutput> outs;
  spec.require_hardware = false;
  spec.low_latency_rc = true;
  spec.bitrate = 4000000;
  auto session = backend->create(spec, [&](BackendOutput o) {
    std::lock_guard lock(mu);
    outs.push_back(std::move(o));
  });
  ASSERT_TRUE(session.has_value());
  auto& s = **session;
  EXPECT_FALSE(s.set_property("EnableLTR", true));
  EXPECT_TRUE(s.set_property("AverageBitRate", std::int64_t{2000000}));

  std::vector<Bytes> sources;
  for (int i = 0; i < 12; ++i) {
    // Growing the outer vector moves the inner ones, whose buffers stay where they are, so
    // pointers already submitted remain valid. The pictures are needed again for the comparison
    // after decoding.
    sources.push_back(synthetic_bgra(w, h, i));
    // Frames 0 and 7 are forced keys, and sequence starts at 1, so output i must carry i + 1.
    const SubmitOptions opt{.pts_us = i * 16667, .force_key = i == 0 || i == 7, .sequence = std::uint64_t(i + 1)};
    ASSERT_EQ(s.submit({sources.back().data(), w, h, w * 4}, opt), 0);
  }
  // All pending pictures have to be out before the count below, and outs is read from there on
  // without the lock.
  s.complete();
  s.invalidate();
  ASSERT_EQ(outs.size(), 12u);

  Decoder first;
  Decoder restarted;  // joins at the second key frame
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto& o = outs[i];
    ASSERT_EQ(o.status, 0);
    ASSERT_FALSE(o.dropped) << "frame " << i;
    EXPECT_EQ(o.sequence, i + 1);
    EXPECT_EQ(!o.not_sync, i == 0 || i == 7) << i;
    Bytes stream;
    if (!o.not_sync) {
      for (const auto& ps : o.parameter_sets) {
        // Parameter sets come without start codes and apart from the sample, so each gets one and
        // they precede the picture in the stream.
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), ps.begin(), ps.end());
      }
      EXPECT_EQ(sps::parameter_sets(stream, false), (sps::CodedFormat{1, 8, 8}));
    }
    ASSERT_TRUE(sps::to_annex_b(o.sample, o.nal_length_size, stream).has_value());
    ASSERT_TRUE(first.decode(stream)) << "frame " << i;
    EXPECT_EQ(first.frame->width, static_cast<int>(w));
    EXPECT_EQ(first.frame->height, static_cast<int>(h));
    EXPECT_EQ(first.frame->format, AV_PIX_FMT_YUV420P);
    I420 src;
    bgra_to_i420(sources[i].data(), w, h, w * 4, src);
    // Rows are copied one by one because linesize may be larger than the width.
    Bytes luma(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
      std::copy_n(first.frame->data[0] + std::size_t(y) * first.frame->linesize[0], w, luma.begin() + y * w);
    EXPECT_GE(psnr(luma.data(), src.y.data(), luma.size()), 35) << "frame " << i;
    // The second decoder has seen nothing before frame 7, so it succeeds only if that key frame
    // carries its parameter sets and later frames refer to nothing older.
    if (i >= 7) {
      Bytes copy = stream;
      EXPECT_TRUE(restarted.decode(copy)) << "frame " << i;
    }
  }
}

TEST(X264Backend, ThroughTheInFlightRecord) {
  const std::uint32_t w = 256, h = 144;
  auto backend = make_x264_backend();
  auto record = std::make_shared<inflight::InFlight>();
  auto session = backend->create({.codec = BackendCodec::H264, .width = w, .height = h, .bitrate = 2000000},
                                 inflight::output_callback(record));
  ASSERT_TRUE(session.has_value());
  Decoder dec;
  for (int i = 0; i < 4; ++i) {
    const Bytes px = synthetic_bgra(w, h, i);
    // A generous limit: the output arrives long before it.
    auto done = inflight::submit_and_wait(*record, **session, {px.data(), w, h, w * 4},
                                          {.pts_us = i * 33333, .force_key = i == 0}, std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<inflight::FrameOutput>(done)) << i;
    auto& frame = std::get<inflight::CodedFrame>(std::get<inflight::FrameOutput>(done));
    EXPECT_EQ(frame.key, i == 0);
    if (frame.key) EXPECT_EQ(frame.ycbcr_matrix, "ITU_R_709_2");
    ASSERT_TRUE(dec.decode(frame.data)) << i;
  }
  // A picture of the wrong size is refused, and nothing is left waiting.
  const Bytes small = synthetic_bgra(64, 64, 0);
  auto refused = inflight::submit_and_wait(*record, **session, {small.data(), 64, 64, 256}, {});
  ASSERT_TRUE(std::holds_alternative<inflight::SubmitError>(refused));
  // The text names a VideoToolbox call although the session comes from the x264 backend; the match
  // is on the whole string, number included.
  EXPECT_EQ(std::get<inflight::SubmitError>(refused).detail, "VTCompressionSessionEncodeFrame failed (-12902)");
  (*session)->invalidate();
}

}  // namespace
