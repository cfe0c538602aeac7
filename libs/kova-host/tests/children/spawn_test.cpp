// Child supervision with a scripted child: the exact standard input, the
// record made before the capability can be read and dropped when the child is
// collected, restarts after 200 ms on the manual clock, and launches that
// fail retried every 200 ms with their repeats told at most every 10 s.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kova_rt/log.hpp"

#include "kova_host/spawn.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_test/rt.hpp"
#include "failing_random.hpp"

namespace kova_host::spawn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon ignores SIGPIPE; so does this test, which writes to children that may be gone.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class ScriptedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kova-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root = dir;
    // Records its standard input in a file named by its pid, then exits,
    // crashes or lingers as its argument says.
    script = root / "child.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "cat > \"$1/stdin.$$.tmp\" && mv \"$1/stdin.$$.tmp\" \"$1/stdin.$$\"\n"
                             "case \"$2\" in\n"
                             "  exit) exit 0 ;;\n"
                             "  crash) kill -SEGV $$ ;;\n"
                             "  linger) exec sleep 600 ;;\n"
                             "  fds) ls /proc/$$/fd > \"$1/fds.tmp\" && mv \"$1/fds.tmp\" \"$1/fds\" ;;\n"
                             "esac\n";
    ::chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    handle.abort();
    handle = kova_rt::JoinHandle<void>();  // the task's state must go before the runtime
    rt.reset();
    for (const pid_t pid : lingering) ::kill(pid, SIGKILL);
    // A child started just before the stop may still be writing its file.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(root, ec), ec); ++i) ::usleep(10'000);
  }

  ChildSpec spec(const std::string& mode, std::vector<std::string> lines = {}) {
    return ChildSpec{script, {root.string(), mode}, std::move(lines), ipc::ChildKind::Gui, context};
  }

  // The recorded standard inputs, by pid, once `n` children have written theirs.
  std::map<pid_t, std::string> wait_for_inputs(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      std::map<pid_t, std::string> found;
      for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("stdin.") && !name.ends_with(".tmp")) {
          std::ifstream in(entry.path(), std::ios::binary);
          found[std::stoi(name.substr(6))] = std::string(std::istreambuf_iterator<char>(in), {});
        }
      }
      if (found.size() >= n) return found;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no child recorded its input";
    return {};
  }

  friend void restarts(ScriptedChild& t, const std::string& mode);

  fs::path root;
  fs::path script;
  std::shared_ptr<ipc::LaunchContext> context = std::make_shared<ipc::LaunchContext>();
  kova_rt::ManualClock clock;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  kova_rt::JoinHandle<void> handle;
  std::vector<pid_t> lingering;
};

// A descriptor the daemon holds without close-on-exec (a listening socket
// opened by a library) does not reach the child.
TEST_F(ScriptedChild, TheChildGetsNoDescriptorOfTheDaemon) {
  const int leaky = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  handle = build_child(rt->executor(), spec("fds"), clock);
  std::string listed;
  for (int i = 0; i < 1000 && listed.empty(); ++i) {
    std::ifstream in(root / "fds");
    listed.assign(std::istreambuf_iterator<char>(in), {});
    if (listed.empty()) std::this_thread::sleep_for(10ms);
  }
  ::close(leaky);
  ASSERT_FALSE(listed.empty());
  std::istringstream fds(listed);
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaky)) << listed;
}

TEST_F(ScriptedChild, StdinPayloads) {
  ipc::auth::LaunchCapability c{};
  c[0] = 0xAB;
  c[31] = 0x01;
  const std::string hex = ipc::auth::capability_hex(c);
  EXPECT_EQ(stdin_payload(c, {}), hex + "\n");
  EXPECT_EQ(stdin_payload(c, {}).size(), 65u);
  EXPECT_EQ(stdin_payload(c, {"501", ""}), hex + "\n501\n\n");
  EXPECT_EQ(stdin_payload(c, {"501", "a.example,b.example"}), hex + "\n501\na.example,b.example\n");
}

