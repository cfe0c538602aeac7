// The agent's sound on scripted ports: system audio
// (display choice, stream settings, switching, chunks and failure notices),
// the microphone (start texts and time limit, mono mix, resampling, chunks)
// and voice playback (the bounded queue, silence, channels, texts).
#include "kova_agent/mac_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_rt/log.hpp"
#include "kova_test/fake_audio.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_display.hpp"

namespace kova_agent::mac_audio {
namespace {

namespace ipc = kova_wire::compact::ipc;
namespace capture = kova_host_macos::capture;
using kova_test::FakeAudioDevices;
using kova_test::FakeDisplayPort;

// Takes what is queued at this moment and never waits, so the sends a test wants to see must have
// happened before the call.
std::vector<AgentMessage> sound_drain(kova_rt::mpsc::Receiver<AgentMessage>& rx) {
  std::vector<AgentMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

FakeDisplayPort::Display sound_display(std::uint32_t id, double w, double h, bool main) {
  return FakeDisplayPort::Display{kova_host_macos::display::SystemDisplay{id, 0, 0, w, h, main}, std::nullopt, {}, 0};
}

// --- System audio ---

class SystemAudioTest : public ::testing::Test {
 protected:
  // Displays 3 and 4 are both marked main and stand behind two that are not, so taking the first
  // display, the largest one (2) or the last main one would each give a wrong id.
  SystemAudioTest() {
    displays_->set_displays(std::vector{sound_display(1, 100, 100, false), sound_display(2, 640, 400, false),
                                        sound_display(3, 64, 32, true), sound_display(4, 50, 50, true)});
    kova_test::FakeCaptureScript script;
    // All four displays can be captured, and of the two applications just 11 is expected in the
    // excluded list later on.
    script.content = capture::ShareableContent{{1, 2, 3, 4}, {{11, "io.orvane.kova.host"}, {12, "com.example"}}};
    backend_->set_script(script);
  }

  // The tests keep these pointers beside the object under test, so they can change the script
  // between calls and look at streams after a switch.
  std::shared_ptr<FakeDisplayPort> displays_ = std::make_shared<FakeDisplayPort>();
  std::shared_ptr<kova_test::FakeCaptureBackend> backend_ = std::make_shared<kova_test::FakeCaptureBackend>();
  // Must stay below the two fakes: members are initialised in the order they are declared, and
  // this one is built from both pointers.
  SystemAudio audio_{backend_, displays_};
};

TEST_F(SystemAudioTest, StartsOnTheFirstMainDisplayWithItsSettings) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  ASSERT_TRUE(audio_.set(true, tx));
  // Holding the stream here keeps it readable after the switch below, when its stop count is
  // checked.
  auto s = backend_->last_stream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display, 3u);
  EXPECT_EQ(s->excluded, (std::vector<std::uint64_t>{11}));
  // The stream has a Screen output besides Audio, so the config still carries a picture size and a
  // frame rate, both kept small.
  EXPECT_EQ(s->outputs, (std::vector<capture::OutputType>{capture::OutputType::Screen, capture::OutputType::Audio}));
  // The size keeps the display's shape: 64×32 is scaled by 16/64, which gives 16×8.
  capture::BackendConfig want;
  want.width = 16;  // 64×32 fitted inside 16×16
  want.height = 8;
  want.frame_rate = 1;
  want.pixel_format = capture::PixelBuffer::Format::Bgra;
  want.shows_cursor = false;
  want.queue_depth = 3;
  want.captures_audio = true;
  want.excludes_current_process_audio = true;
  want.sample_rate = 48000;
  want.channel_count = 2;
  EXPECT_EQ(s->config, want);
  EXPECT_TRUE(audio_.running());

