// The display service: the start wait, stream ids, the StartStream body, the
// start's outcomes, and the control task's commands and stop.
#include <cstdlib>

#include "kova_host/service/displays.hpp"
#include "kova_host/service/daemon_desktop.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using testing::ServiceFixture;
using testing::TestAgent;
using kova_session::HostError;
using namespace std::chrono_literals;
namespace cmd = kova_session::stream_command;
using StartResult = std::expected<kova_session::DisplayStreamHandle, HostError>;

// The parser takes plain digits with at most one leading plus sign. Text it cannot read in full,
// such as "12a", gives the default and not the digits read so far, and an unset variable is passed
// as a null pointer.
TEST(StartWait, FromTheEnvironmentValue) {
  const std::uint64_t fallback = displays::kDefaultStartWaitMs;
  struct Case {
    const char* value;
    std::uint64_t ms;
  };
  // The two long numbers sit on either side of the 64-bit limit: 18446744073709551615 is the
  // largest value that fits and is kept, while the twenty nines overflow and give the default. "0"
  // is a valid wait of zero, not a request for the default.
  for (const Case& c : {Case{nullptr, fallback}, Case{"", fallback}, Case{"abc", fallback}, Case{"-5", fallback},
                        Case{"+", fallback}, Case{"-", fallback}, Case{"99999999999999999999", fallback},
                        Case{"18446744073709551615", 18446744073709551615ull}, Case{"+250", 250}, Case{"0", 0},
                        Case{"++1", fallback}, Case{"12a", fallback}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(displays::start_wait_ms(c.value), c.ms);
  }
  const kova_rt::Instant now = kova_rt::ManualClock().now();
  EXPECT_EQ(displays::start_deadline(now, 250), now + 250ms);
  // The wait is capped at 946,080,000 seconds, which is 30 years of 365 days. Added uncapped, the
  // largest 64-bit count of milliseconds would not fit the clock's signed range.
  EXPECT_EQ(displays::start_deadline(now, 18446744073709551615ull), now + std::chrono::seconds(946'080'000));
}

TEST(StartStreamBody, ClampsAndCopies) {
  kova_session::DisplayStreamRequest r;
  r.source = kova_session::VideoCaptureSource{{2, 1}};
  r.display = 3;
  r.bit_depth = 10;
  r.encode_size = kova_session::PixelSize{1280, 720};
  r.chroma_444 = true;
  r.low_latency = true;
  struct Case {
    std::uint32_t fps, fps_out, bitrate, bitrate_out;
  };
  // The frame rate is held to 1 to 240 and the bitrate has a floor of 100,000. So 0 fps becomes 1,
  // 1000 becomes 240, and a bitrate of 100,001 passes unchanged just above the floor.
  for (const Case& c : {Case{0, 1, 50'000, 100'000}, Case{1000, 240, 100'001, 100'001}, Case{60, 60, 0, 100'000}}) {
    r.fps = c.fps;
    r.bitrate = c.bitrate;
    const auto body = displays::build_start_stream(r, 7, 11);
    EXPECT_EQ(body.fps, c.fps_out);
    EXPECT_EQ(body.bitrate, c.bitrate_out);
    EXPECT_EQ(body.decoders, (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(body.stream, 7);
    EXPECT_EQ(body.epoch, 11u);
    EXPECT_EQ(body.display, 3u);
    // The bit depth of 10 set on the request travels in this field.
    EXPECT_EQ(body.extra, 10u);
    EXPECT_EQ(body.size, (msg::Size{1280, 720}));
    EXPECT_TRUE(body.first_setting && body.always_set && body.second_setting);
    EXPECT_FALSE(body.screen);
  }
  kova::v1::ScreenCaps caps;  // profile 1: fixed limits, zero read as defaults
  r.source = kova_session::ScreenCaptureSource{caps};
  r.frame_byte = 5;
  auto body = displays::build_start_stream(r, 7, 11);
  ASSERT_TRUE(body.screen);
  // The closing 5 is the request's frame_byte. The other numbers apply although caps was left
  // empty, so a client that announces nothing still gets usable limits.
  EXPECT_EQ(*body.screen, (msg::ScreenLimits{1, 2'097'152, 512, 4'096, 30, 16'777'216, 2, 16'777'216, 33'554'432, 50, 5}));
  EXPECT_TRUE(body.decoders.empty());
  caps.set_profile_version(2);
  // Profile 2 takes the client's own numbers, but only up to a ceiling. The 100 tiles come through
  // as they are, while neither the 9 updates nor the 9000 height reaches the expected limits,
  // which hold 4 and 8,192 instead.
  caps.set_max_inflight_updates(9);
  caps.set_max_tiles(100);
  kova::v1::Size max;
  max.set_width(3000);
  max.set_height(9000);
  caps.set_max_size(max);
  r.source = kova_session::ScreenCaptureSource{caps};
  body = displays::build_start_stream(r, 7, 11);
  EXPECT_EQ(*body.screen, (msg::ScreenLimits{2, 8'388'608, 100, 8'192, 60, 67'108'864, 4, 50'331'648, 33'554'432, 50, 5}));
}

// Plays both sides of a start: the tests call the service through start(), read what it queued for
// the agent, route the agent's answer back into the hub and collect the outcome with finish(). The
// runtime moves only when it is driven and its clock only when a test advances it, so timeouts
// need no real waiting.
class Displays : public ServiceFixture {
 protected:
  void SetUp() override {
    agent = holder();
    services = make_desktop(hub);
    ASSERT_TRUE(services);
  }
  // A failed ASSERT returns from the test body early and would skip the unset there. Clearing the
  // variable here keeps a zero wait from leaking into the next test.
  void TearDown() override { ::unsetenv("KOVA_HOST_START_WAIT_MS"); }

  kova_session::DisplayStreamRequest request() {
    kova_session::DisplayStreamRequest r;
    r.source = kova_session::VideoCaptureSource{{1}};
    r.display = 2;
    r.epoch = 5;
    r.fps = 30;
    r.bitrate = 1'000'000;
    return r;
  }
  // The coroutine lambda captures nothing and gets the service and request as parameters.
  // Parameters are moved into the coroutine's frame, whereas captures would die with the temporary
  // lambda. Running until idle means the start has already sent its StartStream, or failed, when
  // this returns.
  kova_rt::JoinHandle<std::optional<StartResult>> start(kova_session::DisplayStreamRequest r) {
    auto h = rt.spawn([](std::shared_ptr<DaemonDesktop> s,
                         kova_session::DisplayStreamRequest r) -> boost::asio::awaitable<std::optional<StartResult>> {
      co_return co_await s->start_display_capture(std::move(r));
    }(services, std::move(r)));
    rt.run_until_idle();
    return h;
  }
  // There are three layers to unwrap: the join, the optional the service returns, and the start's
  // own result. If either of the first two is empty, it becomes a Message error, so callers can
  // check one StartResult and its kind.
  StartResult finish(kova_rt::JoinHandle<std::optional<StartResult>>& h) {
    rt.run_until_idle();
    EXPECT_TRUE(h.is_finished());
    auto r = rt.block_on(h.join());
    if (!r || !*r) return StartResult(std::unexpected(HostError(HostError::Kind::Message, "task failed")));
    return std::move(**r);
  }
  // Starts a video stream and answers its StartStream; the stream's id.
  std::pair<std::uint8_t, kova_session::DisplayStreamHandle> running() {
    auto h = start(request());
    const auto starts = drained<msg::StartStream>(agent);
    EXPECT_EQ(starts.size(), 1u);
    msg::StreamStarted s;
    // The answer has to repeat the stream id and epoch from the StartStream, because the hub does
    // not take an answer that carries an older epoch.
    s.stream = starts.at(0).config.stream;
    s.start = starts.at(0).config.epoch;
    s.codec = 1;
    s.chroma = 1;
    route(agent.id, s);
    auto r = finish(h);
    EXPECT_TRUE(r);
    return {s.stream, std::move(*r)};
  }
  bool live(std::uint8_t id) {
    return HubTestAccess::streams(*hub).contains(id);
  }
  // Writes entries with ids 0 to n-1 straight into the hub's map. No agent hears of them and the
  // hub's id counter does not move. Ids are 8 bits wide, so n above 256 would overwrite earlier
  // entries.
  void fill_streams(int n) {
    for (int i = 0; i < n; ++i) {
      DisplayStream s;
      s.id = static_cast<std::uint8_t>(i);
      HubTestAccess::streams(*hub).insert_or_assign(s.id, std::move(s));
    }
  }

  TestAgent agent;
  std::shared_ptr<DaemonDesktop> services;
};

TEST_F(Displays, StartAnsweredByTheAgent) {
  auto [id, handle] = running();
  EXPECT_TRUE(live(id));
  ASSERT_TRUE(handle.info);
  EXPECT_EQ(handle.info->codec, 1u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(handle.items));  // frames go to the request's sink
}

// A start still waiting when the console changes hands is answered by the
// new holder's agent under the restarted epoch, and the format it announced
// stays the stream's: a later restart in another codec ends the stream.
TEST_F(Displays, StartWaitingAcrossAConsoleChangeIsAnsweredByTheNewHolder) {
  hub->set_console_follow(true);
  auto h = start(request());
  const auto first = drained<msg::StartStream>(agent).at(0);
  auto next = add_agent(testing::session_of(502));
  // The lease has to be read before the console moves on, since the old agent must name its own
  // lease when it reports the end.
  const auto old_lease = lease();
  observe(testing::session_of(502));
  route(agent.id, msg::LeaseEnded{old_lease});
  const auto restarted = drained<msg::StartStream>(next);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].config.epoch, first.config.epoch + 1);

  msg::StreamStarted started;
  started.stream = first.config.stream;
  started.start = first.config.epoch;
  started.codec = 1;
  route(agent.id, started);  // the old holder's answer: not taken
  EXPECT_FALSE(h.is_finished());
  started.start = restarted[0].config.epoch;
  route(next.id, started);
  auto r = finish(h);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->info);
  EXPECT_EQ(r->info->codec, 1u);

  // The epoch is still the current one, so this report is accepted as coming from the restarted
  // capture. Only its codec differs from the announced 1, and that alone ends the stream.
  started.codec = 2;
  route(next.id, started);
  EXPECT_FALSE(live(first.config.stream));
  ASSERT_TRUE(r->cell->end_reason());
  EXPECT_EQ(r->cell->end_reason()->display(), "restarted capture differs from its announcement");
  EXPECT_EQ(drained<msg::StopStream>(next).size(), 1u);
}

TEST_F(Displays, StartOutcomes) {
  {  // the agent's error
    auto h = start(request());
    const auto s = drained<msg::StartStream>(agent).at(0);
    EXPECT_EQ(s.lease, lease());
    route(agent.id, msg::StreamFailed{s.config.stream, s.config.epoch, "no display", false});
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no display");
    EXPECT_FALSE(live(s.config.stream));
  }
  {  // no report in time: stopped at the agent
    auto h = start(request());
    const auto s = drained<msg::StartStream>(agent).at(0);
    // Advancing by exactly the default wait is enough, so the deadline itself already counts as
    // expired.
    rt.advance(std::chrono::milliseconds(displays::kDefaultStartWaitMs));
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HostError::Kind::TimedOut);
    EXPECT_FALSE(live(s.config.stream));
    EXPECT_EQ(drained<msg::StopStream>(agent).at(0).stream, s.config.stream);
  }
  {  // a zero wait times out at the first check
    ::setenv("KOVA_HOST_START_WAIT_MS", "0", 1);
    // The variable is set before the start is spawned because the deadline is worked out while the
    // start runs. With a wait of 0 the deadline equals the current time, so no clock advance is
    // needed.
    auto h = start(request());
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HostError::Kind::TimedOut);
    ::unsetenv("KOVA_HOST_START_WAIT_MS");
    // Discards what the timed-out start queued. The next block reads the first StartStream in the
    // queue and would otherwise pick up this one.
    drain(agent);
  }
  {  // a screen stream's handle carries no report
    auto r = request();
    r.source = kova_session::ScreenCaptureSource{};
    auto h = start(r);
    const auto s = drained<msg::StartStream>(agent).at(0);
    EXPECT_TRUE(s.config.screen);
    msg::StreamStarted started{s.config.stream, s.config.epoch, 1, 1};
    route(agent.id, started);
    auto got = finish(h);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->info);
  }
}

// A start whose holder was read before the console changed hands: the hub's
// step checks the holder again. Without console follow the new user's agent
// takes nothing and the start fails at once; with it, the new holder takes
// the start under its own lease. The old holder gets nothing either way.
TEST_F(Displays, StartReadBeforeAConsoleChangeGoesToTheHolderOfTheHubsStep) {
  TestAgent old_holder = std::move(agent);  // user 501's
  std::uint32_t uid = 501;
  // Each pass hands the console to the next user: 501 to 502 without follow, then 502 to 503 with
  // it. The lines at the end of the loop turn this pass's new holder into the next pass's old one.
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "own user only");
    hub->set_console_follow(follow);
    const console::HolderAgent read{old_holder.id, lease()};
    auto next = add_agent(testing::session_of(uid + 1));
    observe(testing::session_of(uid + 1));
    route(old_holder.id, msg::LeaseEnded{read.lease_id});
    ASSERT_EQ(hub->holder()->agent_id, next.id);
    // Both queues are emptied after the handover, so whatever is found in them later was caused by
    // the start under test.
    drain(old_holder);
    drain(next);

    // Calls the free function and not the service's method, because it accepts the session and
    // holder as arguments and so can be given the outdated pair on purpose.
    auto h = rt.spawn([](std::shared_ptr<AgentHub> hub, GuiSession snapshot, console::HolderAgent holder,
                         kova_session::DisplayStreamRequest r) -> boost::asio::awaitable<std::optional<StartResult>> {
      co_return co_await displays::start_display_capture(std::move(hub), std::move(snapshot), holder, std::move(r));
    }(hub, testing::session_of(uid), read, request()));
    rt.run_until_idle();
    EXPECT_TRUE(drain(old_holder).empty());
    const auto starts = drained<msg::StartStream>(next);
    if (follow) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].lease, lease());
      route(next.id, msg::StreamStarted{starts[0].config.stream, starts[0].config.epoch, 1, 1});
      ASSERT_TRUE(h.is_finished());
      auto r = rt.block_on(h.join());
      EXPECT_TRUE(r && *r && **r);
    } else {
      ASSERT_TRUE(h.is_finished());  // at once, not after the start's full wait
      auto r = rt.block_on(h.join());
      ASSERT_TRUE(r && *r && !**r);
      EXPECT_EQ((*r)->error().kind(), HostError::Kind::NoConsoleUser);
      EXPECT_TRUE(starts.empty());
      EXPECT_TRUE(HubTestAccess::streams(*hub).empty());
    }
    old_holder = std::move(next);
    ++uid;
  }
}