TEST(DaemonChildren, ArgumentsAndStdinLines) {
  auto context = std::make_shared<ipc::LaunchContext>();
  RunOptions options;
  options.ipc = "/var/run/kova-host/ipc.sock";
  options.data_dir = "/data";
  const std::string euid = std::to_string(::geteuid());
  struct Case {
    bool fake, synthetic;
    std::vector<std::string> agent_args;
  };
  const std::vector<std::string> base{"--ipc", "/var/run/kova-host/ipc.sock"};
  for (const Case& c : {Case{false, false, base}, Case{false, true, base}, Case{true, false, {"--ipc", "/var/run/kova-host/ipc.sock", "--fake"}},
                        Case{true, true, {"--ipc", "/var/run/kova-host/ipc.sock", "--fake", "--synthetic-vt"}}}) {
    options.fake_agent = c.fake;
    options.synthetic_display = c.synthetic;
    const auto children = daemon_children(options, "/bin/kova-agent", "/bin/kova-worker", {}, context);
    EXPECT_EQ(children.agent.arguments, c.agent_args);
    EXPECT_EQ(children.agent.kind, ipc::ChildKind::Gui);
    EXPECT_TRUE(children.agent.stdin_lines.empty());
  }
  const auto children = daemon_children(options, "/bin/kova-agent", "/bin/kova-worker", {"a.example", "b:22"}, context);
  EXPECT_EQ(children.worker.program, "/bin/kova-worker");
  EXPECT_EQ(children.worker.arguments, (std::vector<std::string>{"--ipc", "/var/run/kova-host/ipc.sock", "--socket",
                                                                 "/data/run/worker-" + euid + ".sock"}));
  EXPECT_EQ(children.worker.stdin_lines, (std::vector<std::string>{euid, "a.example,b:22"}));
  EXPECT_EQ(children.worker.kind, ipc::ChildKind::Worker);
  const auto empty = daemon_children(options, "a", "w", {}, context);
  EXPECT_TRUE(stdin_payload({}, empty.worker.stdin_lines).ends_with("\n" + euid + "\n\n"));
}

TEST_F(ScriptedChild, RecordIsThereBeforeTheCapabilityAndGoesWithTheChild) {
  handle = build_child(rt->executor(), spec("linger", {"501", ""}), clock);
  const auto inputs = wait_for_inputs(1);
  ASSERT_EQ(inputs.size(), 1u);
  const auto& [pid, input] = *inputs.begin();
  lingering.push_back(pid);
  // The child could read its capability only after the record was made.
  const auto records = context->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(records[0].uid, ::geteuid());
  EXPECT_EQ(records[0].kind, ipc::ChildKind::Gui);
  EXPECT_EQ(input, ipc::auth::capability_hex(records[0].capability) + "\n501\n\n");

  // Killed from outside: noticed, the record dropped, a new child after 200 ms.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_TRUE(context->records().empty());
  clock.advance(199ms);
  EXPECT_EQ(wait_for_inputs(1).size(), 1u);
  clock.advance(1ms);
  const auto again = wait_for_inputs(2);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& [p, in] : again) {
    if (p == pid) continue;
    lingering.push_back(p);
    ASSERT_EQ(in.size(), 65u + 5);
    EXPECT_NE(in, input);  // a new capability each start
  }
}

// A child that ends by itself, in whatever way, is collected, its record
// dropped, and started again exactly 200 ms later with a new capability.
void restarts(ScriptedChild& t, const std::string& mode);

TEST_F(ScriptedChild, ExitWithStatusZeroRestartsAfterTheFixedDelay) { restarts(*this, "exit"); }
TEST_F(ScriptedChild, CrashRestartsAfterTheFixedDelay) { restarts(*this, "crash"); }

