// The run loop and the client handle against the fake signalling server.
// Time that the loop measures (keepalive, back-off, request deadlines) runs
// on a ManualClock, so the tests never sleep through it; the network is real.
#include <algorithm>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kova_signal/client.hpp"
#include "kova_signal/net_adapter.hpp"
#include "kova_test/fake_signal_server.hpp"
#include "kova_test/rt.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "test_identity.hpp"

namespace kova_signal {
namespace {

using namespace std::chrono_literals;
using Options = kova_test::FakeSignalOptions;
using Script = Options::Script;
using kova_rt::Duration;

using testing::identity;

// Polls `pred` for up to ten seconds of real time.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

pb::ClientToSignal usage_query() {
  pb::ClientToSignal m;
  m.mutable_usage_query();
  return m;
}

pb::ClientToSignal candidates(std::uint32_t generation) {
  pb::ClientToSignal m;
  m.mutable_candidates()->set_generation(generation);
  return m;
}

pb::SignalToClient usage_reply(std::uint64_t id, std::string tenant) {
  pb::SignalToClient r;
  r.set_id(id);
  r.mutable_usage_result()->set_tenant(std::move(tenant));
  return r;
}

// Answers every UsageQuery with a UsageResult for tenant "t".
Options answering_options(std::uint32_t keepalive_s = 600) {
  Options o;
  o.server_info.set_keepalive_s(keepalive_s);
  o.on_request = [](const pb::ClientToSignal& m) -> std::optional<pb::SignalToClient> {
    if (!m.has_usage_query()) return std::nullopt;
    return usage_reply(m.id(), "t");
  };
  return o;
}

struct Harness {
  explicit Harness(Options o = answering_options(), const std::function<void(SignalClientConfig&)>& tweak = {})
      : server(std::move(o)), shared(make_shared_state(server, tweak)), status(shared->status.subscribe()) {}

  static std::shared_ptr<SignalShared> make_shared_state(const kova_test::FakeSignalServer& server,
                                                         const std::function<void(SignalClientConfig&)>& tweak) {
    SignalClientConfig config;
    config.extra_roots.push_back(server.ca_der());
    if (tweak) tweak(config);
    return SignalShared::create(server.url(), std::move(config), identity());
  }
  ~Harness() {
    client.reset();
    EXPECT_TRUE(eventually([&] { return status.get().is<SignalStatus::Stopped>(); }));
  }

  void start() {
    auto started = kova_rt::testing::run(*rt, start_signal_client(shared, clock));
    ASSERT_TRUE(started) << started.error().message();
    client = *started;
  }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt->executor(), std::move(a), boost::asio::use_future);
  }

