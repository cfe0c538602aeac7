// The agent's console facilities: the watch thread on a
// scripted port, the Screen Recording probe with stub executables, the
// command runner, and the logind stand-in where logind does not run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kova_host_macos/command.hpp"
#include "kova_host_macos/login_session.hpp"
#include "kova_test/fake_login_session.hpp"

namespace kova_host_macos::console {
namespace {

namespace fs = std::filesystem;
using kova_test::FakeLoginSession;

// A folder of stub programs, removed with the test.
class Stubs {
 public:
  Stubs() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kova-probe-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~Stubs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& script) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement. The script is then complete
    // on disk, and Linux would refuse to execute a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Looks through this process's threads: each entry under /proc/self/task is one thread, and its
// comm file holds the name. A thread that ends during the scan has no comm left to read and is
// passed over.
bool thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

TEST(ConsoleWatch, ReportsWhetherTheWatchIsArmed) {
  struct Case {
    FakeLoginSession::Watch watch;
    bool armed;
  } cases[] = {{FakeLoginSession::Watch::Armed, true},
               {FakeLoginSession::Watch::NotArmed, false},
               {FakeLoginSession::Watch::Silent, false}};  // ended without reporting
  for (const Case& c : cases) {
    // A new port for each case, so the count of watch calls starts from zero and must be exactly
    // one.
    auto port = std::make_shared<FakeLoginSession>();
    port->set_watch(c.watch);
    std::atomic<int> changes{0};
    EXPECT_EQ(start_console_watch(port, [&changes] { ++changes; }), c.armed);
    EXPECT_EQ(port->watch_calls(), 1);
    if (c.armed) {
      // The name is cut to "kova-console-wa", which is how the kernel shows it; comparing the full
      // 18 characters would never match.
      EXPECT_TRUE(thread_named(std::string("kova-console-watch").substr(0, 15)));  // Linux keeps 15 characters
      port->notify();
      port->notify();
      EXPECT_EQ(changes.load(), 2);
      // The callback refers to `changes`, which ends with this round, so the watch is told to end
      // first. A use count above 1 below means that someone besides this test still holds the
      // port.
      port->stop();
      // The thread goes once the watch returns; wait for it (bounded).
      for (int i = 0; i < 500 && port.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // No port means no watch: the answer is false, the same as for a watch that could not be armed.
  EXPECT_FALSE(start_console_watch(nullptr, [] {}));
}

TEST(ScreenProbe, AnswersFromTheExitOfAFreshProcess) {
  Stubs stubs;
  // Granted only for exactly "--check-screen" with every stream on /dev/null.
  const auto granted = stubs.write("granted",
                                   "[ $# -eq 1 ] && [ \"$1\" = --check-screen ] || exit 5\n"
                                   "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 6; done\n"
                                   "exit 0");
  // Only exit 0 grants. Any other exit code tried here is a plain no, while a program that was
  // killed or never started gives no answer and must stay Unknown. The granted stub leaves with 5
  // or 6 on wrong arguments or streams, so a mistake there shows up as NotGranted.
  struct Case {
    const char* name;
    fs::path program;
    ProbeAnswer want;
  } cases[] = {
      {"exit 0", granted, ProbeAnswer::Granted},
      {"exit 1", stubs.write("denied", "exit 1"), ProbeAnswer::NotGranted},
      {"exit 2", stubs.write("other", "exit 2"), ProbeAnswer::NotGranted},
      {"killed", stubs.write("killed", "kill -9 $$"), ProbeAnswer::Unknown},
      {"missing", stubs.dir() / "no-such-program", ProbeAnswer::Unknown},
      {"not executable", stubs.dir(), ProbeAnswer::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_screen_permission(c.program), c.want) << c.name;
}

TEST(ScreenProbe, OwnExecutableIsProcSelfExe) {
  const auto own = own_executable();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe"));
}

// run() has two layers: the outer result says whether the program started, the CommandExit inside
// says how it ended. A non-zero exit or a signal is therefore still a value, and only a program
// that cannot start is an error.
TEST(CommandPort, ExitSignalAndFailureToStart) {
  auto port = make_command_port();
  auto ok = port->run("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  auto three = port->run("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (CommandExit{CommandExit::Kind::Exited, 3}));
  EXPECT_EQ(three->text(), "exit status: 3");
  // $$ is the shell's own PID, so the shell kills itself and the port sees a signal instead of an
  // exit code.
  auto killed = port->run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, (CommandExit{CommandExit::Kind::Signalled, 9}));
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->text(), "signal: 9 (Killed)");
  auto missing = port->run("/no/such/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// True when the seats folder exists and holds something. The existence check comes first because
// is_empty is of use only on a path that is there.
bool logind_has_seats() {
  std::error_code ec;
  return fs::exists("/run/systemd/seats", ec) && !fs::is_empty("/run/systemd/seats", ec);
}

TEST(LogindSessionPort, WithoutLogindOurSessionStandsInAndTheWatchIsNotArmed) {
  // With real seats the list would hold logind's own sessions, so the fixed expectations below
  // hold only without them.
  if (logind_has_seats()) GTEST_SKIP() << "logind runs here";
  auto port = make_login_session_port();
  const auto sessions = port->read_console_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].uid, ::getuid());
  EXPECT_TRUE(sessions[0].on_console);
  EXPECT_TRUE(sessions[0].login_done);
  // The listed session and our own must carry the same id, or the agent could not find itself in
  // the list.
  EXPECT_EQ(port->own_audit_session(), sessions[0].audit_session_id);
  EXPECT_EQ(port->current_session(), (CurrentSession{::getuid(), true, false, true}));
  EXPECT_EQ(current_session(), port->current_session());
  EXPECT_FALSE(start_console_watch(port, [] {}));
}

}  // namespace
}  // namespace kova_host_macos::console
