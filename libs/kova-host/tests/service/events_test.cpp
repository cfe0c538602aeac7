// Display events from the holder's agent, the kept display state, and the
// permission watch task.
#include <random>

#include "kova/v1/display.kova.hpp"
#include "kova_host/service/permissions_watch.hpp"
#include "kova_host/service/displays.hpp"
#include "kova_test/rt.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using testing::ServiceFixture;
namespace host_event = kova_session::host_event;

// The string is kept in a named local because both iterators must come from the same object. The
// result is the byte vector that the agent messages carry as their payload.
std::vector<std::uint8_t> encoded(const kova_wire::Message& m) {
  const std::string s = m.encode(kova_wire::Profile::Strict);
  return {s.begin(), s.end()};
}

class Events : public ServiceFixture {
 protected:
  // The order matters. holder() registers the first agent and shows its session on the console, so
  // the second agent joins while the console is already held. Emptying the receiver last means
  // each test counts only the events it causes itself.
  void SetUp() override {
    agent = holder();
    other = add_agent(testing::session_of(502));
    published();  // the grant's console notice
  }
  // Takes what is already queued without waiting. A lag error would end the loop just as an empty
  // queue does, so a test must not publish more than the channel holds before it calls this.
  std::vector<kova_session::HostEvent> published() {
    std::vector<kova_session::HostEvent> out;
    while (auto e = changes.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  testing::TestAgent agent;
  testing::TestAgent other;
  // Member initializers run before SetUp, so this subscription exists before the first agent is
  // admitted. That is why the grant's notice lands here and has to be discarded.
  kova_session::HostEventReceiver changes = hub->host_changes().subscribe();
};

TEST_F(Events, OnlyTheHolderIsListenedTo) {
  kova::v1::DisplayLayout layout;
  layout.set_generation(4);
  kova::v1::DisplayInfo d;
  d.set_id(9);
  d.set_primary(true);
  kova::v1::Rect frame;
  frame.set_width(2560);
  frame.set_height(1440);
  d.set_frame(frame);
  layout.add_displays(d);
  const msg::DisplaysChanged displays{encoded(layout)};
  // The two flags differ on purpose. The published event lists 33 first and carries the flags in
  // the other order, so equal values would hide a mix-up.
  const msg::CursorMoved moved{-5, 7, 33, true, false};

  // The agent without the console goes first. Five of the six messages decode, so listening to
  // both agents would give ten events instead of five.
  for (const auto from : {other.id, agent.id}) {
    route(from, displays);
    route(from, moved);
    route(from, msg::ScreenLockChanged{true});
    route(from, msg::ScreenLockChanged{true});
    route(from, msg::ClipboardChanged{{"text/plain", ""}});
    route(from, msg::TextFocusChanged{{0xFF}});  // does not decode: dropped
  }
  const auto events = published();
  ASSERT_EQ(events.size(), 5u);  // the holder's only
  // std::get throws when the event is of another kind, so these lines also check the order in
  // which the events were published.
  const auto& l = std::get<host_event::Displays>(events[0]).layout;
  EXPECT_EQ(l.generation, 4u);
  ASSERT_EQ(l.displays.size(), 1u);
  // The message set a frame but no mode. The converted layout still gives a current mode, with the
  // frame's size.
  EXPECT_EQ(l.displays[0].current_mode, (kova_session::PixelSize{2560, 1440}));
  EXPECT_EQ(std::get<host_event::CursorPosition>(events[1]), (host_event::CursorPosition{33, -5, 7, false, true}));
  EXPECT_TRUE(std::get<host_event::ConsoleLock>(events[2]).locked);
  EXPECT_TRUE(std::holds_alternative<host_event::ConsoleLock>(events[3]));  // every report, also unchanged
  EXPECT_EQ(std::get<host_event::Clipboard>(events[4]).types, (std::vector<std::string>{"text/plain", ""}));

  auto late = hub->subscribe_host_changes();  // a session that starts now gets the cursor
  // The kept cursor is published again by work on the hub's strand, so the runtime must run before
  // the new receiver can be expected to hold it.
  rt.run_until_idle();
  auto first = late.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<host_event::CursorPosition>(*first).context, 33u);

  displays::HubDisplayService service(hub);
  EXPECT_EQ(service.current_layout().generation, 4u);
  // This reads the hub's own copy, which stays after the receivers have been emptied. It holds the
  // last accepted value of each kind of report.
  EXPECT_EQ(hub->kept_display()->cursor_position, (host_event::CursorPosition{33, -5, 7, false, true}));
  EXPECT_TRUE(hub->kept_display()->screen_locked);
}

TEST_F(Events, CursorShapes) {
  route(agent.id, msg::CursorShapeChanged{});  // empty: the default shape
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<host_event::CursorShape>(events[0]).shape, kova::v1::CursorShape{});
  ASSERT_TRUE(hub->kept_display()->cursor_shape);
  // The fixed seed gives the same 64 bytes on each run. The first three are then overwritten, so
  // that decoding fails whatever the generator produced for the rest.
  std::mt19937 gen(7);
  std::vector<std::uint8_t> noise(64);
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
  noise[0] = 0xFF;  // a tag with wire type 7: never a shape
  noise[1] = 0xFF;
  noise[2] = 0xFF;
  // Nothing is published for either sender: the holder's bytes do not decode, and the other agent
  // is not listened to at all.
  for (const auto from : {agent.id, other.id}) route(from, msg::CursorShapeChanged{noise});
  EXPECT_TRUE(published().empty());
}

