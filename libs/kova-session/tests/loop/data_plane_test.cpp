// The data plane on its own: received datagrams routed by kind, the direct
// send path's sequence stamping, and the datagrams a refusing link costs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_session/media/flow_trace.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_host.hpp"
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
  std::vector<kova_session::EncodedInputEvent> take_held_releases() override { return {}; }
  std::uint32_t lease() const override { return 0; }
};

struct PlaneRig {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::shared_ptr<RecordingVoice> voice = std::make_shared<RecordingVoice>();
  DatagramCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<DataPlane> plane;
  std::size_t touches = 0;
  std::vector<std::uint32_t> unsupported;

  PlaneRig() {
    plane = std::make_unique<DataPlane>(rt.clock(), rt.make_strand(), link, input, flow, counter);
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
TEST(DataPlaneSend, FlowCounterIsTheSessionCounter) {
  kova_rt::TestRuntime rt;
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto flow = std::make_shared<kova_test::FakeMediaFlow>();
  flow->counter = std::make_shared<std::atomic<std::uint64_t>>(100);
  flow->paces = true;
  DataPlane plane(rt.clock(), rt.make_strand(), link, nullptr, flow, std::make_shared<std::atomic<std::uint64_t>>(0));
  EXPECT_EQ(plane.sequence(), flow->counter);
  plane.send_datagram(kova_flow::build_pong(1, 2, 3, 4), rt.clock().now());
  EXPECT_TRUE(link->sent.empty());  // kept by the flow
  flow->queued.push_back(Bytes{4, 0, 0, 0, 1});
  plane.flush();
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(link->sent[0][3], 100);
  EXPECT_EQ(link->sent[1][3], 101);
}

struct TraceDir {
  std::filesystem::path path;
  TraceDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-plane-trace-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TraceDir() { std::filesystem::remove_all(path); }
};

// What the link refuses: a busy link holds the flow's datagram for the next
// flush (nothing lost); a datagram the direct path cannot place, or one the
// link refuses for good, is counted, and the count reaches the flow trace's
// loss column with the link's own. The tick gives the flow the link's
// figures, the bytes that carried the downloads apart.
TEST(DataPlaneSend, RefusedDatagramsAreCountedAndTraced) {
  PlaneRig r;
  r.flow->queued.push_back(Bytes{4, 0, 0, 0, 1});
  r.link->send_error = DatagramSendError::Busy;
  r.plane->flush();
  EXPECT_TRUE(r.plane->link_full());
  EXPECT_EQ(r.plane->dropped(), 0u);
  r.plane->send_datagram(kova_flow::build_pong(1, 2, 3, 4), r.rt.clock().now());  // direct: lost
  EXPECT_EQ(r.plane->dropped(), 1u);
  r.link->send_error = DatagramSendError::TooLarge;
  r.plane->flush();  // the held one, refused for good
  EXPECT_FALSE(r.plane->link_full());
  EXPECT_EQ(r.plane->dropped(), 2u);
  r.link->send_error.reset();
  r.plane->flush();
  EXPECT_TRUE(r.link->sent.empty());

  const TraceDir dir;
  auto trace = FlowTrace::open(dir.path, kova_rt::WallTime{});
  ASSERT_TRUE(trace);
  const auto path = trace->path();
  r.plane->set_trace(std::move(trace));
  kova_flow::RateSnapshot snap;
  r.flow->snapshot_value = snap;
  LinkStats link;
  link.lost = 3;
  link.dropped = 4;  // the link's own queues
  link.sent_bytes = 90'000;
  link.yielding_sent = 70'000;  // the downloads' packets among them
  r.plane->on_tick(LinkRoute{}, link, 1'200, r.rt.clock().now());
  ASSERT_TRUE(r.flow->path);
  EXPECT_EQ(r.flow->path->sent_bytes, 90'000u);
  EXPECT_EQ(r.flow->path->yielding_bytes, 70'000u);
  r.plane.reset();  // closes the trace
  std::ifstream in(path);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::vector<std::string> cells;
  std::stringstream cut(row);
  for (std::string cell; std::getline(cut, cell, ',');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 21u) << row;
  EXPECT_EQ(cells[16], "9");  // quic_lost: 3 lost, 4 + 2 dropped
}

// A session whose viewer's resume took it over sends nothing more on its
// link: neither what its flow or its held slot keep nor what the link
// itself still holds unsent, which would reach the viewer's old link after
// the session's Goodbye there.
TEST(DataPlaneSend, ASilencedPlaneLeavesNothingToSend) {
  PlaneRig r;
  r.flow->queued.push_back(Bytes{4, 0, 0, 0, 1});
  r.link->send_error = DatagramSendError::Busy;
  r.plane->flush();
  ASSERT_TRUE(r.plane->link_full());
  r.link->send_error.reset();
  r.plane->silence();
  EXPECT_EQ(r.link->unsent_drops, 1u);
  EXPECT_FALSE(r.plane->link_full());
  r.plane->send_datagram(kova_flow::build_pong(1, 2, 3, 4), r.rt.clock().now());
  r.flow->queued.push_back(Bytes{4, 0, 0, 0, 2});
  r.plane->flush();
  EXPECT_TRUE(r.link->sent.empty());
}

}  // namespace
}  // namespace kova_session