TEST_F(Displays, StreamIds) {
  fill_streams(255);  // 0..254 live, the counter at 0
  auto h = start(request());
  // The search starts at 0, passes the 255 ids in use and takes the last free one.
  EXPECT_EQ(drained<msg::StartStream>(agent).at(0).config.stream, 255);
  EXPECT_EQ(HubTestAccess::next_stream_id(*hub), 0);  // wrapped past the 256 values tried
  // The first start is still unanswered, yet its id already counts as taken. All 256 are now in
  // use, so this one is refused without a message to the agent.
  auto busy = start(request());
  auto r = finish(busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostError::Kind::Busy);
  EXPECT_TRUE(drain(agent).empty());
}

TEST_F(Displays, StartFailsAtOnceWithoutAnAgentToTakeIt) {
  // This agent's queue has room for a single message, so the one sent next fills it and a
  // StartStream can no longer be queued.
  auto full = add_agent(testing::session_of(502), 0, 1);
  (void)HubTestAccess::agents(*hub).at(full.id).queue.try_send(msg::UsageQuery{});
  HubTestAccess::console(*hub).holder->agent_id = full.id;  // the holder's queue is full
  HubTestAccess::publish_holder(*hub);
  auto h = start(request());
  auto r = finish(h);
  EXPECT_EQ(r.error().kind(), HostError::Kind::Busy);
  HubTestAccess::console(*hub).holder->agent_id = 999;  // not registered
  HubTestAccess::publish_holder(*hub);
  // The start refused as Busy left no entry behind, so its stream id is free again.
  EXPECT_TRUE(HubTestAccess::streams(*hub).empty());
  auto gone = start(request());
  EXPECT_EQ(finish(gone).error().kind(), HostError::Kind::NoConsoleUser);
  observe(std::nullopt);  // nobody holds the console
  auto none = start(request());
  EXPECT_EQ(finish(none).error().kind(), HostError::Kind::NoConsoleUser);
}