// Sessions start while the holder's cursor moves, on other threads than the
// hub's: the kept cursor each start publishes again never reaches a
// receiver after a newer position.
class ConsolePending : public ServiceFixture {};

// While agents are expected the console's decision is pending until an agent
// holds it and has reported its displays; a console with nobody on it
// settles at once.
TEST_F(ConsolePending, UntilTheHolderHasReportedItsDisplays) {
  // The object fetched here is read again after each step and follows the hub's state, so it need
  // not be fetched anew.
  auto pending = hub->console_pending();
  EXPECT_FALSE(pending.get());  // nobody expected
  hub->expect_agents(true);
  // expect_agents() does not run the runtime, so the test does it before reading the value.
  // observe(), add_agent() and route() do so themselves.
  rt.run_until_idle();
  EXPECT_TRUE(pending.get());  // the console not seen yet
  observe(std::nullopt);
  EXPECT_FALSE(pending.get());
  observe(testing::session_of(501));
  EXPECT_TRUE(pending.get());
  // The session equals the one observed just before, so admitting the agent is enough to make it
  // the holder. No second observation is needed.
  auto agent = add_agent(testing::session_of(501));
  ASSERT_TRUE(hub->holder());
  EXPECT_TRUE(pending.get());  // granted, its displays not yet known
  // One display with all its fields at their defaults is enough to count as a report and settle
  // the decision.
  kova::v1::DisplayLayout layout;
  layout.add_displays(kova::v1::DisplayInfo{});
  route(agent.id, msg::DisplaysChanged{encoded(layout)});
  EXPECT_FALSE(pending.get());
  hub->expect_agents(false);
  rt.run_until_idle();
  EXPECT_FALSE(pending.get());
}