  // A full round trip through the run loop: once it returns, the loop is
  // driving the current connection.
  void round_trip() {
    auto f = spawn(usage::fetch_usage(*client));
    auto r = kova_rt::testing::wait_or_die(f);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The next status published after the one last seen that satisfies `pred`.
  SignalStatus next_status(const std::function<bool(const SignalStatus&)>& pred) {
    std::optional<SignalStatus> found;
    EXPECT_TRUE(eventually([&] {
      while (status.has_changed().value_or(false)) {
        auto s = status.get_and_update();
        if (pred(s)) {
          found = std::move(s);
          return true;
        }
      }
      return false;
    }));
    return found.value_or(SignalStatus{});
  }
  SignalStatus::Disconnected next_disconnected() {
    auto s = next_status([](const SignalStatus& s) { return s.is<SignalStatus::Disconnected>(); });
    return s.get<SignalStatus::Disconnected>() ? *s.get<SignalStatus::Disconnected>() : SignalStatus::Disconnected{};
  }
  void next_connected() {
    next_status([](const SignalStatus& s) { return s.is<SignalStatus::Connected>(); });
  }
  // Moves the clock by `d` until the reconnect wait ends (the wait may arm
  // its timer a moment after the status shows it).
  void advance_past_wait(Duration d) {
    for (int i = 0; i < 100 && !status.has_changed().value_or(true); ++i) {
      clock.advance(d);
      std::this_thread::sleep_for(5ms);
    }
  }

  kova_rt::ManualClock clock;
  kova_test::FakeSignalServer server;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  std::shared_ptr<SignalShared> shared;
  kova_rt::watch::Receiver<SignalStatus> status;
  std::shared_ptr<SignalClient> client;
};

bool in_range(Duration d, Duration lo, Duration hi) { return d >= lo && d < hi; }

TEST(SignalBackoff, DelaysGrowToTheCeilingAndStayUnderTheCap) {
  struct Case {
    const char* name;
    Duration min, max;
    float r;
    std::vector<Duration> expected;
  };
  const Case cases[] = {
      {"daemon values, no jitter", 500ms, 30s, 0.0f, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"daemon values, jitter 0.75", 500ms, 30s, 0.75f, {875ms, 1750ms, 3500ms, 7s, 14s, 26250ms, 26250ms}},
      {"jitter held to the cap", 8s, 10s, 0.5f, {10s, 10s}},
      {"min below 1 ms", 0ms, 4ms, 0.0f, {1ms, 2ms, 2ms}},
      {"max below min", 2s, 1s, 0.5f, {2s, 2s}},
  };
  for (const auto& c : cases) {
    SignalBackoff b(c.min, c.max, 1);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto got = std::chrono::duration_cast<std::chrono::milliseconds>(b.next(c.r));
      EXPECT_EQ(got, c.expected[i]) << c.name << " step " << i;
    }
  }
  // Drawn delays stay within [base, 2 base] (single precision may round the
  // top draw up to 2 base) and never above the cap.
  SignalBackoff drawn(500ms, 30s, 42);
  for (Duration base : {Duration(500ms), Duration(1s), Duration(2s), Duration(4s), Duration(8s), Duration(15s)}) {
    const auto d = drawn.next();
    EXPECT_TRUE(in_range(d, base, std::min<Duration>(2 * base, 30s) + 1ns)) << d.count();
  }
}

TEST(SignalRun, KeepaliveIntervalIsHeldBetween5And120Seconds) {
  const std::pair<std::uint32_t, Duration> cases[] = {{0, 5s}, {5, 5s}, {6, 6s}, {25, 25s}, {120, 120s}, {600, 120s}};
  for (auto [given, interval] : cases) EXPECT_EQ(keepalive_interval(given), interval) << given;
}

