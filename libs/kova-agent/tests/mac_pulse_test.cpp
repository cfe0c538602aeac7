// The agent's sound through a PulseAudio daemon of the test's own: a tone
// played into the default sink comes back as system audio, a tone on the
// microphone feed comes back as 48 kHz microphone chunks, and the viewer's
// voice is heard on the voice sink and not in system audio.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/linux/pulse_audio.hpp"
#include "kova_test/fake_display.hpp"
#include "pulse_daemon.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;

double decibels(double level, double reference) { return 20 * std::log10(level / reference); }

class MacPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kova_test::program_installed("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    daemon_ = std::make_unique<kova_test::PulseDaemon>();
    displays_->set_displays(std::vector{kova_test::FakeDisplayPort::Display{
        kova_host_macos::display::SystemDisplay{1, 0, 0, 1280, 800, true}, std::nullopt, {}, 0}});
    kova_host_macos::audio::PulseOptions pulse;
    pulse.server = daemon_->server();
    pulse.voice_sink = "kova_voice";
    MacPorts ports;
    ports.audio = kova_host_macos::audio::make_pulse_audio_devices(pulse);
    ports.system_audio = kova_host_macos::audio::make_pulse_system_audio_backend(displays_, pulse);
    ports.displays = displays_;
    platform_ = std::make_unique<MacPlatform>(nullptr, 501, std::nullopt, std::string(), std::move(ports));
  }
  void TearDown() override { platform_.reset(); }

  // Messages of type T from `rx` until `enough` says so or 20 s passed.
  template <typename T, typename Enough>
  std::vector<T> collect(kova_rt::mpsc::Receiver<AgentMessage>& rx, Enough enough) {
    std::vector<T> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!enough(got) && std::chrono::steady_clock::now() < until) {
      auto m = rx.try_recv();
      if (!m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (auto* t = std::get_if<T>(&*m)) got.push_back(std::move(*t));
    }
    return got;
  }

  std::unique_ptr<kova_test::PulseDaemon> daemon_;
  std::shared_ptr<kova_test::FakeDisplayPort> displays_ = std::make_shared<kova_test::FakeDisplayPort>();
  std::unique_ptr<MacPlatform> platform_;
};

TEST_F(MacPulseTest, ToneInTheDefaultSinkComesBackAsSystemAudio) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(1024);
  ASSERT_TRUE(platform_->system_audio(true, tx));
  std::vector<ipc::SystemAudioChunk> chunks;
  {
    kova_test::Tone tone(daemon_->server(), "kova_out", 1000, 0.5, 48000, 2);
    // Until the tone was heard for a second and a half.
    chunks = collect<ipc::SystemAudioChunk>(rx, [](const std::vector<ipc::SystemAudioChunk>& got) {
      std::vector<float> left;
      for (const auto& c : got)
        for (std::size_t i = 0; i < c.samples.size(); i += 2) left.push_back(c.samples[i]);
      return left.size() >= 72000 && kova_test::best_level(left, 1000, 48000) > 0.4;
    });
  }
  ASSERT_TRUE(platform_->system_audio(false, tx));
  ASSERT_FALSE(chunks.empty());
  std::vector<float> left;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].channels, 2);
    if (k > 0) { EXPECT_GT(chunks[k].at_us, chunks[k - 1].at_us); }
    for (std::size_t i = 0; i < chunks[k].samples.size(); i += 2) left.push_back(chunks[k].samples[i]);
  }
  const double level = kova_test::best_level(left, 1000, 48000);
  EXPECT_NEAR(decibels(level, 0.5), 0, 1) << level;
  // Only the tone: 440 Hz is not in it.
  EXPECT_LT(kova_test::best_level(left, 440, 48000), 0.01);
}

