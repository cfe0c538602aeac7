// The relay legs' timing and message rules on virtual time: the UDP leg's
// bind wait and channel task over a memory control stream, the life of a
// RelayLeg, and the head start and race of leg selection.
#include <gtest/gtest.h>

#include "kova_net/relay_packet.hpp"
#include "kova_net/relay/relay_select.hpp"
#include "kova_net/relay/relay_udp.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {
namespace {

namespace pb = kova::signal::v1;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Outcome = std::expected<std::shared_ptr<RelayLeg>, EndpointError>;

// The host's end of a control stream whose other end the test plays.
class PipeStream final : public RelayStream {
 public:
  PipeStream(kova_rt::mpsc::Receiver<Bytes> in, kova_rt::mpsc::Sender<Bytes> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Hands out at most one chunk per call. What does not fit stays in pending_ and is served before
  // the channel is asked again, so a chunk of 10 bytes read into a buffer of 4 comes as 4, 4 and
  // 2.
  boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (pending_.empty()) {
      auto r = co_await in_.recv();
      // A relay end that has been destroyed closes the channel and reads as the end as well.
      if (!r || r->empty()) co_return std::nullopt;  // an empty chunk stands for the end
      pending_ = std::move(*r);
    }
    const std::size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.begin(), n, out.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  boost::asio::awaitable<std::expected<void, RelayStreamError>> write_all(
      std::span<const std::uint8_t> data) override {
    // The bytes are copied, since the span belongs to the caller. A write fails once close() was
    // called or the relay's receiver is gone.
    if (closed || !out_.try_send(Bytes(data.begin(), data.end()))) co_return std::unexpected(RelayStreamError::Closed);
    co_return std::expected<void, RelayStreamError>{};
  }
  // Only raises the flag: later writes fail, but a read already waiting on the channel is not
  // woken. Tests look at the flag to see that the leg's task let go of its connection.
  void close() override { closed = true; }
  std::atomic<bool> closed{false};

 private:
  kova_rt::mpsc::Receiver<Bytes> in_;
  kova_rt::mpsc::Sender<Bytes> out_;
  Bytes pending_;
};

// The relay's end: frames in, frames out.
struct RelayEnd {
  kova_rt::mpsc::Sender<Bytes> to_host;
  kova_rt::mpsc::Receiver<Bytes> from_host;
  RelayFrameReader reader;

  // The message must fit the frame limit, as the encoder's result is used unchecked.
  void send(const RelayControl& m) { ASSERT_TRUE(to_host.try_send(*encode_relay_control(m)).has_value()); }
  void end() { (void)to_host.try_send(Bytes{}); }
  // Every control message the host wrote so far.
  std::vector<RelayControl> take() {
    // Empties the channel first and then cuts frames. It never waits, so the runtime has to run
    // until idle before the call for fresh writes to show. The reader lives on between calls,
    // which keeps a half-arrived frame for the next one, and each message is returned once.
    std::vector<RelayControl> out;
    for (;;) {
      auto r = from_host.try_recv();
      if (!r) break;
      reader.append(*r);
    }
    for (;;) {
      auto f = reader.next_frame();
      if (!f || !f->has_value()) break;
      out.push_back(*decode_relay_control(**f));
    }
    return out;
  }
};

struct Pipe {
  std::shared_ptr<PipeStream> stream;
  RelayEnd relay;
};

Pipe pipe() {
  // The two channels are crossed: a carries bytes from the relay to the host, b from the host to
  // the relay.
  auto [a_tx, a_rx] = kova_rt::mpsc::unbounded_channel<Bytes>();
  auto [b_tx, b_rx] = kova_rt::mpsc::unbounded_channel<Bytes>();
  return {std::make_shared<PipeStream>(std::move(a_rx), std::move(b_tx)),
          RelayEnd{std::move(a_tx), std::move(b_rx), RelayFrameReader{}}};
}

// With the default channel this passes check_relay_bound, having a 16-byte allocation and side 1;
// a channel such as 70000 makes it fail on that point alone.
RelayControl bound_answer(std::uint32_t channel = 7) {
  pb::RelayBound b;
  b.set_channel(channel);
  b.set_observed_addr("192.0.2.7:4000");
  RelayControl m;
  m.set_bound(std::move(b));
  m.set_allocation(std::string(16, 'A'));
  m.set_side(1);
  return m;
}

RelayControl peer_ready() {
  RelayControl m;
  m.set_peer_ready(pb::RelayPeerReady{});
  return m;
}

RelayControl relay_err() {
  RelayControl m;
  pb::RelayError e;
  e.set_code(500);
  e.set_detail("gone");
  m.set_error(std::move(e));
  return m;
}

// Runs one bind against a relay the test plays. stream and relay refer into io, and the coroutine
// holds a pointer to the fixture, so io must be declared before them and a fixture must stay where
// it was built.
struct BindFixture {
  kova_rt::TestRuntime rt;
  Pipe io = pipe();
  std::shared_ptr<PipeStream>& stream = io.stream;
  RelayEnd& relay = io.relay;
  std::optional<RelayControlInbox> inbox;
  kova_rt::JoinHandle<std::expected<UdpBindResult, EndpointError>> bind;

