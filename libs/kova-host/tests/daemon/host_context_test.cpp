// The host context over a scripted host state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "kova/v1/input.kova.hpp"
#include "kova_host/run/host_context.hpp"
#include "kova_host/resources.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/rt.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service/hub_test_access.hpp"

namespace kova_host {
namespace {

using namespace std::chrono_literals;

class ScriptedView final : public HostStateView {
 public:
  std::optional<ConsoleRecord> holder;
  // The holders the console passes to right after each read, in turn.
  std::vector<std::optional<ConsoleRecord>> changes;
  std::vector<kova_session::HostEvent> cursor;
  std::vector<PipelineReport> table;
  kova_session::HostEventSender sender = kova_rt::broadcast::channel<kova_session::HostEvent>(16).first;
  std::vector<bool> polls;
  std::vector<std::uint64_t> opened;  // the numbers of the desktops opened
  std::vector<std::string> opened_for;  // and whose they are

  std::optional<ConsoleRecord> console() override {
    auto read = holder;
    if (!changes.empty()) {
      holder = changes.front();
      changes.erase(changes.begin());
    }
    return read;
  }
  kova::v1::DisplayLayout layout() override {
    kova::v1::DisplayLayout l;
    l.set_generation(7);
    return l;
  }
  void republish_kept_cursor() override {
    for (const auto& e : cursor) (void)sender.send(e);
  }
  std::vector<PipelineReport> pipelines() override { return table; }
  kova_session::HostEventSender& events() override { return sender; }
  std::vector<std::int32_t> agent_pids(bool poll) override {
    polls.push_back(poll);
    return {55};
  }
  std::unique_ptr<kova_session::Desktop> open_desktop(const ConsoleRecord& console, std::uint64_t number) override {
    if (!holder || holder->text != console.text || holder->value != console.value) return nullptr;
    opened.push_back(number);
    opened_for.push_back(console.text);
    return std::make_unique<kova_test::FakeDesktop>();
  }
};

struct ContextFixture {
  std::shared_ptr<ScriptedView> view = std::make_shared<ScriptedView>();
  std::shared_ptr<resources::ResourcesState> resources = std::make_shared<resources::ResourcesState>();
  kova_rt::ManualClock clock;
  int sampler_starts = 0;
  DaemonHostContext context{view, resources, clock, [this] {
                              ++sampler_starts;
                              return true;
                            }};
};

TEST(HostContext, DesktopNumbersCountFromOneAndSkipNoHolder) {
  ContextFixture f;
  EXPECT_EQ(f.context.open_desktop(), nullptr);
  f.view->holder = ConsoleRecord{"session", 3};
  EXPECT_NE(f.context.open_desktop(), nullptr);
  EXPECT_NE(f.context.open_desktop(), nullptr);
  f.view->holder.reset();
  EXPECT_EQ(f.context.open_desktop(), nullptr);
  f.view->holder = ConsoleRecord{"session", 3};
  EXPECT_NE(f.context.open_desktop(), nullptr);
  EXPECT_EQ(f.view->opened, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(f.context.display_layout().generation(), 7u);
}

// A console that changes hands between its read and the opening gets the
// desktop of whoever holds it then, under the one number; one that keeps
// changing, or is left by all, gets none.
TEST(HostContext, ADesktopIsOpenedForTheHolderReadLast) {
  const ConsoleRecord first{"first", 3}, second{"second", 4}, third{"third", 5};
  struct Case {
    const char* name;
    std::vector<std::optional<ConsoleRecord>> changes;
    const char* opened_for;  // null: none
  };
  const Case cases[] = {
      {"held throughout", {}, "first"},
      {"changed once", {second}, "second"},
      {"changed twice", {second, third}, "third"},
      {"changed at every read", {second, third, first}, nullptr},
      {"left", {std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextFixture f;
    f.view->holder = first;
    f.view->changes = c.changes;
    auto desktop = f.context.open_desktop();
    EXPECT_EQ(desktop != nullptr, c.opened_for != nullptr);
    if (!c.opened_for) continue;
    EXPECT_EQ(f.view->opened_for, std::vector<std::string>{c.opened_for});
    EXPECT_EQ(f.view->opened, std::vector<std::uint64_t>{1});
  }
}

// The daemon's view opens the desktop of the holder it is given, never of
// one that took the console since that holder was read.
TEST(HostContext, TheDaemonViewOpensNoDesktopForAHolderThatLeft) {
  auto rt = kova_rt::testing::make_runtime(1);
  auto hub = service::make_agent_hub(rt->make_strand(), rt->clock(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  const auto hold = [&hub](service::ConsoleHolder holder) {
    kova_rt::testing::run_on_strand(hub->strand(), [&] {
      kova_host::service::HubTestAccess::console(*hub).holder = std::move(holder);
      kova_host::service::HubTestAccess::publish_holder(*hub);
    });
  };
  auto view = hub_view(hub);
  hold({{"first", 501, 3}, 1, 1});
  const auto read = view->console();
  ASSERT_TRUE(read);
  EXPECT_NE(view->open_desktop(*read, 1), nullptr);

  hold({{"second", 502, 4}, 2, 2});
  EXPECT_EQ(view->open_desktop(*read, 2), nullptr);
  hold({{"first", 501, 3}, 3, 3});  // the same login session, served by a new agent
  EXPECT_EQ(view->open_desktop(*read, 3), nullptr);
  const auto now = view->console();
  ASSERT_TRUE(now);
  EXPECT_NE(view->open_desktop(*now, 4), nullptr);
}

// Subscribing publishes the kept cursor again, shape first: the new
// receiver and every earlier one see it.
TEST(HostContext, SubscribeRepublishesTheKeptCursor) {
  ContextFixture f;
  auto earlier = f.context.subscribe();  // nothing kept yet: nothing sent
  kova_session::host_event::CursorShape shape;
  shape.x = 4;
  f.view->cursor = {shape, kova_session::host_event::CursorPosition{.context = 1, .x = 10, .y = 20}};
  auto later = f.context.subscribe();
  for (auto* rx : {&earlier, &later}) {
    auto first = rx->try_recv();
    auto second = rx->try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<kova_session::host_event::CursorShape>(*first));
    EXPECT_EQ(std::get<kova_session::host_event::CursorPosition>(*second).y, 20);
    EXPECT_FALSE(rx->try_recv());
  }
}

kova::v1::HostVideoPipeline fps(float value) {
  kova::v1::HostVideoPipeline p;
  p.set_captured_fps(value);
  return p;
}

TEST(HostContext, BusiestPipelineOfTheLastThreeSeconds) {
  const kova_rt::Instant now{100s};
  struct Case {
    const char* name;
    std::vector<PipelineReport> table;
    std::optional<float> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"no report", {{std::nullopt, now}}, std::nullopt},
      {"3 s old is stale", {{fps(30), now - 3s}}, std::nullopt},
      {"2.9 s old counts", {{fps(30), now - 2900ms}}, 30.0f},
      {"arrived after now counts", {{fps(12), now + 1s}}, 12.0f},
      {"higher fps wins", {{fps(60), now}, {fps(30), now}}, 60.0f},
      {"fresh beats stale", {{fps(60), now - 5s}, {fps(30), now}}, 30.0f},
      {"positive NaN is the largest", {{fps(60), now}, {fps(nan), now}}, nan},
      {"-0 below +0", {{fps(0.0f), now}, {fps(-0.0f), now}}, 0.0f},
  };
  for (const auto& c : cases) {
    const auto got = busiest_pipeline(c.table, now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    if (std::isnan(*c.want)) EXPECT_TRUE(std::isnan(got->captured_fps())) << c.name;
    else EXPECT_EQ(got->captured_fps(), *c.want) << c.name;
    if (*c.want == 0.0f) { EXPECT_FALSE(std::signbit(got->captured_fps())) << c.name; }
  }

  // A tie goes to the one examined later.
  auto a = fps(25);
  a.set_key_frames(1);
  auto b = fps(25);
  b.set_key_frames(2);
  const std::vector<PipelineReport> tie{{a, now}, {b, now}};
  EXPECT_EQ(busiest_pipeline(tie, now)->key_frames(), 2u);
}

TEST(HostContext, ResourcesDriveTheSamplerAndPollAgents) {
  ContextFixture f;
  EXPECT_FALSE(f.context.resources());
  EXPECT_EQ(f.sampler_starts, 1);
  {
    std::lock_guard lock(f.resources->m);
    f.resources->snapshot = resources::ResourceSnapshot{12.5f, 1.5f, 8, 4, 2, 100, 50, 10};
  }
  f.clock.advance(1s);
  const auto r = f.context.resources();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cpu_total_pct(), 12.5f);
  EXPECT_EQ(r->disk_kova_bytes(), 10u);
  EXPECT_EQ(f.view->polls, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.resources->agent_pids, (std::vector<std::int32_t>{55}));
}

}  // namespace
}  // namespace kova_host