TEST_F(MacPulseTest, ToneOnTheMicrophoneFeedComesBackAt48kHz) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(1024);
  ASSERT_TRUE(platform_->set_microphone(true, tx));
  std::vector<ipc::MicrophoneChunk> chunks;
  {
    kova_test::Tone tone(daemon_->server(), "kova_mic", 440, 0.5, 44100, 1);
    chunks = collect<ipc::MicrophoneChunk>(rx, [](const std::vector<ipc::MicrophoneChunk>& got) {
      std::vector<float> all;
      for (const auto& c : got) all.insert(all.end(), c.samples.begin(), c.samples.end());
      return all.size() >= 96000 && kova_test::best_level(all, 440, 48000) > 0.4;
    });
  }
  ASSERT_TRUE(platform_->set_microphone(false, tx));
  ASSERT_FALSE(chunks.empty());
  std::vector<float> all;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].samples.size(), 480u);
    if (k > 0) { EXPECT_GE(chunks[k].at_us, chunks[k - 1].at_us); }
    all.insert(all.end(), chunks[k].samples.begin(), chunks[k].samples.end());
  }
  EXPECT_NEAR(decibels(kova_test::best_level(all, 440, 48000), 0.5), 0, 1);
  // Chunks are 10 ms of sound; their stamps advance with the clock.
  const double span_us = static_cast<double>(chunks.back().at_us - chunks.front().at_us);
  EXPECT_GT(span_us, 0.5 * 10'000.0 * static_cast<double>(chunks.size() - 1));

  // No step where device buffers or chunks join: from the tone's onset,
  // neighbours differ by at most one 48 kHz step of the sine. A busy machine
  // may starve the test's tone player, and the sink then plays silence: the
  // samples next to such a gap (exact zeros) are left out.
  std::size_t onset = 0;
  while (onset < all.size() && std::fabs(all[onset]) < 0.05) ++onset;
  const double step = 0.5 * 2 * std::numbers::pi * 440 / 48000 * 1.1;
  std::size_t checked = 0;
  for (std::size_t i = onset + 48; i + 2 < all.size(); ++i) {
    if (all[i - 1] == 0.0f || all[i] == 0.0f || all[i + 1] == 0.0f || all[i + 2] == 0.0f) continue;
    ++checked;
    ASSERT_LE(std::fabs(all[i + 1] - all[i]), step) << "at sample " << i << " of " << all.size();
  }
  EXPECT_GT(checked, 48'000u);
}

TEST_F(MacPulseTest, VoiceIsHeardOnTheVoiceSinkAndNotInSystemAudio) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(4096);
  ASSERT_TRUE(platform_->system_audio(true, tx));
  kova_test::Recorder voice_sink(daemon_->server(), "kova_voice.monitor", 48000);
  // The machine plays something else meanwhile: system audio hears that.
  kova_test::Tone music(daemon_->server(), "kova_out", 440, 0.5, 48000, 2);
  // 1 kHz at 0.5 for two seconds, handed over as the loop would: 20 ms a time.
  std::uint64_t n = 0;
  std::vector<float> heard;
  for (int piece = 0; piece < 100; ++piece) {
    std::vector<float> samples(960);
    for (auto& s : samples) s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(n++) / 48000));
    platform_->voice_out(std::move(samples));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A null sink may take a moment to run the new stream: keep talking until
  // the voice sink hears it.
  for (int more = 0; more < 400 && kova_test::best_level(voice_sink.samples(), 1000, 48000) < 0.4; ++more) {
    std::vector<float> samples(960);
    for (auto& s : samples) s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(n++) / 48000));
    platform_->voice_out(std::move(samples));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform_->voice_out({});
  ASSERT_TRUE(platform_->system_audio(false, tx));
  EXPECT_NEAR(decibels(kova_test::best_level(voice_sink.samples(), 1000, 48000), 0.5), 0, 1);

  std::vector<float> system;
  while (auto m = rx.try_recv())
    if (auto* c = std::get_if<ipc::SystemAudioChunk>(&*m))
      for (std::size_t i = 0; i < c->samples.size(); i += 2) system.push_back(c->samples[i]);
  EXPECT_GT(kova_test::best_level(system, 440, 48000), 0.4);
  EXPECT_LT(kova_test::best_level(system, 1000, 48000), 0.005);
}

}  // namespace
}  // namespace kova_agent
