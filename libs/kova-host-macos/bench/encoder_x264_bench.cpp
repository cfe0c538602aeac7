// The Encoder over the x264 session against x264 called directly.
//
// 240 frames of the moving synthetic picture at 1920×1080, 60 fps, with
// low-latency rate control. Ours goes through Encoder::encode_frame: the
// conversion, the hand-over to the session's thread, the in-flight wait and
// the Annex B output. The reference does the same conversion and calls
// x264_encoder_encode with the session's own parameters. Only the encoding
// is timed (drawing the picture is not); the target is at least 0.95 of the
// reference's throughput. Counters: p50 and p95 per frame in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kova_agent/synthetic.hpp"
#include "kova_host_macos/encode/convert.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_host_macos/encode/x264_backend.hpp"
#include "kova_host_macos/encode/x264_params.hpp"

namespace {

namespace enc = kova_host_macos::encode;
namespace synthetic = kova_agent::synthetic;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kFrames = 240;
constexpr std::uint32_t kBitrate = 10'000'000;

class MovingPicture {
 public:
  MovingPicture() : texture_(kWidth, kHeight), pixels_(std::size_t{kWidth} * kHeight * 4) {}
  const std::vector<std::uint8_t>& draw(std::uint64_t frame) {
    synthetic::draw_test_picture(pixels_, {.width = kWidth,
                                           .height = kHeight,
                                           .frame = frame,
                                           .mode = synthetic::MotionMode::Video,
                                           .cut_period = 0,
                                           .capture_ms = 1'765'000'000'000 + frame * 16,
                                           .texture = &texture_});
    return pixels_;
  }

 private:
  synthetic::MotionTexture texture_;
  std::vector<std::uint8_t> pixels_;
};

void report(benchmark::State& state, std::vector<double>& frame_ms) {
  if (frame_ms.empty()) return;
  std::sort(frame_ms.begin(), frame_ms.end());
  const auto at = [&](double q) { return frame_ms[std::min(frame_ms.size() - 1, std::size_t(q * double(frame_ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["frames/s"] = benchmark::Counter(double(frame_ms.size()), benchmark::Counter::kIsRate);
}

void EncoderX264_Ours(benchmark::State& state) {
  MovingPicture picture;
  std::vector<double> frame_ms;
  for (auto _ : state) {
    // A loaded machine must not turn a slow frame into a time-out: the wait
    // is still there, only longer.
    enc::Encoder::Options options;
    options.output_wait = std::chrono::seconds(5);
    enc::Encoder encoder(enc::make_x264_backend(), enc::StreamParams{}, options);
    if (auto info = encoder.configure({enc::Codec::H264, kWidth, kHeight, kFps, kBitrate, true, false}); !info) {
      state.SkipWithError(info.error().text().c_str());
      return;
    }
    double seconds = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      const auto& px = picture.draw(f);
      enc::Frame frame;
      frame.capture_us = 1'000'000 + std::uint64_t{f} * 16'667;
      frame.width = kWidth;
      frame.height = kHeight;
      frame.pixels = kova_host_macos::capture::RawPixels{px.data(), px.size(), kWidth * 4};
      const auto start = Clock::now();
      auto out = encoder.encode_frame(frame, {enc::RequestKind::Normal, 0});
      const std::chrono::duration<double> took = Clock::now() - start;
      if (!out || !*out) {
        state.SkipWithError(out ? "no frame" : out.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize((*out)->data.data());
      seconds += took.count();
      frame_ms.push_back(took.count() * 1e3);
    }
    state.SetIterationTime(seconds);
  }
  report(state, frame_ms);
}

void EncoderX264_Ref(benchmark::State& state) {
  MovingPicture picture;
  std::vector<double> frame_ms;
  enc::SessionSpec spec;
  spec.codec = enc::BackendCodec::H264;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.low_latency_rc = true;
  spec.fps = kFps;
  spec.bitrate = kBitrate;
  for (auto _ : state) {
    x264_param_t param;
    if (!enc::x264_session_params(spec, "H264_High_AutoLevel", false, kBitrate, param)) {
      state.SkipWithError("x264 parameters refused");
      return;
    }
    x264_t* x264 = x264_encoder_open(&param);
    if (!x264) {
      state.SkipWithError("x264_encoder_open failed");
      return;
    }
    enc::I420 yuv;
    double seconds = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      const auto& px = picture.draw(f);
      const auto start = Clock::now();
      enc::bgra_to_i420(px.data(), kWidth, kHeight, kWidth * 4, yuv);
      x264_picture_t in;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      in.img.plane[0] = yuv.y.data();
      in.img.plane[1] = yuv.u.data();
      in.img.plane[2] = yuv.v.data();
      in.img.i_stride[0] = int(kWidth);
      in.img.i_stride[1] = in.img.i_stride[2] = int(kWidth / 2);
      in.i_pts = 1'000'000 + std::int64_t{f} * 16'667;
      in.i_type = f == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
      x264_picture_t out;
      x264_nal_t* nals = nullptr;
      int count = 0;
      const int size = x264_encoder_encode(x264, &nals, &count, &in, &out);
      const std::chrono::duration<double> took = Clock::now() - start;
      if (size <= 0) {
        state.SkipWithError("x264 gave no frame");
        x264_encoder_close(x264);
        return;
      }
      benchmark::DoNotOptimize(nals[0].p_payload);
      seconds += took.count();
      frame_ms.push_back(took.count() * 1e3);
    }
    x264_encoder_close(x264);
    state.SetIterationTime(seconds);
  }
  report(state, frame_ms);
}

BENCHMARK(EncoderX264_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(EncoderX264_Ref)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
