// The Encoder over the x264 session against x264 called directly.
//
// 240 frames of the moving synthetic picture at 1920×1080, 60 fps, with
// low-latency rate control. Ours goes through Encoder::encode_frame: the
// conversion, the hand-over to the session's thread, the in-flight wait and
// the Annex B output. The reference does the same conversion and calls
// x264_encoder_encode with the session's own parameters. Only the encoding
// is timed (drawing the picture is not); the target is at least 0.95 of the
// reference's throughput. Counters: p50 and p95 per frame in milliseconds.
//
// BgraToI420 times the 4:2:0 conversion of one 1920×1080 picture against the
// plain loop over 2×2 blocks with the same integer arithmetic; both give the
// same planes.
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

// Both encoder benchmarks and both conversion benchmarks share these constants, so each pair works
// on the same picture size. The sides are even, which the 4:2:0 loops below rely on.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kFrames = 240;
// At 60 fps this allows about 166.7 kbit a frame, the figure to hold the kbit/frame counter
// against.
constexpr std::uint32_t kBitrate = 10'000'000;

// Owns one 8,294,400-byte picture and the texture it is drawn from. The reference that draw
// returns is to the same buffer each time, so a frame's pixels must be used before the next draw
// overwrites them.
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

// Sorts the caller's samples in place, so it runs once after the timing loop, when frame order no
// longer matters. The early return keeps an empty list from a division by zero and from size() - 1
// wrapping around.
void report(benchmark::State& state, std::vector<double>& frame_ms, std::uint64_t bytes) {
  if (frame_ms.empty()) return;
  // The same rate on both sides: the same work for the codec.
  state.counters["kbit/frame"] = double(bytes) * 8 / 1000 / double(frame_ms.size());
  std::sort(frame_ms.begin(), frame_ms.end());
  // The index is truncated and capped at the last sample. With 720 samples, 0.50 picks index 360
  // and 0.95 picks index 684 of the sorted list.
  const auto at = [&](double q) { return frame_ms[std::min(frame_ms.size() - 1, std::size_t(q * double(frame_ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  // A rate counter is divided by the measured time, which is the manual time here, so drawing does
  // not lower the figure.
  state.counters["frames/s"] = benchmark::Counter(double(frame_ms.size()), benchmark::Counter::kIsRate);
}

// A new encoder is configured for each iteration, outside the timed span, so no run inherits
// reference frames or rate-control state from the one before.
void EncoderX264_Ours(benchmark::State& state) {
  MovingPicture picture;
  std::vector<double> frame_ms;
  std::uint64_t bytes = 0;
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
      // Steps of 16,667 µs match 60 fps. The reference uses the same numbers as its pts, so both
      // sides see the same timing.
      frame.capture_us = 1'000'000 + std::uint64_t{f} * 16'667;
      frame.width = kWidth;
      frame.height = kHeight;
      // Only a view of the picture's buffer, with rows of 7680 bytes; nothing is drawn again until
      // encode_frame has returned.
      frame.pixels = kova_host_macos::capture::RawPixels{px.data(), px.size(), kWidth * 4};
      const auto start = Clock::now();
      auto out = encoder.encode_frame(frame, {enc::RequestKind::Normal, 0});
      const std::chrono::duration<double> took = Clock::now() - start;
      // Two things can go wrong: an error, or a success that carries no frame. Either ends the
      // benchmark, because the comparison needs one output for each input.
      if (!out || !*out) {
        state.SkipWithError(out ? "no frame" : out.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize((*out)->data.data());
      bytes += (*out)->data.size();
      seconds += took.count();
      frame_ms.push_back(took.count() * 1e3);
    }
    // Only the sum of the encode_frame spans is reported; the registration with UseManualTime
    // makes this call necessary in each iteration.
    state.SetIterationTime(seconds);
  }
  report(state, frame_ms, bytes);
}

void EncoderX264_Ref(benchmark::State& state) {
  MovingPicture picture;
  std::vector<double> frame_ms;
  std::uint64_t bytes = 0;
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
    // Kept outside the frame loop so that the same planes can serve all 240 frames.
    enc::I420 yuv;
    double seconds = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      const auto& px = picture.draw(f);
      const auto start = Clock::now();
      enc::bgra_to_i420(px.data(), kWidth, kHeight, kWidth * 4, yuv);
      // The picture is only initialised and then pointed at the planes of yuv, which keeps
      // ownership. x264_picture_clean must not be called on it, as that would free memory x264 did
      // not allocate.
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
      // The stream opens with a forced IDR frame; x264 chooses the type of the rest.
      in.i_type = f == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
      x264_picture_t out;
      x264_nal_t* nals = nullptr;
      int count = 0;
      // Returns the total payload size of all NAL units. Zero means the frame was held back and a
      // negative value is an error; both count as failure below, so the parameters must give
      // output without delay.
      const int size = x264_encoder_encode(x264, &nals, &count, &in, &out);
      const std::chrono::duration<double> took = Clock::now() - start;
      if (size <= 0) {
        state.SkipWithError("x264 gave no frame");
        // The handle is a raw pointer, so this early exit has to close it too.
        x264_encoder_close(x264);
        return;
      }
      benchmark::DoNotOptimize(nals[0].p_payload);
      bytes += std::uint64_t(size);
      seconds += took.count();
      frame_ms.push_back(took.count() * 1e3);
    }
    x264_encoder_close(x264);
    state.SetIterationTime(seconds);
  }
  report(state, frame_ms, bytes);
}

// BT.709 video range scaled by 2^16, as the conversion has them.
constexpr int kYr = 11966, kYg = 40254, kYb = 4064;
// The chroma weights add up to -1 here and 0 for V, so greys land on 128.
constexpr int kUr = -6596, kUg = -22189, kUb = 28784;
constexpr int kVr = 28784, kVg = -26145, kVb = -2639;

std::uint8_t block_luma(const std::uint8_t* p) {
  // Bytes are in B, G, R, A order, so p[2] is red. Adding 32768, half of 2^16, rounds to nearest.
  return static_cast<std::uint8_t>(((kYr * p[2] + kYg * p[1] + kYb * p[0] + 32768) >> 16) + 16);
}

// Width and height must be even: each step reads and writes a whole 2×2 block, and an odd side
// would run past the last row or column.
void plain_bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                        enc::I420& out) {
  const std::size_t cw = width / 2;
  out.width = width;
  out.height = height;
  out.y.resize(std::size_t{width} * height);
  out.u.resize(cw * (height / 2));
  out.v.resize(cw * (height / 2));
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* p0 = bgra + std::size_t{row} * stride;
    const std::uint8_t* p1 = p0 + stride;
    for (std::uint32_t col = 0; col < width; col += 2) {
      const std::uint8_t* a = p0 + std::size_t{col} * 4;
      const std::uint8_t* b = p1 + std::size_t{col} * 4;
      out.y[std::size_t{row} * width + col] = block_luma(a);
      out.y[std::size_t{row} * width + col + 1] = block_luma(a + 4);
      out.y[std::size_t{row + 1} * width + col] = block_luma(b);
      out.y[std::size_t{row + 1} * width + col + 1] = block_luma(b + 4);
      // Sums of four samples, at most 1020, are left undivided so that the chroma is rounded only
      // once.
      const int r = a[2] + a[6] + b[2] + b[6];
      const int g = a[1] + a[5] + b[1] + b[5];
      const int bl = a[0] + a[4] + b[0] + b[4];
      // For row 2 and column 4 of a 1920-wide picture this is 1 * 960 + 2 = 962.
      const std::size_t c = (row / 2) * cw + col / 2;
      // The shift of 18 removes the 2^16 scale and divides by the four pixels. A pure blue block
      // gives 112 + 128 = 240.
      out.u[c] = static_cast<std::uint8_t>(((kUr * r + kUg * g + kUb * bl + (1 << 17)) >> 18) + 128);
      out.v[c] = static_cast<std::uint8_t>(((kVr * r + kVg * g + kVb * bl + (1 << 17)) >> 18) + 128);
    }
  }
}

template <typename Convert>
void run_conversion(benchmark::State& state, Convert convert) {
  MovingPicture picture;
  const auto& px = picture.draw(7);
  enc::I420 ours, plain;
  // Both conversions run once before timing and must agree byte for byte; otherwise their times
  // would not be for the same work.
  enc::bgra_to_i420(px.data(), kWidth, kHeight, kWidth * 4, ours);
  plain_bgra_to_i420(px.data(), kWidth, kHeight, kWidth * 4, plain);
  if (ours.y != plain.y || ours.u != plain.u || ours.v != plain.v) {
    state.SkipWithError("the conversions differ");
    return;
  }
  // Reused by all iterations, so the plain loop's resize allocates only the first time.
  enc::I420 out;
  for (auto _ : state) {
    convert(px.data(), kWidth, kHeight, kWidth * 4, out);
    benchmark::DoNotOptimize(out.y.data());
    benchmark::ClobberMemory();
  }
}

void BgraToI420_Ours(benchmark::State& state) { run_conversion(state, enc::bgra_to_i420); }
void BgraToI420_Ref(benchmark::State& state) { run_conversion(state, plain_bgra_to_i420); }

BENCHMARK(BgraToI420_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BgraToI420_Ref)->Unit(benchmark::kMillisecond);
// The fixed count gives both sides 3 * 240 = 720 frame samples.
BENCHMARK(EncoderX264_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(EncoderX264_Ref)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
