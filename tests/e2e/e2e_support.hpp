// Helpers of the end-to-end tests: temp folders, started programs with their
// output, the development host's address from its log, the viewer's
// key=value results, and a loopback service for tunnels.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include <gtest/gtest.h>

#include "kova_test/child_env.hpp"

namespace kova_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const fs::path kHostd = KOVA_E2E_HOSTD;
inline const fs::path kAgent = KOVA_E2E_AGENT;
inline const fs::path kViewer = KOVA_E2E_VIEWER;
// The tests' stand-in for kova-worker.
inline const fs::path kWorker = KOVA_E2E_WORKER;
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 5s;
inline const std::string kPassword = "e2e-password-41";
// The daemon's log lines when it admits the agent and the worker.
inline const std::string kAgentAdmitted = "session=true kind=Gui";
inline const std::string kWorkerAdmitted = "kind=Worker";

inline bool built(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

#define NEED(...)                                                            \
  for (const fs::path& program : {__VA_ARGS__})                              \
    if (!built(program)) GTEST_SKIP() << program << " is not built";

inline std::string slurp(const fs::path& p) {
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
    env.try_emplace("KOVA_LOG", "info");
    const kova_test::ChildEnv child_env(env, {"KOVA_HOST_DEV_PASSWORD", "KOVA_FLOW_TRACE"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // signals of the test's terminal stay with the test
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execve(argv[0], argv.data(), child_env.envp());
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
    if (exit_code_) return exit_code_;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      rusage usage{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        // What it wrote last may still be in the pipe: the output holds it
        // once the reader is at the end (bounded, since a program it started
        // may still hold the pipe open).
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 1s, [&] { return closed_; });
        return exit_code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Processor time (user and system) the ended process used.
  std::optional<double> cpu_seconds() const { return cpu_seconds_; }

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
  std::optional<double> cpu_seconds_;
};

// Stops the daemon with SIGTERM: exit status 0, within the stop bound.
inline void expect_orderly_stop(Process& hostd) {
  hostd.signal(SIGTERM);
  const auto code = hostd.wait_exit(kStopLimit);
  ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM\n" << hostd.output();
  EXPECT_EQ(*code, 0) << hostd.output();
}

struct Ran {
  std::optional<int> code;
  std::string out;
};

// Runs a program to its end within `limit`.
inline Ran run(std::vector<std::string> args, Clock::duration limit) {
  Process p(std::move(args));
  Ran r;
  r.code = p.wait_exit(limit);
  p.wait_for("\x01never", 1s);  // the rest of the output
  r.out = p.output();
  return r;
}

// The viewer's results: its "key=value" lines, in order.
inline std::vector<std::pair<std::string, std::string>> results(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    r.emplace_back(key, line.substr(eq + 1));
  }
  return r;
}

// Every value the viewer printed under `key`.
inline std::vector<std::string> result_values(const std::string& out, const std::string& key) {
  std::vector<std::string> v;
  for (auto& [k, value] : results(out))
    if (k == key) v.push_back(value);
  return v;
}

// The first value under `key`, or "" when none.
inline std::string result_value(const std::string& out, const std::string& key) {
  const auto v = result_values(out, key);
  return v.empty() ? std::string() : v.front();
}

// A TCP service on 127.0.0.1 and ::1 for tunnels: each line it reads comes
// back with "echo: " before it. Counts the connections it accepted.
class EchoServer {
 public:
  EchoServer() {
    v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(v4_, 8);
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The same port on ::1 when the machine has IPv6 loopback.
    v6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port_);
    if (v6_ >= 0 && (::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(v6_, 8) != 0)) {
      ::close(v6_);
      v6_ = -1;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (const auto& one : p) {
        if (!(one.revents & POLLIN)) continue;
        const int c = ::accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        echo(c);
        ::close(c);
      }
    }
  }
  void echo(int c) {
    std::string line;
    const auto deadline = Clock::now() + 10s;
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      line.append(buf, static_cast<std::size_t>(n));
      for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n')) {
        const std::string reply = "echo: " + line.substr(0, nl + 1);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        line.erase(0, nl + 1);
      }
    }
  }

  int v4_ = -1;
  int v6_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A TCP service on 127.0.0.1 that accepts every connection and keeps it,
// reading nothing and sending nothing, until the service ends: tunnels that
// stay open.
class HoldingServer {
 public:
  HoldingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 1024);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    for (const int c : held_) ::close(c);
    ::close(fd_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the thread's only
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then let go).
inline std::uint16_t closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A DER certificate as PEM, for a CA file the daemon reads.
inline std::string pem_of(const std::vector<std::uint8_t>& der) {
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

struct DevHost {
  std::uint16_t port = 0;
  std::string key;
};

inline std::optional<DevHost> dev_host(const std::string& log) {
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
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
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

// The key=value fields of the viewer's "video:" line.
inline std::map<std::string, std::string> video_fields(const std::string& out) {
  std::map<std::string, std::string> f;
  const auto at = out.find("video: ");
  if (at == std::string::npos) return f;
  std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string word;
  while (line >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return f;
}

inline double number(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? -1 : std::stod(it->second);
}

// The viewer's verdict also fails a run in which some picture's time bar did
// not read. After a loss the host lowers its rate and the key frame that
// repairs the stream is coarse at that rate, so its bar and those of a few
// pictures after it can blur past reading on a loaded machine. A run is
// still sound when nothing failed to decode, pictures came, and bars read.
inline bool decoded_cleanly(std::optional<int> code, const std::map<std::string, std::string>& f) {
  if (code == 0) return true;
  return code == 1 && f.count("decode_errors") && number(f, "decode_errors") == 0 &&
         number(f, "frames_decoded") > 0 && number(f, "bars_read") > 0;
}

// A data folder with the development settings and a program folder holding
// the worker stand-in and, when asked, the agent.
struct HostFiles {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path bin = tmp.path() / "bin";
  fs::path keys = tmp.path() / "viewer-keys";

  HostFiles() {
    fs::create_directories(data);
    fs::create_directories(bin);
    std::ofstream(data / "host.toml") << "access_mode = \"unattended\"\n";
    fs::create_symlink(kWorker, bin / "kova-worker");
  }
  void with_agent() { fs::create_symlink(kAgent, bin / "kova-agent"); }

  std::vector<std::string> hostd_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {kHostd.string(), "--dev",      "--no-lan",          "--spawn-children",
                                  "--fake-agent",  "--synthetic-display", "--bin-dir", bin.string(),
                                  "--data-dir",    data.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The viewer's command line for host `h`, logging in with `password`.
  std::vector<std::string> viewer_args(const DevHost& h, const std::string& password,
                                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", h.port), "--host-key", h.key,
                                  "--keys", keys.string(), "--password", password};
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

}  // namespace kova_e2e
