// A session's desktop and the tasks that use it: the session owns it, a
// task that still runs when the session lets go keeps it to its end, and
// nothing reaches it once it is gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kova_rt/task.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_test/fake_host.hpp"

namespace kova_session {
namespace {

// A task that asks the desktop to turn audio on and waits for its answer.
boost::asio::awaitable<void> audio_on(Desktop& desktop) { (void)co_await desktop.set_system_audio(true); }

TEST(SessionDesktop, TheLastUseLetsGoOfADesktopItsOwnerLetGoOf) {
  struct Case {
    const char* name;
    bool running;  // a use still runs when the owner lets go
  };
  for (const Case c : {Case{"no use", false}, Case{"a running use", true}}) {
    SCOPED_TRACE(c.name);
    kova_rt::TestRuntime rt;
    auto fake = std::make_shared<kova_test::FakeDesktop>();
    fake->hold_audio = true;
    auto owner = kova_test::session_desktop(fake);
    const DesktopUser user = owner->user();
    kova_rt::JoinHandle<void> task;
    if (c.running) {
      auto use = user.use<void>([](Desktop& d) { return audio_on(d); });
      ASSERT_TRUE(use);
      task = kova_rt::spawn(rt.executor(), std::move(*use), "use");
      rt.run_until_idle();
    }
    owner.reset();
    // The session's desktop forwards to `fake`: while it lives, so does a
    // second reference to `fake`.
    EXPECT_EQ(fake.use_count(), c.running ? 2 : 1);
    EXPECT_EQ(user.acquire().has_value(), c.running);
    if (c.running) {
      fake->release_audio();
      rt.run_until_idle();
      EXPECT_TRUE(task.is_finished());
    }
    EXPECT_EQ(fake.use_count(), 1);
    EXPECT_FALSE(user.acquire());
    EXPECT_FALSE(user.use<void>([](Desktop& d) { return audio_on(d); }));
    EXPECT_EQ(fake->audio_calls, std::vector<bool>(c.running ? 1 : 0, true));
  }
}

// Without a desktop, or once it is gone, a desktop task is the one `none`
// builds (or nothing without it); with the desktop, the one built on it.
TEST(SessionDesktop, DesktopTaskRunsTheWayWithoutADesktopWhenThereIsNone) {
  kova_rt::TestRuntime rt;
  auto owner = kova_test::session_desktop(std::make_shared<kova_test::FakeDesktop>());
  const DesktopUser there = owner->user();
  auto gone_owner = kova_test::session_desktop(std::make_shared<kova_test::FakeDesktop>());
  const DesktopUser gone = gone_owner->user();
  gone_owner.reset();
  struct Case {
    const char* name;
    DesktopUser user;
    bool with_none;
    std::string ran;
  };
  for (const Case& c : {Case{"empty", DesktopUser(), true, "none"}, Case{"gone", gone, true, "none"},
                        Case{"gone, no way without", gone, false, ""}, Case{"there", there, true, "desktop"}}) {
    SCOPED_TRACE(c.name);
    std::string ran;
    auto mark = [](std::string& into, const char* what) -> boost::asio::awaitable<void> {
      into = what;
      co_return;
    };
    std::function<boost::asio::awaitable<void>()> none;
    if (c.with_none) none = [&] { return mark(ran, "none"); };
    rt.block_on(desktop_task(c.user, [&](Desktop&) { return mark(ran, "desktop"); }, none));
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace kova_session