  BindFixture() {
    inbox.emplace(start_control_reader(stream, rt.executor()));
    // The fixture comes in as a parameter rather than a capture: parameters are copied into the
    // coroutine frame, while the lambda object is gone once this statement ends. The ticket is a
    // local for the same reason, as it must last through the await.
    bind = rt.spawn([](BindFixture* f) -> boost::asio::awaitable<std::expected<UdpBindResult, EndpointError>> {
      const Bytes ticket = {9, 9};
      co_return co_await udp_relay_bind(*f->stream, *f->inbox, ticket, f->rt.clock());
    }(this));
    // Lets the bind write its request and start waiting, so a test finds the request in the pipe
    // before it answers.
    rt.run_until_idle();
  }
  // Blocking moves the virtual clock on when nothing else can run, which is how the case that
  // sends nothing reaches its timeout.
  std::expected<UdpBindResult, EndpointError> result() { return *rt.block_on(bind.join()); }
};

TEST(UdpRelayBind, SendsTheBindThenJudgesTheAnswer) {
  BindFixture f;
  auto sent = f.relay.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_bind());
  EXPECT_EQ(sent[0].bind().ticket(), "\x09\x09");
  f.relay.send(bound_answer());
  auto r = f.result();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->peer_ready);
  EXPECT_EQ(r->binding.channel, 7);
  EXPECT_EQ(r->binding.side, 1u);
}

// Each peer-ready notice starts a new 5 s wait: a bound answer 8 s after
// the request still binds, with the peer marked ready.
TEST(UdpRelayBind, PeerReadyExtendsTheWait) {
  BindFixture f;
  f.rt.advance(4s);
  f.relay.send(peer_ready());
  f.rt.advance(4s);
  f.relay.send(bound_answer());
  auto r = f.result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->peer_ready);
}

