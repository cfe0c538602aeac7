// Video captures: the control record, the frame path, the pacing worker and
// the capture table, on a manual clock with a scripted encoder and the
// scripted capture and display ports.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "kova/v1/stats.kova.hpp"
#include "kova_agent/mac_capture.hpp"
#include "kova_agent/mac_capture_pipeline.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_rt/clock.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_display.hpp"

namespace {

using namespace kova_agent;
using namespace kova_agent::mac_capture;
using namespace std::chrono_literals;
namespace ipc = kova_wire::compact::ipc;
namespace cap = kova_host_macos::capture;
namespace disp = kova_host_macos::display;
namespace enc = kova_host_macos::encode;

using Outcome = std::expected<std::optional<enc::EncodedFrame>, MacError>;
// The encoder dropped the frame or timed out.
const Outcome kNoFrame = std::optional<enc::EncodedFrame>{};

// What the scripted encoder did and will answer.
struct EncoderScript {
  // Held for every access the encoder makes, because encodes can run on a different thread from
  // the one that reads the results. It is not recursive, so a test that holds it must not deliver
  // a frame or step the worker into an encode.
  std::mutex mu;
  // Answers in order; when empty, a frame of `default_bytes` (a key frame
  // when asked for one).
  std::deque<Outcome> answers;
  // 3000 bytes is too large to count as a small frame for refining, where 2047 still counts (see
  // Refine.EachEnd). A test that wants the picture to converge has to lower it first.
  std::size_t default_bytes = 3000;
  std::vector<std::pair<std::uint64_t, FrameRequest>> calls;  // capture time, request
  std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
  std::vector<std::uint32_t> acks;
  std::vector<bool> low_latency;
  // Agrees with picture(): 64 by 32, 4:2:0, 8 bits. The encoder reports this whatever size, codec
  // or chroma it was configured for. Resetting it makes a start fail for lack of a format.
  std::optional<enc::VideoFormat> format =
      enc::VideoFormat{enc::Codec::H264, 64, 32, false, 8, false, false, std::nullopt};
  // When set, configure() still records the configuration it was given and only then returns this
  // error.
  std::optional<MacError> configure_error;
  std::optional<enc::EncoderConfig> configured;
  // A running total that the encoder hands out through counters(). It is the one thing that tells
  // a timeout from a plain drop, since both answer with the same empty optional.
  std::uint64_t timeouts = 0;
  bool timeout_on_no_frame = false;
  // Null means that an encode leaves the time alone, as in TableRig. Rig points it at its own
  // clock, and each encode then advances that clock by encode_time, which is zero by default.
  kova_rt::ManualClock* clock = nullptr;
  kova_rt::Duration encode_time{};
  // The first byte of each encoded picture.
  std::vector<std::uint8_t> first_bytes;
  // Run once, in the next encode, before it answers.
  std::function<void()> during_encode;
};

// The pipeline owns the encoder, so the encoder keeps what it did in a shared EncoderScript. The
// test can then read the calls and change the answers while the pipeline runs, and still after the
// encoder is gone.
class ScriptedEncoder final : public VideoEncoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<EncoderScript> s) : s_(std::move(s)) {}
  std::expected<enc::EncoderInfo, MacError> configure(const enc::EncoderConfig& c) override {
    std::lock_guard lock(s_->mu);
    s_->configured = c;
    if (s_->configure_error) return std::unexpected(*s_->configure_error);
    return enc::EncoderInfo{"VideoToolbox H.264 (software)", c.codec, false, false};
  }
  // The interface wants a reference, so the script's value is copied into a member under the lock
  // and the reference is to that copy. A later change to the script shows up only at the next
  // call, which overwrites the copy.
  const std::optional<enc::VideoFormat>& format() const override {
    std::lock_guard lock(s_->mu);
    format_ = s_->format;
    return format_;
  }
  void set_target(std::uint32_t bitrate, std::uint32_t fps) override {
    std::lock_guard lock(s_->mu);
    s_->targets.emplace_back(bitrate, fps);
  }
  void set_low_latency(bool on) override {
    std::lock_guard lock(s_->mu);
    s_->low_latency.push_back(on);
  }
  void acknowledge_ltr(std::uint32_t frame) override {
    std::lock_guard lock(s_->mu);
    s_->acks.push_back(frame);
  }
  // Runs the one-time hook, records the call, then answers from the queue or with a default frame.
  // The call is recorded even when the answer is an error or no frame, so the number of calls
  // counts attempts, not pictures sent.
  Outcome encode_frame(const enc::Frame& frame, FrameRequest request) override {
    std::function<void()> during;
    {
      std::lock_guard lock(s_->mu);
      // The hook is taken out before it runs, so an encode started while it is running cannot run
      // it again.
      during = std::exchange(s_->during_encode, nullptr);
    }
    // Runs without the lock. A hook may block on another thread or touch the script, and either
    // could deadlock if mu were held here.
    if (during) during();
    std::lock_guard lock(s_->mu);
    s_->calls.emplace_back(frame.capture_us, request);
    // Pixels are either lent raw memory or a shared buffer. The first byte is enough to tell which
    // picture was encoded: picture() fills with 0x40, and a test can lend memory filled with
    // another value. An empty picture is not allowed in either form.
    if (const auto* raw = std::get_if<cap::RawPixels>(&frame.pixels)) {
      s_->first_bytes.push_back(raw->data[0]);
    } else {
      s_->first_bytes.push_back(std::get<std::shared_ptr<const cap::PixelBuffer>>(frame.pixels)->bytes.at(0));
    }
    if (s_->clock) s_->clock->advance(s_->encode_time);
    Outcome out;
    if (!s_->answers.empty()) {
      out = std::move(s_->answers.front());
      s_->answers.pop_front();
    } else {
      enc::EncodedFrame f;
      f.data.assign(s_->default_bytes, 0x11);
      f.flags = request.kind == RequestKind::Key ? ipc::kFrameKey : 0;
      f.reference_kind = request.kind == RequestKind::Key ? 0 : 1;
      f.frame_number = number_;
      out = std::move(f);
    }
    // Only a real frame uses up a number, so drops and errors leave no gap: frame 0, a drop, then
    // frame 1. Number and capture time are also written over a frame taken from the answers, so a
    // test need not fill them in.
    if (out && *out) {
      (*out)->frame_number = number_++;
      (*out)->capture_us = frame.capture_us;
    } else if (out && s_->timeout_on_no_frame) {
      ++s_->timeouts;
    }
    return out;
  }
  enc::EncoderCounters counters() const override { return enc::EncoderCounters{s_->timeouts, 0, 0, 0}; }
  // This and the frame rate below are fixed answers. They do not follow configure() or
  // set_target(), whose arguments are only recorded.
  std::optional<enc::SessionState> session() const override { return enc::SessionState{64, 32, false, false}; }
  std::uint32_t target_fps() const override { return 30; }

 private:
  std::shared_ptr<EncoderScript> s_;
  std::uint32_t number_ = 0;
  mutable std::optional<enc::VideoFormat> format_;
};

