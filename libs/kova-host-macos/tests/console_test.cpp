#include "kova_host_macos/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "kova_host_macos/linux/logind.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_test/fake_console.hpp"

namespace kova_host_macos {
namespace {

const std::filesystem::path kFixtures = KOVA_HOST_MACOS_FIXTURES;

ConsoleSession entry(std::uint32_t uid, bool on_console, bool login_done, std::string uuid = "u") {
  ConsoleSession s;
  s.uid = uid;
  s.on_console = on_console;
  s.login_done = login_done;
  s.session_uuid = std::move(uuid);
  s.session_id = uid + 100;
  return s;
}

TEST(ConsoleSelect, ExactlyOneLoggedInNonRootConsoleSessionIsTheUser) {
  struct Case {
    const char* name;
    std::vector<ConsoleSession> sessions;
    std::optional<ConsoleUser> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"login window only", {entry(0, true, true)}, std::nullopt},
      {"still logging in", {entry(501, true, false)}, std::nullopt},
      {"not on console", {entry(501, false, true)}, std::nullopt},
      {"one user", {entry(0, true, true), entry(501, true, true, "a"), entry(502, false, true)},
       ConsoleUser{"a", 501, 601}},
      {"two on console", {entry(501, true, true), entry(502, true, true)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(console::select_console_user(c.sessions), c.want) << c.name;
}

TEST(LogindReader, ReadsSeatZeroSessionWithLeadersAuditSession) {
  const auto sessions = console::read_logind_sessions(kFixtures / "sessions-one", kFixtures / "proc");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], (ConsoleSession{"ada", "3", 1000, 7, 3, true, true}));
  EXPECT_EQ(console::select_console_user(sessions), (ConsoleUser{"3", 1000, 3}));
}

// Entries without a usable UID are left out, the rest keep the id order
// (numbers by value first); none of these is a console user.
TEST(LogindReader, SkipsBadUidsAndKeepsOrder) {
  const auto sessions = console::read_logind_sessions(kFixtures / "sessions-mixed", kFixtures / "proc");
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.session_uuid);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "9", "12", "c1"}));
  EXPECT_FALSE(sessions[0].on_console);  // remote
  EXPECT_TRUE(sessions[1].on_console);
  EXPECT_FALSE(sessions[1].login_done);  // still opening
  EXPECT_FALSE(sessions[2].on_console);  // not the active session of the seat
  EXPECT_EQ(sessions[3].uid, 0u);
  EXPECT_EQ(sessions[3].session_id, 0u);  // no number in the id, no leader
  EXPECT_EQ(console::select_console_user(sessions), std::nullopt);
}

TEST(LogindReader, MissingDirectoryIsEmpty) {
  EXPECT_TRUE(console::read_logind_sessions(kFixtures / "no-such-dir").empty());
  PlatformOptions options;
  options.sessions_dir = kFixtures / "no-such-dir";
  EXPECT_EQ(make_console(options)->current_console_user(), std::nullopt);
}

// In development mode the process's own login session stands in when logind
// has no console session, and is listed so that children find it.
TEST(LogindConsole, OwnSessionStandsInWhenAsked) {
  PlatformOptions options;
  options.sessions_dir = kFixtures / "sessions-mixed";
  options.own_session_stands_in = true;
  const auto console = make_console(options);
  const auto own = console::own_login_session();
  EXPECT_EQ(console->current_console_user(), (ConsoleUser{own.session_uuid, own.uid, own.session_id}));
  EXPECT_EQ(console->read_console_sessions().back(), own);
  // A real console session wins over the stand-in.
  options.sessions_dir = kFixtures / "sessions-one";
  EXPECT_EQ(make_console(options)->current_console_user()->uid, 1000u);
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kova-console-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A session file appearing wakes the watch; removing the directory ends the
// watch thread, so the test leaves nothing running.
TEST(LogindConsole, WatchCallsBackOnChange) {
  TempDir dir;
  PlatformOptions options;
  options.sessions_dir = dir.path();
  const auto console = make_console(options);
  // The watch thread owns the callback and may call it after the test ends
  // (the removed directory reports once more): its state must outlive us.
  struct Calls {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
  };
  const auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(console->watch_console([calls] {
    std::lock_guard lock(calls->m);
    ++calls->n;
    calls->cv.notify_all();
  }));
  {
    std::ofstream(dir.path() / "4") << "UID=1000\nUSER=ada\nACTIVE=1\nSTATE=active\nSEAT=seat0\n";
  }
  std::unique_lock lock(calls->m);
  ASSERT_TRUE(calls->cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls->n > 0; }));
  lock.unlock();
  EXPECT_EQ(console->current_console_user()->uid, 1000u);
  const int before = [&] {
    std::lock_guard l(calls->m);
    return calls->n;
  }();
  std::filesystem::remove_all(dir.path());
  lock.lock();
  ASSERT_TRUE(calls->cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls->n > before; }));
}

TEST(LogindConsole, WatchOfMissingDirectoryReportsFalse) {
  PlatformOptions options;
  options.sessions_dir = kFixtures / "no-such-dir";
  EXPECT_FALSE(make_console(options)->watch_console([] {}));
}

TEST(FakeConsole, NotifyCallsTheWatchAndSessionsDecide) {
  kova_test::FakeConsole fake({entry(501, true, false)});
  int calls = 0;
  ASSERT_TRUE(fake.watch_console([&] { ++calls; }));
  EXPECT_EQ(fake.current_console_user(), std::nullopt);
  fake.set_sessions({entry(501, true, true, "s")});
  fake.notify();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake.current_console_user(), (ConsoleUser{"s", 501, 601}));
}

}  // namespace
}  // namespace kova_host_macos
