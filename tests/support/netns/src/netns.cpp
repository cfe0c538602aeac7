/*
 * Builds test networks by running the `ip` tool in forked children and by moving threads with
 * `setns`. Every child, whether a command or a test function, is reaped by one polling wait that
 * enforces its time limit. A lab encodes its process id in its namespace names, so a later lab can
 * tell leftovers of dead processes from namespaces still in use. Namespaces are entered through
 * their files under `/run/netns`, so `add` must have succeeded before a thread or child can go in.
 */
#include "kova_test/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace kova_test {

namespace {

constexpr const char* kPrefix = "kova-t";

// Waits for `pid` at most `limit`; kills it at the limit.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal gives -1 too, so callers cannot tell it from a timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    // Checked after the wait, so a child that has already exited still reports its status even
    // when the limit has passed.
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int setns_named(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Moves only the calling thread; membership outlasts the descriptor, which can be closed at
  // once.
  const int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return r;
}

// Namespaces of earlier runs whose process is gone (a crash skips the
// destructors).
void sweep_stale() {
  // With the error code, a missing `/run/netns` gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // For `kova-t1234-0-a`, `rest` is `1234-0-a`, the dash is at 4 and the pid is 1234.
    const std::string rest = name.substr(std::string(kPrefix).size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (...) {
      continue;
    }
    // Only ESRCH proves the process gone; EPERM would mean it exists under another user. Labs of
    // this process are kept because its own pid is alive.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_command({"ip", "netns", "del", name});
  }
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Filled before the fork, so the child need not allocate; the pointers borrow from `argv`, which
  // outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return wait_bounded(pid, limit);
}

std::optional<std::string> netns_unavailable() {
  if (::geteuid() != 0) return "not root";
  if (run_command({"ip", "netns", "list"}) != 0) return "`ip netns` is missing or refused";
  if (!std::filesystem::exists("/proc/thread-self/ns/net")) return "no network namespace support";
  return std::nullopt;
}

int Netns::exec(std::vector<std::string> argv, std::chrono::milliseconds limit) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return run_command(argv, limit);
}

NetLab::NetLab() {
  static std::atomic<int> labs{0};
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(labs++);
  sweep_stale();
}

NetLab::~NetLab() {
  for (const auto& ns : spaces_) run_command({"ip", "netns", "del", ns->name()});
}

Netns& NetLab::add(const std::string& label) {
  // The constructor is private, which rules out `make_unique`. Holding pointers keeps returned
  // references valid when the vector grows.
  spaces_.push_back(std::unique_ptr<Netns>(new Netns(prefix_ + "-" + label)));
  Netns& ns = *spaces_.back();
  EXPECT_EQ(run_command({"ip", "netns", "add", ns.name()}), 0) << "ip netns add " << ns.name();
  EXPECT_EQ(run_command({"ip", "-n", ns.name(), "link", "set", "lo", "up"}), 0);
  return ns;
}

void NetLab::link(Netns& a, const std::string& a_if, const std::string& a_cidr, Netns& b, const std::string& b_if,
                  const std::string& b_cidr) {
  // Each end is created in its own namespace, so both may be called `eth0` without clashing.
  EXPECT_EQ(run_command({"ip", "link", "add", a_if, "netns", a.name(), "type", "veth", "peer", "name", b_if,
                         "netns", b.name()}),
            0)
      << "veth " << a_if << " - " << b_if;
  for (auto [ns, ifname, cidr] : {std::tuple{&a, a_if, a_cidr}, std::tuple{&b, b_if, b_cidr}}) {
    EXPECT_EQ(run_command({"ip", "-n", ns->name(), "addr", "add", cidr, "dev", ifname}), 0) << cidr;
    EXPECT_EQ(run_command({"ip", "-n", ns->name(), "link", "set", ifname, "up"}), 0) << ifname;
  }
}

void NetLab::set_up(Netns& ns, const std::string& ifname, bool up) {
  EXPECT_EQ(run_command({"ip", "-n", ns.name(), "link", "set", ifname, up ? "up" : "down"}), 0) << ifname;
}

ScopedNetns::ScopedNetns(const Netns& ns) {
  // `thread-self` rather than `self`, since threads of one process can be in different namespaces.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && setns_named(ns.name()) == 0;
  EXPECT_TRUE(ok_) << "cannot enter " << ns.name();
}

ScopedNetns::~ScopedNetns() {
  if (home_ < 0) return;
  if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) {
    // A thread left in a lab namespace would send the rest of the test's
    // traffic there; better to stop.
    std::abort();
  }
  ::close(home_);
}

// Only the low eight bits of `fn`'s result survive as an exit status: 7 comes back as 7, 256 as 0.
// Changes `fn` makes to memory stay in the child.
int run_in(const Netns& ns, const std::function<int()>& fn, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setns_named(ns.name()) != 0) ::_exit(126);
    ::_exit(fn());
  }
  return wait_bounded(pid, limit);
}

}  // namespace kova_test