  // Switching on again stops the first stream before the second starts.
  ASSERT_TRUE(audio_.set(true, tx));
  EXPECT_EQ(s->stops, 1);
  auto second = backend_->last_stream();
  EXPECT_NE(second, s);
  EXPECT_EQ(second->stops, 0);
  ASSERT_TRUE(audio_.set(false, tx));
  EXPECT_EQ(second->stops, 1);
  EXPECT_FALSE(audio_.running());
  ASSERT_TRUE(audio_.set(false, tx));  // nothing runs: still fine
}

TEST_F(SystemAudioTest, Failures) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  // The one display left is not main. There is no fallback to it: the call fails, and no stream
  // has been made by then.
  displays_->set_displays(std::vector{sound_display(1, 100, 100, false)});
  EXPECT_EQ(audio_.set(true, tx).error().text(), "system audio capture has no primary display");
  EXPECT_EQ(backend_->last_stream(), nullptr);

  // A main display is back, so the next failures come from the capture script and no longer from
  // the display choice.
  displays_->set_displays(std::vector{sound_display(3, 64, 32, true)});
  kova_test::FakeCaptureScript script;
  script.content = capture::ShareableContent{{3}, {}};
  script.access = false;
  backend_->set_script(script);
  // Just the start of the text is compared; the words after it are left open.
  EXPECT_TRUE(audio_.set(true, tx).error().text().starts_with("permission missing: Screen Recording is off"));
  script.access = true;
  // Access is granted again, so the start gets as far as adding the audio output, and that error's
  // own text is passed on behind "device: ".
  script.audio_output_error = "no audio here";
  backend_->set_script(script);
  EXPECT_EQ(audio_.set(true, tx).error().text(), "device: no audio here");
  EXPECT_FALSE(audio_.running());

  // A null display port is a valid argument and ends in the same error as having no main display.
  SystemAudio no_port(backend_, nullptr);
  EXPECT_EQ(no_port.set(true, tx).error().text(), "system audio capture has no primary display");
}

// Builds one interleaved 32-bit float buffer. The sample count need not be a multiple of the
// channel count, which the 12-channel case relies on.
capture::Sample float_sample(std::vector<float> v, std::uint32_t channels, std::int64_t pts, std::int32_t scale) {
  capture::Sample s;
  s.type = static_cast<int>(capture::OutputType::Audio);
  s.audio.format_flags = capture::AudioSampleBuffer::kFormatIsFloat;
  s.audio.bits_per_channel = 32;
  s.audio.channels_per_frame = channels;
  // Buffers hold raw bytes, so each float takes four of them, in line with the 32 bits per channel
  // set above.
  std::vector<std::uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  s.audio.buffers = std::vector<std::vector<std::uint8_t>>{bytes};
  // The time is value divided by timescale in seconds: 480 over 48000 is 0.01 s and arrives as
  // 10'000 µs, while 1 over 1 arrives as 1'000'000 µs.
  s.pts_value = pts;
  s.pts_timescale = scale;
  return s;
}

