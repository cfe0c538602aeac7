// Routing of agent messages besides streams and display events: audio
// limits, request replies, permission flags, the usage table.
#include "kova_rt/broadcast.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using testing::ServiceFixture;
using namespace std::chrono_literals;

class Route : public ServiceFixture {};

TEST_F(Route, AudioFromTheHolderWithinItsLimits) {
  auto agent = holder();
  auto other = add_agent(testing::session_of(502));
  // Both subscriptions are made before the first chunk is routed, since a broadcast receiver gets
  // what is sent after it subscribed.
  auto system = hub->subscribe_system_audio();
  auto mic = hub->subscribe_microphone();
  struct Case {
    const char* name;
    std::uint64_t from;
    std::uint16_t channels;
    bool delivered;
  };
  // One and eight channels are the edges that pass, zero and nine the ones just outside. The agent
  // without the console sends a valid count of two, so only the sender can be the reason for the
  // refusal.
  for (const Case& c : {Case{"no channel", agent.id, 0, false}, Case{"eight", agent.id, 8, true},
                        Case{"nine", agent.id, 9, false}, Case{"one", agent.id, 1, true},
                        Case{"non-holder", other.id, 2, false}}) {
    SCOPED_TRACE(c.name);
    route(c.from, msg::SystemAudioChunk{5, c.channels, {0.5f, 0.25f}});
    auto got = system.try_recv();
    // Checked both ways: a refused chunk must leave the queue empty. Each delivered one is taken
    // out here, so the next case starts with nothing queued.
    ASSERT_EQ(got.has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(got->channels, c.channels);
    }
  }
  // 4800 samples is the longest chunk that passes. One more and the whole chunk is dropped, not
  // cut to length.
  for (const auto& [from, samples, delivered] : {std::tuple{agent.id, std::size_t{4'800}, true},
                                                 std::tuple{agent.id, std::size_t{4'801}, false},
                                                 std::tuple{other.id, std::size_t{10}, false}}) {
    route(from, msg::MicrophoneChunk{7, std::vector<float>(samples, 0.1f)});
    auto got = mic.try_recv();
    ASSERT_EQ(got.has_value(), delivered) << samples;
    if (delivered) {
      // The microphone message carries no channel count. Its samples are passed on as a single
      // channel.
      EXPECT_EQ(got->channels, 1);
      EXPECT_EQ(got->samples->size(), samples);
    }
  }
}

TEST_F(Route, AudioFailureEndsTheHoldersLeases) {
  auto agent = holder();
  auto other = add_agent(testing::session_of(502));
  auto failures = hub->subscribe_audio_failures();
  // The holder gets two leases and the other agent one, so the failure has to end two of the three
  // and leave the one that is not the holder's.
  hub->join_audio_lease(agent.id, 1, 10);
  hub->join_audio_lease(agent.id, 7, 11);
  hub->join_audio_lease(other.id, 2, 12);
  route(other.id, msg::SystemAudioFailed{"nope"});  // not the holder: nothing
  EXPECT_FALSE(failures.try_recv());
  route(agent.id, msg::SystemAudioFailed{"device lost"});
  const auto notice = failures.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->agent_id, agent.id);
  EXPECT_EQ(notice->text, "device lost");
  const auto& leases = HubTestAccess::audio_leases(*hub).leases;
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].agent_id, other.id);
}

TEST_F(Route, RequestResultsReachOnlyTheAskingAgentsWaiter) {
  auto a = holder();
  auto b = add_agent(testing::session_of(502));
  auto [reply, reply_rx] = kova_rt::oneshot::channel<RequestReply>();
  ASSERT_TRUE(hub->send_request(a.id, msg::Request{42, lease(), msg::Screenshot{0}}, std::move(reply)));
  // Takes the request itself off the agent's queue. The waiter for its reply stays in the agent's
  // entry under id 42.
  drain(a);
  route(b.id, msg::TaskResult{42, std::vector<std::uint8_t>{9}});  // the wrong agent finds nothing
  // Empty, not closed: the reply's sender is still held, so the wrong answer has not used up the
  // waiter.
  EXPECT_EQ(reply_rx.try_recv().error(), kova_rt::RecvError::Empty);
  route(a.id, msg::TaskResult{43, std::vector<std::uint8_t>{8}});  // not pending
  EXPECT_EQ(reply_rx.try_recv().error(), kova_rt::RecvError::Empty);
  // A refusal completes the request as a result would. The error text reaches the waiter
  // unchanged, and the pending entry is removed.
  route(a.id, msg::TaskResult{42, std::unexpected(std::string("refused"))});
  auto got = reply_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, RequestReply(std::unexpected(std::string("refused"))));
  EXPECT_TRUE(HubTestAccess::agents(*hub).at(a.id).pending.empty());
}