TEST(UdpRelayBind, FailuresAndTheirTexts) {
  struct Case {
    std::function<void(BindFixture&)> relay;
    std::string text;
  };
  // 0x02 0xFF 0xFF is a whole frame whose body does not decode, and it reads the same as a closed
  // stream. A lone 0x00 is an empty frame, which decodes to an envelope without an arm and is
  // therefore an unexpected message, not a broken stream.
  const std::vector<Case> cases = {
      {[](BindFixture&) {}, "relay: relay bind timed out"},
      {[](BindFixture& f) { f.relay.end(); }, "relay: relay closed the control stream"},
      {[](BindFixture& f) { (void)f.relay.to_host.try_send(Bytes{0x02, 0xFF, 0xFF}); },
       "relay: relay closed the control stream"},
      {[](BindFixture& f) { (void)f.relay.to_host.try_send(Bytes{0x00}); }, "relay: unexpected relay control message"},
      {[](BindFixture& f) { f.relay.send(relay_err()); }, "relay: relay error 500: gone"},
      {[](BindFixture& f) { f.relay.send(bound_answer(70000)); }, "relay: channel out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BindFixture f;
    c.relay(f);
    auto r = f.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
  // 4.9 s of silence is no timeout yet.
  BindFixture f;
  f.rt.advance(4900ms);
  EXPECT_FALSE(f.bind.is_finished());
  f.relay.send(bound_answer());
  EXPECT_TRUE(f.result().has_value());
}

TEST(UdpRelayKeys, ContextIsAllocationSideDirection) {
  Bytes alloc(16);
  for (std::size_t i = 0; i < 16; ++i) alloc[i] = static_cast<std::uint8_t>(i);
  // Both contexts are the 16 allocation bytes, the side and a direction byte, 18 in all. Only the
  // last byte differs, 0 for one direction and 1 for the other, so the two never share a context.
  Bytes send = alloc, recv = alloc;
  send.insert(send.end(), {0x01, 0x00});
  recv.insert(recv.end(), {0x01, 0x01});
  EXPECT_EQ(relay_key_context(alloc, 1, 0), send);
  EXPECT_EQ(relay_key_context(alloc, 1, 1), recv);
  EXPECT_EQ(kRelayDataExporterLabel.size(), 27u);
}

// Starts a leg from a ready-made bind result, skipping the bind exchange, so the first message a
// test sees is one the leg itself wrote. `ready` stands for a peer-ready notice that came during
// the bind.
struct LegFixture {
  kova_rt::TestRuntime rt;
  Pipe io = pipe();
  std::shared_ptr<PipeStream>& stream = io.stream;
  RelayEnd& relay = io.relay;
  std::shared_ptr<RelayLeg> leg;

  explicit LegFixture(bool ready = false) {
    RelayContext ctx;
    ctx.executor = rt.executor();
    ctx.clock = &rt.clock();
    auto binding = *check_relay_bound(bound_answer());
    std::array<std::uint8_t, 32> k{};
    auto data = std::make_shared<UdpRelayLeg>(k, k, SocketAddr::v4(127, 0, 0, 1, 3478), binding.channel);
    leg = start_udp_leg(stream, start_control_reader(stream, rt.executor()), UdpBindResult{binding, ready}, data, ctx);
    rt.run_until_idle();
  }
  // Takes all waiting messages and keeps the refresh counters, so each call reports what was
  // written since the last one; messages of other kinds are dropped on the way.
  std::vector<std::uint64_t> refresh_counters() {
    std::vector<std::uint64_t> out;
    for (const auto& m : relay.take()) {
      if (m.has_refresh()) out.push_back(m.refresh().counter());
    }
    return out;
  }
};

TEST(UdpRelayLeg, RefreshesEveryThirtySecondsFromTheSharedCounter) {
  LegFixture f;
  EXPECT_EQ(f.leg->kind_name(), "udp");
  f.rt.advance(29s);
  EXPECT_TRUE(f.refresh_counters().empty());
  // A refresh on request takes counter 1 and does not put off the timed one, which still comes a
  // second later with counter 2.
  f.leg->send_refresh();
  f.rt.run_until_idle();
  EXPECT_EQ(f.refresh_counters(), (std::vector<std::uint64_t>{1}));
  f.rt.advance(1s);  // the first timed refresh, 30 s after the bind
  EXPECT_EQ(f.refresh_counters(), (std::vector<std::uint64_t>{2}));
  // The request takes 3 at once and the timer 4 at 60 s. Drawing both from one counter keeps the
  // numbers rising whichever comes first.
  f.leg->send_refresh();
  f.rt.advance(30s);
  EXPECT_EQ(f.refresh_counters(), (std::vector<std::uint64_t>{3, 4}));
  auto msgs = f.relay.take();
  EXPECT_TRUE(msgs.empty());
}

TEST(UdpRelayLeg, RelayMessagesAfterTheBind) {
  LegFixture f;
  EXPECT_FALSE(f.leg->peer_ready.get());
  f.relay.send(peer_ready());
  RelayControl close = relay_control_close(Bytes(16, 'A'), 1, 7);
  f.relay.send(close);  // ignored
  f.rt.run_until_idle();
  EXPECT_TRUE(f.leg->peer_ready.get());
  EXPECT_FALSE(f.leg->task.is_finished());
  // Unlike the close above, an error from the relay ends the task, which then closes the stream.
  f.relay.send(relay_err());
  f.rt.run_until_idle();
  EXPECT_TRUE(f.leg->task.is_finished());
  EXPECT_TRUE(f.stream->closed.load());
  // The task is over: a refresh or the close is dropped without a word.
  f.leg->send_refresh();
  f.leg.reset();
  f.rt.advance(1s);
  EXPECT_TRUE(f.relay.take().empty());
}

TEST(UdpRelayLeg, DestroyingTheLegWritesTheCloseAndEndsTheTask) {
  LegFixture f(true);
  EXPECT_TRUE(f.leg->peer_ready.get());
  // A copy of the receiver outlives the leg, so the last check can see that the sending side is
  // gone: changed() then returns no value.
  auto ready = f.leg->peer_ready;
  f.leg.reset();
  f.rt.run_until_idle();
  auto msgs = f.relay.take();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].has_close());
  EXPECT_EQ(msgs[0].close().counter(), kRelayCloseCounter);
  EXPECT_EQ(msgs[0].close().channel(), 7u);
  EXPECT_EQ(msgs[0].allocation(), std::string(16, 'A'));
  // The queue closed with the leg: the task ended and closed the connection.
  EXPECT_TRUE(f.stream->closed.load());
  EXPECT_FALSE(f.rt.block_on(ready.changed()).has_value());
}