TEST_F(SystemAudioTest, BuffersBecomeChunksAndStopsBecomeNotices) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  ASSERT_TRUE(audio_.set(true, tx));
  auto s = backend_->last_stream();
  // The test calls the stream's output directly, in place of the system's callbacks, so the
  // messages are queued by the time of the drain.
  s->output->on_sample(float_sample({0.5f, -0.5f, 0.25f, -0.25f}, 2, 480, 48000));
  // Three samples do not fill one 12-channel frame. They are passed on unchanged; just the channel
  // number is capped.
  s->output->on_sample(float_sample({1, 2, 3}, 12, 1, 1));  // 12 channels sent as 8
  // Code -3801 is reported as a missing permission rather than a device error, with the given text
  // kept at the end.
  s->output->on_stop(-3801, "declined");
  s->output->on_stop(5, "twice");  // one notice per stream
  auto got = sound_drain(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<ipc::SystemAudioChunk>(got[0]), (ipc::SystemAudioChunk{10'000, 2, {0.5f, -0.5f, 0.25f, -0.25f}}));
  EXPECT_EQ(std::get<ipc::SystemAudioChunk>(got[1]), (ipc::SystemAudioChunk{1'000'000, 8, {1, 2, 3}}));
  EXPECT_EQ(std::get<ipc::SystemAudioFailed>(got[2]).error,
            "permission missing: screen capture stopped: declined");

  // A stop stored, its handle still held: the next call drops it.
  ASSERT_TRUE(audio_.set(false, tx));
  // Switching off after the stream has already ended by itself still succeeds, and the held handle
  // is stopped exactly once.
  EXPECT_EQ(s->stops, 1);
}

TEST(SystemAudioSinkTest, FullOrClosedQueue) {
  // With room for one message, the first chunk fills the queue and the next two calls meet it
  // full.
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(1);
  SystemAudioSink sink(tx);
  const float one[] = {0.1f};
  sink.on_audio(one, 1, 1, 7);
  // The last argument becomes the chunk's time in µs, so 7 and 8 tell the two calls apart after
  // the drain.
  sink.on_audio(one, 1, 1, 8);  // full: dropped without a word
  const auto stop = kova_host_macos::MacError::device("screen capture stopped (1): gone");
  // Unlike a chunk, a failure notice is not lost silently: the caller gets an error when there is
  // no room.
  const auto full = sink.on_stopped(stop);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().detail(), "audio failure notification: no available capacity");
  auto got = sound_drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ipc::SystemAudioChunk>(got[0]).at_us, 7u);
  // The earlier failed attempt leaves the sink usable: once the queue has room, the same call
  // succeeds and delivers the notice.
  EXPECT_TRUE(sink.on_stopped(stop));
  EXPECT_EQ(std::get<ipc::SystemAudioFailed>(sound_drain(rx)[0]).error, "device: screen capture stopped (1): gone");
  {
    // Moving the receiver into this inner block destroys it at the closing brace, which closes the
    // channel while the sink still holds its sender.
    auto dropped = std::move(rx);
  }
  EXPECT_EQ(sink.on_stopped(stop).error().detail(), "audio failure notification: channel closed");
  // Audio for a closed channel is dropped without an error; the call just has to return.
  sink.on_audio(one, 1, 1, 9);
}

// --- Microphone ---

struct ManualNow {
  // The time sits behind a shared pointer so that clocks already handed out can follow later
  // changes.
  std::shared_ptr<kova_rt::Instant> at = std::make_shared<kova_rt::Instant>(std::chrono::steady_clock::time_point{});
  Now now() const {
    // The lambda keeps its own copy of the pointer, not of the time, so a chunker built earlier
    // sees each later advance().
    auto a = at;
    return [a] { return *a; };
  }
  void advance(std::chrono::microseconds d) { *at += d; }
};

std::vector<ipc::MicrophoneChunk> mic_chunks(kova_rt::mpsc::Receiver<AgentMessage>& rx) {
  std::vector<ipc::MicrophoneChunk> out;
  // std::get throws if a message is of another type, so every use of this helper also checks that
  // nothing but microphone chunks was sent.
  for (auto& m : sound_drain(rx)) out.push_back(std::get<ipc::MicrophoneChunk>(std::move(m)));
  return out;
}

