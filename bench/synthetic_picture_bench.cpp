// Drawing one 3840 × 2160 synthetic test picture against copying a frame of
// the same size: a synthetic stream must draw well inside a 60 Hz frame, and
// within three copies of the frame is the target.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kova_agent/synthetic.hpp"

namespace {

namespace synthetic = kova_agent::synthetic;

// Times repeated drawing into one frame buffer and repeated memcpy into a buffer of equal size,
// 33,177,600 bytes each. Both loops report bytes per second from the same kBytes, so their times
// and rates compare directly. The buffers and the texture are made before timing, and the drawing
// loop changes just the frame number and capture time between passes.
constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

void draw_frames(benchmark::State& state, synthetic::MotionMode mode) {
  std::vector<std::uint8_t> frame(kBytes);
  const synthetic::MotionTexture texture(kWidth, kHeight);
  // Advances across passes, so successive pictures differ.
  std::uint64_t f = 0;
  for (auto _ : state) {
    // The initializers run in order, so capture_ms sees f after its increment: frame 0 is stamped
    // 1,765,000,000,001. The texture is passed by pointer and must outlive the call.
    synthetic::draw_test_picture(frame, synthetic::TestPictureInputs{.width = kWidth,
                                                                     .height = kHeight,
                                                                     .frame = f++,
                                                                     .mode = mode,
                                                                     .cut_period = 30,
                                                                     .capture_ms = 1'765'000'000'000 + f,
                                                                     .texture = &texture});
    benchmark::DoNotOptimize(frame.data());
    // Together with DoNotOptimize this makes the compiler treat the pixels as read, so the writes
    // can't be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void SyntheticPicture_OursDocument(benchmark::State& state) { draw_frames(state, synthetic::MotionMode::Document); }
void SyntheticPicture_OursVideo(benchmark::State& state) { draw_frames(state, synthetic::MotionMode::Video); }

void SyntheticPicture_RefMemcpy(benchmark::State& state) {
  // Both constructors write their whole buffer, which keeps the cost of first touching the memory
  // out of the loop.
  std::vector<std::uint8_t> source(kBytes, 0x5A);
  std::vector<std::uint8_t> frame(kBytes);
  for (auto _ : state) {
    std::memcpy(frame.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(SyntheticPicture_OursDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(SyntheticPicture_OursVideo)->Unit(benchmark::kMillisecond);
BENCHMARK(SyntheticPicture_RefMemcpy)->Unit(benchmark::kMillisecond);