// Four bytes per pixel and no padding between rows, so the default picture has 64 * 32 * 4 = 8192
// bytes.
std::shared_ptr<cap::PixelBuffer> picture(std::uint32_t w = 64, std::uint32_t h = 32) {
  auto b = std::make_shared<cap::PixelBuffer>();
  b->width = w;
  b->height = h;
  b->bytes_per_row = w * 4;
  b->bytes.assign(std::size_t(w) * h * 4, 0x40);
  return b;
}

cap::CapturedFrame captured(std::uint64_t at_us, std::shared_ptr<cap::PixelBuffer> image = picture()) {
  cap::CapturedFrame f;
  f.capture_us = at_us;
  f.width = image->width;
  f.height = image->height;
  // Comes last because it moves the image away; width and height must have been read from it
  // before.
  f.pixels = std::shared_ptr<const cap::PixelBuffer>(std::move(image));
  return f;
}

// Takes what is queued now and does not wait. Tests also call it just to free places in a bounded
// channel, and it removes messages of every kind, even when only() then keeps one kind.
std::vector<AgentMessage> drain(kova_rt::mpsc::Receiver<AgentMessage>& rx) {
  std::vector<AgentMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

template <class T>
std::vector<T> only(const std::vector<AgentMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages)
    if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
  return out;
}

// A pipeline with its records, its channel and a worker driven step by step.
struct Rig {
  // Builds the objects that a running capture shares, but starts no thread: the test calls the
  // sink for a captured frame and worker->step() for a worker turn. The capacity counts messages
  // in the outgoing channel, so a small one provokes refused frames.
  explicit Rig(std::size_t capacity = 64, bool refine = false, std::uint32_t fps = 30) {
    auto [tx, r] = kova_rt::mpsc::channel<AgentMessage>(capacity);
    rx.emplace(std::move(r));
    script->clock = &clock;
    control = std::make_shared<control::Control>();
    stats = std::make_shared<stats::VideoStats>();
    floor = std::make_shared<FloorBox>(kova_host_macos::encode::floor::Size{64, 32});
    pipeline = std::make_shared<VideoPipeline>(std::make_unique<ScriptedEncoder>(script), control, stats, floor, tx,
                                               clock);
    // Lease, start and stream have different values, so a message with two of them swapped fails
    // its test. The worker setup below must repeat the same three, since the worker stamps its own
    // messages.
    pipeline->lease = 7;
    pipeline->start = 3;
    pipeline->stream = 2;
    pipeline->target_bitrate = 1'000'000;
    pipeline->target_fps = fps;
    // Worker and sink get the same control record, pipeline and statistics. That sharing is what
    // lets a request signalled by the test be served by whichever of the two encodes next.
    control::WorkerSetup setup(tx);
    setup.control = control;
    setup.pipeline = pipeline;
    setup.stats = stats;
    setup.counters = counters;
    setup.clock = &clock;
    // Captures this, as the sink's check does, so a Rig must stay where it was built.
    setup.on_console = [this] { return on_console.load(); };
    setup.lease = 7;
    setup.started = clock.now();
    setup.start = 3;
    setup.key = 2;
    setup.frame_rate = fps;
    setup.refine = refine;
    worker.emplace(std::move(setup));
    sink.emplace(pipeline, control, [this] { return on_console.load(); });
  }

  std::uint64_t now_us() const { return monotonic_us(clock.now()); }
  void frame() { sink->on_frame(captured(now_us())); }
  std::size_t calls() {
    std::lock_guard lock(script->mu);
    return script->calls.size();
  }
  // Needs at least one encode before it, because back() on an empty list is undefined.
  FrameRequest last_request() {
    std::lock_guard lock(script->mu);
    return script->calls.back().second;
  }

  // Declared first and so destroyed last: the script, the pipeline and the worker are all handed
  // this clock and do not own it.
  kova_rt::ManualClock clock;
  std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>();
  std::optional<kova_rt::mpsc::Receiver<AgentMessage>> rx;
  std::shared_ptr<control::Control> control;
  std::shared_ptr<stats::VideoStats> stats;
  std::shared_ptr<FloorBox> floor;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<cap::FrameCounters> counters = std::make_shared<cap::FrameCounters>();
  std::atomic<bool> on_console{true};
  // Worker and sink come after on_console, so they are destroyed before the flag that their
  // console checks read.
  std::optional<control::Worker> worker;
  std::optional<VideoSink> sink;
};

// A Key outranks a recovery in either order, since a key frame also repairs what a recovery would.
// Between two recoveries the later one wins.
TEST(Control, RequestsCoalesce) {
  const FrameRequest key{RequestKind::Key, 0};
  auto recover = [](std::uint32_t n) { return FrameRequest{RequestKind::RecoverFrom, n}; };
  struct Case {
    const char* name;
    std::vector<FrameRequest> requests;
    FrameRequest pending;
  };
  const Case cases[] = {
      {"key after recovery", {recover(7), key}, key},
      {"recovery after key", {key, recover(7)}, key},
      {"newer recovery replaces", {recover(7), recover(9)}, recover(9)},
      {"burst of keys", {key, key, key}, key},
  };
  for (const auto& c : cases) {
    kova_rt::ManualClock clock;
    control::Control ctl;
    const auto first = clock.now();
    for (const auto& r : c.requests) {
      ctl.signal(r, clock.now());
      // Spreads the arrivals so that the first time can be told from the later ones. Three keys
      // arrive at 0, 5 and 10 ms, and pending_since() must still say 0, or a stream of requests
      // could postpone its own deadline forever.
      clock.advance(5ms);
    }
    // The value of a Key is never read.
    auto same = [&](std::optional<FrameRequest> r) {
      return r && r->kind == c.pending.kind &&
             (r->kind != RequestKind::RecoverFrom || r->acked_ltr == c.pending.acked_ltr);
    };
    EXPECT_TRUE(same(ctl.pending_request())) << c.name;
    EXPECT_EQ(ctl.pending_since(), first) << c.name;  // the first arrival time stays
    EXPECT_TRUE(same(ctl.drain().request)) << c.name;
    EXPECT_FALSE(ctl.pending_since()) << c.name;
    EXPECT_FALSE(ctl.drain().request) << c.name;
  }
}