TEST(MicChunkerTest, StereoAtTheRightRateIsAveragedAndChunked) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  ManualNow clock;
  const kova_rt::Instant start = *clock.at;
  // The arguments are the channel count, the resampling ratio, the start time, the sender and the
  // clock. A ratio of 1.0 must leave the values exact, which the equality checks below depend on.
  MicChunker m(2, 1.0, start, tx, clock.now());
  std::vector<float> stereo;
  // Frame i holds i and -2i, whose mean is -i/2. Taking one channel or the plain sum would give
  // another value for every i above 0.
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(static_cast<float>(i));
    stereo.push_back(static_cast<float>(-2 * i));
  }
  clock.advance(std::chrono::microseconds(10'250));
  // The length counts single floats, not frames: 960 floats are 480 stereo frames, exactly one
  // chunk.
  m.on_input(stereo.data(), stereo.size());
  auto got = mic_chunks(rx);
  ASSERT_EQ(got.size(), 1u);
  // The stamp is the clock's reading minus the start time, so advancing by 10'250 µs gives that
  // number.
  EXPECT_EQ(got[0].at_us, 10'250u);
  ASSERT_EQ(got[0].samples.size(), 480u);
  for (int i = 0; i < 480; ++i) EXPECT_EQ(got[0].samples[i], static_cast<float>(-i) / 2) << i;

  // An odd count: the last lone sample counts half.
  const float odd[] = {1.0f, 3.0f, 0.5f};
  m.on_input(odd, 3);
  // The pair 1 and 3 gives 2.0, and the lone 0.5 is halved to 0.25. Both wait, since a chunk is
  // sent at 480 samples.
  EXPECT_EQ(m.pending(), 2u);
  // 478 more frames bring the two waiting samples to 480. The next chunk must begin with those
  // two, which shows that leftovers carry over between calls in order.
  std::vector<float> rest(2 * 478, 0.0f);
  m.on_input(rest.data(), rest.size());
  got = mic_chunks(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples[0], 2.0f);
  EXPECT_EQ(got[0].samples[1], 0.25f);
}

TEST(MicChunkerTest, ThousandMonoSamplesGiveTwoChunksAndFortyPending) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  ManualNow clock;
  MicChunker m(1, 1.0, *clock.at, tx, clock.now());
  std::vector<float> mono(1000, 0.5f);
  m.on_input(mono.data(), mono.size());
  EXPECT_EQ(mic_chunks(rx).size(), 2u);
  // 1000 samples are two chunks of 480 with 40 left over.
  EXPECT_EQ(m.pending(), 40u);
  // A clock reading before the start stamps 0.
  MicChunker early(1, 1.0, *clock.at + std::chrono::seconds(1), tx, clock.now());
  early.on_input(mono.data(), 480);
  EXPECT_EQ(mic_chunks(rx)[0].at_us, 0u);
}

TEST(MicChunkerTest, ToneAt44100StaysContinuousAcrossBuffers) {
  // One second of sound at 48 kHz makes at most about 100 chunks of 480, so 256 places keep any
  // from being dropped before the drain.
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(256);
  ManualNow clock;
  MicChunker m(1, 44100.0 / 48000.0, *clock.at, tx, clock.now());
  // The ratio is input rate over output rate: each output sample moves 0.91875 of an input sample
  // forward.
  EXPECT_DOUBLE_EQ(m.resampler().ratio(), 0.91875);
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(i) / 44100));
  // Device buffers of 441 (10 ms), one of them split oddly.
  std::size_t at = 0;
  // 100 and 341 together are one 441 buffer again. The uneven cut puts the resampler's carried
  // position at different places, where a mistake would show as a jump.
  const std::size_t sizes[] = {441, 441, 100, 341, 441};
  for (std::size_t k = 0; at < tone.size(); ++k) {
    // The last buffer is cut to what is left, so the loop never reads past the tone.
    const std::size_t n = std::min(sizes[k % 5], tone.size() - at);
    m.on_input(tone.data() + at, n);
    at += n;
  }
  std::vector<float> out;
  for (auto& c : mic_chunks(rx)) {
    EXPECT_EQ(c.samples.size(), 480u);
    out.insert(out.end(), c.samples.begin(), c.samples.end());
  }
  // 44100 input samples divided by 0.91875 are 48000 output samples. Part of a chunk may still be
  // pending, so the bound asks for at least 99 full chunks, or 47'520 samples.
  EXPECT_GE(out.size(), 47'500u);
  // No step anywhere: neighbours differ by at most one sample's worth of a
  // 440 Hz sine at 48 kHz (and a little).
  const double step = 2 * std::numbers::pi * 440 / 48000 * 1.05;
  for (std::size_t i = 2; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i] - out[i - 1]), step) << i;
}

class MicCaptureTest : public ::testing::Test {
 protected:
  // Each test builds its own MicCapture on these devices, as one of them needs a shorter time
  // limit.
  std::shared_ptr<FakeAudioDevices> devices_ = std::make_shared<FakeAudioDevices>();
  ManualNow clock_;
};