TEST(SignalRun, RepliesMatchTheirRequestsInAnyOrderAndTheRestGoesToSubscribers) {
  Options o;
  o.server_info.set_keepalive_s(600);
  Harness h(o);
  h.start();
  auto first_sub = h.client->subscribe();
  auto second_sub = h.client->subscribe();

  auto plain = h.spawn(h.client->request(usage_query()));
  auto failing = h.spawn(h.client->request(usage_query()));
  auto empty = h.spawn(h.client->request(usage_query()));
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == 3; }));
  const auto frames = h.server.record().frames;
  std::vector<std::uint64_t> ids;
  for (const auto& f : frames) ids.push_back(f.id());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids repeat";
  EXPECT_NE(ids.front(), 0u);
  // Frames reach the server in an order the test does not control; map by
  // which request sent which id through the order the futures were made.
  const std::uint64_t id_plain = ids[0], id_failing = ids[1], id_empty = ids[2];

  pb::SignalToClient offer;
  offer.mutable_incoming_offer()->set_attempt(std::string(16, 'a'));
  pb::SignalToClient stray = usage_reply(9999, "stray");
  pb::SignalToClient id0_error;
  id0_error.mutable_error()->set_code(4);
  pb::SignalToClient error_reply;
  error_reply.set_id(id_failing);
  error_reply.mutable_error()->set_code(7);
  error_reply.mutable_error()->set_detail("nope");
  error_reply.mutable_error()->set_retry_after_s(5);
  pb::SignalToClient empty_reply;
  empty_reply.set_id(id_empty);
  // Answers in reverse order, with unsolicited messages between them.
  h.server.inject(empty_reply);
  h.server.inject(offer);
  h.server.inject(error_reply);
  h.server.inject(stray);
  h.server.inject(id0_error);
  h.server.inject(usage_reply(id_plain, "mine"));

  // Ids are drawn in call order only if the requests ran in that order; the
  // answers carry their id, so check each reply against the id it answered.
  std::map<std::uint64_t, SignalReply> by_id;
  for (auto* f : {&plain, &failing, &empty}) {
    auto r = kova_rt::testing::wait_or_die(*f);
    if (r) {
      by_id.emplace(r->id(), std::move(r));
    } else if (r.error().kind() == SignalClientError::Kind::Server) {
      by_id.emplace(id_failing, std::move(r));
    } else {
      by_id.emplace(id_empty, std::move(r));
    }
  }
  ASSERT_EQ(by_id.size(), 3u);
  ASSERT_TRUE(by_id.at(id_plain));
  EXPECT_EQ(by_id.at(id_plain)->usage_result().tenant(), "mine");
  EXPECT_EQ(by_id.at(id_failing).error(), SignalClientError::server(7, "nope", 5));
  EXPECT_EQ(by_id.at(id_empty).error().message(), "unsupported by the server");

  for (auto* sub : {&first_sub, &second_sub}) {
    std::vector<pb::SignalToClient> seen;
    ASSERT_TRUE(eventually([&] {
      while (auto e = sub->try_recv()) seen.push_back(std::move(*e));
      return seen.size() >= 3;
    }));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].has_incoming_offer());
    EXPECT_EQ(seen[1].id(), 9999u);
    EXPECT_TRUE(seen[2].has_error());
    EXPECT_EQ(seen[2].id(), 0u);
  }
}

TEST(SignalRun, TimedOutRequestFailsAndItsLateReplyGoesToSubscribers) {
  Options o;
  o.server_info.set_keepalive_s(600);
  Harness h(o);
  h.start();
  auto sub = h.client->subscribe();
  auto pending = h.spawn(h.client->request(usage_query()));
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == 1; }));
  const auto id = h.server.record().frames[0].id();
  // 10 s of request deadline; one more step in case the wait armed late.
  for (int i = 0; i < 100 && pending.wait_for(5ms) != std::future_status::ready; ++i) h.clock.advance(10s);
  auto r = kova_rt::testing::wait_or_die(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal request timed out");

  h.server.inject(usage_reply(id, "late"));
  std::optional<pb::SignalToClient> late;
  ASSERT_TRUE(eventually([&] {
    if (auto e = sub.try_recv()) late = std::move(*e);
    return late.has_value();
  }));
  EXPECT_EQ(late->usage_result().tenant(), "late");
}

TEST(SignalRun, RequestWaitingWhenTheConnectionDropsFailsAtOnce) {
  Options o;
  o.server_info.set_keepalive_s(600);
  Harness h(o);
  h.start();
  auto pending = h.spawn(h.client->request(usage_query()));
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == 1; }));
  h.server.drop();
  // The clock stands still: the answer cannot be the request's deadline.
  auto r = kova_rt::testing::wait_or_die(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected to the signal server");
  const auto down = h.next_disconnected();
  EXPECT_TRUE(in_range(down.retry_in, 500ms, 1s)) << down.retry_in.count();
  // The last ServerInfo and Registered stay readable while disconnected.
  ASSERT_TRUE(h.client->snapshot());
  EXPECT_EQ(h.client->snapshot()->keepalive_s(), 600u);
  ASSERT_TRUE(h.client->status());
  EXPECT_EQ(h.client->status()->device_id(), "host-1");
  EXPECT_EQ(h.client->send(candidates(1)).error().message(), "not connected to the signal server");
}