TEST(Control, AcknowledgementsKeepTheNewest32Distinct) {
  control::Control ctl;
  // 33 numbers for 32 places: number 1 is pushed out and 2 to 33 stay, in order of arrival.
  // Acknowledging 20 again neither adds it nor moves it to the end.
  for (std::uint32_t n = 1; n <= 33; ++n) ctl.acknowledge(n);
  ctl.acknowledge(20);  // already queued: nothing
  std::vector<std::uint32_t> want;
  for (std::uint32_t n = 2; n <= 33; ++n) want.push_back(n);
  // Reading the list here does not empty it. Only drain() does, and the same 32 numbers must still
  // come out of it below.
  EXPECT_EQ(ctl.acknowledged(), want);
  ctl.set_low_latency_change(1);
  const auto d = ctl.drain();
  EXPECT_EQ(d.acknowledged, want);
  EXPECT_EQ(d.low_latency, true);
  const auto again = ctl.drain();
  EXPECT_TRUE(again.acknowledged.empty());
  EXPECT_FALSE(again.low_latency);  // back to "no change"
}

// Codec numbers other than 1 and 2 are dropped, the viewer's order is kept, and a repeat goes only
// when it stands next to its twin: {2, 2, 1, 4} gives {2, 1}, while {1, 2, 1} keeps both ones.
TEST(StartRules, CodecsAndCaptureSize) {
  EXPECT_EQ(video_codecs({2, 2, 1, 4}), (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(video_codecs({1, 2, 1}), (std::vector<std::int32_t>{1, 2, 1}));
  EXPECT_TRUE(video_codecs({3, 4}).empty());

  using Viewer = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::uint32_t w, h;
    Viewer viewer;
    std::uint32_t want_w, want_h;
  };
  // First row: the scale is the smaller of 1920/2880 and 1080/1800, which is 0.6, giving 1728 by
  // 1080. A side is made even only when the size had to shrink, so 1366 by 767 passes as it is,
  // but no side may end below 2.
  const Case cases[] = {
      {2880, 1800, std::pair{1920u, 1080u}, 1728, 1080},
      {1920, 1080, std::pair{0u, 720u}, 1920, 1080},  // a zero side: no limit
      {1366, 767, std::nullopt, 1366, 767},           // odd and fitting: unchanged
      {1366, 767, std::pair{1920u, 1080u}, 1366, 767},
      {1, 1, std::nullopt, 2, 2},
      {1000, 3, std::pair{500u, 500u}, 500, 2},  // a fitted side of 1 becomes 2
      {1000, 7, std::pair{500u, 500u}, 500, 2},  // a fitted side of 3 becomes 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_capture_size(c.w, c.h, c.viewer), std::pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

TEST(Stats, PercentilesAndReport) {
  EXPECT_EQ(stats::percentile({}, 0.5), 0u);
  EXPECT_EQ(stats::percentile({7}, 0.5), 7u);
  EXPECT_EQ(stats::percentile({7}, 0.95), 7u);
  std::vector<std::uint32_t> hundred;
  for (std::uint32_t i = 1; i <= 100; ++i) hundred.push_back(i);
  // A percentile is one of the samples, not an average of two: the middle of 1 to 100 is 50, not
  // 50.5.
  EXPECT_EQ(stats::percentile(hundred, 0.5), 50u);
  EXPECT_EQ(stats::percentile(hundred, 0.95), 95u);

  stats::VideoStats s;
  auto decode = [](const Bytes& b) {
    auto m = kova::v1::HostVideoPipeline::decode(kova_wire::as_chars(b), kova_wire::Profile::Strict);
    EXPECT_TRUE(m.has_value());
    return *m;
  };
  // Nothing yet: every figure 0, no chroma, no rate-control mode.
  auto empty = decode(stats::take_report(s, {}));
  EXPECT_EQ(empty.encode_ms_p50(), 0.f);
  EXPECT_EQ(empty.capture_delay_ms_max(), 0.f);
  EXPECT_EQ(static_cast<int>(empty.chroma()), 0);
  EXPECT_EQ(empty.rate_control(), "");
  EXPECT_EQ(empty.native_width(), 0u);

  s.encode_us = {4000};
  // The samples are not in order. Sorted they are 2000 and 12000 us, and of two samples the lower
  // one is the median, hence 2 ms for p50 and 12 ms for the maximum below.
  s.delay_us = {12000, 2000};
  s.bytes = 125'000;
  s.link_dropped = 2;
  s.width = 64;
  s.height = 32;
  s.bit_depth = 8;
  s.chroma_444 = 1;
  s.rate_control = 1;
  s.floor = 150'000;
  s.native_width = 64;
  s.forced_keys = 3;
  s.target_bitrate = 2'000'000;
  // The window is 2 s with 60 captured and 10 idle frames and a limit of 30. That gives 60 / 2 =
  // 30 and 10 / 2 = 5 frames per second, and 125,000 bytes * 8 / 2 s = 500 kbit/s.
  auto one = decode(stats::take_report(s, {2.0, 60, 10, 30}));
  EXPECT_EQ(one.encode_ms_p50(), 4.f);  // one sample: all three equal it
  EXPECT_EQ(one.encode_ms_p95(), 4.f);
  EXPECT_EQ(one.encode_ms_max(), 4.f);
  EXPECT_EQ(one.capture_delay_ms_p50(), 2.f);
  EXPECT_EQ(one.capture_delay_ms_max(), 12.f);
  EXPECT_EQ(one.sent_kbps(), 500u);
  EXPECT_EQ(one.captured_fps(), 30.f);
  EXPECT_EQ(one.idle_fps(), 5.f);
  EXPECT_EQ(one.link_dropped(), 2u);
  // The reported value is one above the stored flag, which leaves 0 for a chroma not yet known:
  // 4:2:0 is reported as 1 and 4:4:4 as 2.
  EXPECT_EQ(static_cast<int>(one.chroma()), 2);
  EXPECT_EQ(one.rate_control(), "low-latency");
  EXPECT_EQ(one.forced_keys(), 3u);
  EXPECT_EQ(one.floor_kbps(), 150u);
  EXPECT_EQ(one.encoder_target_kbps(), 2000u);
  EXPECT_EQ(one.capture_fps_limit(), 30u);
  // Per-report counts start again; running totals report their increase.
  auto next = decode(stats::take_report(s, {}));
  EXPECT_EQ(next.link_dropped(), 0u);
  // forced_keys is a running total and still stands at 3 in the record. The report gives the
  // increase since the last one, 3 - 3 = 0.
  EXPECT_EQ(next.forced_keys(), 0u);
  EXPECT_EQ(next.encode_ms_max(), 0.f);
}

// Refining repeats a still picture until it stops improving, has been repeated twelve times, or
// has found the channel busy twelve times. The cases use the state machine alone, with times
// passed in, so no clock is needed.
TEST(Refine, EachEnd) {
  const kova_rt::Instant t0{};
  const auto step = 33ms;
  {
    refine::Refine r;
    r.on_arrival(t0);
    EXPECT_EQ(r.deadline(), t0 + 120ms);
    EXPECT_FALSE(r.sent(3000, t0, step));
    EXPECT_FALSE(r.sent(1000, t0, step));
    EXPECT_FALSE(r.sent(1000, t0, step));
    // The third small frame in a row ends it. The 3000-byte frame before them does not count as
    // small but does count as a repeat, hence 4 repeats. Once ended there is no deadline, so the
    // worker is not woken for it again.
    EXPECT_EQ(r.sent(2047, t0, step), refine::End::Converged);
    EXPECT_EQ(r.repeats(), 4u);
    EXPECT_FALSE(r.deadline());
  }
  {
    refine::Refine r;
    r.on_arrival(t0);
    std::optional<refine::End> end;
    // Sizes alternate between 5000 and 100, so there are never three small ones in a row and only
    // the limit can end it. The loop stops at the first end, so 12 repeats also shows that none
    // came earlier.
    for (int i = 0; i < 12 && !end; ++i) end = r.sent(i % 2 ? 100 : 5000, t0, step);
    EXPECT_EQ(end, refine::End::Limit);
    EXPECT_EQ(r.repeats(), 12u);
  }
  {
    refine::Refine r;
    r.on_arrival(t0);
    // Repeats that produced nothing to send count towards the same limit of twelve. Otherwise an
    // encoder that keeps dropping frames would be asked without end.
    for (int i = 0; i < 11; ++i) EXPECT_FALSE(r.not_sent(t0, step));
    EXPECT_EQ(r.not_sent(t0, step), refine::End::Limit);
  }
  {
    refine::Refine r;
    r.on_arrival(t0);
    for (int i = 0; i < 11; ++i) EXPECT_FALSE(r.busy(t0, step));
    // A busy try moves the deadline one step on from the time it was made, so eleven tries at t0
    // still leave it at t0 + step.
    EXPECT_EQ(r.deadline(), t0 + step);
    EXPECT_EQ(r.busy(t0, step), refine::End::Busy);
  }
}

// A capture time not above the last one sent becomes the last one plus 1 us. The second 1000 turns
// into 1001, and 900 into 1002 because 1001 was the last. 5000 is already later and passes
// unchanged.
TEST(Pipeline, CaptureTimesIncreaseAndTheFirstFrameIsKey) {
  Rig rig;
  rig.sink->on_frame(captured(1000));
  rig.sink->on_frame(captured(1000));
  rig.sink->on_frame(captured(900));
  rig.sink->on_frame(captured(5000));
  const auto frames = only<ipc::VideoFrame>(drain(*rig.rx));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].capture_us, 1000u);
  EXPECT_EQ(frames[1].capture_us, 1001u);
  EXPECT_EQ(frames[2].capture_us, 1002u);
  EXPECT_EQ(frames[3].capture_us, 5000u);
  EXPECT_EQ(frames[0].flags, ipc::kFrameKey);
  EXPECT_EQ(frames[0].reference, std::nullopt);
  EXPECT_EQ(frames[1].reference, 0u);
  EXPECT_EQ(frames[1].stream, 2u);
  EXPECT_EQ(frames[1].start, 3u);
  EXPECT_EQ(frames[1].lease, 7u);
}

TEST(Pipeline, ControlsReachTheEncoderBeforeTheFrame) {
  Rig rig;
  rig.frame();  // the opening key frame
  // These calls only leave notes in the control record. The next delivered frame drains the
  // record, hands everything to the encoder and uses the request for its own encode.
  rig.control->acknowledge(4);
  rig.control->set_low_latency_change(0);
  rig.control->signal({RequestKind::RecoverFrom, 4}, rig.clock.now());
  rig.control->set_encoder_target(800'000, 20);
  rig.frame();
  // Held to the end of the test, so no frame may be delivered below this line: the encoder would
  // wait for the same lock.
  std::lock_guard lock(rig.script->mu);
  EXPECT_EQ(rig.script->acks, std::vector<std::uint32_t>{4});
  EXPECT_EQ(rig.script->low_latency, std::vector<bool>{false});
  EXPECT_EQ(rig.script->targets, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800'000, 20}}));
  EXPECT_EQ(rig.script->calls.back().second, (FrameRequest{RequestKind::RecoverFrom, 4}));
  EXPECT_EQ(rig.pipeline->target_bitrate, 800'000u);
}

TEST(Pipeline, RefusedFramesErrorsAndIgnoredFrames) {
  Rig rig(/*capacity=*/1);
  rig.frame();  // fills the queue
  rig.frame();  // refused
  // The refused frame had already been encoded, so the encoder may build the next one on a picture
  // the viewer never got. Only a key frame makes the stream decodable again.
  EXPECT_EQ(rig.pipeline->pending.kind, RequestKind::Key);
  drain(*rig.rx);
  rig.frame();
  EXPECT_EQ(rig.last_request().kind, RequestKind::Key);  // the next frame is a key frame
  {
    std::lock_guard lock(rig.stats->mu);
    EXPECT_EQ(rig.stats->link_dropped, 1u);
    // The opening frame and the one after the refusal. The refused frame was not a key frame.
    EXPECT_EQ(rig.stats->key_frames, 2u);
  }
  drain(*rig.rx);

  // An encoder error asks for a key frame; no frame and a timeout are counted apart.
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->answers.push_back(std::unexpected(MacError::codec("encode failed (-1)")));
    rig.script->answers.push_back(kNoFrame);
  }
  rig.frame();
  EXPECT_EQ(rig.pipeline->pending.kind, RequestKind::Key);
  rig.frame();  // dropped, and the Key it carried is spent
  // Set only now, so the earlier empty answer left the encoder's timeout total unchanged and
  // counts as dropped. The next one raises the total from 0 to 1 and counts as timed out.
  rig.script->timeout_on_no_frame = true;
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->answers.push_back(kNoFrame);
  }
  rig.frame();
  {
    std::lock_guard lock(rig.stats->mu);
    EXPECT_EQ(rig.stats->encoder_dropped, 1u);
    EXPECT_EQ(rig.stats->timed_out, 1u);
  }

  // Off the console or stopped: frames are ignored.
  const std::size_t before = rig.calls();
  rig.on_console = false;
  rig.frame();
  // Back on the console, so that the next frame can be ignored only because of the stop.
  rig.on_console = true;
  rig.control->stop();
  rig.frame();
  EXPECT_EQ(rig.calls(), before);
}

// The first reason is the one reported: the later device error is still accepted, but adds no
// second message. The viewer is told the permission text together with the flag that marks it as a
// permission problem.
TEST(Pipeline, StopReportsOnce) {
  Rig rig;
  ASSERT_TRUE(rig.sink->on_stopped({kova_host_macos::MacError::Kind::PermissionMissing, "declined"}));
  ASSERT_TRUE(rig.sink->on_stopped({kova_host_macos::MacError::Kind::Device, "later"}));
  const auto failed = only<ipc::StreamFailed>(drain(*rig.rx));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (ipc::StreamFailed{2, 3, "permission missing: declined", true}));
  EXPECT_TRUE(rig.control->stopped());
}

TEST(Worker, IdleRecoveryFromTheRetainedPicture) {
  Rig rig;
  rig.frame();  // retained picture, key frame
  drain(*rig.rx);
  rig.clock.advance(1ms);
  const auto asked = rig.clock.now();
  // The worker does not answer at once, because a live frame within the window would carry the
  // request itself and save an encode. Only when the screen stays still does it encode the
  // retained picture.
  rig.control->signal({RequestKind::Key, 0}, asked);
  // 1.5 frame intervals at 30 fps: 50 ms.
  EXPECT_EQ(rig.worker->step(rig.clock.now()), asked + 50ms);
  rig.clock.advance(49ms);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.calls(), 1u);
  rig.clock.advance(1ms);
  rig.worker->step(rig.clock.now());
  ASSERT_EQ(rig.calls(), 2u);
  EXPECT_EQ(rig.last_request().kind, RequestKind::Key);
  const auto frames = only<ipc::VideoFrame>(drain(*rig.rx));
  ASSERT_EQ(frames.size(), 1u);
  // The repeat carries the time of its own encode, 50 ms after the request, not that of the
  // picture it reuses. An old time would look like delay to the viewer.
  EXPECT_EQ(frames[0].capture_us, rig.now_us());  // captured now

  // A second request right away waits for 250 ms after the first recovery.
  const auto served = rig.clock.now();
  rig.control->signal({RequestKind::RecoverFrom, 0}, served);
  // The still-picture window alone would end after 50 ms. The later of the two limits applies, so
  // a burst of requests on a still screen costs at most one encode every 250 ms.
  EXPECT_EQ(rig.worker->step(rig.clock.now()), served + 250ms);
  rig.clock.advance(249ms);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.calls(), 2u);
  rig.clock.advance(1ms);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.calls(), 3u);
}