TEST_F(MicCaptureTest, StartTexts) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  struct Case {
    const char* name;
    kova_test::FakeAudioScript script;
    std::string error;
  };
  std::vector<Case> cases;
  {
    kova_test::FakeAudioScript s;
    s.input = std::nullopt;
    cases.push_back({"no device", s, "no microphone found"});
  }
  {
    kova_test::FakeAudioScript s;
    // The device's own text is carried into this error, whereas the build and play errors below
    // are both reduced to "did not start".
    s.input_format = std::unexpected(std::string("format unavailable"));
    cases.push_back({"no format", s, "the microphone has no usable format: format unavailable"});
  }
  {
    kova_test::FakeAudioScript s;
    // A format can be returned and still be useless: zero channels here, and a zero rate in the
    // next case, end as a failed start.
    s.input_format = kova_host_macos::audio::StreamFormat{0, 48000};
    cases.push_back({"0 channels", s, "the microphone did not start"});
  }
  {
    kova_test::FakeAudioScript s;
    s.input_format = kova_host_macos::audio::StreamFormat{1, 0};
    cases.push_back({"0 Hz", s, "the microphone did not start"});
  }
  {
    kova_test::FakeAudioScript s;
    s.build_error = "cannot build";
    cases.push_back({"build", s, "the microphone did not start"});
  }
  {
    kova_test::FakeAudioScript s;
    s.play_error = "cannot play";
    cases.push_back({"play", s, "the microphone did not start"});
  }
  for (const Case& c : cases) {
    devices_->set_script(c.script);
    // The devices are shared by all cases but the capture is new each time, so no state of a
    // failed start reaches the next case.
    MicCapture mic(devices_, clock_.now());
    const auto r = mic.set(true, tx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_FALSE(mic.recording());
    // The first argument picks input streams (true) or output streams (false). A failed start must
    // leave no input stream alive, even when it was built and then failed to play.
    EXPECT_TRUE(devices_->wait_live(true, 0)) << c.name;
  }
}

TEST_F(MicCaptureTest, RecordsUntilSwitchedOffAndOneThreadOnly) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  MicCapture mic(devices_, clock_.now());
  ASSERT_TRUE(mic.set(true, tx));
  // The stream is opened with the format the device reports, not with a fixed one.
  EXPECT_EQ(devices_->last_format(), (kova_host_macos::audio::StreamFormat{2, 48000}));
  ASSERT_TRUE(devices_->wait_live(true, 1));
  // 960 floats in stereo are 480 frames, so each feed gives exactly one chunk.
  std::vector<float> buffer(960, 0.25f);
  ASSERT_TRUE(devices_->feed(buffer));
  EXPECT_EQ(mic_chunks(rx).size(), 1u);

  // On again: the first thread stops, one recording stays.
  ASSERT_TRUE(mic.set(true, tx));
  // Builds are counted in total and live streams at the moment: two were built, and one may
  // remain. A second live stream would record everything twice.
  EXPECT_EQ(devices_->builds(), 2);
  ASSERT_TRUE(devices_->wait_live(true, 1));

  // A device error is logged and recording goes on.
  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));
  ::testing::internal::CaptureStderr();
  // The error is raised on a running stream, and its log line must be written by the time the
  // captured output is read.
  devices_->device_error("overload");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The filter is global to the process, so it is put back for the tests that follow.
  kova_rt::log::init(kova_rt::log::Filter::from_env());
  EXPECT_NE(log.find("host microphone: overload"), std::string::npos) << log;
  EXPECT_NE(log.find("kova_host::agent::mic"), std::string::npos) << log;
  ASSERT_TRUE(devices_->feed(buffer));
  EXPECT_EQ(mic_chunks(rx).size(), 1u);

  ASSERT_TRUE(mic.set(false, tx));
  EXPECT_FALSE(mic.recording());
  EXPECT_TRUE(devices_->wait_live(true, 0));
  ASSERT_TRUE(mic.set(false, tx));
}