TEST_F(Route, PermissionFlagsSignalOncePerChange) {
  auto a = holder();
  auto b = add_agent(testing::session_of(502));
  // Tells whether a signal is waiting, as 0 or 1. The report is routed first, so the signal has to
  // be kept until somebody waits. The waiter is aborted afterwards, or it would linger and take
  // the signal meant for the next call.
  const auto signals = [&] {
    int n = 0;
    auto wait = rt.spawn([](AgentHub& s) -> boost::asio::awaitable<void> { co_await s.permissions_changed(); }(*hub));
    rt.run_until_idle();
    if (wait.is_finished()) ++n;
    wait.abort();
    rt.run_until_idle();
    return n;
  };
  route(b.id, msg::OsPermissions{true, true, true});  // not the holder: its entry only
  EXPECT_EQ(signals(), 0);
  route(a.id, msg::OsPermissions{true, false, std::nullopt});
  EXPECT_EQ(signals(), 1);
  route(a.id, msg::OsPermissions{true, false, std::nullopt});  // unchanged
  EXPECT_EQ(signals(), 0);
  EXPECT_EQ(hub->holder_permissions(), (AgentPermissions{true, false, std::nullopt}));
  // The other agent's flags are kept in its own entry, although they neither reach the published
  // flags nor raise a signal.
  EXPECT_EQ(HubTestAccess::agents(*hub).at(b.id).permissions, (AgentPermissions{true, true, true}));
}

// The published flags keep every combination, the microphone's unknown
// state apart from its refusal.
TEST(PublishedPermissions, KeepsEveryFlagAndTheUnknownMicrophone) {
  PublishedPermissions published;
  EXPECT_EQ(published.load(), AgentPermissions{});
  // One object is stored into again and again, so a flag left over from the value before would
  // show. The last step goes from everything granted to nothing granted and an unknown microphone.
  for (const AgentPermissions& flags :
       {AgentPermissions{true, false, std::nullopt}, AgentPermissions{false, true, false},
        AgentPermissions{true, true, true}, AgentPermissions{false, false, std::nullopt}}) {
    published.store(flags);
    EXPECT_EQ(published.load(), flags);
  }
}

// Reports go into the resource sampler's table, which keeps each for 60 s.
TEST_F(Route, UsageEntriesExpireAfterSixtySeconds) {
  // The table is keyed by pid, so each agent needs its own. With the fixture's default of 0 the
  // three reports would share one key.
  auto a = add_agent(testing::session_of(501), 1001);
  auto b = add_agent(testing::session_of(502), 1002);
  auto c = add_agent(testing::session_of(503), 1003);
  route(a.id, msg::ResourceUsage{1, 10});
  rt.clock().advance(1s);
  route(b.id, msg::ResourceUsage{2, 20});
  // 1 s and 59 s make exactly 60 s for the first report, which is already too old. The second, at
  // 59 s, is still kept.
  rt.clock().advance(59s);  // a is 60 s old, b 59 s
  route(c.id, msg::ResourceUsage{3, 30});
  route(99, msg::ResourceUsage{4, 40});  // not registered
  const auto& reports = resources->reports;
  EXPECT_FALSE(reports.contains(1001));
  EXPECT_TRUE(reports.contains(1002));
  EXPECT_EQ(reports.at(1003).footprint_bytes, 30u);
  EXPECT_EQ(reports.at(1003).cpu_time_ns, 3u);
  // Only the second and third agents' reports are left: the first has expired, and id 99 has no
  // entry that could supply a pid.
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Route, HandshakeMessagesAfterAdmissionChangeNothing) {
  auto a = holder();
  route(a.id, msg::Hello{});
  route(a.id, msg::Proof{});
  route(a.id, msg::InputDropped{3});
  // holder() emptied the queue, so any message found here would be an answer to one of the three
  // above.
  EXPECT_TRUE(drain(a).empty());
  EXPECT_EQ(lease(), 1u);
}

}  // namespace
}  // namespace kova_host::service