// A frame delivered while the worker re-encodes the retained picture does not
// wait for it: the worker encodes the frame (its lent pixels copied, what was
// drained at its arrival applied) before giving the turn back.
TEST(Worker, AFrameDuringTheWorkersEncodeIsLeftToIt) {
  Rig rig;
  rig.frame();  // retained picture, key frame
  drain(*rig.rx);
  rig.control->signal({RequestKind::Key, 0}, rig.clock.now());
  rig.clock.advance(50ms);
  std::vector<std::uint8_t> lent(64 * 32 * 4, 0x77);
  bool delivered_at_once = false;
  {
    std::lock_guard lock(rig.script->mu);
    // Set after the opening frame, so it runs inside the worker's encode of the retained picture,
    // while the worker holds the turn.
    rig.script->during_encode = [&] {
      rig.control->acknowledge(9);
      auto delivery = std::async(std::launch::async, [&] {
        cap::CapturedFrame f;
        f.capture_us = rig.now_us();
        f.width = 64;
        f.height = 32;
        // Lent memory is only good until on_frame() returns. The hook clears it right after, so
        // the encoder sees 0x77 only if the pipeline made its own copy.
        f.pixels = cap::RawPixels{lent.data(), lent.size(), 64 * 4};
        rig.sink->on_frame(f);
      });
      // The worker cannot leave its encode before this hook returns, so a delivery that waited for
      // the turn could not become ready here.
      delivered_at_once = delivery.wait_for(10s) == std::future_status::ready;
      std::fill(lent.begin(), lent.end(), 0);  // the capture reuses its buffer
    };
  }
  rig.worker->step(rig.clock.now());
  ASSERT_TRUE(delivered_at_once);
  EXPECT_EQ(rig.pipeline->turn.load(), VideoPipeline::kFree);
  std::lock_guard lock(rig.script->mu);
  // The opening frame, the recovery and the delivered frame, all encoded by the time that one
  // step() returns.
  ASSERT_EQ(rig.script->calls.size(), 3u);
  EXPECT_EQ(rig.script->calls[1].second.kind, RequestKind::Key);  // the recovery
  EXPECT_EQ(rig.script->first_bytes, (std::vector<std::uint8_t>{0x40, 0x40, 0x77}));
  EXPECT_EQ(rig.script->acks, std::vector<std::uint32_t>{9});
  EXPECT_EQ(only<ipc::VideoFrame>(drain(*rig.rx)).size(), 2u);
}

