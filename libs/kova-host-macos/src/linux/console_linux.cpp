// Linux stand-in of the console: logind's session files, watched with inotify.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "kova_host_macos/linux/logind.hpp"
#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

namespace console {

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Accepts only a whole string of decimal digits that fits 32 bits: "12" gives 12, while "", "-1",
// "12a" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Looks up the audit session through the leader's proc entry. The leader must parse as a number
// before it becomes a path component, so an absent LEADER, left as an empty view, ends here.
std::optional<std::uint32_t> leader_audit_session(std::string_view leader, const std::filesystem::path& proc) {
  if (!parse_u32(leader)) return std::nullopt;
  auto text = read_small_file(proc / std::string(leader) / "sessionid");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  auto v = parse_u32(*text);
  // 4294967295 is the kernel's "no audit session".
  if (!v || *v == 0xFFFF'FFFF) return std::nullopt;
  return v;
}

}  // namespace

// Reads KEY=value lines into views of the text and copies what it keeps before returning. Only a
// valid UID is required; other missing keys leave their field empty or false. A repeated key takes
// its last value.
std::optional<ConsoleSession> parse_logind_session(std::string_view id, std::string_view text,
                                                   const std::filesystem::path& proc) {
  std::optional<std::uint32_t> uid;
  std::string_view user, seat, active, state, remote, leader;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // A last line without a newline still counts: end becomes the text size, and at then passes it
    // and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    at = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    if (key == "UID") uid = parse_u32(value);
    else if (key == "USER") user = value;
    else if (key == "SEAT") seat = value;
    else if (key == "ACTIVE") active = value;
    else if (key == "STATE") state = value;
    else if (key == "REMOTE") remote = value;
    else if (key == "LEADER") leader = value;
  }
  if (!uid) return std::nullopt;
  ConsoleSession s;
  s.user_name = std::string(user);
  s.session_uuid = std::string(id);
  s.uid = *uid;
  const auto numeric_id = parse_u32(id);
  // Each id falls back on the other. With id "3" and leader audit session 7, the audit session is
  // 7 and the session id 3. With id "c1" both are 7, or both 0 when the leader gives nothing.
  s.audit_session_id = leader_audit_session(leader, proc).value_or(numeric_id.value_or(0));
  s.session_id = numeric_id.value_or(s.audit_session_id);
  // All three must hold: a session on seat0 that is in the background, or one marked remote, is
  // not on the console.
  s.on_console = seat == "seat0" && active == "1" && remote != "1";
  s.login_done = state == "active" || state == "online";
  return s;
}

std::vector<ConsoleSession> read_logind_sessions(const std::filesystem::path& dir, const std::filesystem::path& proc) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; it simply gives
  // no sessions.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // logind writes through dot-prefixed temporary files.
    if (name.empty() || name.front() == '.' || !it->is_regular_file(ec)) continue;
    ids.push_back(name);
  }
  // Numeric ids come first and by value, so "2" precedes "10", which a text sort would reverse.
  // Ids such as "c1" follow in text order. This keeps the result independent of directory order.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    const auto na = parse_u32(a), nb = parse_u32(b);
    if (na && nb) return *na < *nb;
    if (na || nb) return na.has_value();
    return a < b;
  });
  std::vector<ConsoleSession> sessions;
  sessions.reserve(4);
  for (const auto& id : ids) {
    auto text = read_small_file(dir / id);
    // A session can end between the listing and this read, so a file that has gone is skipped and
    // the others are kept.
    if (!text) continue;
    if (auto s = parse_logind_session(id, *text, proc)) sessions.push_back(std::move(*s));
  }
  return sessions;
}

// Builds a session from the process itself, marked as logged in and on the console without asking
// logind. If the audit session cannot be read, 4294967295 stays in both ids and in the uuid text.
ConsoleSession own_login_session() {
  ConsoleSession s;
  s.uid = ::getuid();
  std::uint32_t session = 0xFFFF'FFFF;
  if (auto text = read_small_file("/proc/self/sessionid")) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
    session = parse_u32(*text).value_or(session);
  }
  s.audit_session_id = session;
  s.session_id = session;
  s.session_uuid = std::to_string(session);
  // getpwuid returns storage that a later call may overwrite, so the name is copied at once. A uid
  // without a passwd entry leaves it empty.
  if (const passwd* pw = ::getpwuid(s.uid); pw != nullptr && pw->pw_name != nullptr) s.user_name = pw->pw_name;
  s.on_console = true;
  s.login_done = true;
  return s;
}

}  // namespace console

namespace {

// The watch thread: one inotify watch on the sessions directory; every event
// batch is one callback. It runs for the life of the process, unless the
// directory itself goes away (then no change can be seen any more).
void run_console_watch(int fd, ConsoleCallback callback) {
  // The buffer is aligned because events are read in place. read fails if the next event does not
  // fit, and 4096 bytes hold several even with the longest file names.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    bool gone = false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // After any of these the watch no longer follows the configured path. The batch is still
      // walked to its end and reported once, so the caller learns of the loss before the loop
      // stops.
      if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) gone = true;
      // Events vary in size: len counts the name that follows the header, with its padding.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (callback) callback();
    if (gone) break;
  }
  ::close(fd);
}

class LogindConsole final : public SystemConsole {
 public:
  explicit LogindConsole(PlatformOptions options) : options_(std::move(options)) {}

  // SystemConsole
  std::vector<ConsoleSession> read_console_sessions() const override {
    auto sessions = console::read_logind_sessions(options_.sessions_dir);
    if (options_.own_session_stands_in && !console::select_console_user(sessions))
      sessions.push_back(console::own_login_session());
    return sessions;
  }

  // ConsoleSource
  std::optional<ConsoleUser> current_console_user() const override {
    const auto sessions = console::read_logind_sessions(options_.sessions_dir);
    if (auto user = console::select_console_user(sessions)) return user;
    if (!options_.own_session_stands_in) return std::nullopt;
    // The stand-in is the console whatever its uid (a root CI run included).
    const auto own = console::own_login_session();
    return ConsoleUser{own.session_uuid, own.uid, own.session_id};
  }

  // Returns once the thread has reported whether the watch is armed, so after true later changes
  // are seen. The thread is detached and owns copies of the directory and the callback, so it may
  // outlive this object; whatever the callback refers to must last as long.
  bool watch_console(ConsoleCallback callback) override {
    std::promise<bool> report;
    auto reported = report.get_future();
    try {
      std::thread([dir = options_.sessions_dir, cb = std::move(callback), report = std::move(report)]() mutable {
        pthread_setname_np(pthread_self(), "kova-console-watch");
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
          report.set_value(false);
          return;
        }
        // The move events matter because a file renamed into place raises IN_MOVED_TO, not
        // IN_CREATE. IN_ONLYDIR makes arming fail when the path is not a directory.
        constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
          ::close(fd);
          report.set_value(false);
          return;
        }
        // The report must precede the loop, which normally does not return; the caller would
        // otherwise stay blocked in get.
        report.set_value(true);
        run_console_watch(fd, std::move(cb));
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    try {
      return reported.get();
    } catch (const std::future_error&) {
      return false;  // the thread ended without a report
    }
  }

 private:
  PlatformOptions options_;
};

}  // namespace

std::shared_ptr<SystemConsole> make_console(const PlatformOptions& options) {
  return std::make_shared<LogindConsole>(options);
}

}  // namespace kova_host_macos
