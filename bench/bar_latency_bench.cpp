// The main road measured: kova-hostd with its agent drawing the synthetic
// test picture at 1920 × 1080, 60 fps, x264, and kova-viewer decoding it over
// loopback QUIC. The latency is the viewer's wall clock at decode minus the
// time the agent drew into the picture's time bar, in frame intervals
// (16.7 ms, the reference): p50 ≤ 2 and p95 ≤ 4 is the target, with no frame
// lost and at least 57 pictures a second. A second run drops everything for
// 200 ms and measures how soon pictures come back.
//
// BarLatencyContended is the same beside one busy thread per core, which the
// benchmark starts before the host and stops after the viewer: the machine
// a remote desktop shares with whatever its user runs.
//
// BarLatencyX11 takes the real capture road instead: the agent captures an
// Xvfb of the benchmark's own at 1280 × 720 or 1920 × 1080, on which an X
// client draws the test picture (a page with a moving box, a growing bar and
// the time bar) over the whole screen every frame, so the bar holds the time
// the client drew it and the latency covers the capture's wake-up, the copy
// out of the X server, the conversion, the encode and the hand-off. The
// target at 1080p is p50 ≤ 0.75 and p95 ≤ 1.5 frame intervals at 59 fps or
// more.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova_test/child_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFrameIntervalMs = 1000.0 / 60.0;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// kova-hostd in development mode, its log in a file: on the synthetic
// display, or with the real agent on the X server `display`.
class Host {
 public:
  explicit Host(std::string display = {}) {
    char tmpl[] = "/tmp/kova-bar-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(KOVA_BENCH_AGENT, dir_ / "bin" / "kova-agent");
    std::ofstream(dir_ / "data" / "host.toml") << "access_mode = \"unattended\"\n";
    const std::string log = (dir_ / "log").string();
    const std::string bin = (dir_ / "bin").string(), data = (dir_ / "data").string();
    // The real agent on `display`, or the fake one on the synthetic display.
    std::vector<const char*> argv = {KOVA_BENCH_HOSTD, "--dev", "--no-lan", "--spawn-children"};
    if (display.empty()) argv.insert(argv.end(), {"--fake-agent", "--synthetic-display"});
    argv.insert(argv.end(), {"--bin-dir", bin.c_str(), "--data-dir", data.c_str(), nullptr});
    std::map<std::string, std::string> vars = {
        {"KOVA_HOST_DEV_PASSWORD", kPassword}, {"KOVA_SYNTHETIC_SIZE", "1920x1080"}, {"KOVA_LOG", "info"}};
    if (!display.empty()) vars.emplace("DISPLAY", display);
    const kova_test::ChildEnv env(vars, {});
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(KOVA_BENCH_HOSTD, const_cast<char* const*>(argv.data()), env.envp());
      ::_exit(127);
    }
  }
  ~Host() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // "PORT HOSTKEY" once the host and its agent are up.
  std::optional<std::pair<std::string, std::string>> wait_ready() const {
    for (int i = 0; i < 600; ++i, std::this_thread::sleep_for(100ms)) {
      const std::string log = slurp(dir_ / "log");
      const auto at = log.find("development host port=");
      if (at == std::string::npos || log.find("child admitted") == std::string::npos) continue;
      std::istringstream in(log.substr(at + 22));
      std::string port;
      in >> port;
      const auto key = log.find("host_key=", at);
      if (key == std::string::npos) continue;
      return std::make_pair(port, log.substr(key + 9, 64));
    }
    return std::nullopt;
  }
  const fs::path& dir() const { return dir_; }

  static constexpr const char* kPassword = "bar-latency-bench";

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A program of the benchmark's, its output read line by line.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::map<std::string, std::string> vars;
    if (!display.empty()) vars.emplace("DISPLAY", display);
    const kova_test::ChildEnv env(vars, {});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execvpe(args[0], args.data(), env.envp());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next line of its output; empty at its end.
  std::string line() {
    char buf[256];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l.empty() ? " " : l;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// An Xvfb on the first free display, `size` ("1280x720") at 24 bits, and the
// X client that draws the test picture over all of it.
class XDesktop {
 public:
  explicit XDesktop(const std::string& size)
      : xvfb_({"Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp"}, {}) {
    const std::string number = xvfb_.line();
    if (number.empty() || number == " ") return;
    name_ = ":" + number;
    picture_.emplace(std::vector<std::string>{KOVA_BENCH_X11_PICTURE}, name_);
    if (picture_->line() != "ready") name_.clear();
  }
  // Empty when the desktop did not come up.
  const std::string& name() const { return name_; }

 private:
  Child xvfb_;
  std::optional<Child> picture_;
  std::string name_;
};

// Runs kova-viewer and returns its "video:" fields.
std::map<std::string, double> view(const Host& host, const std::string& port, const std::string& key,
                                   const std::string& extra) {
  const std::string cmd = std::string(KOVA_BENCH_VIEWER) + " --host 127.0.0.1:" + port + " --host-key " + key +
                          " --keys " + (host.dir() / "keys").string() + " --password " + Host::kPassword +
                          " --decode --fps 60 " + extra + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  std::map<std::string, double> f;
  const auto at = out.find("video: ");
  if (at == std::string::npos) return f;
  std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string word;
  while (line >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    try {
      f[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    } catch (...) {
    }
  }
  return f;
}

// One thread per core, spinning until it goes.
class BusyThreads {
 public:
  BusyThreads() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The viewer's figures as the benchmark's counters, latency in frame intervals.
void report(benchmark::State& state, std::map<std::string, double>& f) {
  state.counters["p50_intervals"] = f["latency_p50_ms"] / kFrameIntervalMs;
  state.counters["p95_intervals"] = f["latency_p95_ms"] / kFrameIntervalMs;
  state.counters["max_ms"] = f["latency_max_ms"];
  state.counters["fps"] = f["fps"];
  state.counters["frames"] = f["frames_decoded"];
  state.counters["lost"] = f["frames_lost"];
  state.counters["bars_unread"] = f["bars_unread"];
  state.counters["key_frames"] = f["key_frames"];
  state.counters["decode_errors"] = f["decode_errors"];
}

void run_bar(benchmark::State& state, bool contended) {
  for (auto _ : state) {
    std::optional<BusyThreads> busy;
    if (contended) busy.emplace();
    Host host;
    const auto ready = host.wait_ready();
    if (!ready) {
      state.SkipWithError("the host did not start");
      return;
    }
    // 20 s of pictures after the first key frame (which comes within the
    // first second).
    auto f = view(host, ready->first, ready->second, "--stay 21");
    if (f.empty() || f["frames_decoded"] == 0) {
      state.SkipWithError("the viewer decoded nothing");
      return;
    }
    report(state, f);
    // The forced loss: everything dropped for 200 ms, 2 s in.
    auto r = view(host, ready->first, ready->second, "--stay 5 --drop 2000+200");
    state.counters["recovery_ms"] = r.count("recovery_ms") ? r["recovery_ms"] : -1;
    if (busy) state.counters["busy_threads"] = static_cast<double>(busy->count());
  }
}

// The real agent on an X desktop of `size`: 20 s of pictures the X client
// drew, after the first key frame.
void run_x11(benchmark::State& state, const std::string& size) {
  for (auto _ : state) {
    XDesktop desktop(size);
    if (desktop.name().empty()) {
      state.SkipWithError("no X desktop (Xvfb and the picture client)");
      return;
    }
    Host host(desktop.name());
    const auto ready = host.wait_ready();
    if (!ready) {
      state.SkipWithError("the host did not start");
      return;
    }
    auto f = view(host, ready->first, ready->second, "--stay 21");
    if (f.empty() || f["frames_decoded"] == 0) {
      state.SkipWithError("the viewer decoded nothing");
      return;
    }
    report(state, f);
  }
}

void BarLatencyX11_Xvfb720p60(benchmark::State& state) { run_x11(state, "1280x720"); }
void BarLatencyX11_Xvfb1080p60(benchmark::State& state) { run_x11(state, "1920x1080"); }
void BarLatency_Loopback1080p60(benchmark::State& state) { run_bar(state, false); }
void BarLatencyContended_Loopback1080p60(benchmark::State& state) { run_bar(state, true); }
BENCHMARK(BarLatency_Loopback1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BarLatencyContended_Loopback1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BarLatencyX11_Xvfb720p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BarLatencyX11_Xvfb1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
