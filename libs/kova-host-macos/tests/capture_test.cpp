// Capture streams on the scripted backend: start-up errors and settings, the
// sample handling of the output, stop reports and live settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_display.hpp"

namespace kova_host_macos::capture {
namespace {

using kova_test::FakeCaptureBackend;
using kova_test::FakeDisplayPort;

// What a sink was given, shared with the test because the stream takes the sink itself. `mu`
// guards the other members: hold it to read them, but not while calling into an output, since the
// sink's callbacks lock it too.
struct Recorded {
  std::mutex mu;
  std::vector<CapturedFrame> frames;
  std::vector<std::vector<std::uint8_t>> raw;  // copies of lent pixels
  std::vector<MacError> stops;
  int audio_calls = 0;
};

class RecordingSink final : public StreamSink {
 public:
  // `hand_back` picks the answer to a stop report: true returns the error to the caller, false
  // accepts it.
  RecordingSink(std::shared_ptr<Recorded> r, bool hand_back) : r_(std::move(r)), hand_back_(hand_back) {}
  void on_frame(const CapturedFrame& frame) override {
    std::lock_guard lock(r_->mu);
    r_->frames.push_back(frame);
    // Only frames with raw pixels add an entry here, so `raw` can be shorter than `frames` and the
    // two indexes need not match.
    if (const auto* raw = std::get_if<RawPixels>(&frame.pixels)) r_->raw.emplace_back(raw->data, raw->data + raw->length);
  }
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {
    std::lock_guard lock(r_->mu);
    ++r_->audio_calls;
  }
  std::expected<void, MacError> on_stopped(const MacError& error) override {
    std::lock_guard lock(r_->mu);
    r_->stops.push_back(error);
    if (hand_back_) return std::unexpected(error);
    return {};
  }

