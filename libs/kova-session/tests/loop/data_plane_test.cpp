// The data plane on its own: received datagrams routed by kind, and the
// direct send path's sequence stamping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_host_services.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct RecordingVoice final : VoicePort {
  std::vector<std::uint8_t> streams;
  void accept_call() override {}
  void end_call() override {}
  void encode(std::span<const float>) override {}
  bool resampler_in_use() const override { return false; }
  void push_datagram(const kova_flow::Audio& a, kova_rt::Instant) override { streams.push_back(a.stream); }
};

struct RecordingInput final : InputPath {
  std::vector<Bytes> bodies;
  void handle_input_batch(std::span<const std::uint8_t> body, InputAckState&, kova_rt::Instant) override {
    bodies.emplace_back(body.begin(), body.end());
  }
  void set_allowed(bool) override {}
  std::optional<kova_rt::Instant> last_input() const override { return std::nullopt; }
  std::vector<kova::v1::InputEvent> take_held_releases() override { return {}; }
  std::uint32_t lease() const override { return 0; }
};

struct PlaneRig {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeFlowController> flow = std::make_shared<kova_test::FakeFlowController>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::shared_ptr<RecordingVoice> voice = std::make_shared<RecordingVoice>();
  DatagramCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<DataPlane> plane;
  std::size_t touches = 0;
  std::vector<std::uint32_t> unsupported;

  PlaneRig() {
    plane = std::make_unique<DataPlane>(rt.clock(), link, input, flow, counter);
    plane->routes.touch = [this](kova_rt::Instant) { ++touches; };
    plane->routes.unsupported = [this](std::uint32_t kind, kova_rt::Instant) { unsupported.push_back(kind); };
  }
};

Bytes audio(std::uint8_t stream) {
  static const std::vector<std::uint8_t> opus(20, 1);
  return kova_flow::build_audio(0x02, {stream, 10, 1, 480, 1, 0}, opus, {});
}

kova_flow::VideoFields video_fields() {
  kova_flow::VideoFields f;
  f.stream = 1;
  f.epoch = 1;
  f.frame_number = 1;
  f.block_count = 1;
  f.data_shards = 1;
  f.frame_length = 10;
  f.shard_length = 10;
  return f;
}

