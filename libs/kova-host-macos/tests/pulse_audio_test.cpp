// The PulseAudio stand-ins against a daemon of the test's own: the default
// devices and their formats, an input stream hearing the microphone feed, an
// output stream heard on the voice sink's monitor, the system-audio capture
// stream hearing the default sink, and a server that goes away.
#include "kova_host_macos/linux/pulse_audio.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_test/fake_display.hpp"
#include "pulse_daemon.hpp"

namespace kova_host_macos::audio {
namespace {

// Everything an input callback heard.
struct Heard {
  // Guards both lists: the stream's callbacks add to them while the test thread waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::vector<std::string> errors;

  // Waits until at least `n` samples came.
  std::vector<float> wait_for(std::size_t n) {
    // Returns a copy made under the lock. After 20 seconds it returns whatever came, so a silent
    // stream fails the caller's level check instead of hanging the test.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return samples.size() >= n; });
    return samples;
  }
  bool wait_error() {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so an error that came before this call counts too.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return !errors.empty(); });
  }
};

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kova_test::program_installed("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    // The constructor returns only once the daemon's socket takes connections, so tests can
    // connect at once. A skip above also skips the test body, which may thus rely on daemon_ being
    // set.
    daemon_ = std::make_unique<kova_test::PulseDaemon>();
    options_.server = daemon_->server();
  }
  std::unique_ptr<kova_test::PulseDaemon> daemon_;
  PulseOptions options_;
};

TEST_F(PulseAudioTest, DefaultDevicesAndFormats) {
  auto devices = make_pulse_audio_devices(options_);
  const auto in = devices->default_input_device();
  ASSERT_TRUE(in);
  // The names and formats expected here are those the daemon's start script sets up.
  EXPECT_EQ(in->id, "kova_mic.monitor");
  EXPECT_EQ(devices->default_input_format(*in), (StreamFormat{1, 44100}));
  const auto out = devices->default_output_device();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, "kova_out");
  EXPECT_EQ(devices->default_output_format(*out), (StreamFormat{2, 48000}));
  EXPECT_FALSE(devices->default_input_format(Device{"no_such_source"}));

  PulseOptions voice = options_;
  voice.voice_sink = "kova_voice";
  EXPECT_EQ(make_pulse_audio_devices(voice)->default_output_device(), (Device{"kova_voice"}));
  // A voice sink that does not exist gives no device; it must not fall back to the default sink,
  // or the voice would be heard in the captured system audio.
  voice.voice_sink = "no_such_sink";
  EXPECT_EQ(make_pulse_audio_devices(voice)->default_output_device(), std::nullopt);

  PulseOptions nowhere;
  // No socket has this path, so connecting fails, and that too must come back as no device.
  nowhere.server = options_.server + ".missing";
  EXPECT_EQ(make_pulse_audio_devices(nowhere)->default_input_device(), std::nullopt);
}

TEST_F(PulseAudioTest, InputHearsTheMicrophoneFeedAndOutputReachesTheVoiceSink) {
  auto devices = make_pulse_audio_devices(options_);
  const Device mic = *devices->default_input_device();
  // Both callbacks hold a share of this, so it lives as long as either of them can still run.
  auto heard = std::make_shared<Heard>();
  auto input = devices->build_input_stream(
      mic, StreamFormat{1, 44100},
      [heard](const float* s, std::size_t n) {
        std::lock_guard lock(heard->mu);
        heard->samples.insert(heard->samples.end(), s, s + n);
        heard->cv.notify_all();
      },
      [heard](const std::string& e) {
        std::lock_guard lock(heard->mu);
        heard->errors.push_back(e);
        heard->cv.notify_all();
      });
  ASSERT_TRUE(input) << input.error();
  ASSERT_TRUE((*input)->play());
  std::vector<float> samples;
  {
    kova_test::Tone tone(options_.server, "kova_mic", 440, 0.5, 44100, 1);
    // Two seconds of mono. The stream may have started before the tone, but best_level takes the
    // loudest 100 ms window, so leading silence does not lower the result.
    samples = heard->wait_for(2 * 44100);
  }
  EXPECT_NEAR(kova_test::best_level(samples, 440, 44100), 0.5, 0.05);

  // Output: a 1 kHz sine at 48 kHz stereo on the voice sink.
  PulseOptions voice = options_;
  voice.voice_sink = "kova_voice";
  auto voice_devices = make_pulse_audio_devices(voice);
  kova_test::Recorder recorder(options_.server, "kova_voice.monitor", 48000);
  // Counts frames across callbacks. Starting from 0 in each one would make the sine jump at every
  // block edge and spoil the measured level.
  auto phase = std::make_shared<std::uint64_t>(0);
  auto output = voice_devices->build_output_stream(
      *voice_devices->default_output_device(), StreamFormat{2, 48000},
      [phase](float* out, std::size_t n) {
        // n counts floats, not frames: each round writes one stereo frame and moves the phase by
        // one, and 48 frames make one period of 1 kHz. The i + 1 bound keeps an odd n from writing
        // past the end.
        for (std::size_t i = 0; i + 1 < n; i += 2, ++*phase)
          out[i] = out[i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * double(*phase) / 48000));
      },
      [](const std::string&) {});
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE((*output)->play());
  // A null sink may sleep out its old latency before it takes the stream.
  std::vector<float> played;
  // Polls for up to 200 × 50 ms = 10 seconds and stops early at a level of 0.2, short of the
  // expected 0.25. Both channels carry the same value, so the mono recording keeps that level.
  for (int i = 0; i < 200 && kova_test::best_level(played, 1000, 48000) < 0.2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    played = recorder.samples();
  }
  output->reset();
  EXPECT_NEAR(kova_test::best_level(played, 1000, 48000), 0.25, 0.03);
}

