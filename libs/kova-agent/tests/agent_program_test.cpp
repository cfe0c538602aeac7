// The built program: its command line, standard input, exit statuses and
// what it says to a scripted service.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_exit.hpp"
#include "fake_service.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_test/rt.hpp"

extern char** environ;

namespace kova_agent {
namespace {

namespace codec = kova_host::ipc::codec;
namespace ipc = kova_wire::compact::ipc;
using testing::FakeService;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program, ended by the test if it outlives its bound.
class AgentProcess {
 public:
  // Starts the program with its output and error going to files in a fresh temporary directory, so
  // a chatty child cannot block on a pipe nobody reads. Standard input is a pipe when `stdin_pipe`
  // is set and /dev/null otherwise.
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env, bool stdin_pipe) {
    char tmpl[] = "/tmp/kova-agent-run-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (stdin_pipe) {
      // Close-on-exec keeps the child from inheriting the write end; holding it, the child would
      // never see the end of its own input. The dup2 action below gives it descriptor 0 without
      // that flag.
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{KOVA_AGENT_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into `argv_s`, which must not change until the spawn call has returned.
    // The environment below follows the same pattern.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Both variables are removed from the inherited environment so that the caller's shell
      // cannot alter a result; a case that needs one passes it in `env`.
      if (!v.starts_with("KOVA_LOG=") && !v.starts_with("KOVA_SYNTHETIC_SIZE=")) env_s.emplace_back(v);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KOVA_AGENT_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (stdin_pipe) {
      ::close(p[0]);
      stdin_ = p[1];
    }
  }
  // A child that was never waited for is killed and reaped here, so a failed assertion leaves no
  // process behind. A set `status_` means the wait has already been done, and the pid may by then
  // belong to another process.
  ~AgentProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // One write must take the whole string, so inputs have to stay small enough for the pipe's
  // buffer.
  void write_stdin(const std::string& s) { EXPECT_EQ(::write(stdin_, s.data(), s.size()), (ssize_t)s.size()); }
  // Resetting to -1 makes a second call harmless, which matters because the destructor calls it
  // too.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status; -1 when the process did not end within a minute (then killed).
  int wait() {
    // The status is kept because a child can be reaped only once; later calls return the stored
    // value.
    if (status_) return *status_;
    status_ = kova_agent::test::wait_for_exit(pid_, std::chrono::seconds(60));
    return *status_;
  }
  std::string out() const { return read_file(dir_ + "/out"); }
  std::string err() const { return read_file(dir_ + "/err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

// The program's own lines on standard error (log lines aside).
std::string agent_lines(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  // getline strips the line feed and it is added back, so a last line without one still compares
  // equal to an expectation ending in one.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("kova-agent: ")) out += line + "\n";
  }
  return out;
}

TEST(AgentProgramTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // Position matters: `--check-screen` first succeeds even with a dangling `--ipc` after it, while
  // the same flag after `--ipc /x` is a usage error with status 2.
  const Case cases[] = {
      {{"--check-screen"}, 0, "", ""},
      {{"--check-screen", "--ipc"}, 0, "", ""},
      {{"--ipc", "/x", "--check-screen"}, 2, "", "unexpected argument '--check-screen' found"},
      {{}, 2, "", "the following required arguments were not provided:"},
      {{"--help"}, 0, "Per GUI login: capture, encode, input, clipboard, focus", ""},
      {{"--version"}, 0, "kova-agent 0.1.0\n", ""},
  };
  for (const auto& c : cases) {
    AgentProcess p(c.args, {}, false);
    // Waiting first ensures that the output files are complete before they are read.
    EXPECT_EQ(p.wait(), c.status) << c.err_has;
    // An empty expectation means that the stream must be empty, not that its content is ignored.
    if (c.out_has.empty()) {
      EXPECT_EQ(p.out(), "");
    } else {
      EXPECT_NE(p.out().find(c.out_has), std::string::npos) << p.out();
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_NE(p.err().find(c.err_has), std::string::npos) << p.err();
    }
  }
}

TEST(AgentProgramTest, FailingHandOverPrintsOneLine) {
  // The socket path does not exist, so connecting fails with errno 2. The whole of standard error
  // is compared, so an extra log line would fail the test too.
  AgentProcess p({"--ipc", "/nonexistent-kova/ipc.sock"}, {}, false);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "kova-agent: No such file or directory (os error 2)\n");
}

// What the service saw of one agent run.
struct Seen {
  // The fields keep their defaults when the link ends early, so a test can tell how far the
  // exchange got.
  ipc::Hello hello;
  bool proof_ok = false;
  std::optional<kova::v1::DisplayLayout> layout;
};

// Exit sends an explicit message before the link goes away; Close sends nothing and just drops the
// link when `serve` returns.
enum class Ending { Exit, Close };

// Accepts one agent, challenges it when `challenge`, takes lease 1 and ends
// the link as `ending` says.
boost::asio::awaitable<Seen> serve(FakeService& service, bool challenge, Ending ending,
                                   std::optional<kova_host::ipc::auth::LaunchCapability> cap) {
  Seen seen;
  auto link = co_await service.accept();
  auto hello = co_await codec::read_agent_message(link);
  if (!hello) co_return seen;
  seen.hello = std::get<ipc::Hello>(*hello);
  if (challenge) {
    std::array<std::uint8_t, 32> nonce{};
    nonce[0] = 9;
    co_await codec::write_service_message(link, testing::challenge(nonce));
    auto proof = co_await codec::read_agent_message(link);
    if (!proof) co_return seen;
    // The proof is recomputed from the kind and pid the agent itself claimed in its hello, along
    // with the nonce. Without a capability the result stays false.
    seen.proof_ok = cap && std::get<ipc::Proof>(*proof).proof ==
                               kova_host::ipc::auth::expected_proof(*cap, nonce, seen.hello.kind, seen.hello.pid);
  }
  co_await codec::write_service_message(link, testing::accepted());
  // The frame limit is changed only after the accepted message, so the hello and the proof are
  // read under the limit the link started with.
  link.set_max_frame_length(codec::kMaxFrameAfterAuth);
  co_await codec::write_service_message(link, ipc::LeaseGranted{1});
  // Two messages are read and the layout may be either of them; the other is ignored. If the agent
  // closes first, what was seen so far is returned.
  for (int i = 0; i < 2; ++i) {
    auto m = co_await codec::read_agent_message(link);
    if (!m) co_return seen;
    if (auto* d = std::get_if<ipc::DisplaysChanged>(&*m)) {
      auto layout = kova::v1::DisplayLayout::decode(kova_wire::as_chars(d->layout), kova_wire::Profile::Strict);
      if (layout) seen.layout = std::move(*layout);
    }
  }
  if (ending == Ending::Exit) co_await codec::write_service_message(link, ipc::Exit{});
  co_return seen;
}

const std::string kHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
// Must stay equal to the bytes spelled by `kHex`: byte i is 0xA0 + i, from a0 up to bf.
kova_host::ipc::auth::LaunchCapability cap_of_hex() {
  kova_host::ipc::auth::LaunchCapability c;
  for (int i = 0; i < 32; ++i) c[i] = static_cast<std::uint8_t>(0xA0 + i);
  return c;
}

TEST(AgentProgramTest, StandardInputTable) {
  auto rt = kova_rt::testing::make_runtime();
  struct Case {
    const char* name;
    std::optional<std::string> input;  // nullopt: /dev/null
    bool keep_open;
    int status;
    std::string err;
  };
  // The capability plus seven filler lines makes exactly eight. With the pipe left open, the agent
  // can only go on if it stops reading at the eighth line instead of waiting for the end.
  std::string eight = kHex + "\n";
  for (int i = 0; i < 7; ++i) eight += "x\n";
  const Case cases[] = {
      {"capability", kHex + "\n", false, 0, ""},
      {"upper case with spaces", "  A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF \n", false, 0, ""},
      {"eight lines, input left open", eight, true, 0, ""},
      {"no input", std::nullopt, false, 1, "kova-agent: challenged without a capability\n"},
      {"63 digits", kHex.substr(1) + "\n", false, 1, "kova-agent: challenged without a capability\n"},
  };
  for (const auto& c : cases) {
    FakeService service(*rt);
    AgentProcess p({"--ipc", service.path(), "--fake"}, {}, c.input.has_value());
    if (c.input) {
      p.write_stdin(*c.input);
      if (!c.keep_open) p.close_stdin();
    }
    // The service checks against the right capability in every case, so the failing rows differ
    // only in what the agent was given on standard input.
    auto seen = kova_rt::testing::run(*rt, serve(service, true, Ending::Exit, cap_of_hex()));
    EXPECT_EQ(p.wait(), c.status) << c.name;
    EXPECT_EQ(agent_lines(p.err()), c.err) << c.name;
    // In the failing rows the agent ends without a capability, so there is no valid proof to
    // check.
    if (c.status == 0) {
      EXPECT_TRUE(seen.proof_ok) << c.name;
    }
  }
}

TEST(AgentProgramTest, SessionSizeAndKindTable) {
  auto rt = kova_rt::testing::make_runtime();
  // Each row sets only what it is about; the rest shows the defaults, 1280x720 and the Gui kind.
  // The first part of the session text does not reach the hello: both `501` and `x` are expected
  // as 0. A malformed session or an oversized width such as 8193 is dropped silently, not reported
  // as an error.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<ConsoleSession> session;
    std::uint32_t width, height;
    ChildKind kind;
    Ending ending;
  };
  const Case cases[] = {
      {{"--fake-session", "501:7:ABC"}, {}, ConsoleSession{0, 7, "ABC", true}, 1280, 720, ChildKind::Gui,
       Ending::Exit},
      {{"--fake-session", "x:7:a:b"}, {}, ConsoleSession{0, 7, "a:b", true}, 1280, 720, ChildKind::Gui, Ending::Close},
      {{"--fake-session", "501:7"}, {}, std::nullopt, 1280, 720, ChildKind::Gui, Ending::Exit},
      {{}, {"KOVA_SYNTHETIC_SIZE=1920x1080"}, std::nullopt, 1920, 1080, ChildKind::Gui, Ending::Exit},
      {{}, {"KOVA_SYNTHETIC_SIZE=8193x600"}, std::nullopt, 1280, 720, ChildKind::Gui, Ending::Exit},
      {{"--login-window"}, {}, std::nullopt, 1280, 720, ChildKind::Login, Ending::Close},
  };
  for (const auto& c : cases) {
    FakeService service(*rt);
    std::vector<std::string> args{"--ipc", service.path(), "--fake"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AgentProcess p(args, c.env, false);
    // No challenge is sent, so the agent needs no capability and can run with /dev/null as input.
    auto seen = kova_rt::testing::run(*rt, serve(service, false, c.ending, std::nullopt));
    // Both endings must give status 0: losing the link after being accepted is a normal end, just
    // like an Exit message.
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(agent_lines(p.err()), "");
    EXPECT_EQ(seen.hello.console, c.session);
    EXPECT_EQ(seen.hello.kind, c.kind);
    // These are assertions, not expectations, because the lines below dereference the layout and
    // index its first display.
    ASSERT_TRUE(seen.layout.has_value());
    ASSERT_EQ(seen.layout->displays().size(), 1u);
    EXPECT_EQ(seen.layout->displays()[0].frame().width(), c.width);
    EXPECT_EQ(seen.layout->displays()[0].frame().height(), c.height);
  }
}

}  // namespace
}  // namespace kova_agent