TEST(SignalRun, RequestDuringTheReconnectWaitReconnectsAtOnce) {
  Harness h;
  h.start();
  h.server.drop();
  const auto down = h.next_disconnected();
  EXPECT_GE(down.retry_in, 500ms);
  // The clock never moves: only the request's wake-up can end the wait.
  auto f = h.spawn(usage::fetch_usage(*h.client));
  // fetch_usage itself refuses while disconnected; a plain request waits.
  auto refused = kova_rt::testing::wait_or_die(f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SignalClientError::not_connected());
  auto answered = h.spawn(h.client->request(usage_query()));
  auto r = kova_rt::testing::wait_or_die(answered);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->usage_result().tenant(), "t");
  EXPECT_EQ(h.server.record().registrations, 2u);
}

TEST(SignalRun, EndsOnUnusableServerMessagesWithTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(kova_test::FakeSignalServer&)> act;
    const char* reason;  // null: any text
  };
  const Case cases[] = {
      {"binary message that is no frame", [](auto& s) { s.inject_raw(std::string("\x05\x08", 2), true); },
       "malformed frame"},
      {"text message", [](auto& s) { s.inject_raw("hello", false); }, "closed by server"},
      {"TCP dropped", [](auto& s) { s.drop(); }, nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start();
    c.act(h.server);
    const auto down = h.next_disconnected();
    if (c.reason) {
      EXPECT_EQ(down.reason, c.reason) << c.name;
    } else {
      EXPECT_FALSE(down.reason.empty()) << c.name;
    }
    EXPECT_EQ(queue_message(*h.shared, 0, candidates(0)).error(), SignalClientError::not_connected()) << c.name;
  }
}

TEST(SignalRun, SilenceBeyondTwoAndAHalfIntervalsEndsTheConnection) {
  // keepalive_s 0 gives 5 s; the limit is 12.5 s since the last message.
  Harness h(answering_options(0));
  h.start();
  h.round_trip();  // the loop now drives the connection; silence counts from here
  auto sub = h.client->subscribe();
  h.clock.advance(12s);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(h.status.get().is<SignalStatus::Connected>());

  pb::SignalToClient news;
  news.mutable_incoming_offer();
  h.server.inject(news);
  ASSERT_TRUE(eventually([&] { return sub.try_recv().has_value(); }));
  h.clock.advance(10s);  // 10 s since the message: fine
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(h.status.get().is<SignalStatus::Connected>());
  h.clock.advance(5s);  // the tick at 15 s after the message ends it
  const auto down = h.next_disconnected();
  EXPECT_EQ(down.reason, "keepalive timeout");
  EXPECT_TRUE(h.server.record().frames.size() == 1) << "the host sent something of its own";
}