// The end of a capture waits for a frame still being encoded; a frame whose
// capture stopped during its encode is not sent.
TEST(Pipeline, StopDuringAnEncode) {
  Rig rig;
  // Declared outside the hook because the destructor of a std::async future waits for its task.
  // This task ends only once the encode has returned, so a future local to the hook would block
  // for good.
  std::future<void> ending;
  bool waited = false;
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->during_encode = [&] {
      ending = std::async(std::launch::async, [&] {
        wait_for_turn(*rig.pipeline);
        give_turn(*rig.pipeline);
      });
      // 20 ms of real time, since the manual clock does not move a waiting thread. Still not ready
      // means that the turn is held for the whole encode.
      waited = ending.wait_for(20ms) == std::future_status::timeout;
      rig.control->stop();
    };
  }
  rig.frame();
  EXPECT_TRUE(waited);
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);  // the turn was given back
  EXPECT_TRUE(only<ipc::VideoFrame>(drain(*rig.rx)).empty());
}

TEST(Worker, IdleRecoveryWindowFollowsTheCeiling) {
  struct Case {
    std::uint32_t fps;
    kova_rt::Duration wait;
  };
  // The window is 1.5 frame intervals, kept between 20 and 100 ms. 120 fps gives 12.5 ms, raised
  // to 20. 30 fps gives 50. 10 fps gives 150 and 1 fps gives 1500, both cut to 100.
  for (const Case c : {Case{120, 20ms}, Case{30, 50ms}, Case{10, 100ms}, Case{1, 100ms}}) {
    Rig rig(64, false, c.fps);
    const auto asked = rig.clock.now();
    rig.control->signal({RequestKind::Key, 0}, asked);
    EXPECT_EQ(rig.worker->step(asked), asked + c.wait) << c.fps;
  }
}

