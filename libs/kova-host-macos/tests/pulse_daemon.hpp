// A PulseAudio daemon of the test's own: a private runtime folder, only the
// native protocol on a socket in it, and three null sinks: "kova_out" (the
// default sink, 48 kHz stereo), "kova_voice" (where the agent's voice goes)
// and "kova_mic" (44.1 kHz mono; its monitor is the default source, the
// microphone the agent hears). Ended by its PID when the fixture goes, also
// when the test fails, and by the kernel when the test process dies; it
// starts as root too.
//
// `Tone` plays a sine into a sink and `Recorder` records a source, both with
// libpulse-simple on threads of their own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pulse/simple.h>

#include "kova_test/child_env.hpp"

namespace kova_test {

inline bool program_installed(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

class PulseDaemon {
 public:
  PulseDaemon() {
    char tmpl[] = "/tmp/kova-pulse-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    socket_ = dir_ + "/native";
    {
      std::ofstream script(dir_ + "/kova.pa");
      script << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
             << "load-module module-null-sink sink_name=kova_out rate=48000 channels=2 format=float32le\n"
             << "load-module module-null-sink sink_name=kova_voice rate=48000 channels=2 format=float32le\n"
             << "load-module module-null-sink sink_name=kova_mic rate=44100 channels=1 format=float32le\n"
             << "set-default-sink kova_out\n"
             << "set-default-source kova_mic.monitor\n";
    }
    const std::string log = dir_ + "/daemon.log";
    const std::string script = dir_ + "/kova.pa";
    const kova_test::ChildEnv env({{"HOME", dir_},
                                   {"XDG_RUNTIME_DIR", dir_},
                                   {"XDG_CONFIG_HOME", dir_ + "/config"},
                                   {"PULSE_RUNTIME_PATH", dir_ + "/runtime"},
                                   {"PULSE_STATE_PATH", dir_ + "/state"}},
                                  {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
    const char* const argv[] = {"pulseaudio",     "-n",           "--daemonize=no",      "--exit-idle-time=-1",
                                "--use-pid-file=no", "--system=no", "--disallow-exit", "--log-target=stderr",
                                "-F",             script.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A test process that dies without its destructors takes the daemon along.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execvpe("pulseaudio", const_cast<char* const*>(argv), env.envp());
      ::_exit(127);
    }
    // Ready once the socket takes connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!connectable()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pulseaudio exited: " + log_text());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("pulseaudio did not start: " + log_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PulseDaemon() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The server as libpulse takes it.
  std::string server() const { return "unix:" + socket_; }

  // Ends the daemon now (a test of a server that goes away).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool connectable() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string log_text() const {
    std::ifstream in(dir_ + "/daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Plays a sine of `hz` at `amplitude` into `sink` until it goes.
class Tone {
 public:
  Tone(const std::string& server, const std::string& sink, double hz, double amplitude, std::uint32_t rate,
       std::uint8_t channels) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(rate * channels * 4);  // 1 s: no underrun on a busy machine
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    simple_ = pa_simple_new(server.c_str(), "kova-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                            &attr, &error);
    if (simple_ == nullptr) throw std::runtime_error("tone: cannot play");
    thread_ = std::thread([this, hz, amplitude, rate, channels] {
      std::vector<float> block(std::size_t(rate / 100) * channels);
      std::uint64_t n = 0;
      while (!stop_.load()) {
        for (std::size_t f = 0; f < block.size() / channels; ++f, ++n) {
          const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(n) / rate));
          for (std::size_t c = 0; c < channels; ++c) block[f * channels + c] = v;
        }
        int e = 0;
        if (pa_simple_write(simple_, block.data(), block.size() * sizeof(float), &e) < 0) break;
      }
    });
  }
  ~Tone() {
    stop_.store(true);
    thread_.join();
    pa_simple_free(simple_);
  }

 private:
  pa_simple* simple_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records `source` (mono float, `rate`) from its start until it goes.
class Recorder {
 public:
  Recorder(const std::string& server, const std::string& source, std::uint32_t rate) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(rate / 100 * 4);
    int error = 0;
    simple_ = pa_simple_new(server.c_str(), "kova-test", PA_STREAM_RECORD, source.c_str(), "recorder", &spec, nullptr,
                            &attr, &error);
    if (simple_ == nullptr) throw std::runtime_error("recorder: cannot record");
    thread_ = std::thread([this, rate] {
      std::vector<float> block(rate / 100);
      while (!stop_.load()) {
        int e = 0;
        if (pa_simple_read(simple_, block.data(), block.size() * sizeof(float), &e) < 0) break;
        std::lock_guard lock(mu_);
        samples_.insert(samples_.end(), block.begin(), block.end());
      }
    });
  }
  ~Recorder() {
    stop_.store(true);
    thread_.join();
    pa_simple_free(simple_);
  }
  std::vector<float> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  pa_simple* simple_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<float> samples_;
};

// The level of `hz` in `x` (sampled at `rate`) by Goertzel's algorithm, as
// the amplitude of a sine (1.0 for a full-scale sine of that frequency).
inline double goertzel(const std::vector<float>& x, double hz, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (const float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The highest level of `hz` over windows of 100 ms (the signal may start
// late or stop early).
inline double best_level(const std::vector<float>& x, double hz, double rate) {
  const std::size_t window = static_cast<std::size_t>(rate / 10);
  double best = 0;
  for (std::size_t at = 0; at + window <= x.size(); at += window / 2)
    best = std::max(best, goertzel(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                                      x.begin() + static_cast<std::ptrdiff_t>(at + window)),
                                   hz, rate));
  return best;
}

inline double rms(const std::vector<float>& x) {
  double sum = 0;
  for (const float v : x) sum += double(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace kova_test
