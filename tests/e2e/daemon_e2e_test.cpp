// kova-hostd end to end: the daemon, its agent and the test viewer as real
// processes over loopback; a signalling server of the tests in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kova_test/fake_signal_server.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/records/grants.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kHostd = KOVA_E2E_HOSTD;
const fs::path kAgent = KOVA_E2E_AGENT;
const fs::path kViewer = KOVA_E2E_VIEWER;
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 5s;
const std::string kPassword = "e2e-password-41";

bool built(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

#define NEED(...)                                                            \
  for (const fs::path& program : {__VA_ARGS__})                              \
    if (!built(program)) GTEST_SKIP() << program << " is not built";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kova-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A started program with standard output and error on one pipe, read by a
// thread; killed when the test ends, also on failure.
class Process {
 public:
  Process(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // signals of the test's terminal stay with the test
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::unsetenv("KOVA_HOST_DEV_PASSWORD");
      ::unsetenv("KOVA_FLOW_TRACE");
      ::setenv("KOVA_LOG", "info", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    fd_ = pipe_fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~Process() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  std::string output() const {
    std::lock_guard lock(m_);
    return out_;
  }
  // Waits until `text` shows in the output after offset `from`; its offset.
  std::optional<std::size_t> wait_for(const std::string& text, Clock::duration limit, std::size_t from = 0) {
    std::unique_lock lock(m_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, limit, [&] {
      at = out_.find(text, std::min(from, out_.size()));
      return at != std::string::npos || closed_;
    });
    at = out_.find(text, std::min(from, out_.size()));
    if (at == std::string::npos) return std::nullopt;
    return at;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the process has ended within `limit` (-1: by a signal).
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  void read_all() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(m_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
  std::optional<int> exit_code_;
};

struct Ran {
  std::optional<int> code;
  std::string out;
};

// Runs a program to its end within `limit`.
Ran run(std::vector<std::string> args, Clock::duration limit) {
  Process p(std::move(args));
  Ran r;
  r.code = p.wait_exit(limit);
  p.wait_for("\x01never", 1s);  // the rest of the output
  r.out = p.output();
  return r;
}

struct DevHost {
  std::uint16_t port = 0;
  std::string key;
};

std::optional<DevHost> dev_host(const std::string& log) {
  const auto at = log.find("development host port=");
  if (at == std::string::npos) return std::nullopt;
  DevHost h;
  std::istringstream in(log.substr(at + std::string_view("development host port=").size()));
  in >> h.port;
  const auto key_at = log.find("host_key=", at);
  if (key_at == std::string::npos) return std::nullopt;
  h.key = log.substr(key_at + 9, 64);
  return h;
}

// The pids of `parent`'s children started as program `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto file = e.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The program's name as started (threads may rename the process).
    const auto cmdline = slurp(e.path() / "cmdline");
    const auto program = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename();
    if (ppid == parent && program == name) out.push_back(static_cast<pid_t>(std::stoi(file)));
  }
  return out;
}

std::string pem_of(const std::vector<std::uint8_t>& der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::uint32_t n = (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) |
                            (i + 2 < der.size() ? der[i + 2] : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// A data folder with the development settings and a program folder holding
// the agent.
struct HostFiles {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path bin = tmp.path() / "bin";
  fs::path keys = tmp.path() / "viewer-keys";

  HostFiles() {
    fs::create_directories(data);
    fs::create_directories(bin);
    std::ofstream(data / "host.toml") << "access_mode = \"unattended\"\n";
  }
  void with_agent() { fs::create_symlink(kAgent, bin / "kova-agent"); }

  std::vector<std::string> hostd_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {kHostd.string(), "--dev",      "--no-lan",          "--spawn-children",
                                  "--fake-agent",  "--synthetic-display", "--bin-dir", bin.string(),
                                  "--data-dir",    data.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // `show`: the viewer asks for every display and counts the datagrams.
  Ran viewer(const DevHost& h, const std::string& password, bool show = false) const {
    std::vector<std::string> a = {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", h.port), "--host-key", h.key,
                                  "--keys", keys.string(), "--password", password, "--stay", "3"};
    if (show) a.push_back("--show");
    return run(a, 60s);
  }
};

// Stops the daemon with SIGTERM: exit status 0, within the stop bound.
void expect_orderly_stop(Process& hostd) {
  hostd.signal(SIGTERM);
  const auto code = hostd.wait_exit(kStopLimit);
  ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM\n" << hostd.output();
  EXPECT_EQ(*code, 0) << hostd.output();
}

// A viewer logs in with the development password and gets SessionReady; the
// stop tells the agent to exit and changes no stored file; after a restart
// the stored password still admits the viewer.
TEST(DaemonE2e, PasswordSessionOrderlyStopAndRestart) {
  NEED(kHostd, kAgent, kViewer);
  HostFiles f;
  f.with_agent();
  std::string key;
  {
    Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for("child admitted", kStartLimit)) << hostd.output();
    EXPECT_TRUE(hostd.wait_for("WARN kova_host::runtime: development password set from KOVA_HOST_DEV_PASSWORD", 0s));
    const auto host = dev_host(hostd.output());
    ASSERT_TRUE(host);
    key = host->key;

    const auto v = f.viewer(*host, kPassword, true);
    ASSERT_EQ(v.code, 0) << v.out << hostd.output();
    EXPECT_NE(v.out.find("SessionReady"), std::string::npos) << v.out;
    // The synthetic display's video reached the viewer.
    const auto counted = v.out.find("datagrams received: ");
    ASSERT_NE(counted, std::string::npos) << v.out;
    EXPECT_GT(std::stoul(v.out.substr(counted + 20)), 0u) << v.out << hostd.output();

    const auto agents = children_named(hostd.pid(), "kova-agent");
    ASSERT_EQ(agents.size(), 1u);
    const auto settings = slurp(f.data / "host.toml");
    const bool had_grants = fs::exists(f.data / "grants.bin");
    const auto grants = slurp(f.data / "grants.bin");

    const auto before_stop = hostd.output().size();
    expect_orderly_stop(hostd);
    const auto log = hostd.output();
    const auto stopping = log.find("kova_host::runtime: stopping", before_stop);
    ASSERT_NE(stopping, std::string::npos) << log;
    // The agent left its loop on Exit: it closed the link, not the daemon.
    EXPECT_NE(log.find("child disconnected: peer closed", stopping), std::string::npos) << log;
    bool agent_gone = false;
    for (int i = 0; i < 200 && !agent_gone; ++i, std::this_thread::sleep_for(10ms))
      agent_gone = ::kill(agents[0], 0) != 0;
    EXPECT_TRUE(agent_gone);
    EXPECT_EQ(slurp(f.data / "host.toml"), settings);
    EXPECT_EQ(fs::exists(f.data / "grants.bin"), had_grants);
    EXPECT_EQ(slurp(f.data / "grants.bin"), grants);
  }

  // Restarted without the variable: same identity, the stored password.
  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for("child admitted", kStartLimit)) << hostd.output();
  EXPECT_EQ(hostd.output().find("development password set"), std::string::npos);
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->key, key);
  const auto v = f.viewer(*host, kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("SessionReady"), std::string::npos) << v.out;
  expect_orderly_stop(hostd);
}

// An agent killed from outside is started again and admitted, and serves
// the next viewer.
TEST(DaemonE2e, KilledAgentIsRestartedAndAdmitted) {
  NEED(kHostd, kAgent, kViewer);
  HostFiles f;
  f.with_agent();
  Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  const auto first = hostd.wait_for("child admitted", kStartLimit);
  ASSERT_TRUE(first) << hostd.output();
  const auto agents = children_named(hostd.pid(), "kova-agent");
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);

  const auto restarting = hostd.wait_for("child exited; restarting kind=Gui", kStartLimit, *first);
  ASSERT_TRUE(restarting) << hostd.output();
  ASSERT_TRUE(hostd.wait_for("child admitted", kStartLimit, *restarting)) << hostd.output();
  const auto now_running = children_named(hostd.pid(), "kova-agent");
  ASSERT_EQ(now_running.size(), 1u);
  EXPECT_NE(now_running[0], agents[0]);

  const auto v = f.viewer(*dev_host(hostd.output()), kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("SessionReady"), std::string::npos) << v.out;
  expect_orderly_stop(hostd);
}

// With a signalling server: the host registers, "network ready" names the
// registered id, and the trusted viewers go out once.
TEST(DaemonE2e, RegistersAndPublishesTrustedViewersOnce) {
  NEED(kHostd);
  kova_test::FakeSignalOptions options;
  options.on_request = [](const kova::signal::v1::ClientToSignal& m) -> std::optional<kova::signal::v1::SignalToClient> {
    kova::signal::v1::SignalToClient answer;
    answer.set_id(m.id());
    return answer;
  };
  kova_test::FakeSignalServer server(options);
  HostFiles f;
  std::ofstream(f.tmp.path() / "ca.pem") << pem_of(server.ca_der());
  // Two grants of one viewer key (two users): one entry in the list.
  kova_trust::grants::Grant g;
  g.key = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07};
  g.name = "viewer";
  g.user = 501;
  auto g2 = g;
  g2.user = 502;
  const std::vector<kova_trust::grants::Grant> grants{g, g2};
  const auto bytes = kova_trust::grants::encode_grants_file(grants);
  std::ofstream(f.data / "grants.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));

  Process hostd(f.hostd_args({"--server-ca", (f.tmp.path() / "ca.pem").string(), "--signal-url", server.url()}));
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  EXPECT_TRUE(hostd.wait_for("kova_id=host-1", 0s)) << hostd.output();
  EXPECT_GE(server.record().registrations, 1u);

  auto trusted_frames = [&] {
    std::vector<kova::signal::v1::TrustedViewers> out;
    for (const auto& frame : server.record().frames)
      if (frame.has_trusted_viewers()) out.push_back(frame.trusted_viewers());
    return out;
  };
  const auto deadline = Clock::now() + 20s;
  while (trusted_frames().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);  // a second copy would follow at once
  const auto sent = trusted_frames();
  ASSERT_EQ(sent.size(), 1u) << hostd.output();
  const auto digest = kova_trust::crypto::key_digest(g.key);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  ASSERT_EQ(sent[0].viewers().size(), 1u);
  EXPECT_EQ(sent[0].viewers()[0], hex);
  expect_orderly_stop(hostd);
}

// An unreadable --server-ca keeps the network side down and retried; a
// SIGTERM in the retry wait ends the daemon at once.
TEST(DaemonE2e, MissingServerCaRetriesAndStopsInTheWait) {
  NEED(kHostd);
  HostFiles f;
  const auto missing = f.tmp.path() / "missing.pem";
  Process hostd(f.hostd_args({"--server-ca", missing.string()}));
  const std::string expected = "ERROR kova_host::runtime: network side not running: read " + missing.string() +
                               ": No such file or directory retry_in=2s";
  ASSERT_TRUE(hostd.wait_for(expected, kStartLimit)) << hostd.output();
  expect_orderly_stop(hostd);
  const auto log = hostd.output();
  // Stopped inside the first wait: no second attempt.
  EXPECT_EQ(log.find("network side not running", log.find(expected) + expected.size()), std::string::npos) << log;
  EXPECT_EQ(log.find("network ready"), std::string::npos);
}

}  // namespace
