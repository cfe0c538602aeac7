// Arbitrary datagrams from the viewer into a session's data plane, with what
// stands behind it in a running host: the session's input path, the media
// flow that has sent a few video frames (so that rate feedback, reports and
// pongs meet a history), and a voice call whose jitter buffer decodes the
// viewer's voice on a 10 ms playout tick. Every kind is routed, answered or
// dropped without harm; what leaves is a datagram the host builds, and the
// playout gives finite samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/data_plane.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_session_link.hpp"

namespace {

// The session's voice port as far as the datagram route goes: the call's
// playout takes the viewer's voice. The playout (its resampler's tables are
// costly) is made with the first voice datagram.
class CallVoice final : public kova_session::VoicePort {
 public:
  void accept_call() override {}
  void end_call() override {}
  void encode(std::span<const float>) override {}
  bool resampler_in_use() const override { return false; }
  void push_datagram(const kova_flow::Audio& datagram, kova_rt::Instant now) override {
    if (!playout) playout = std::make_unique<kova_session::VoicePlayout>();
    playout->push(datagram, now);
  }

  std::unique_ptr<kova_session::VoicePlayout> playout;
};

bool host_kind(std::uint8_t kind) {
  using K = kova_flow::DatagramKind;
  for (K k : {K::CURSOR_POS, K::AUDIO, K::VIDEO, K::VIDEO_PARITY, K::INPUT_ACK, K::PING, K::PONG, K::PADDING})
    if (kind == static_cast<std::uint8_t>(k)) return true;
  return false;
}

}  // namespace

// Each record: a length byte, then that many bytes of datagram.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One thread: the plane is driven from the runtime's own strand.
  kova_rt::TestRuntime rt;
  auto& clock = rt.clock();
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  auto input = std::make_shared<kova_session::SessionInputPath>(1, kova_session::SessionInputPath::Hooks{});
  input->set_allowed(true);
  auto flow = std::make_shared<kova_flow::FlowSender>(link->max_datagram, clock.now());
  kova_session::DataPlane plane(clock, rt.make_strand(), link, input, flow,
                                std::make_shared<std::atomic<std::uint64_t>>(0));
  std::size_t unsupported = 0;
  plane.routes.unsupported = [&](std::uint32_t, kova_rt::Instant) { ++unsupported; };
  auto voice = std::make_shared<CallVoice>();
  plane.routes.voice = voice;
  plane.routes.microphone = true;

  kova_session::LinkStats stats;
  stats.rate_limit_bps = 20'000'000;
  stats.cwnd = 200'000;
  stats.rtt = std::chrono::milliseconds(20);
  const kova_session::LinkRoute route;
  plane.on_tick(route, stats, link->max_datagram, clock.now());
  // Stream 1, epoch 0: a key frame and two that follow it, sent out.
  for (std::uint32_t n = 0; n < 3; ++n) {
    kova_flow::EncodedFrame frame;
    frame.payload = std::make_shared<const std::vector<std::uint8_t>>(n == 0 ? 6'000 : 900, std::uint8_t(n));
    frame.frame_number = n;
    frame.stream = 1;
    frame.stamp = n * 1'500;
    if (n == 0) frame.flags.bits = kova_flow::FrameFlags::KEY;
    else frame.reference = n - 1;
    kova_flow::FrameSample sample;
    sample.key = 1;
    sample.units = 17;
    plane.send_video_frame(std::move(frame), sample, clock.now() + std::chrono::milliseconds(100));
    plane.flush();
    clock.advance(std::chrono::milliseconds(5));
  }

  std::vector<float> block(kova_session::kVoiceBlock);
  std::span<const std::uint8_t> in(data, size);
  for (unsigned step = 1; !in.empty(); ++step) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
    plane.on_datagram(in.subspan(1, len));
    in = in.subspan(1 + len);
    clock.advance(std::chrono::milliseconds(5));
    plane.flush();
    if (step % 2 == 0 && voice->playout) {
      voice->playout->tick(clock.now(), block);
      if (!std::all_of(block.begin(), block.end(), [](float s) { return std::isfinite(s); })) std::abort();
    }
    if (step % 8 == 0) {
      stats.sent_bytes += 10'000;
      plane.on_tick(route, stats, link->max_datagram, clock.now());
    }
  }
  for (const auto& d : link->sent) {
    if (!kova_flow::parse_datagram(d) || d.empty() || !host_kind(d[0])) std::abort();
  }
  return 0;
}