// --- selection -------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;
// Copies names and values into strings of its own, because the span need only be valid during the
// sink call.
Fields to_fields(std::span<const NetField> in) {
  Fields out;
  for (const auto& f : in) out.emplace_back(f.name, f.value);
  return out;
}
struct RecordingSink final : NetEventSink {
  std::vector<std::pair<std::string, Fields>> counts, events;
  void count(std::string_view name, std::uint64_t, std::span<const NetField> labels) override {
    counts.emplace_back(std::string(name), to_fields(labels));
  }
  void event(std::string_view name, std::span<const NetField> fields) override {
    events.emplace_back(std::string(name), to_fields(fields));
  }
};

// A connect that finishes after `after` with a leg of `kind` or `error`.
struct Scripted {
  std::chrono::milliseconds after;
  std::optional<std::string> error;
  // Set when the coroutine first runs, so it tells a connect that was never begun from one that
  // was begun and lost.
  bool started = false;
};

// Makes a leg with no task behind it. The message receiver and the ready sender die on return, so
// the close this leg writes when destroyed reaches nobody.
std::shared_ptr<RelayLeg> fake_leg(kova_rt::TestRuntime& rt, bool ws) {
  auto [ready_tx, ready_rx] = kova_rt::watch::channel(false);
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<RelayControl>();
  std::variant<RelayLeg::Udp, RelayLeg::WebSocket> t = RelayLeg::Udp{};
  if (ws) t = RelayLeg::WebSocket{"wss://r.example", nullptr};
  return std::make_shared<RelayLeg>(t, *check_relay_bound(bound_answer()), ready_rx, tx,
                                    std::make_shared<std::atomic<std::uint64_t>>(1), rt.executor(), rt.clock());
}

RelayConnect scripted(kova_rt::TestRuntime& rt, Scripted& s, bool ws) {
  // The coroutine reaches rt, s and ws through this function object, so the object must be kept
  // until the coroutine ends, and the runtime and the script must outlive it too.
  return [&rt, &s, ws]() -> boost::asio::awaitable<Outcome> {
    s.started = true;
    co_await kova_rt::sleep_for(rt.clock(), s.after);
    if (s.error) co_return std::unexpected(relay_error(*s.error));
    co_return fake_leg(rt, ws);
  };
}