// A missing program is tried again every 200 ms, the delay never growing.
// Its log has the first failure at once, as a warning that says what is
// off, and then one line with the count of repeats every 10 s, not one per
// try; once the program is there it starts, and its restarts stay at 200 ms.
TEST_F(ScriptedChild, MissingProgramIsRetriedEvery200MsAndToldEvery10s) {
  ChildSpec missing = spec("linger");
  missing.kind = ipc::ChildKind::Worker;
  missing.program = root / "kova-worker";
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host=info"));
  testing::internal::CaptureStderr();
  handle = build_child(rt->executor(), missing, clock);
  // 21 s of tries: the first at 0, then every 200 ms.
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(clock.wait_for_pending(1));
    ASSERT_EQ(*clock.next_deadline() - clock.now(), kRestartDelay) << i;
    clock.advance(kRestartDelay);
  }
  ASSERT_TRUE(clock.wait_for_pending(1));
  const std::string log = testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter{});
  EXPECT_TRUE(context->records().empty());
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string program = missing.program.string();
    if (line.find("cannot start " + program + ": " + program + ": No such file or directory") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 3u) << log;
  for (const auto& line : lines) {
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("file transfer is off"), std::string::npos) << line;
  }
  // At 0 s, 10 s (50 tries since) and 20 s (50 more).
  EXPECT_EQ(lines[0].find("failed_again"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("failed_again=50"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("failed_again=50"), std::string::npos) << lines[2];

  fs::copy_file(script, missing.program);
  clock.advance(*clock.next_deadline() - clock.now());
  const auto inputs = wait_for_inputs(1);
  ASSERT_EQ(inputs.size(), 1u);
  const pid_t pid = inputs.begin()->first;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), kRestartDelay);
  clock.advance(kRestartDelay);
  const auto again = wait_for_inputs(2);
  for (const auto& [p, in] : again) {
    if (p != pid) lingering.push_back(p);
  }
  EXPECT_EQ(again.size(), 2u);
}

// A program that is there but fails to start is an error, told once.
TEST_F(ScriptedChild, UnstartableProgramIsOneError) {
  ChildSpec broken = spec("exit");
  broken.program = root / "not-executable";
  std::ofstream(broken.program) << "#!/bin/sh\n";
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host=info"));
  testing::internal::CaptureStderr();
  handle = build_child(rt->executor(), broken, clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance(*clock.next_deadline() - clock.now());
  }
  ASSERT_TRUE(clock.wait_for_pending(1));
  const std::string log = testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter{});
  std::size_t errors = 0;
  for (auto at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_NE(log.find("cannot start"), std::string::npos) << log;
}

using test::FailingRandom;

TEST_F(ScriptedChild, RandomSourceFailureEndsTheSupervisor) {
  FailingRandom random;
  handle = build_child(rt->executor(), spec("exit"), clock, random);
  const auto ended = kova_rt::testing::run(*rt, handle.join());
  EXPECT_TRUE(ended.has_value());
  EXPECT_TRUE(context->records().empty());
}

void restarts(ScriptedChild& t, const std::string& mode) {
  t.handle = build_child(t.rt->executor(), t.spec(mode), t.clock);
  std::set<std::string> capabilities;
  for (std::size_t n = 1; n <= 3; ++n) {
    const auto inputs = t.wait_for_inputs(n);
    ASSERT_EQ(inputs.size(), n);
    for (const auto& [pid, in] : inputs) {
      EXPECT_EQ(in.size(), 65u);
      capabilities.insert(in);
    }
    ASSERT_TRUE(t.clock.wait_for_pending(1));  // waiting out the delay: the exit was collected
    EXPECT_TRUE(t.context->records().empty());
    EXPECT_EQ(*t.clock.next_deadline() - t.clock.now(), kRestartDelay);
    t.clock.advance(kRestartDelay);
  }
  EXPECT_EQ(capabilities.size(), 3u);
}

}  // namespace
}  // namespace kova_host::spawn