 private:
  std::shared_ptr<Recorded> r_;
  bool hand_back_;
};

// A display port with a single display at the origin. The same width and height go into the
// display and its current mode, so the two cannot disagree.
std::shared_ptr<FakeDisplayPort> one_display(std::uint32_t id, double w, double h) {
  auto port = std::make_shared<FakeDisplayPort>();
  port->set_displays(std::vector{FakeDisplayPort::Display{display::SystemDisplay{id, 0, 0, w, h, true},
                                                          display::SystemMode{std::uint32_t(w), std::uint32_t(h),
                                                                              std::uint32_t(w), 60, 0},
                                                          {},
                                                          0}});
  return port;
}

// One shareable display and a fixed set of applications: the host, a helper whose identifier
// extends the host's, and others. The exclusion test relies on the numbers 1 and 2 for the first
// two.
ShareableContent content_with(std::uint32_t display) {
  return ShareableContent{{display},
                          {{1, "io.orvane.kova.host"}, {2, "io.orvane.kova.host.helper"}, {3, "com.other"}, {4, ""}}};
}

// Rows have no padding: 4 bytes a pixel, so 4×2 gives 16 bytes a row and 32 in all.
std::shared_ptr<PixelBuffer> bgra(std::uint32_t w, std::uint32_t h) {
  auto b = std::make_shared<PixelBuffer>();
  b->width = w;
  b->height = h;
  b->bytes_per_row = w * 4;
  b->bytes.assign(std::size_t(w) * h * 4, 0x5a);
  return b;
}

// Sets only the fields the tests vary; the others keep their defaults, so no maximum size is set
// here.
CaptureConfig config(std::uint32_t display, std::uint32_t rate = 30, bool video = false, bool audio = false) {
  CaptureConfig c;
  c.display = display;
  c.frame_rate = rate;
  c.video = video;
  c.captures_audio = audio;
  return c;
}

// A script that differs from the fake's defaults only in its content.
FakeCaptureBackend::Script showing(ShareableContent content) {
  FakeCaptureBackend::Script s;
  s.content = std::move(content);
  return s;
}

// A screen sample. A missing status stands for a sample without frame info, and missing `dirty` is
// not the same as an empty list. The default timescale of 0 gives no usable time.
Sample screen(std::optional<long> status, std::shared_ptr<PixelBuffer> image,
              std::optional<std::vector<RawDirtyRect>> dirty = std::nullopt, std::int64_t pts = 0,
              std::int32_t timescale = 0) {
  Sample s;
  s.type = 0;
  s.status = status;
  s.image = std::move(image);
  s.dirty = std::move(dirty);
  s.pts_value = pts;
  s.pts_timescale = timescale;
  return s;
}

// The picture keeps its shape and is never enlarged: 3840×2160 into 1000×1000 scales by 1000/3840,
// and the height of 562.5 becomes 562. A 0 in either of the first two settings shown leaves the
// full size, and 1×1 grows to the smallest size, 2×2.
TEST(CaptureSize, FitsIntoTheMaximum) {
  struct Case {
    std::uint32_t W, H;
    CaptureConfig config;
    Size want;
  };
  const Case cases[] = {
      {1, 1, {}, {2, 2}},
      {3840, 2160, {1, 1920, 1080}, {1920, 1080}},
      {3840, 2160, {1, 1000, 1000}, {1000, 562}},
      {1080, 1920, {1, 1000, 1000}, {562, 1000}},
      {3840, 2160, {0, 1920, 1080}, {3840, 2160}},
      {3840, 2160, {1, 0, 1080}, {3840, 2160}},
      {1280, 720, {1, 1920, 1080}, {1280, 720}},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_size(c.W, c.H, c.config), c.want) << c.W << "x" << c.H;
}

// Walks through the ways a start can fail and holds each to its exact kind and text. An answer
// that never comes and an answer that carries an error are different failures: "did not confirm"
// against "busy".
TEST(StartStream, FailuresCarryTheirTexts) {
  struct Case {
    const char* what;
    FakeCaptureBackend::Script script;
    std::uint32_t display;
    bool audio;
    MacError want;
  };
  FakeCaptureBackend::Script base;
  base.content = content_with(1);
  // Changes a copy of the working script, so each case breaks one thing and the order of the cases
  // does not matter.
  auto with = [&](auto f) {
    FakeCaptureBackend::Script s = base;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"no access", with([](auto& s) { s.access = false; }), 1, false,
       {MacError::Kind::PermissionMissing,
        "Screen Recording is off: viewers see no picture or sound. Turn on Orvane Kova Host in System Settings › "
        "Privacy & Security › Screen & System Audio Recording."}},
      {"unknown display", base, 5, false, {MacError::Kind::Device, "no display 5"}},
      {"content never answers", with([](auto& s) { s.content.reset(); }), 1, false,
       {MacError::Kind::Device, "ScreenCaptureKit did not answer"}},
      {"content error", with([](auto& s) { s.content = std::unexpected(std::string("denied")); }), 1, false,
       {MacError::Kind::PermissionMissing, "screen capture unavailable: denied"}},
      {"not shareable", with([](auto& s) { s.content = ShareableContent{{2}, {}}; }), 1, false,
       {MacError::Kind::Device, "display not shareable"}},
      {"screen output refused", with([](auto& s) { s.screen_output_error = "no screen"; }), 1, false,
       {MacError::Kind::Device, "no screen"}},
      {"audio output refused", with([](auto& s) { s.audio_output_error = "no audio"; }), 1, true,
       {MacError::Kind::Device, "no audio"}},
      {"start never confirmed", with([](auto& s) { s.start_result.reset(); }), 1, false,
       {MacError::Kind::Device, "ScreenCaptureKit did not confirm"}},
      {"start error", with([](auto& s) { s.start_result = std::optional<std::string>("busy"); }), 1, false,
       {MacError::Kind::Device, "busy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_shared<FakeCaptureBackend>(c.script);
    CaptureStream handle(backend, one_display(1, 800, 600), {"io.orvane.kova.host"}, 3, false);
    handle.completion_wait = std::chrono::milliseconds(0);  // the fake answers at once or never
    const auto result = start_stream(handle, config(c.display, 30, false, c.audio),
                                     std::make_unique<RecordingSink>(std::make_shared<Recorded>(), false));
    // Must stop here if the start succeeded, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    // A failed start must leave the handle stopped, even when it got as far as the start call.
    EXPECT_FALSE(handle.running());
  }
}

// Out-of-range settings are pulled to the nearest limit rather than refused: depth 2 becomes 3 and
// 9 becomes 8, rate 0 becomes 1 and 1000 becomes 240. Yuv420 is used only for video without full
// colour; the two other mixes here give Bgra.
TEST(StartStream, SettingsAndExclusion) {
  struct Case {
    std::uint32_t depth;
    bool full_colour, video;
    std::uint32_t rate;
    std::uint32_t want_depth, want_rate;
    PixelBuffer::Format want_format;
  };
  const Case cases[] = {
      {2, false, true, 0, 3, 1, PixelBuffer::Format::Yuv420},
      {9, true, true, 1000, 8, 240, PixelBuffer::Format::Bgra},
      {4, false, false, 30, 4, 30, PixelBuffer::Format::Bgra},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<FakeCaptureBackend>(showing(content_with(1)));
    CaptureStream handle(backend, one_display(1, 1, 1), {"io.orvane.kova.host", ""}, c.depth, c.full_colour);
    ASSERT_TRUE(start_stream(handle, config(1, c.rate, c.video),
                             std::make_unique<RecordingSink>(std::make_shared<Recorded>(), false)));
    const auto stream = backend->last_stream();
    EXPECT_EQ(stream->config.queue_depth, c.want_depth);
    EXPECT_EQ(stream->config.frame_rate, c.want_rate);
    EXPECT_EQ(stream->config.pixel_format, c.want_format);
    EXPECT_EQ(stream->config.width, 2u);  // a 1×1 display is captured at 2×2
    EXPECT_EQ(stream->config.height, 2u);
    // Application 2 is left out of the picture as well, because its identifier continues the
    // host's with ".helper". Application 3 stays visible.
    EXPECT_EQ(stream->excluded, (std::vector<std::uint64_t>{1, 2}));
    // Audio was not asked for, so no audio output may be added.
    EXPECT_EQ(stream->outputs, std::vector<OutputType>{OutputType::Screen});
  }
}

// Rectangles grow outwards to whole pixels and are then clipped, so no changed pixel is lost. In
// the first, x from -0.5 to 2.5 becomes 0 to 3, and y from 10.2 to 10.7 becomes 10 to 11. The
// second lies outside the 100×100 picture and is dropped; the third keeps only pixel 99, 99.
TEST(DirtyRects, RoundingClippingAndLimits) {
  using Raw = std::vector<RawDirtyRect>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(output::dirty_rects(Raw{{-0.5, 10.2, 3.0, 0.5}, {150, 0, 10, 10}, {99.5, 99.5, 10, 10}}, 100, 100),
            (std::vector<DirtyRect>{{0, 10, 3, 1}, {99, 99, 1, 1}}));
  // One NaN discards the whole list, the good rectangle included, since a shortened list would
  // hide a change.
  EXPECT_FALSE(output::dirty_rects(Raw{{0, 0, 1, 1}, {0, 0, nan, 1}}, 100, 100));
  EXPECT_FALSE(output::dirty_rects(std::nullopt, 100, 100));
  // An empty list stays a list: it says nothing changed, while no list says the changes are
  // unknown.
  EXPECT_EQ(output::dirty_rects(Raw{}, 100, 100), std::vector<DirtyRect>{});
  // More than 512 rectangles: no list, so the consumer takes the whole frame.
  EXPECT_FALSE(output::dirty_rects(Raw(600, RawDirtyRect{1, 1, 1, 1}), 100, 100));
  // 512 is the largest count still passed on, and equal rectangles are not merged.
  EXPECT_EQ(output::dirty_rects(Raw(512, RawDirtyRect{1, 1, 1, 1}), 100, 100)->size(), 512u);
}

// Value over timescale in microseconds: 3/2 is 1.5 s, so 1,500,000. A negative value or a
// timescale of 0 gives the fallback, 7 here.
TEST(CaptureTime, FromPresentationTime) {
  EXPECT_EQ(output::capture_time_us(3, 2, 7), 1'500'000u);
  EXPECT_EQ(output::capture_time_us(-1, 1000, 7), 7u);
  EXPECT_EQ(output::capture_time_us(5, 0, 7), 7u);
  // About 9.2e18 seconds does not fit in microseconds, so the result stops at the maximum instead
  // of wrapping.
  EXPECT_EQ(output::capture_time_us(std::numeric_limits<std::int64_t>::max(), 1, 7),
            std::numeric_limits<std::uint64_t>::max());
  // The result fits although value × 1,000,000 does not fit in 64 bits, so the steps in between
  // need more room or another order.
  EXPECT_EQ(output::capture_time_us(std::numeric_limits<std::int64_t>::max(), 1'000'000'000, 7),
            9'223'372'036'854'775u);
}


// One output goes through its whole life: skipped samples, a good frame, audio, a stop, then
// silence. A second output, made with false as its last argument, shows the other pixel form and
// the other kind of stop error.
TEST(StreamOutput, FramesStatusStopsAndDisable) {
  auto rec = std::make_shared<Recorded>();
  auto counters = std::make_shared<FrameCounters>();
  output::StreamOutput raw_out(std::make_unique<RecordingSink>(rec, true), counters, 4, true);

  // Has an image but not the status 0 of a complete frame, so it is counted as skipped.
  const Sample idle = screen(1, bgra(4, 2));
  raw_out.on_sample(idle);
  const Sample bare = screen(std::nullopt, bgra(4, 2));  // no frame info
  raw_out.on_sample(bare);
  EXPECT_EQ(counters->skipped.load(), 2u);

  // 2/1000 s is 2000 µs, the stamp checked below. The sample is used again for the disabled output
  // and for the second one.
  const Sample good = screen(0, bgra(4, 2), std::vector<RawDirtyRect>{{1, 0, 1, 1}}, 2, 1000);
  raw_out.on_sample(good);
  // A type that is neither screen nor audio reaches no callback.
  Sample unknown;
  unknown.type = 2;
  raw_out.on_sample(unknown);
  Sample audio;
  audio.type = 1;
  audio.audio.format_flags = AudioSampleBuffer::kFormatIsFloat;
  audio.audio.bits_per_channel = 32;
  audio.audio.channels_per_frame = 2;
  // Eight zero bytes are two floats, one sample for each of the two channels.
  audio.audio.buffers = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(8, 0)};
  raw_out.on_sample(audio);
  {
    // Held only in this block: on_stop below runs the sink's on_stopped, which locks the same
    // mutex and would deadlock.
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->frames.size(), 1u);
    EXPECT_EQ(rec->frames[0].capture_us, 2000u);
    EXPECT_EQ(rec->frames[0].display, 4u);
    EXPECT_EQ(*rec->frames[0].dirty, (std::vector<DirtyRect>{DirtyRect{1, 0, 1, 1}}));
    ASSERT_EQ(rec->raw.size(), 1u);
    EXPECT_EQ(rec->raw[0].size(), 32u);
    EXPECT_EQ(rec->audio_calls, 1);
  }
  // Counts frames only; the audio buffer did not raise it.
  EXPECT_EQ(counters->delivered.load(), 1u);

  // This code is reported as a missing permission, and its number stays out of the text. The code
  // -3815 further down is a device error and has its number in the text.
  raw_out.on_stop(-3801, "declined");
  raw_out.on_stop(-3802, "again");  // one report per output
  // From here on neither a good frame nor a stop may reach the sink.
  raw_out.disable();
  raw_out.on_sample(good);
  raw_out.on_stop(-1, "after stop");
  {
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->stops.size(), 1u);
    EXPECT_EQ(rec->stops[0], (MacError{MacError::Kind::PermissionMissing, "screen capture stopped: declined"}));
    EXPECT_EQ(rec->frames.size(), 1u);
  }

  auto rec2 = std::make_shared<Recorded>();
  output::StreamOutput video_out(std::make_unique<RecordingSink>(rec2, false), std::make_shared<FrameCounters>(), 4,
                                 false);
  video_out.on_sample(good);
  video_out.on_stop(-3815, "gone");
  std::lock_guard lock(rec2->mu);
  ASSERT_EQ(rec2->frames.size(), 1u);
  // Here the frame carries the shared pixel buffer itself, not a pointer to lent bytes.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const PixelBuffer>>(rec2->frames[0].pixels));
  EXPECT_EQ(rec2->stops[0], (MacError{MacError::Kind::Device, "screen capture stopped (-3815): gone"}));
}

// Sizes and rates are first brought into range and then compared with the current ones; only a
// difference is sent to the stream. After the stop nothing is sent, though the control object
// still exists.
TEST(StreamControl, SendsOnlyChangesWhileLive) {
  auto backend = std::make_shared<FakeCaptureBackend>(showing(content_with(1)));
  auto rec = std::make_shared<Recorded>();
  CaptureStream handle(backend, one_display(1, 1920, 1080), {}, 4, false);
  ASSERT_TRUE(start_stream(handle, config(1, 30, true),
                           std::make_unique<RecordingSink>(rec, false)));
  auto control = handle.control();
  auto stream = backend->last_stream();
  // The odd width is cut to 1920, which leaves nothing to change.
  EXPECT_FALSE(control->set_size(1921, 1080));  // 1920×1080 already
  // 1 is raised to 2 and 1001 cut to 1000: the first update.
  EXPECT_TRUE(control->set_size(1, 1001));
  EXPECT_EQ(control->width(), 2u);
  EXPECT_EQ(control->height(), 1000u);
  // 30 is the current rate and sends nothing; 0 becomes 1 and is the second update.
  control->set_frame_rate(30);
  control->set_frame_rate(0);
  EXPECT_EQ(control->frame_rate(), 1u);
  EXPECT_EQ(control->update_count(), 2u);
  EXPECT_EQ(stream->updates.size(), 2u);

  stop_stream(handle);
  EXPECT_FALSE(handle.running());
  EXPECT_EQ(stream->stops, 1);
  // The size is new and valid, so false can only come from the stream being stopped.
  EXPECT_FALSE(control->set_size(640, 480));
  control->set_frame_rate(60);
  EXPECT_EQ(stream->updates.size(), 2u);
  // The output is disabled: a late frame reaches no sink.
  stream->output->on_sample(screen(0, bgra(2, 2)));
  std::lock_guard lock(rec->mu);
  EXPECT_TRUE(rec->frames.empty());
}

}  // namespace
}  // namespace kova_host_macos::capture