TEST(Worker, CeilingLowersAtOnceAndRisesAfterTwoSeconds) {
  Rig rig(64, false, 60);
  // Reads by draining, so each call sees only what the worker has forwarded since the previous
  // one.
  auto target = [&] { return rig.control->drain().encoder_target; };
  rig.control->set_target_request(500'000, 30);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 30u);
  auto t = target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bitrate, 500'000u);
  EXPECT_EQ(t->fps, 30u);

  // A raise stands for 2 s before it applies; a further raise keeps its start.
  rig.control->set_target_request(500'000, 45);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 30u);
  rig.clock.advance(1500ms);
  // The wait began with the request for 45. Asking for 50 after 1.5 s changes the goal but not the
  // start, so 50 applies half a second later. Were the start moved, a viewer that keeps raising
  // its rate would never get it.
  rig.control->set_target_request(500'000, 50);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 30u);
  rig.clock.advance(500ms);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 50u);
  t = target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fps, 50u);  // the last bitrate forwarded again with the new ceiling
  EXPECT_EQ(t->bitrate, 500'000u);

  // A raise cancelled by a request at the ceiling never applies.
  rig.control->set_target_request(500'000, 240);
  rig.worker->step(rig.clock.now());
  rig.clock.advance(1s);
  // 50 is the present ceiling, so nothing is left to raise and the wait for 240 is dropped. Three
  // seconds on, well past the two that 240 needed, the ceiling has not moved.
  rig.control->set_target_request(500'000, 50);
  rig.worker->step(rig.clock.now());
  rig.clock.advance(3s);
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 50u);
  // Rates out of range are clamped to 1..240.
  rig.control->set_target_request(500'000, 0);
  // 0 becomes 1. That is below the present ceiling, so it applies in this very step.
  rig.worker->step(rig.clock.now());
  EXPECT_EQ(rig.worker->ceiling(), 1u);
}

TEST(Worker, StatisticsEverySecond) {
  Rig rig;
  rig.frame();
  // The capture side counts these. Over the one-second period they come out directly as 30
  // captured and 3 idle frames per second.
  rig.counters->delivered = 30;
  rig.counters->skipped = 3;
  // With no request pending and refining off, the report is the only deadline left, so step()
  // returns the end of the first period, counted from the start.
  EXPECT_EQ(rig.worker->step(rig.clock.now()), rig.clock.now() + 1s);
  EXPECT_TRUE(only<ipc::PipelineStats>(drain(*rig.rx)).empty());
  rig.clock.advance(1s);
  rig.worker->step(rig.clock.now());
  const auto stats = only<ipc::PipelineStats>(drain(*rig.rx));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].stream, 2u);
  EXPECT_EQ(stats[0].start, 3u);
  EXPECT_EQ(stats[0].lease, 7u);
  const auto m = kova::v1::HostVideoPipeline::decode(kova_wire::as_chars(stats[0].stats), kova_wire::Profile::Strict);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->captured_fps(), 30.f);
  EXPECT_EQ(m->idle_fps(), 3.f);
  EXPECT_EQ(m->width(), 64u);
  EXPECT_EQ(static_cast<int>(m->chroma()), 1);
  EXPECT_EQ(m->key_frames(), 1u);
  EXPECT_EQ(m->rate_control(), "normal");
}

TEST(Worker, RefinesAStill444PictureAndSwitchesOffOn420) {
  {
    Rig rig(64, /*refine=*/true);
    rig.script->format->chroma_444 = true;
    // Small enough that every repeat counts towards converging.
    rig.script->default_bytes = 1000;
    rig.frame();
    drain(*rig.rx);
    const auto arrived = rig.clock.now();
    EXPECT_EQ(rig.worker->step(arrived), arrived + 120ms);
    rig.clock.advance(120ms);
    // Three small refine frames in a row: converged.
    for (int i = 0; i < 3; ++i) {
      rig.worker->step(rig.clock.now());
      // Slightly more than the 33.3 ms interval at 30 fps, so each step finds its repeat due.
      rig.clock.advance(34ms);
    }
    EXPECT_EQ(only<ipc::VideoFrame>(drain(*rig.rx)).size(), 3u);
    rig.clock.advance(1s);
    rig.worker->step(rig.clock.now());
    EXPECT_EQ(rig.calls(), 4u);
    // Converging ends the work on this picture only, so the fourth call was the last one. Refining
    // itself stays on and a changed picture would begin it again.
    EXPECT_TRUE(rig.worker->refining());
  }
  {
    Rig rig(64, /*refine=*/true);  // the encoder announced 4:2:0
    rig.frame();
    rig.worker->step(rig.clock.now());
    rig.clock.advance(120ms);
    rig.worker->step(rig.clock.now());
    // A 4:2:0 stream turns refining off for the whole capture, and does so before any repeat is
    // encoded: the only call is the frame itself.
    EXPECT_FALSE(rig.worker->refining());
    EXPECT_EQ(rig.calls(), 1u);
  }
  {
    Rig rig(/*capacity=*/8, /*refine=*/true);  // the outgoing queue stays busy
    rig.script->format->chroma_444 = true;
    // Four of the eight places are taken and nothing drains them. That is already enough for the
    // worker to hold its repeats back and leave room for live frames.
    for (int i = 0; i < 4; ++i) rig.frame();
    rig.worker->step(rig.clock.now());
    rig.clock.advance(120ms);
    for (int i = 0; i < 12; ++i) {
      rig.worker->step(rig.clock.now());
      rig.clock.advance(34ms);
    }
    EXPECT_EQ(rig.calls(), 4u);
    rig.clock.advance(1s);
    // With the channel empty again, a repeat that was still planned would go out in the next step.
    // The unchanged number of calls shows that refining had ended.
    drain(*rig.rx);
    rig.worker->step(rig.clock.now());
    EXPECT_EQ(rig.calls(), 4u);  // busy twelve times: refining ended
  }
}

// The capture table over the scripted ports.
struct TableRig {
  // Display 5 exists in both ports, as shareable content and as the main display of 2880 by 1800.
  // Each encoder made here shares one script, so calls from several captures end up in the same
  // list.
  TableRig() {
    backend->set_script(script_with(5));
    displays->set_displays(std::vector{
        kova_test::FakeDisplayPort::Display{disp::SystemDisplay{5, 0, 0, 2880, 1800, true},
                                            disp::SystemMode{2880, 1800, 2880, 60, 0}, {}, 0}});
    CaptureDeps deps;
    deps.backend = backend;
    deps.displays = displays;
    deps.make_encoder = [this](enc::StreamParams params) -> std::unique_ptr<VideoEncoder> {
      made.push_back(std::move(params));
      return std::make_unique<ScriptedEncoder>(script);
    };
    deps.clock = &clock;
    captures.emplace(std::move(deps));
  }
  static kova_test::FakeCaptureScript script_with(std::uint32_t display) {
    kova_test::FakeCaptureScript s;
    s.content = cap::ShareableContent{{display}, {{1, "io.orvane.kova.host"}, {2, "com.other"}}};
    return s;
  }
  StreamConfig request(std::uint8_t key = 1) const {
    StreamConfig c;
    c.stream = key;
    c.epoch = 4;
    c.display = 5;
    c.decoders = {1};
    c.fps = 30;
    c.bitrate = 2'000'000;
    c.size = ipc::Size{1920, 1080};
    return c;
  }
  CaptureResult start(const StreamConfig& c) {
    // Each start gets a new channel, and the receiver of the previous start is destroyed with the
    // assignment below.
    auto [tx, r] = kova_rt::mpsc::channel<AgentMessage>(64);
    rx.emplace(std::move(r));
    // The sender is moved in, so none is left here. That is what lets a test see the channel
    // closed once a failed start has let go of it.
    return captures->start_capture(c, 9, std::move(tx));
  }
  // Stop threads finish on their own; wait for them (bounded).
  bool settled() {
    // The stops run on real threads, which the manual clock does not drive, so this sleeps in real
    // time, for 5 s at most.
    for (int i = 0; i < 500 && captures->stopping() != 0; ++i) std::this_thread::sleep_for(10ms);
    return captures->stopping() == 0;
  }

  kova_rt::ManualClock clock;
  std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>();
  std::shared_ptr<kova_test::FakeCaptureBackend> backend = std::make_shared<kova_test::FakeCaptureBackend>();
  std::shared_ptr<kova_test::FakeDisplayPort> displays = std::make_shared<kova_test::FakeDisplayPort>();
  std::vector<enc::StreamParams> made;
  std::optional<kova_rt::mpsc::Receiver<AgentMessage>> rx;
  // Declared last so that the table goes first: its encoder factory and its clock pointer refer to
  // members above.
  std::optional<Captures> captures;
};

TEST(Captures, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(TableRig&, StreamConfig&)> set;
    CaptureFailure want;
  };
  const Case cases[] = {
      {"no usable codec", [](TableRig&, StreamConfig& c) { c.decoders = {3, 4}; },
       {"no H.265/H.264 decoder offered", false}},
      {"no display", [](TableRig& r, StreamConfig&) { r.displays->set_displays(std::vector<kova_test::FakeDisplayPort::Display>{}); },
       {"no display", false}},
      {"configure fails", [](TableRig& r, StreamConfig&) { r.script->configure_error = MacError::codec("bad size 0×0"); },
       {"codec: bad size 0×0", false}},
      {"configure needs a permission",
       [](TableRig& r, StreamConfig&) { r.script->configure_error = MacError::permission_missing("x"); },
       {"permission missing: x", true}},
      {"no format", [](TableRig& r, StreamConfig&) { r.script->format.reset(); }, {"encoder reported no format", false}},
      {"stream refused", [](TableRig& r, StreamConfig&) {
         auto s = TableRig::script_with(5);
         s.access = false;
         r.backend->set_script(s);
       },
       {"permission missing: Screen Recording is off: viewers see no picture", true}},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so no scripted failure carries over. Every row changes one thing in
    // a start that would otherwise succeed.
    TableRig rig;
    StreamConfig config = rig.request();
    c.set(rig, config);
    const auto r = rig.start(config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text.starts_with(c.want.text), true) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().permission, c.want.permission) << c.name;
    // The outgoing sender went with the failed attempt.
    EXPECT_EQ(rig.rx->try_recv().error(), kova_rt::RecvError::Closed) << c.name;
  }
}

