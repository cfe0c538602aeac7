/*
 * Tests the fake platform inside the test process: its fixed answers, marker video, generated
 * tones, voice playback and clipboard requests. A stream or tone runs on a thread that sleeps
 * through a FakeClock; the tests pass in a SteppedClock, grant the wake-ups themselves and read
 * what the thread sent from a Queue. A test has to step or settle before it drains, because only
 * then is the thread known to sleep again with its messages sent. Frame counts, stamps and
 * deadlines therefore follow the stepped time and not the speed of the machine.
 */
#include "kova_agent/fake_platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <numbers>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_host_macos/agent_ports.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"

namespace kova_agent::fake {
namespace {

namespace ipc = kova_wire::compact::ipc;
using namespace std::chrono_literals;

// A clock that one thread sleeps on and the test steps: each granted sleep
// ends with the time at its deadline (or later, after a jump).
class SteppedClock final : public FakeClock {
 public:
  std::uint64_t uptime_us() override {
    std::lock_guard lock(m_);
    return now_;
  }
  // Returns when a grant is there or when running turns false. cv_ is private, so the code that
  // clears running cannot signal it; the wait of 1 ms at a time is what notices the change.
  void sleep_until_us(std::uint64_t deadline_us, const std::atomic<bool>& running) override {
    std::unique_lock lock(m_);
    // entries_ is one ahead of left_ while a thread sleeps, and equal to it while the thread
    // works. The waits below rest on this, so the clock serves one sleeper at a time.
    ++entries_;
    deadlines_.push_back(deadline_us);
    cv_.notify_all();
    while (granted_ == 0 && running.load()) cv_.wait_for(lock, 1ms);
    if (granted_ > 0) {
      --granted_;
      // max keeps the time from running backwards after a jump: at 6.1 s, a deadline of 1.2 s
      // leaves the clock at 6.1 s.
      now_ = std::max(now_, deadline_us);
    }
    // Counted also when running ended the sleep without a grant; otherwise a later stream on the
    // same clock would never satisfy the waits.
    ++left_;
    cv_.notify_all();
  }
  // Lets the sleeper wake `n` times and waits until it sleeps again.
  void step(int n = 1) {
    std::unique_lock lock(m_);
    // The sleeper has to be in place first, so that left_ stands still while the target is
    // computed from it.
    wait(lock, [&] { return entries_ == left_ + 1; });
    const std::uint64_t target = left_ + n;
    granted_ += n;
    cv_.notify_all();
    // Both halves are needed. The second is still true right after the grant, before the sleeper
    // has moved; the first alone would return while the thread still works on its last round.
    wait(lock, [&] { return left_ >= target && entries_ == left_ + 1; });
  }
  // For the thread's first sleep, before a step is granted: what it sends ahead of that sleep is
  // then in the queue.
  void settle() {
    std::unique_lock lock(m_);
    wait(lock, [&] { return entries_ == left_ + 1; });
  }
  // Moves the time without waking the sleeper, as a stall would.
  void jump(std::uint64_t us) {
    std::lock_guard lock(m_);
    now_ += us;
  }
  // Holds one entry for each sleep begun, so a single thread stepped n times has n + 1, the last
  // one still pending.
  std::vector<std::uint64_t> deadlines() {
    std::lock_guard lock(m_);
    return deadlines_;
  }