TEST_F(MicCaptureTest, NoStartInTimeFailsAndTheLateThreadStopsAtOnce) {
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  // The short limit makes set() give up while the device is still held.
  MicCapture mic(devices_, clock_.now(), std::chrono::milliseconds(50));
  // The thread is held up while asking for the input format, before it has built any stream.
  devices_->hold_input_format();
  EXPECT_EQ(mic.set(true, tx).error().text(), "the microphone did not start");
  EXPECT_FALSE(mic.recording());
  devices_->release();
  // The thread builds its stream late, finds no sender and lets it go.
  for (int i = 0; i < 5000 && devices_->builds() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The build has to be seen before the live count is checked. Until then no stream exists, and
  // waiting for 0 would pass without proving anything.
  EXPECT_EQ(devices_->builds(), 1);
  EXPECT_TRUE(devices_->wait_live(true, 0));
}

// --- Voice ---

TEST(VoiceQueueTest, BoundAndFill) {
  VoiceQueue q;
  std::vector<float> many(12000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  // The bound is 9600, so 12000 samples lose the oldest 2400, and the value 2400 is then at the
  // front.
  q.push(many);
  EXPECT_EQ(q.size(), kVoiceQueueMax);
  std::vector<float> out(4);
  q.fill(out.data(), out.size(), 1);
  EXPECT_EQ(out, (std::vector<float>{2400, 2401, 2402, 2403}));  // only the newest 9600
  // Several pushes beyond the bound drop from the front too.
  q.clear();
  // The bound holds for the total over several pushes, not just for one: 1600 zeros of the first
  // block stay in front of the two later blocks.
  for (int k = 0; k < 3; ++k) q.push(std::vector<float>(4000, static_cast<float>(k)));
  EXPECT_EQ(q.size(), kVoiceQueueMax);
  q.fill(out.data(), 1, 1);
  EXPECT_EQ(out[0], 0.0f);  // 12000 pushed: 2400 of the first block went
  // Six channels: each sample on all six; then silence.
  q.clear();
  q.push(std::vector<float>{0.5f});
  // The buffer is filled with -1 beforehand, so the zeros at the end prove that silence is written
  // and not merely left in place.
  std::vector<float> six(12, -1.0f);
  q.fill(six.data(), six.size(), 6);
  EXPECT_EQ(six, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}));
}