TEST_F(PulseAudioTest, InputStreamReportsAServerThatGoesAway) {
  auto devices = make_pulse_audio_devices(options_);
  auto heard = std::make_shared<Heard>();
  auto input = devices->build_input_stream(
      *devices->default_input_device(), StreamFormat{1, 44100}, [](const float*, std::size_t) {},
      [heard](const std::string& e) {
        std::lock_guard lock(heard->mu);
        heard->errors.push_back(e);
        heard->cv.notify_all();
      });
  ASSERT_TRUE(input);
  ASSERT_TRUE((*input)->play());
  // stop() returns after the daemon process has ended, so the running stream has truly lost its
  // server by the time of the wait.
  daemon_->stop();
  EXPECT_TRUE(heard->wait_error());
  // Dropping a stream whose server is already gone must return as well.
  input->reset();
}

// Collects what a capture stream delivers. The stream takes ownership of the sink, so the results
// sit in a shared part that the test can still read afterwards. Pictures are ignored.
struct AudioChunks final : capture::StreamSink {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;
    // One entry per on_audio call, as in channels, while samples runs on across calls.
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint16_t> channels;
    std::vector<std::string> stops;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  void on_frame(const capture::CapturedFrame&) override {}
  void on_audio(const float* x, std::size_t n, std::uint16_t ch, std::uint64_t at) override {
    std::lock_guard lock(s->mu);
    s->samples.insert(s->samples.end(), x, x + n);
    s->stamps.push_back(at);
    s->channels.push_back(ch);
    s->cv.notify_all();
  }
  std::expected<void, MacError> on_stopped(const MacError& e) override {
    std::lock_guard lock(s->mu);
    s->stops.push_back(e.text());
    s->cv.notify_all();
    return {};
  }
};

TEST_F(PulseAudioTest, SystemAudioStreamHearsTheDefaultSink) {
  auto displays = std::make_shared<kova_test::FakeDisplayPort>();
  displays->set_displays(std::vector{
      kova_test::FakeDisplayPort::Display{display::SystemDisplay{3, 0, 0, 640, 480, true}, std::nullopt, {}, 0}});
  auto backend = make_pulse_system_audio_backend(displays, options_);
  capture::CaptureStream stream(backend, displays, {"io.orvane.kova.host"}, 3, false);
  capture::CaptureConfig config;
  config.display = 3;
  config.max_width = 16;
  config.max_height = 16;
  config.frame_rate = 1;
  config.captures_audio = true;
  auto sink = std::make_unique<AudioChunks>();
  // Taken before the sink is moved away below; after that `sink` is empty.
  auto got = sink->s;
  ASSERT_TRUE(capture::start_stream(stream, config, std::move(sink)));
  {
    kova_test::Tone tone(options_.server, "kova_out", 1000, 0.5, 48000, 2);
    // Declared after the tone, so the lock is released before the tone's thread is joined. The
    // wait is for 96000 interleaved floats, one second of stereo.
    std::unique_lock lock(got->mu);
    got->cv.wait_for(lock, std::chrono::seconds(20), [&] { return got->samples.size() >= 2 * 48000; });
  }
  std::vector<float> left;
  std::vector<std::uint64_t> stamps;
  {
    std::lock_guard lock(got->mu);
    // Even positions are the left channel, so 96000 floats give the 48000 samples required below.
    for (std::size_t i = 0; i + 1 < got->samples.size(); i += 2) left.push_back(got->samples[i]);
    stamps = got->stamps;
    for (const auto ch : got->channels) EXPECT_EQ(ch, 2);
  }
  ASSERT_GE(left.size(), 48000u);
  EXPECT_NEAR(kova_test::best_level(left, 1000, 48000), 0.5, 0.06);
  // Each chunk must be stamped strictly later than the one before; equal stamps fail too.
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]);

  // The server going away stops the stream with a device error.
  daemon_->stop();
  // Taken only after the daemon has ended, and held while stops is read. on_stopped needs the same
  // mutex, so the wait has to release it for the report to arrive.
  std::unique_lock lock(got->mu);
  ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !got->stops.empty(); }));
  // Only the start is compared, because the rest is the sound server's own error text. "device: "
  // is the prefix that MacError::device puts before its detail.
  EXPECT_TRUE(got->stops[0].starts_with("device: screen capture stopped (-1): the sound server failed: "))
      << got->stops[0];
}

}  // namespace
}  // namespace kova_host_macos::audio