 private:
  template <class P>
  void wait(std::unique_lock<std::mutex>& lock, P ready) {
    // This limit is real time, so a stuck thread gives a failure and not a hang. The failure is
    // not fatal: the test goes on after it.
    if (!cv_.wait_for(lock, 10s, ready)) ADD_FAILURE() << "the fake's thread did not reach its next sleep";
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t now_ = 1'000'000;
  std::uint64_t entries_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t granted_ = 0;
  std::vector<std::uint64_t> deadlines_;
};

// Holds both ends of the message channel. It has room for 64 messages, so a test that steps
// hundreds of times has to drain on the way. The ends are optional because they are filled in only
// once channel has returned them.
struct Queue {
  Queue() {
    auto [s, r] = kova_rt::mpsc::channel<AgentMessage>(64);
    tx = std::move(s);
    rx = std::move(r);
  }
  std::vector<AgentMessage> drain() {
    std::vector<AgentMessage> out;
    while (auto m = rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Drops the messages of other kinds, so a test that also needs the reports has to use drain.
  std::vector<ipc::VideoFrame> frames() {
    std::vector<ipc::VideoFrame> out;
    for (auto& m : drain())
      if (auto* f = std::get_if<ipc::VideoFrame>(&m)) out.push_back(std::move(*f));
    return out;
  }
  std::optional<OutgoingSender> tx;
  std::optional<kova_rt::mpsc::Receiver<AgentMessage>> rx;
};

// epoch comes back as start in the frames and reports of the stream; the lease is not part of the
// config but a separate argument of start_capture.
StreamConfig video_config(std::uint8_t key, std::uint32_t epoch, std::uint32_t fps, std::uint32_t bitrate = 2'000'000) {
  StreamConfig c;
  c.stream = key;
  c.epoch = epoch;
  c.display = 1;
  c.decoders = {2, 1};
  c.fps = fps;
  c.bitrate = bitrate;
  return c;
}

// Lets the fake's debug lines through while body runs and returns what reached stderr. The filter
// belongs to the whole process, so it is set back from the environment afterwards.
std::string capture_log(const std::function<void()>& body) {
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host::agent::fake=debug"));
  ::testing::internal::CaptureStderr();
  body();
  const std::string log = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter::from_env());
  return log;
}

TEST(FakePlatform, FixedAnswersOfTheOperations) {
  ConsoleSession session{0, 7, "uuid-7", true};
  Queue q;
  FakePlatform p(1920, 1080, nullptr, session, std::make_shared<SteppedClock>());
  EXPECT_EQ(p.console_session(), session);                               // 0
  EXPECT_EQ(p.permissions(), (PermissionState{true, true, std::nullopt}));  // 1
  EXPECT_EQ(p.probe_screen_permission(), ScreenProbe::Unknown);          // 2
  EXPECT_TRUE(p.session_on_console());                                   // 3
  auto notify = std::make_shared<kova_rt::Notify>();
  EXPECT_FALSE(p.start_console_watch(notify));  // 4: released, not armed
  // Only the test's own pointer is left; a platform that kept a copy would make this 2.
  EXPECT_EQ(notify.use_count(), 1);
  const auto layout = p.displays();  // 5
  EXPECT_EQ(layout.generation(), 1u);
  EXPECT_EQ(layout.streaming_size(), 0u);
  ASSERT_EQ(layout.displays_size(), 1u);
  const auto& d = layout.displays()[0];
  EXPECT_EQ(d.id(), 1u);
  EXPECT_EQ(d.name(), "Fake");
  EXPECT_EQ(d.frame().x(), 0);
  EXPECT_EQ(d.frame().width(), 1920u);
  EXPECT_EQ(d.frame().height(), 1080u);
  EXPECT_EQ(d.scale(), 1.0f);
  EXPECT_EQ(d.refresh_hz(), 60.0f);
  EXPECT_TRUE(d.primary());
  EXPECT_EQ(d.modes_size(), 0u);
  EXPECT_FALSE(d.has_original_mode());
  // 7..14 and 17..21 with no stream running: nothing happens, nothing is sent.
  p.stop_capture(3);
  p.restore_displays();
  p.ack_long_term_ref(3, 9);
  p.set_max_size(3, MaxSize{640, 480});
  p.set_stream_option(3, 1);
  p.screen_control(3, ipc::ScreenAck{});
  kova::v1::InputEvent key;
  key.mutable_key();
  EXPECT_TRUE(p.inject_input(key).has_value());         // 18
  EXPECT_TRUE(p.inject_pointer(10, 20, 1).has_value());  // 19
  p.sync_held_keys({4}, 0);
  p.release_held_keys();
  p.text_focus(*q.tx);  // 24: no echo pending
  p.cursor_shape(*q.tx);
  p.check_layout(*q.tx);
  EXPECT_TRUE(q.drain().empty());
}

TEST(FakePlatform, InjectLogsTheKindOnly) {
  FakePlatform p(1280, 720, nullptr, std::nullopt, std::make_shared<SteppedClock>());
  kova::v1::InputEvent ev;
  kova::v1::TextInput t;
  t.set_text("hunter2");
  ev.set_text(std::move(t));
  const std::string log = capture_log([&] { ASSERT_TRUE(p.inject_input(ev).has_value()); });
  EXPECT_NE(log.find("fake inject"), std::string::npos) << log;
  EXPECT_NE(log.find("event=text"), std::string::npos) << log;
  // Typed text can be a password, so it must not reach the log.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST(FakePlatform, VideoStreamResultAndRates) {
  struct Case {
    std::uint32_t fps;
    bool synthetic_vt;
    std::uint64_t interval;
    std::uint32_t width, height;
  };
  // The rate is held between 1 and 240: 0 gives 1'000'000 us, 500 gives 1'000'000 / 240 = 4'166 us
  // rounded down, and 30 gives 33'333 us. Without an encoder the stream is 1280x720 although the
  // display is 1920x1080; with one it has the display's size.
  for (const Case c : {Case{0, false, 1'000'000, 1280, 720}, Case{500, false, 4'166, 1280, 720},
                       Case{30, true, 33'333, 1920, 1080}}) {
    SCOPED_TRACE(c.fps);
    auto clock = std::make_shared<SteppedClock>();
    Queue q;
    FakePlatform p(1920, 1080, c.synthetic_vt ? kova_host_macos::make_encoder_backend() : nullptr, std::nullopt, clock,
                   30s);
    std::string log;
    const auto r = [&] {
      CaptureResult out;
      log = capture_log([&] { out = p.start_capture(video_config(1, 5, c.fps, 100'000), 9, *q.tx); });
      return out;
    }();
    ASSERT_TRUE(r.has_value());
    // The synthetic encoder reports the codec it configured (HEVC falls back
    // to H.264 where the software backend has no HEVC).
    const std::int32_t codec = c.synthetic_vt ? r->codec : 2;
    EXPECT_TRUE(codec == 1 || codec == 2);
    // The first two fields are still 0 at this level; the message that the built agent sends
    // carries 1 and 1 there for lease 1 and epoch 1.
    EXPECT_EQ(*r, (StreamStarted{0, 0, codec, 1, 8, false, c.width, c.height, "fake", false}));
    // The config asked for 100'000, which the fake raises to 500'000.
    EXPECT_NE(log.find("bitrate=500000"), std::string::npos) << log;
    clock->step(2);
    const auto d = clock->deadlines();
    // Frame 0 goes out before the first sleep, so two steps leave three frames sent and the thread
    // in its third sleep.
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[0], 1'000'000 + c.interval);
    // Deadlines add up from the start of the stream: at 33'333 us the third is 1'099'999.
    EXPECT_EQ(d[2], 1'000'000 + 3 * c.interval);
    const auto frames = q.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].capture_us, 1'000'000 + c.interval);
    EXPECT_EQ(frames[1].lease, 9u);
    EXPECT_EQ(frames[1].start, 5u);
  }
}

TEST(FakePlatform, MarkerFramesKeysAndStats) {
  auto clock = std::make_shared<SteppedClock>();
  Queue q;
  FakePlatform p(1280, 720, nullptr, std::nullopt, clock);
  ASSERT_TRUE(p.start_capture(video_config(1, 3, 240), 4, *q.tx).has_value());
  clock->settle();
  std::vector<ipc::VideoFrame> frames = q.frames();
  std::vector<ipc::PipelineStats> stats;
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // One step and then a drain, because 512 frames would not fit into the queue's 64 places.
      clock->step();
      for (auto& m : q.drain()) {
        if (auto* f = std::get_if<ipc::VideoFrame>(&m)) frames.push_back(std::move(*f));
        if (auto* s = std::get_if<ipc::PipelineStats>(&m)) stats.push_back(std::move(*s));
      }
    }
  };
  // 512 steps take the marker byte through two wraps and, at 4'166 us each, the clock past two
  // seconds, enough for two reports.
  step(512);
  ASSERT_EQ(frames.size(), 513u);
  for (std::uint32_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].frame, i);
  EXPECT_EQ(frames[0].flags, ipc::kFrameKey);
  EXPECT_EQ(frames[0].reference, std::nullopt);
  EXPECT_EQ(frames[0].data, Bytes(4096, 0));
  // The fill byte is the frame number modulo 256, so 256 and 512 are back at 0 and frame 300 holds
  // 44. A key frame has 4096 bytes, the others 256.
  for (const std::uint32_t f : {256u, 512u}) EXPECT_EQ(frames[f].data, Bytes(256, 0)) << f;
  EXPECT_EQ(frames[300].data, Bytes(256, 44));
  EXPECT_EQ(frames[300].flags, 0);
  EXPECT_EQ(frames[300].reference, 299u);

  // A key request, and a recovery (without the synthetic encoder), each make
  // exactly the next frame a key frame.
  p.request_key_frame(1);
  step(2);
  p.recover_stream(1, 77);
  step(2);
  ASSERT_EQ(frames.size(), 517u);
  EXPECT_EQ(frames[513].flags, ipc::kFrameKey);
  EXPECT_EQ(frames[513].data.size(), 4096u);
  EXPECT_EQ(frames[514].data.size(), 256u);
  EXPECT_EQ(frames[515].flags, ipc::kFrameKey);
  EXPECT_EQ(frames[516].flags, 0);

  // One report a second: frames counted over the seconds elapsed.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].stream, 1);
  EXPECT_EQ(stats[0].start, 3u);
  EXPECT_EQ(stats[0].lease, 4u);
  const auto s = kova::v1::HostVideoPipeline::decode(kova_wire::as_chars(stats[0].stats), kova_wire::Profile::Strict);
  ASSERT_TRUE(s.has_value());
  // Frames 0..241 over 241 intervals of 4166 us.
  EXPECT_NEAR(s->captured_fps(), 242.0 / 1.004006, 0.01);
  EXPECT_EQ(s->width(), 1280u);
  EXPECT_EQ(s->height(), 720u);
  EXPECT_EQ(static_cast<int>(s->chroma()), 1);
  EXPECT_EQ(s->bit_depth(), 8u);
}

TEST(FakePlatform, PacingSkipsAfterAStall) {
  auto clock = std::make_shared<SteppedClock>();
  Queue q;
  FakePlatform p(1280, 720, nullptr, std::nullopt, clock);
  ASSERT_TRUE(p.start_capture(video_config(1, 1, 10), 1, *q.tx).has_value());
  clock->step();  // frame 1 at 1.1 s, sleeping until 1.2 s
  clock->jump(5'000'000);
  clock->step();  // frame 2 at 6.1 s: the schedule moves up to one interval behind
  const auto d = clock->deadlines();
  ASSERT_EQ(d.size(), 3u);
  // The deadlines are 1.1 s, 1.2 s and 6.0 s. Going on from 1.2 s would give 1.3 s and then a
  // burst of dozens of late frames; moved up to one interval behind 6.1 s, the schedule has just
  // one overdue deadline.
  EXPECT_EQ(d[2], 6'100'000u - 100'000u);
}

TEST(FakePlatform, ReplacedStreamStopsSending) {
  auto clock = std::make_shared<SteppedClock>();
  Queue q;
  FakePlatform p(1280, 720, nullptr, std::nullopt, clock);
  ASSERT_TRUE(p.start_capture(video_config(1, 1, 30), 1, *q.tx).has_value());
  // Makes sure that the first stream has sent its frame 0 before it is replaced.
  clock->settle();
  ASSERT_TRUE(p.start_capture(video_config(1, 2, 30), 1, *q.tx).has_value());
  clock->step(3);
  const auto frames = q.frames();
  // One frame of the first stream, then four of the second: its frame 0 and one for each step.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].start, 1u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].start, 2u);
  p.stop_capture(1);
  EXPECT_TRUE(q.drain().empty());
}

// The tones are computed in 32-bit floats: the phase carries a rounding
// error that grows with it.
double tone_tolerance(double amplitude, double hz, double n) {
  // The bound is the phase in radians times a few float roundings, scaled by the amplitude. For
  // 440 Hz near sample 48'000 the phase is about 2'765, which allows 0.3 * 2'765 * 3e-7, about
  // 2.5e-4.
  return 1e-6 + amplitude * (2 * std::numbers::pi * hz * n / 48000) * 3e-7;
}

TEST(FakeTones, SamplesFollowTheFormulas) {
  for (const std::uint64_t k : {0u, 1u, 99u}) {
    const auto chunk = microphone_chunk(k);
    ASSERT_EQ(chunk.size(), 480u);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // The sample number runs on across chunks, so the wave has no break where one chunk of 480
      // samples, 10 ms at 48 kHz, meets the next.
      const double n = double(k * 480 + i);
      ASSERT_NEAR(chunk[i], 0.3 * std::sin(2 * std::numbers::pi * 440 * n / 48000), tone_tolerance(0.3, 440, n)) << k << " " << i;
    }
  }
  // The cases sit on both sides of each change of pitch: chunks 0 to 4 of every hundred sound at
  // 1000 Hz and the rest at 440 Hz, so each second opens with 50 ms of the higher tone.
  struct Case {
    std::uint64_t b;
    double hz;
  };
  for (const Case c : {Case{0, 1000}, Case{4, 1000}, Case{5, 440}, Case{99, 440}, Case{100, 1000}, Case{104, 1000},
                       Case{105, 440}}) {
    const auto chunk = system_audio_chunk(c.b);
    // 480 sample pairs, left and right interleaved; the two channels are equal.
    ASSERT_EQ(chunk.size(), 960u);
    for (std::size_t i = 0; i < 480; ++i) {
      const double n = double(c.b * 480 + i);
      ASSERT_NEAR(chunk[2 * i], 0.2 * std::sin(2 * std::numbers::pi * c.hz * n / 48000), tone_tolerance(0.2, c.hz, n)) << c.b << " " << i;
      ASSERT_EQ(chunk[2 * i], chunk[2 * i + 1]);
    }
  }
}

TEST(FakeTones, ThreadsStampAndPace) {
  {
    auto clock = std::make_shared<SteppedClock>();
    Queue q;
    FakePlatform p(1280, 720, nullptr, std::nullopt, clock);
    ASSERT_TRUE(p.set_microphone(true, *q.tx).has_value());
    ASSERT_TRUE(p.set_microphone(true, *q.tx).has_value());  // on while on: the same tone goes on
    clock->step(2);
    const auto m = q.drain();
    ASSERT_EQ(m.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& chunk = std::get<ipc::MicrophoneChunk>(m[k]);
      // Microphone stamps count from the start of the tone, so the first is 0 although the clock
      // stands at 1'000'000.
      EXPECT_EQ(chunk.at_us, k * 10'000);
      EXPECT_EQ(chunk.samples, microphone_chunk(k));
    }
    // Three deadlines and no more: the second set_microphone(true) started no second thread.
    EXPECT_EQ(clock->deadlines(), (std::vector<std::uint64_t>{1'010'000, 1'020'000, 1'030'000}));
    ASSERT_TRUE(p.set_microphone(false, *q.tx).has_value());
  }
  auto clock = std::make_shared<SteppedClock>();
  Queue q;
  FakePlatform p(1280, 720, nullptr, std::nullopt, clock);
  ASSERT_TRUE(p.system_audio(true, *q.tx).has_value());
  clock->step(1);
  const auto m = q.drain();
  ASSERT_EQ(m.size(), 2u);
  const auto& second = std::get<ipc::SystemAudioChunk>(m[1]);
  EXPECT_EQ(second.at_us, 1'010'000u);  // the uptime clock
  EXPECT_EQ(second.channels, 2);
  EXPECT_EQ(second.samples, system_audio_chunk(1));
  ASSERT_TRUE(p.system_audio(false, *q.tx).has_value());
}

TEST(FakePlatform, VoicePlaybackLogsWholeSeconds) {
  FakePlatform p(1280, 720, nullptr, std::nullopt, std::make_shared<SteppedClock>());
  // 96'000 samples are two seconds at 48 kHz. The peak goes by magnitude, so the single -0.5 wins
  // over 0.25.
  std::vector<float> samples(96'000, 0.25f);
  samples[10] = -0.5f;
  const std::string log = capture_log([&] {
    p.voice_out(samples);
    p.voice_out(std::vector<float>(100, 0.1f));  // still in second 2: no line
    // An empty block ends the playback; the closing line then gives the total, 96'000 + 100 =
    // 96'100.
    p.voice_out({});
  });
  EXPECT_EQ(log.find("peak="), log.rfind("peak=")) << log;  // one line for second 2
  EXPECT_NE(log.find("seconds=2"), std::string::npos) << log;
  EXPECT_NE(log.find("peak=0.5"), std::string::npos) << log;
  EXPECT_NE(log.find("fake voice playback ended"), std::string::npos) << log;
  EXPECT_NE(log.find("samples=96100"), std::string::npos) << log;
}

TEST(FakePlatform, Requests) {
  FakePlatform p(1280, 720, nullptr, std::nullopt, std::make_shared<SteppedClock>());
  EXPECT_EQ(p.request(ipc::ReadClipboard{"text/plain"}), std::unexpected(AgentError::failed("no text/plain on the clipboard")));
  const Bytes hello{'h', 'i'};
  ASSERT_EQ(p.request(ipc::WriteClipboard{{{"text/html", {'<'}}, {"text/plain", hello}}}), Bytes{});
  EXPECT_EQ(p.request(ipc::ReadClipboard{"text/plain"}), hello);
  // The whole type string has to match, so a charset parameter makes it a different type.
  EXPECT_FALSE(p.request(ipc::ReadClipboard{"text/plain;charset=utf-8"}).has_value());
  // A PNG of the display: the signature, then the header with its size.
  const auto shot = p.request(ipc::Screenshot{0});
  ASSERT_TRUE(shot.has_value());
  ASSERT_GT(shot->size(), 24u);
  EXPECT_EQ(Bytes(shot->begin(), shot->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  // Bytes 16 to 23 of a PNG are the width and height, big-endian: 0x0500 is 1280 and 0x02d0 is
  // 720.
  EXPECT_EQ(Bytes(shot->begin() + 16, shot->begin() + 24), (Bytes{0, 0, 0x05, 0x00, 0, 0, 0x02, 0xd0}));
  // A request brings no sender that chunks could go to, so audio is refused here; system_audio
  // takes one.
  EXPECT_EQ(p.request(ipc::SystemAudio{true}),
            std::unexpected(AgentError::failed("audio requests need the capture output")));
  EXPECT_EQ(p.request(ipc::HostCommand{}), Bytes{});
  EXPECT_EQ(p.request(ipc::RequestOsPermission{1}), Bytes{});
}

TEST(FakePlatform, ClipboardEchoTable) {
  struct Case {
    const char* env;
    std::vector<std::string> mimes;
    bool echo;
  };
  // An echo needs both the value 1 exactly and text/uri-list among the written types: true does
  // not count, nor does plain text alone.
  const std::vector<Case> cases{
      {"1", {"text/uri-list", "text/plain"}, true},
      {"true", {"text/uri-list"}, false},
      {"1", {"text/plain"}, false},
      {nullptr, {"text/uri-list"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv("KOVA_FAKE_CLIP_ECHO", c.env, 1);
    } else {
      ::unsetenv("KOVA_FAKE_CLIP_ECHO");
    }
    // Built after the variable is set, so the result does not depend on when the platform reads
    // it.
    FakePlatform p(1280, 720, nullptr, std::nullopt, std::make_shared<SteppedClock>());
    Queue q;
    ipc::WriteClipboard write;
    for (const auto& m : c.mimes) write.items.push_back({m, {'x'}});
    ASSERT_TRUE(p.request(write).has_value());
    // The write itself reports nothing; the echo waits for this call, which brings the sender.
    p.text_focus(*q.tx);
    p.text_focus(*q.tx);  // one-shot
    const auto m = q.drain();
    if (c.echo) {
      ASSERT_EQ(m.size(), 1u);
      // The echo lists all the types written, not just text/uri-list.
      EXPECT_EQ(std::get<ipc::ClipboardChanged>(m[0]).types, c.mimes);
    } else {
      EXPECT_TRUE(m.empty());
    }
  }
  ::unsetenv("KOVA_FAKE_CLIP_ECHO");
}

}  // namespace
}  // namespace kova_agent::fake