// A server that stops reading: the writes block once the socket buffers are
// full, and still the keepalive check ends the connection and dropping the
// handle stops the loop at once, without waiting out the close grace for a
// write that cannot end.
TEST(SignalRun, AServerThatStopsReadingIsNoticedAndTheStopHolds) {
  for (const bool stop : {false, true}) {
    Options o = answering_options(0);  // 5 s keepalive: the limit is 12.5 s
    o.stop_reading = true;
    Harness h(o);
    h.start();
    pb::ClientToSignal big;
    big.mutable_trusted_viewers()->set_viewers(std::vector<std::string>(600, std::string(90, 'v')));
    // About 14 MB, more than loopback's socket buffers take.
    std::size_t queued = 0;
    for (int i = 0; i < 2000 && queued < kSendQueueCapacity; ++i) {
      if (queue_message(*h.shared, 0, big)) ++queued;
      else std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(queued, kSendQueueCapacity);
    if (stop) {
      const auto began = std::chrono::steady_clock::now();
      h.client.reset();
      EXPECT_TRUE(eventually([&] { return h.status.get().is<SignalStatus::Stopped>(); }));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the stop waited for the stuck write";
      continue;
    }
    // Each step passes the limit; the first end is the keepalive's.
    std::optional<SignalStatus::Disconnected> down;
    for (int i = 0; i < 20 && !down; ++i) {
      h.clock.advance(13s);
      for (int j = 0; j < 50 && !down; ++j) {
        std::this_thread::sleep_for(2ms);
        while (!down && h.status.has_changed().value_or(false)) {
          const auto st = h.status.get_and_update();
          if (const auto* d = st.get<SignalStatus::Disconnected>()) down = *d;
        }
      }
    }
    ASSERT_TRUE(down);
    EXPECT_EQ(down->reason, "keepalive timeout");
  }
}

TEST(SignalRun, ReconnectDelaysGrowAndResetAfterALongConnection) {
  Harness h;
  h.start();
  h.round_trip();
  h.server.set_script(Script::DropAfterHandshake);
  h.server.drop();
  struct Band {
    Duration lo, hi;
  };
  const Band growing[] = {{500ms, 1s}, {1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {15s, 30s}, {15s, 30s}};
  SignalStatus::Disconnected down;
  for (const auto& band : growing) {
    down = h.next_disconnected();
    EXPECT_TRUE(in_range(down.retry_in, band.lo, band.hi)) << down.retry_in.count() << " " << down.reason;
    if (&band != &growing[std::size(growing) - 1]) h.advance_past_wait(down.retry_in);
  }

  // A connection of 31 s starts the delays afresh; one of 29 s does not.
  struct Lasting {
    Duration lasted;
    Band next;
  };
  for (const Lasting l : {Lasting{31s, {500ms, 1s}}, Lasting{29s, {1s, 2s}}}) {
    h.server.set_script(Script::Normal);
    h.advance_past_wait(down.retry_in);
    h.next_connected();
    h.round_trip();
    h.clock.advance(l.lasted);
    h.server.drop();
    down = h.next_disconnected();
    EXPECT_TRUE(in_range(down.retry_in, l.next.lo, l.next.hi))
        << "after " << l.lasted.count() << ": " << down.retry_in.count();
  }
}

TEST(SignalRun, FullQueueRefusesAndQueuedFramesGoOutInOrderTrustedViewersFirst) {
  Options o;
  o.server_info.set_keepalive_s(600);
  Harness h(o);
  h.shared->set_trusted_viewers({"viewer-a", "viewer-b"});
  auto connected = kova_rt::testing::run(*h.rt, connect_with_timeout(*h.shared));
  ASSERT_TRUE(connected) << connected.error().message();
  auto installed = signal_install(*h.shared, std::move(*connected));
  // Nothing drains the queue yet: the trusted-viewer list holds one place.
  for (std::uint32_t g = 0; g < kSendQueueCapacity - 1; ++g) {
    ASSERT_TRUE(queue_message(*h.shared, 0, candidates(g))) << g;
  }
  const auto full = queue_message(*h.shared, 0, candidates(999));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "server error 3: send queue full");

  h.client = SignalClient::spawn(h.rt->executor(), h.shared, h.clock, std::move(installed));
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == kSendQueueCapacity; }));
  const auto frames = h.server.record().frames;
  ASSERT_TRUE(frames[0].has_trusted_viewers());
  EXPECT_EQ(frames[0].id(), 0u);
  EXPECT_EQ(frames[0].trusted_viewers().viewers(), (std::vector<std::string>{"viewer-a", "viewer-b"}));
  for (std::uint32_t g = 0; g + 1 < kSendQueueCapacity; ++g) EXPECT_EQ(frames[g + 1].candidates().generation(), g);

  // Every new connection starts with the list again.
  h.server.drop();
  const auto down = h.next_disconnected();
  h.advance_past_wait(down.retry_in);
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == kSendQueueCapacity + 1; }));
  EXPECT_TRUE(h.server.record().frames.back().has_trusted_viewers());
}