TEST_F(Displays, CommandsGoToTheHoldersAgent) {
  auto [id, handle] = running();
  using C = kova_session::DisplayStreamCommand;
  for (C c : {C(cmd::KeyFrame{}), C(cmd::Recover{7}), C(cmd::AckLongTermRef{8}), C(cmd::SetRate{500'000, 30}),
              C(cmd::Resize{kova_session::PixelSize{800, 600}}), C(cmd::LowLatency{true}), C(cmd::ScreenAck{{1}}),
              C(cmd::ScreenCredit{{2}}), C(cmd::ScreenReset{{3}})}) {
    ASSERT_TRUE(handle.commands.try_send(std::move(c)));
  }
  rt.run_until_idle();
  // The comparison covers order as well as content: commands reach the agent in the order they
  // were sent. The three screen commands share one message type and differ only in what it
  // carries.
  const std::vector<msg::ServiceMessage> expected = {
      msg::RequestKeyFrame{id},
      msg::EncoderControl{id, 7},
      msg::StreamReport{id, 8},
      msg::UpdateCapture{id, 500'000, 30},
      msg::CaptureSize{id, msg::Size{800, 600}},
      msg::StreamFlag{id, true},
      msg::ScreenControl{id, msg::ScreenAck{{1}}},
      msg::ScreenControl{id, msg::ScreenCredit{{2}}},
      msg::ScreenControl{id, msg::ScreenReset{{3}}}};
  EXPECT_EQ(drain(agent), expected);
  // Resize and LowLatency also change the hub's stored copy of the request, which request() had
  // built with neither of them set. A command that only reached the agent would fail here.
  const auto& stored = HubTestAccess::streams(*hub).at(id).request;
  EXPECT_EQ(stored.encode_size, (kova_session::PixelSize{800, 600}));
  EXPECT_TRUE(stored.low_latency);
  ASSERT_TRUE(handle.commands.try_send(cmd::Stop{}));
  rt.run_until_idle();
  EXPECT_EQ(drain(agent), (std::vector<msg::ServiceMessage>{msg::StopStream{id}}));
  EXPECT_FALSE(live(id));
}

TEST_F(Displays, StopWithoutAHolderStillEndsTheStream) {
  auto [id, handle] = running();
  observe(std::nullopt);  // revoked: nobody holds the console
  // Clears what the revocation itself queued, so the final check shows that neither the key frame
  // nor the stop was sent to the former holder.
  drain(agent);
  ASSERT_TRUE(handle.commands.try_send(cmd::KeyFrame{}));  // lost
  ASSERT_TRUE(handle.commands.try_send(cmd::Stop{}));
  rt.run_until_idle();
  EXPECT_FALSE(live(id));  // the entry and its id are freed
  EXPECT_TRUE(drain(agent).empty());
}

TEST_F(Displays, ClosedCommandsStopAtTheCurrentHolder) {
  auto [id, handle] = running();
  // A newer agent of the same login session takes over.
  auto newer = add_agent(testing::session_of(501));
  // The first agent's departure passes the console to the newer one under a new lease, while the
  // stream's entry stays. Draining afterwards leaves only what closing the handle will send.
  hub->apply_console_event(arbiter::event::AgentGone{agent.id});
  drain(newer);
  ASSERT_NE(lease(), 1u);
  { auto closing = std::move(handle); }
  // Destroying the handle closes its command queue. The control task treats that like a Stop, and
  // it looks up the holder at that moment, not the agent that first answered the start.
  rt.run_until_idle();
  EXPECT_FALSE(live(id));
  EXPECT_EQ(drained<msg::StopStream>(newer).size(), 1u);
  EXPECT_TRUE(drained<msg::StopStream>(agent).empty());
}

TEST_F(Displays, PipelineStatisticsOfTheFreshestBusiestStream) {
  displays::HubDisplayService service(hub);
  EXPECT_FALSE(service.pipeline_stats().valid_sample);
  // As a link hands its stream's report on.
  const auto put = [&](std::uint8_t id, float captured, float idle) {
    kova::v1::HostVideoPipeline p;
    p.set_captured_fps(captured);
    p.set_idle_fps(idle);
    DisplayStream s;
    s.id = id;
    HubTestAccess::streams(*hub).insert_or_assign(id, std::move(s));
    // The stream's entry is put in place before its report is handed over, and the runtime then
    // runs so that the report has been processed before the test reads the statistics.
    hub->stream_stats(id, 0, p);
    rt.run_until_idle();
  };
  put(1, 50, 0);
  rt.clock().advance(1s);
  put(2, 30, 10);
  auto stats = service.pipeline_stats();
  EXPECT_EQ(stats.capture_fps, 50u);  // the busiest of the fresh ones
  // Stream 2's report is now 2 seconds old and still counts, while stream 1's at 3 seconds is left
  // out despite its higher rate.
  rt.clock().advance(2s);             // stream 1's are 3 s old now
  stats = service.pipeline_stats();
  EXPECT_EQ(stats.capture_fps, 30u);
  // The idle share is idle frames over all frames: 10 / (30 + 10) = 0.25.
  EXPECT_FLOAT_EQ(stats.idle, 0.25f);
  EXPECT_TRUE(stats.valid_sample);
}

}  // namespace
}  // namespace kova_host::service