TEST(KeptCursor, NoReceiverSeesAnOlderPositionAfterANewerOne) {
  // Real threads are needed here, since the test is about subscriptions racing with the strand.
  // The fixture's runtime runs only when the test drives it.
  auto rt = kova_rt::testing::make_runtime(3);
  auto hub = make_agent_hub(rt->make_strand(), rt->clock(), SharedRef<resources::ResourcesState>::make(),
                            ConsoleRecords{SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}),
                                           nullptr});
  const GuiSession session = testing::session_of(501);
  constexpr std::uint64_t kAgent = 7;
  // The holder is set up by hand: first the agent's entry, then the console's holder, then the
  // publishing of both. HubTestAccess asserts that it is called on the strand, hence
  // run_on_strand. The entry has no link, so the moves below go straight to route_agent_message().
  kova_rt::testing::run_on_strand(hub->strand(), [&] {
    auto [tx, rx] = kova_rt::mpsc::channel<msg::ServiceMessage>(kChildQueueCapacity);
    HubTestAccess::agents(*hub).insert_or_assign(kAgent, AgentEntry{kAgent, session, session.uid, 0, {}, msg::ChildKind::Gui,
                                                    std::move(tx), {}, nullptr});
    HubTestAccess::console(*hub).holder = ConsoleHolder{session, kAgent, 1};
    HubTestAccess::publish_holder(*hub);
  });
  constexpr int kMoves = 3'000;
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    for (int x = 1; x <= kMoves; ++x) {
      // The moves are posted from one thread with rising positions 1 to 3000, so a smaller x after
      // a larger one can only mean that an old position was published late.
      hub->post([x](AgentHub& h) {
        msg::CursorMoved m{};
        m.x = x;
        h.route_agent_message(kAgent, m);
      });
      // Yielding after every sixteenth move gives the subscribing thread a chance to get in
      // between.
      if (x % 16 == 0) std::this_thread::yield();
    }
    // Set once the last move is posted, not once it has run. The strand may still have moves
    // queued, which is why it is waited for after the join.
    moved = true;
  });
  std::vector<kova_session::HostEventReceiver> receivers;
  while (!moved && receivers.size() < 5'000) receivers.push_back(hub->subscribe_host_changes());
  mover.join();
  kova_rt::testing::run_on_strand(hub->strand(), [] {});  // every replay has run
  int checked = 0;
  for (auto& rx : receivers) {
    // Zero lies below the first position sent, so the first cursor event passes whatever it is.
    std::int32_t last = 0;
    for (;;) {
      auto e = rx.try_recv();
      // A lagged receiver has lost old events but can read on with the newer ones, so the loop
      // continues. Any other error, such as an empty queue, ends this receiver's check.
      if (!e && e.error().kind == kova_rt::RecvError::Kind::Lagged) continue;
      if (!e) break;
      const auto* p = std::get_if<host_event::CursorPosition>(&*e);
      if (!p) continue;
      // Equal positions are allowed, because a replay of the kept cursor may repeat the one just
      // received.
      ASSERT_GE(p->x, last) << "receiver " << checked;
      last = p->x;
    }
    ++checked;
  }
  // With fewer than two receivers the subscriptions would hardly have overlapped with the moves,
  // and the test would say nothing.
  EXPECT_GT(checked, 1);
  // The receivers go before the hub, and the hub before the runtime that its strand belongs to.
  receivers.clear();
  hub.reset();
  rt.reset();
}

// What the hub's strand owns is reached there only: its operations, queries
// and changes alike, refuse any other thread.
TEST(HubDeathTest, StrandOwnedStateIsReachedOnTheStrandOnly) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out";
#endif
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The runtime and hub are made inside the death statement, so they exist in the child process.
  // The operation then runs on the calling thread, which is not the hub's strand.
  const auto off_strand = [](auto op) {
    auto rt = kova_rt::testing::make_runtime(1);
    auto hub = make_agent_hub(rt->make_strand(), rt->clock(), SharedRef<resources::ResourcesState>::make(),
                              ConsoleRecords{SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}),
                                             nullptr});
    op(*hub);
  };
  EXPECT_DEATH(off_strand([](AgentHub& hub) { (void)hub.holder(); }), "called outside its strand");
  EXPECT_DEATH(off_strand([](AgentHub& hub) { hub.route_agent_message(1, msg::InputDropped{1}); }),
               "called outside its strand");
  EXPECT_DEATH(off_strand([](AgentHub& hub) { (void)hub.update_microphone_users(1, 1, true); }),
               "called outside its strand");
}

TEST(PermissionWatch, RefreshesOnConsoleNoticesAndAfterALag) {
  kova_rt::TestRuntime rt;
  auto [tx, rx] = kova_rt::broadcast::channel<kova_session::HostEvent>(kHostChangeCapacity);
  int refreshes = 0;
  auto task = rt.spawn(runtime::permissions::watch_task(std::move(rx), [&] { ++refreshes; }));
  rt.run_until_idle();
  (void)tx.send(host_event::ConsoleNotice{});
  (void)tx.send(host_event::ConsoleNotice{host_event::ConsoleGranted{501}});
  (void)tx.send(host_event::ConsoleLock{true});
  rt.run_until_idle();
  // Of the three events the two console notices count, the empty one as well as the grant. The
  // lock event causes no refresh.
  EXPECT_EQ(refreshes, 2);
  // The task does not run between these sends, so the channel overflows by at least ten events and
  // the task's next receive reports a lag.
  for (std::size_t i = 0; i < kHostChangeCapacity + 10; ++i) (void)tx.send(host_event::ConsoleLock{false});
  rt.run_until_idle();
  EXPECT_EQ(refreshes, 3);  // one for the lag, none for the lock events
  { auto gone = std::move(tx); }
  // The last sender was destroyed in the block above. That closes the channel, and the task ends
  // instead of waiting on.
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace kova_host::service