TEST(SignalRun, DroppingTheHandleSendsACloseAndStops) {
  Harness h;
  h.start();
  h.round_trip();
  auto shared = h.shared;
  h.client.reset();
  ASSERT_TRUE(eventually([&] { return h.status.get().is<SignalStatus::Stopped>(); }));
  ASSERT_TRUE(eventually([&] { return h.server.record().close_received; }));
  EXPECT_EQ(h.server.record().close_code, 0) << "a close frame without a code";
  EXPECT_EQ(queue_message(*shared, 0, candidates(0)).error(), SignalClientError::not_connected());
}

TEST(SignalRun, WaitConnectedWakesTheLoopOnceAndGivesUpAtItsDeadline) {
  Harness h;
  h.start();
  h.server.set_script(Script::DropAfterHandshake);
  h.server.drop();
  h.next_disconnected();
  const auto before = h.server.record().connections;
  auto waiting = h.spawn(h.client->wait_connected(5s));
  // The wake-up brings one early attempt, which fails; no more follow
  // while the clock stands still.
  ASSERT_TRUE(eventually([&] { return h.server.record().connections == before + 1; }));
  h.next_disconnected();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.server.record().connections, before + 1);
  for (int i = 0; i < 100 && waiting.wait_for(5ms) != std::future_status::ready; ++i) h.clock.advance(5s);
  EXPECT_FALSE(kova_rt::testing::wait_or_die(waiting));
}

TEST(SignalUsage, AnswersAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<std::optional<pb::SignalToClient>(const pb::ClientToSignal&)> answer;
    std::optional<std::string> tenant;
    std::string error;
  };
  const Case cases[] = {
      {"usage result", [](const auto& m) { return std::optional(usage_reply(m.id(), "acme")); }, "acme", ""},
      {"server info instead",
       [](const auto& m) {
         pb::SignalToClient r;
         r.set_id(m.id());
         r.mutable_server_info();
         return std::optional(r);
       },
       std::nullopt, "unsupported by the server"},
      {"server error",
       [](const auto& m) {
         pb::SignalToClient r;
         r.set_id(m.id());
         r.mutable_error()->set_code(2);
         r.mutable_error()->set_detail("quota");
         return std::optional(r);
       },
       std::nullopt, "server error 2: quota"},
  };
  for (const auto& c : cases) {
    Options o;
    o.server_info.set_keepalive_s(600);
    o.on_request = c.answer;
    Harness h(o);
    h.start();
    auto f = h.spawn(usage::fetch_usage(*h.client));
    auto r = kova_rt::testing::wait_or_die(f);
    if (c.tenant) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->tenant(), *c.tenant);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(SignalNetAdapter, CarriesEventsStatusAndSendsOfTheRealClient) {
  Harness h;
  h.start();
  auto net = std::make_shared<NetSignalAdapter>(h.client);
  EXPECT_EQ(net->status().device_id, "host-1");
  auto events = net->subscribe();
  pb::SignalToClient offer;
  offer.mutable_incoming_offer()->set_attempt(std::string(16, 'o'));
  h.server.inject(offer);
  std::optional<pb::SignalToClient> got;
  ASSERT_TRUE(eventually([&] {
    if (auto e = events.try_recv()) got = std::move(*e);
    return got.has_value();
  }));
  EXPECT_EQ(got->incoming_offer().attempt(), std::string(16, 'o'));

  pb::ClientToSignal answer;
  answer.mutable_answer()->set_attempt(std::string(16, 'o'));
  ASSERT_TRUE(net->send(answer));
  ASSERT_TRUE(eventually([&] { return h.server.record().frames.size() == 1; }));
  EXPECT_EQ(h.server.record().frames[0].id(), 0u);
  EXPECT_TRUE(h.server.record().frames[0].has_answer());

  h.server.drop();
  h.next_disconnected();
  const auto refused = net->send(answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kova_net::SignalClientError::NotConnected);
  EXPECT_EQ(kova_net::text(refused.error()), "not connected to the signal server");
  EXPECT_EQ(net->status().device_id, "host-1");
  net.reset();
}

}  // namespace
}  // namespace kova_signal
