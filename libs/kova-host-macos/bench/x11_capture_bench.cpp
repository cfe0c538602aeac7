// One damaged 1920×1080 frame grabbed from X11 and delivered to the sink,
// against a memcpy of the same 8 MB.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/linux/x11_capture.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "../tests/xvfb.hpp"

#include <X11/Xlib.h>

namespace {

using namespace kova_host_macos;

// Shared by the stream's delivery thread, which counts, and the benchmark thread, which waits; mu
// guards frames.
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t frames = 0;
};

class CountingSink final : public capture::StreamSink {
 public:
  // The stream owns the sink, so the counter is held by shared pointer and stays readable from the
  // benchmark.
  explicit CountingSink(std::shared_ptr<Delivered> d) : d_(std::move(d)) {}
  void on_frame(const capture::CapturedFrame&) override {
    // Counting under the lock means a waiter cannot miss the change between testing its condition
    // and going to sleep.
    std::lock_guard lock(d_->mu);
    ++d_->frames;
    d_->cv.notify_all();
  }
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {}
  std::expected<void, MacError> on_stopped(const MacError& e) override { return std::unexpected(e); }

 private:
  std::shared_ptr<Delivered> d_;
};

void X11Capture_Ours(benchmark::State& state) {
  kova_test::Xvfb xvfb("1920x1080x24");
  std::shared_ptr<display::DisplayPort> displays = std::move(*display::make_x11_display_port(xvfb.name()));
  auto backend = *capture::make_x11_capture_backend(xvfb.name());
  auto delivered = std::make_shared<Delivered>();
  capture::CaptureStream handle(backend, displays, {}, 3, false);
  capture::CaptureConfig config;
  config.display = display::active_displays(*displays).at(0).display_id;
  // The minimum interval is 1/240 s, about 4.2 ms, which the 5 ms pause in the loop exceeds.
  config.frame_rate = 240;
  if (!start_stream(handle, config, std::make_unique<CountingSink>(delivered))) {
    state.SkipWithError("capture did not start");
    return;
  }
  ::Display* dpy = XOpenDisplay(xvfb.name().c_str());
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  // Waits for a running total, so a frame that arrives before the call is still seen.
  auto wait_for = [&](std::uint64_t n) {
    std::unique_lock lock(delivered->mu);
    delivered->cv.wait(lock, [&] { return delivered->frames >= n; });
  };
  // The first frame comes before any drawing and is taken out here, so the loop starts counting at
  // 2.
  wait_for(1);
  std::uint64_t next = 2;
  unsigned long colour = 0;
  for (auto _ : state) {
    // Past the minimum frame interval, so the figure is the grab and the
    // delivery, not the pacing.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
    // The colour changes each time, so the square's pixels really differ; the mask keeps it to 24
    // bits.
    XSetForeground(dpy, gc, ++colour & 0xffffff);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 100, 100, 64, 64);
    // Xlib buffers requests; without the flush the fill could stay in the client while the loop
    // waits for its frame.
    XFlush(dpy);
    wait_for(next++);
  }
  // Counts the whole picture, 8,294,400 bytes an iteration, although only a 64×64 square is drawn,
  // to compare with the memcpy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}
// Wall time is needed because the benchmark thread mostly sleeps while others do the work.
BENCHMARK(X11Capture_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void X11Capture_Ref(benchmark::State& state) {
  // Both buffers are filled on creation, so first-touch page faults stay out of the timing.
  std::vector<std::uint8_t> from(std::size_t(1920) * 1080 * 4, 0x5a), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(from.size()));
}
BENCHMARK(X11Capture_Ref)->Unit(benchmark::kMillisecond);

}  // namespace