TEST(Captures, StartSendsFramesAndStopEndsThem) {
  TableRig rig;
  StreamConfig config = rig.request();
  config.decoders = {2, 2, 1, 4};
  config.first_setting = true;  // prefer 4:4:4
  config.extra = 10;            // highest bit depth
  config.second_setting = true;  // low latency
  config.display = 77;           // no such display: the main one
  const auto started = rig.start(config);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->description, "VideoToolbox H.264 (software)");
  EXPECT_TRUE(started->live);
  EXPECT_EQ(started->chroma, 1);
  // The answer reports what the encoder announced, 64 wide and 4:2:0, not the 1728 and 4:4:4 it
  // was asked for. The viewer has to set itself up for the real stream.
  EXPECT_EQ(started->width, 64u);
  ASSERT_EQ(rig.made.size(), 1u);
  EXPECT_EQ(rig.made[0].decoders, (std::vector<enc::Codec>{enc::Codec::H265, enc::Codec::H264}));
  EXPECT_EQ(rig.made[0].max_bit_depth, 10u);
  EXPECT_TRUE(rig.made[0].want_444);
  {
    std::lock_guard lock(rig.script->mu);
    ASSERT_TRUE(rig.script->configured);
    EXPECT_EQ(rig.script->configured->codec, enc::Codec::H265);
    // The 1920 by 1080 request fitted to the 2880 by 1800 display. Encoder and capture stream must
    // get the same size, which is checked again on the stream below.
    EXPECT_EQ(rig.script->configured->width, 1728u);
    EXPECT_EQ(rig.script->configured->height, 1080u);
    EXPECT_TRUE(rig.script->configured->low_latency);
    EXPECT_EQ(rig.script->low_latency, std::vector<bool>{true});
  }
  auto stream = rig.backend->last_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->display, 5u);
  EXPECT_EQ(stream->config.queue_depth, 4u);
  EXPECT_EQ(stream->excluded, std::vector<std::uint64_t>{1});
  EXPECT_EQ(stream->config.width, 1728u);
  EXPECT_EQ(stream->config.height, 1080u);

  cap::Sample sample;
  sample.type = 0;
  sample.status = 0;
  sample.image = picture();
  // 42 units of 1/1,000,000 s are 42 us, the capture time expected on the frame.
  sample.pts_value = 42;
  sample.pts_timescale = 1'000'000;
  stream->output->on_sample(sample);
  auto frames = only<ipc::VideoFrame>(drain(*rig.rx));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream, 1u);
  EXPECT_EQ(frames[0].start, 4u);
  EXPECT_EQ(frames[0].lease, 9u);
  EXPECT_EQ(frames[0].capture_us, 42u);
  EXPECT_EQ(frames[0].flags, ipc::kFrameKey);

  // Controls for other keys are ignored; stopping twice is harmless.
  rig.captures->request_key_frame(8);
  rig.captures->stop_capture(8);
  rig.captures->stop_capture(1);
  rig.captures->stop_capture(1);
  ASSERT_TRUE(rig.settled());
  // Two calls to stop_capture(1) end the stream once. The count is read after settled(), because
  // the stop is carried out on another thread.
  EXPECT_EQ(stream->stops, 1);
  stream->output->on_sample(sample);
  EXPECT_TRUE(only<ipc::VideoFrame>(drain(*rig.rx)).empty());
}