TEST(RelaySelection, HeadStartThenRace) {
  struct Case {
    const char* name;
    Scripted udp, ws;
    std::optional<std::string> leg;  // "udp"/"wss", or none for a failure
    std::string error;
    bool ws_started;
  };
  // UDP runs alone for 300 ms, and the WebSocket connect starts then, or as soon as UDP fails. So
  // UDP at 350 ms beats a WebSocket leg due at 300 + 500 = 800 ms. When both fail, the error
  // reported is that of the one failing last: UDP at 900 ms against 300 + 100 = 400 ms, or the
  // WebSocket after UDP failed at 100 ms.
  std::vector<Case> cases = {
      {"udp inside its head start", {250ms, {}}, {10ms, {}}, "udp", "", false},
      {"udp fails early, ws at once", {100ms, "udp down"}, {50ms, {}}, "wss", "", true},
      {"ws wins the race", {5000ms, {}}, {100ms, {}}, "wss", "", true},
      {"udp wins the race", {350ms, {}}, {500ms, {}}, "udp", "", true},
      {"both fail, udp last", {900ms, "udp down"}, {100ms, "relay bind timed out"}, {}, "relay: udp down", true},
      {"both fail, ws last", {100ms, "udp down"}, {0ms, "no WebSocket relay URL"}, {},
       "relay: no WebSocket relay URL", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova_rt::TestRuntime rt;
    RecordingSink events;
    std::vector<std::shared_ptr<RelayLeg>> got;
    // Returning true says the attempt took the leg; the next test covers a refusal.
    auto sink = [&](std::shared_ptr<RelayLeg> l) {
      got.push_back(std::move(l));
      return true;
    };
    auto started = rt.clock().now();
    auto outcome = rt.block_on(race_relay_legs(scripted(rt, c.udp, false), scripted(rt, c.ws, true), rt.executor(),
                                               rt.clock()));
    auto took = rt.clock().now() - started;
    // A leg goes to the sink and is counted under its kind, while a failure becomes one event
    // carrying the error text.
    deliver_relay_outcome(std::move(outcome), sink, events);
    EXPECT_EQ(c.ws.started, c.ws_started);
    if (c.leg) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]->kind_name(), *c.leg);
      ASSERT_EQ(events.counts.size(), 1u);
      EXPECT_EQ(events.counts[0].first, "kova.net.relay_bound");
      EXPECT_EQ(events.counts[0].second, (Fields{{"leg", *c.leg}}));
    } else {
      ASSERT_EQ(events.events.size(), 1u);
      EXPECT_EQ(events.events[0].first, "kova.net.relay_failed");
      EXPECT_EQ(events.events[0].second, (Fields{{"error", c.error}}));
    }
    if (std::string(c.name) == "ws wins the race") {
      // The 300 ms head start and then 100 ms for the connect; the slower UDP attempt is not
      // waited for.
      EXPECT_EQ(took, 400ms);
    }
    if (std::string(c.name) == "udp fails early, ws at once") {
      // UDP's failure at 100 ms cuts the head start short, and 50 ms of connecting follow.
      EXPECT_EQ(took, 150ms);
    }
  }
}

TEST(RelaySelection, ClosedAttemptQueueDestroysTheLeg) {
  kova_rt::TestRuntime rt;
  RecordingSink events;
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<RelayControl>();
  auto [ready_tx, ready_rx] = kova_rt::watch::channel(false);
  auto leg = std::make_shared<RelayLeg>(RelayLeg::Udp{}, *check_relay_bound(bound_answer()), ready_rx, tx,
                                        std::make_shared<std::atomic<std::uint64_t>>(1), rt.executor(), rt.clock());
  // The leg is moved in, so no other owner is left. When the sink refuses it, dropping the pointer
  // destroys the leg, and its destructor puts the close on the queue read below.
  deliver_relay_outcome(std::move(leg), [](std::shared_ptr<RelayLeg>) { return false; }, events);
  auto close = rx.try_recv();
  ASSERT_TRUE(close.has_value());
  EXPECT_TRUE(close->has_close());
}

}  // namespace
}  // namespace kova_net