Bytes rate_feedback() { return {6, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
Bytes video_report() { return {7, 0, 0, 0, 1, 0, 0, 0, 1, 0}; }

TEST(DataPlaneRouting, ByKind) {
  struct Row {
    std::string name;
    Bytes datagram;
    std::size_t touches;
    std::size_t feedback;
    std::size_t inputs;
  };
  std::vector<Row> rows = {
      {"input", {1, 0, 0, 0, 0x28, 1}, 0, 0, 1},
      {"rate feedback", rate_feedback(), 1, 1, 0},
      {"video report", video_report(), 1, 1, 0},
      {"pong", kova_flow::build_pong(1, 2, 3, 4), 1, 1, 0},
      {"padding", kova_flow::build_padding(30), 1, 0, 0},
      {"cursor position", kova_flow::build_cursor_pos(0, 1, 2, 3, 4, 5), 0, 0, 0},
      {"video", kova_flow::build_video(0, false, video_fields(), Bytes(10, 0)), 0, 0, 0},
      {"input ack", kova_flow::build_input_ack(1, 2, 3, 4), 0, 0, 0},
      {"reserved", {12, 0, 0, 0, 9}, 0, 0, 0},
      {"too short", {1, 0, 0}, 0, 0, 0},
      {"audio outside a call", audio(64), 0, 0, 0},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.datagram.size() < 4 || kova_flow::parse_datagram(row.datagram)) << row.name;
    PlaneRig r;
    r.plane->on_datagram(row.datagram);
    EXPECT_EQ(r.touches, row.touches) << row.name;
    EXPECT_EQ(r.flow->feedback.size(), row.feedback) << row.name;
    EXPECT_EQ(r.input->bodies.size(), row.inputs) << row.name;
    EXPECT_TRUE(r.link->sent.empty()) << row.name;
    EXPECT_TRUE(r.unsupported.empty()) << row.name;
    EXPECT_EQ(r.plane->received_bytes, row.datagram.size()) << row.name;
  }
  PlaneRig r;
  r.plane->on_datagram(Bytes{1, 0, 0, 0, 0x28, 1});
  EXPECT_EQ(r.input->bodies.at(0), (Bytes{0x28, 1}));  // the body after the header
}

TEST(DataPlaneRouting, VoiceOnlyOnStream64InACallWithTheMicrophone) {
  PlaneRig r;
  r.plane->routes.voice = r.voice;
  r.plane->on_datagram(audio(64));  // microphone not allowed
  r.plane->routes.microphone = true;
  r.plane->on_datagram(audio(0));
  r.plane->on_datagram(audio(64));
  EXPECT_EQ(r.voice->streams, std::vector<std::uint8_t>{64});
  EXPECT_EQ(r.touches, 0u);
}

TEST(DataPlaneRouting, PingIsAnsweredByOnePong) {
  PlaneRig r;
  r.counter->store(41);
  r.plane->on_datagram(kova_flow::build_ping(7, 1000));
  ASSERT_EQ(r.link->sent.size(), 1u);
  const Bytes& d = r.link->sent[0];
  ASSERT_EQ(d.size(), 32u);
  auto parsed = kova_flow::parse_datagram(d);
  ASSERT_TRUE(parsed);
  const auto& pong = std::get<kova_flow::Pong>(*parsed);
  EXPECT_EQ(pong.ping_id, 7u);
  EXPECT_EQ(pong.ping_sent_us, 1000u);
  EXPECT_EQ(pong.received_us, pong.replied_us);
  EXPECT_EQ(pong.sequence, 41);
  EXPECT_EQ(r.touches, 1u);
  EXPECT_EQ(r.flow->direct.size(), 1u);  // through the flow
}

TEST(DataPlaneRouting, UnknownKindsAnsweredOnlyWhenAsked) {
  PlaneRig r;
  r.plane->on_datagram(Bytes{200, 0x00, 0, 0});
  r.plane->on_datagram(Bytes{200, 0x80, 0, 0, 5});
  r.plane->on_datagram(Bytes{0, 0x81, 0, 0});
  EXPECT_EQ(r.unsupported, (std::vector<std::uint32_t>{200, 0}));
  EXPECT_EQ(r.touches, 0u);
}

TEST(DataPlaneSend, Stamping) {
  struct Row {
    std::string name;
    Bytes datagram;
    bool stamped;
  };
  Bytes extension(28, 0);
  extension[0] = 127;
  Bytes feedback = rate_feedback();  // its builder wrote 0x1234
  const std::vector<Row> rows = {
      {"pong", kova_flow::build_pong(1, 2, 3, 4), true},
      {"three bytes", {9, 0, 0}, false},
      {"extension", extension, false},
      {"rate feedback", feedback, false},
  };
  for (const auto& row : rows) {
    PlaneRig r;
    r.counter->store(0x1'0000'0005);  // 64-bit: the low 16 bits go out
    r.plane->send_datagram(row.datagram, r.rt.clock().now());
    ASSERT_EQ(r.link->sent.size(), 1u) << row.name;
    Bytes want = row.datagram;
    if (row.stamped) {
      want[2] = 0;
      want[3] = 5;
    }
    EXPECT_EQ(r.link->sent[0], want) << row.name;
    EXPECT_EQ(r.counter->load(), row.stamped ? 0x1'0000'0006u : 0x1'0000'0005u) << row.name;
  }
}

// A flow that keeps the counter stamps its own datagrams; the direct path
// draws from that same counter, so no number repeats.
struct CountingFlow final : FlowController {
  DatagramCounter counter = std::make_shared<std::atomic<std::uint64_t>>(100);
  std::deque<Bytes> queued;
  void set_frame_rate_cap(std::uint32_t) override {}
  void set_low_latency(bool) override {}
  void set_max_datagram_size(std::size_t) override {}
  std::optional<kova_rt::Instant> next_deadline() override { return std::nullopt; }
  std::optional<Bytes> next_datagram(kova_rt::Instant) override {
    if (queued.empty()) return std::nullopt;
    Bytes d = std::move(queued.front());
    queued.pop_front();
    kova_flow::stamp_sequence(d, *counter, kova_flow::StampPath::Flow);
    return d;
  }
  std::optional<Bytes> queue_datagram(Bytes d, kova_rt::Instant) override {
    queued.push_back(std::move(d));  // paced: sent by a later poll
    return std::nullopt;
  }
  void send_audio(const kova_flow::AudioRecord&, kova_rt::Instant) override {}
  std::vector<FlowEncoderEvent> take_encoder_events() override { return {}; }
  void on_tick(const LinkRoute&, const LinkStats&, std::size_t, kova_rt::Instant) override {}
  void on_acked(std::uint64_t, kova_rt::Instant) override {}
  std::optional<std::uint64_t> send_rate() override { return std::nullopt; }
  FlowStats stats() override { return {}; }
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_counter() const override { return counter; }
};


TEST(DataPlaneSend, FlowCounterIsTheSessionCounter) {
  kova_rt::TestRuntime rt;
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto flow = std::make_shared<CountingFlow>();
  DataPlane plane(rt.clock(), link, nullptr, flow, std::make_shared<std::atomic<std::uint64_t>>(0));
  EXPECT_EQ(plane.sequence(), flow->counter);
  plane.send_datagram(kova_flow::build_pong(1, 2, 3, 4), rt.clock().now());
  EXPECT_TRUE(link->sent.empty());  // kept by the flow
  flow->queued.push_back(Bytes{4, 0, 0, 0, 1});
  plane.flush();
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(link->sent[0][3], 100);
  EXPECT_EQ(link->sent[1][3], 101);
}

}  // namespace
}  // namespace kova_session