TEST(VoiceOutputTest, PlaysQueuedSamplesOnEveryChannel) {
  auto devices = std::make_shared<FakeAudioDevices>();
  VoiceOutput voice(devices);
  std::vector<float> samples(600);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000;
  voice.play(samples);
  EXPECT_TRUE(voice.thread_held());
  ASSERT_TRUE(devices->wait_live(false, 1));
  EXPECT_EQ(devices->last_format(), (kova_host_macos::audio::StreamFormat{2, 48000}));
  // A pull gives nothing until the stream plays. Asking for 0 samples takes none from the queue,
  // so polling does not disturb the counts below.
  for (int i = 0; i < 1000 && devices->pull(0) == std::nullopt; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto played = devices->pull(1024);  // 1024 stereo samples take 512 queued ones
  ASSERT_TRUE(played);
  for (std::size_t f = 0; f < 512; ++f) {
    EXPECT_EQ((*played)[2 * f], samples[f]);
    EXPECT_EQ((*played)[2 * f + 1], samples[f]);
  }
  // 600 queued minus 512 played leaves 88: one queued sample is used per frame, not per channel.
  EXPECT_EQ(voice.queue()->size(), 88u);
  played = devices->pull(400);
  // 400 floats are 200 frames, of which the first 88 have sound. Frame 87 therefore holds the last
  // sample, and silence starts at index 176.
  EXPECT_EQ((*played)[2 * 87], samples[599]);
  EXPECT_EQ((*played)[2 * 88], 0.0f);  // the queue ran dry: silence
  EXPECT_EQ((*played)[399], 0.0f);

  // An empty list stops playback and clears the queue.
  voice.play(std::vector<float>(10, 0.1f));
  // The ten samples queued just before must be gone afterwards: stopping discards what has not
  // been played.
  voice.play({});
  EXPECT_FALSE(voice.thread_held());
  EXPECT_EQ(voice.queue()->size(), 0u);
  EXPECT_TRUE(devices->wait_live(false, 0));
  voice.play({});  // no thread: only clears
  EXPECT_EQ(voice.queue()->size(), 0u);
}

TEST(VoiceOutputTest, SixChannelDeviceAndMissingFormatTakesTwo) {
  for (const bool have_format : {true, false}) {
    kova_test::FakeAudioScript s;
    if (have_format) {
      // The device's 44100 is not taken over. The stream is opened at 48000 in both cases, and
      // just the channel count follows the device.
      s.output_format = kova_host_macos::audio::StreamFormat{6, 44100};
    } else {
      // Without a format, playback still starts and uses two channels, where the microphone would
      // report an error.
      s.output_format = std::unexpected(std::string("no format"));
    }
    auto devices = std::make_shared<FakeAudioDevices>(s);
    VoiceOutput voice(devices);
    voice.play({0.75f});
    ASSERT_TRUE(devices->wait_live(false, 1));
    EXPECT_EQ(devices->last_format(), (kova_host_macos::audio::StreamFormat{static_cast<std::uint16_t>(have_format ? 6 : 2), 48000}));
    for (int i = 0; i < 1000 && devices->pull(0) == std::nullopt; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t ch = have_format ? 6 : 2;
    // Two frames are pulled for one queued sample: the first carries it on every channel, the
    // second is silence.
    auto played = devices->pull(2 * ch);
    ASSERT_TRUE(played);
    for (std::size_t k = 0; k < ch; ++k) EXPECT_EQ((*played)[k], 0.75f);
    for (std::size_t k = ch; k < 2 * ch; ++k) EXPECT_EQ((*played)[k], 0.0f);
    voice.play({});
    EXPECT_TRUE(devices->wait_live(false, 0));
  }
}

TEST(VoiceOutputTest, FailuresAreLoggedAndSamplesStillQueue) {
  struct Case {
    // play() reports nothing to its caller, so each failure is looked for in the log.
    kova_test::FakeAudioScript script;
    std::string line;
  };
  std::vector<Case> cases;
  {
    kova_test::FakeAudioScript s;
    s.output = std::nullopt;
    cases.push_back({s, "voice: no audio output device"});
  }
  {
    kova_test::FakeAudioScript s;
    // A format with zero channels is not replaced by two channels as a missing one is; it counts
    // as a failed start.
    s.output_format = kova_host_macos::audio::StreamFormat{0, 48000};
    cases.push_back({s, "voice: the output device did not start"});
  }
  {
    kova_test::FakeAudioScript s;
    s.build_error = "busy";
    cases.push_back({s, "voice: the output device did not start"});
  }
  {
    kova_test::FakeAudioScript s;
    s.play_error = "busy";
    cases.push_back({s, "voice: the output device did not start"});
  }
  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));
  for (const Case& c : cases) {
    auto devices = std::make_shared<FakeAudioDevices>(c.script);
    VoiceOutput voice(devices);
    ::testing::internal::CaptureStderr();
    // The failure happens on the voice thread, so the pause below gives it time to write its line
    // before the capture ends.
    voice.play({0.1f, 0.2f});
    // The thread ends by itself; the sender stays held and samples queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("kova_host::agent::voice"), std::string::npos) << log;
    EXPECT_EQ(log.find("busy"), std::string::npos) << log;  // the device layer's detail is not logged
    EXPECT_TRUE(voice.thread_held());
    // 20000 samples on top of those already queued still end at the bound, so a dead output cannot
    // make the queue grow without limit.
    voice.play(std::vector<float>(20000, 0.3f));
    EXPECT_EQ(voice.queue()->size(), kVoiceQueueMax);
    // The empty list also releases what is held for a thread that has already ended.
    voice.play({});
    EXPECT_FALSE(voice.thread_held());
  }
  // A device error while playing is logged; playback goes on.
  auto devices = std::make_shared<FakeAudioDevices>();
  VoiceOutput voice(devices);
  voice.play({0.1f});
  // The error needs a running stream to reach, so the test waits for it first.
  ASSERT_TRUE(devices->wait_live(false, 1));
  ::testing::internal::CaptureStderr();
  devices->device_error("glitch");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("voice output: glitch"), std::string::npos) << log;
  // One output stream is still alive: the error is logged and does not end playback.
  EXPECT_TRUE(devices->wait_live(false, 1));
  voice.play({});
  EXPECT_TRUE(devices->wait_live(false, 0));
  kova_rt::log::init(kova_rt::log::Filter::from_env());
}

}  // namespace
}  // namespace kova_agent::mac_audio
