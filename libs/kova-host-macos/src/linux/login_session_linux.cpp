// Linux stand-in of the agent's login session: logind through sd-login (its
// session records and monitor) and sd-bus (the session's LockedHint). The
// session list comes from logind's session files, which sd-login reads too:
// sd-login of this systemd has no call for a session's leader, whose audit
// session the list needs. Without logind (no seat at all: a container, CI)
// the process's own login session stands in, on the console, and the watch
// is not armed.
#include "kova_host_macos/login_session.hpp"

#include <poll.h>
#include <time.h>
#include <pwd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "kova_host_macos/linux/logind.hpp"

namespace kova_host_macos::console {
namespace {

struct Freed {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, Freed>;

// logind always has seat0 once it runs.
bool logind_runs() { return sd_get_seats(nullptr) > 0; }

// The session this process belongs to, else the user's graphical session.
std::optional<std::string> own_session_id() {
  char* raw = nullptr;
  if (sd_pid_get_session(0, &raw) >= 0 && raw != nullptr) return std::string(CString(raw).get());
  raw = nullptr;
  if (sd_uid_get_display(::getuid(), &raw) >= 0 && raw != nullptr) return std::string(CString(raw).get());
  return std::nullopt;
}

class LogindSessionPort final : public LoginSessionPort {
 public:
  ~LogindSessionPort() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  std::optional<std::uint32_t> own_audit_session() override {
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
  }

  std::vector<ConsoleSession> read_console_sessions() override {
    if (!logind_runs()) return {own_login_session()};
    return read_logind_sessions("/run/systemd/sessions");
  }

  CurrentSession current_session() override {
    if (!logind_runs()) return CurrentSession{::getuid(), true, false, true};
    // Capture asks for every frame and the watcher every tick: logind (and its
    // bus, for the lock) is asked at most every 100 ms.
    // While the answer is fresh it is read without a lock.
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t at = cached_at_.load(std::memory_order_acquire);
    if (at != 0 && now.time_since_epoch().count() - at < std::chrono::steady_clock::duration(kCacheFor).count())
      return unpack(cached_.load(std::memory_order_acquire));
    std::lock_guard lock(cache_mu_);
    const CurrentSession current = read_current();
    cached_.store(pack(current), std::memory_order_release);
    cached_at_.store(std::max<std::int64_t>(now.time_since_epoch().count(), 1), std::memory_order_release);
    return current;
  }

  void watch_console_user(std::function<void()> on_change, std::function<void(bool)> report) override {
    if (!logind_runs()) {
      report(false);
      return;
    }
    sd_login_monitor* monitor = nullptr;
    if (sd_login_monitor_new(nullptr, &monitor) < 0 || monitor == nullptr) {
      report(false);
      return;
    }
    const int fd = sd_login_monitor_get_fd(monitor);
    if (fd < 0) {
      sd_login_monitor_unref(monitor);
      report(false);
      return;
    }
    report(true);
    for (;;) {
      pollfd p{fd, static_cast<short>(sd_login_monitor_get_events(monitor)), 0};
      std::uint64_t deadline_us = UINT64_MAX;
      int timeout_ms = -1;
      if (sd_login_monitor_get_timeout(monitor, &deadline_us) >= 0 && deadline_us != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::uint64_t now_us = std::uint64_t(ts.tv_sec) * 1'000'000u + std::uint64_t(ts.tv_nsec) / 1000u;
        timeout_ms = deadline_us > now_us ? int(std::min<std::uint64_t>((deadline_us - now_us + 999) / 1000, 60'000)) : 0;
      }
      const int n = ::poll(&p, 1, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (sd_login_monitor_flush(monitor) < 0) break;
      if (n > 0 && on_change) on_change();
    }
    sd_login_monitor_unref(monitor);
  }

 private:
  CurrentSession read_current() {
    const auto id = own_session_id();
    if (!id) return {};
    CurrentSession s;
    uid_t uid = 0;
    if (sd_session_get_uid(id->c_str(), &uid) >= 0) s.user_id = static_cast<std::uint32_t>(uid);
    char* seat = nullptr;
    const bool on_seat0 = sd_session_get_seat(id->c_str(), &seat) >= 0 && seat != nullptr &&
                          std::string_view(CString(seat).get()) == "seat0";
    s.on_console = on_seat0 && sd_session_is_active(id->c_str()) > 0 && sd_session_is_remote(id->c_str()) <= 0;
    char* state = nullptr;
    if (sd_session_get_state(id->c_str(), &state) >= 0 && state != nullptr) {
      const CString held(state);
      s.login_done = std::string_view(held.get()) == "active" || std::string_view(held.get()) == "online";
    }
    s.screen_locked = locked_hint(*id);
    return s;
  }

  // The session's LockedHint over the system bus; false when it cannot be read.
  bool locked_hint(const std::string& session) {
    std::lock_guard lock(bus_mu_);
    if (bus_ == nullptr) {
      if (sd_bus_open_system(&bus_) < 0) {
        bus_ = nullptr;
        return false;
      }
      sd_bus_set_method_call_timeout(bus_, 100'000);
    }
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path) < 0) return false;
    const CString held(path);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    const int r = sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", held.get(),
                                              "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    if (r < 0) {
      // A bus that went away is opened again on the next read.
      if (r == -ENOTCONN || r == -ECONNRESET) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
      }
      return false;
    }
    return locked != 0;
  }

  static constexpr auto kCacheFor = std::chrono::milliseconds(100);

  std::mutex bus_mu_;
  sd_bus* bus_ = nullptr;
  // The last answer packed into one word: the user id in the low 32 bits,
  // then whether there is one, on console, screen locked, login done.
  static std::uint64_t pack(const CurrentSession& s) {
    return std::uint64_t{s.user_id.value_or(0)} | std::uint64_t{s.user_id.has_value()} << 32 |
           std::uint64_t{s.on_console} << 33 | std::uint64_t{s.screen_locked} << 34 | std::uint64_t{s.login_done} << 35;
  }
  static CurrentSession unpack(std::uint64_t v) {
    CurrentSession s;
    if (v >> 32 & 1) s.user_id = static_cast<std::uint32_t>(v);
    s.on_console = (v >> 33 & 1) != 0;
    s.screen_locked = (v >> 34 & 1) != 0;
    s.login_done = (v >> 35 & 1) != 0;
    return s;
  }

  std::mutex cache_mu_;  // one refresh at a time
  std::atomic<std::uint64_t> cached_{0};
  std::atomic<std::int64_t> cached_at_{0};  // steady clock ticks of the last refresh; 0: none yet
};

}  // namespace

std::shared_ptr<LoginSessionPort> make_login_session_port() { return std::make_shared<LogindSessionPort>(); }

CurrentSession current_session() {
  static const std::shared_ptr<LoginSessionPort> port = make_login_session_port();
  return port->current_session();
}

}  // namespace kova_host_macos::console