TEST(Captures, ControlsReachTheRunningCapture) {
  TableRig rig;
  ASSERT_TRUE(rig.start(rig.request()));
  auto stream = rig.backend->last_stream();
  cap::Sample sample;
  sample.type = 0;
  sample.status = 0;
  sample.image = picture();
  stream->output->on_sample(sample);  // the opening key frame

  rig.captures->set_stream_option(1, 1);
  rig.captures->ack_long_term_ref(1, 0);
  rig.captures->request_key_frame(1);
  rig.captures->recover_stream(1, 0);  // a pending Key is not downgraded
  stream->output->on_sample(sample);
  {
    std::lock_guard lock(rig.script->mu);
    EXPECT_EQ(rig.script->low_latency.back(), true);
    EXPECT_EQ(rig.script->acks, std::vector<std::uint32_t>{0});
    EXPECT_EQ(rig.script->calls.back().second.kind, RequestKind::Key);
  }

  // A maximum of 1280×1280 on the 2880×1800 display: 1280×800.
  rig.captures->set_max_size(1, MaxSize{1280, 1280});
  // A new maximum reaches the running stream at once, without waiting for the next sample.
  ASSERT_FALSE(stream->updates.empty());
  EXPECT_EQ(stream->updates.back().width, 1280u);
  EXPECT_EQ(stream->updates.back().height, 800u);
  // A zero side means no maximum: the display's own size.
  rig.captures->set_max_size(1, MaxSize{0, 720});
  // Lifts the limit of 1920 by 1080 given at the start as well, or this would be 1728 wide.
  EXPECT_EQ(stream->updates.back().width, 2880u);
  EXPECT_EQ(stream->updates.back().height, 1800u);
  rig.captures->stop_all();
  ASSERT_TRUE(rig.settled());
}

TEST(Captures, RestartRetiresTheRunningCapture) {
  TableRig rig;
  ASSERT_TRUE(rig.start(rig.request()));
  auto first = rig.backend->last_stream();
  // The same key again: the new capture takes its place in the table and the old one is retired.
  // The counts below show that only the first stream was stopped.
  ASSERT_TRUE(rig.start(rig.request()));
  auto second = rig.backend->last_stream();
  ASSERT_NE(first, second);
  ASSERT_TRUE(rig.settled());
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->stops, 0);
  rig.captures->stop_all();
  ASSERT_TRUE(rig.settled());
  EXPECT_EQ(second->stops, 1);
}

TEST(Captures, PlatformSlotsDriveTheTable) {
  TableRig rig;
  // A second set of dependencies over the same ports, because the rig's own set has been moved
  // into its table. The platform builds a table of its own from this one.
  CaptureDeps deps;
  deps.backend = rig.backend;
  deps.displays = rig.displays;
  deps.make_encoder = [&rig](enc::StreamParams) -> std::unique_ptr<VideoEncoder> {
    return std::make_unique<ScriptedEncoder>(rig.script);
  };
  deps.clock = &rig.clock;
  MacPlatform platform(nullptr, 0, std::move(deps));
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);
  // Passes a copy of the sender, which is needed once more for the failing start below.
  ASSERT_TRUE(platform.start_capture(rig.request(3), 9, tx));
  auto stream = rig.backend->last_stream();
  platform.restore_displays();  // a lease ends: every capture stops
  // The rig's settled() watches a different table, so this polls the stream itself, again for at
  // most 5 s.
  for (int i = 0; i < 500 && stream->stop_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stream->stop_count(), 1);
  EXPECT_EQ(rig.displays->restores(), 0);  // no mode was changed

  // Without capture ports the start fails with the reason they are missing.
  MacPlatform bare(nullptr, 0, std::nullopt, "device: cannot open display");
  const auto r = bare.start_capture(rig.request(), 1, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "device: cannot open display");
}

}  // namespace
