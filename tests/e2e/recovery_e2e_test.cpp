// What a viewer sees when the host fails it or stops under it, through the
// real programs: kova-hostd in development mode with its fake agent, and
// kova-viewer as a process. A stopping host admits nobody; the viewers it
// sent away find out what they may do next.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace kova_e2e;

// A development host of its own with the fake agent and the file worker.
class OwnHost {
 public:
  // `env`: further variables of the daemon and its children.
  explicit OwnHost(const std::string& settings = {}, std::map<std::string, std::string> env = {}) : env_(std::move(env)) {
    files_.with_agent();
    if (!settings.empty()) std::ofstream(files_.data / "host.toml", std::ios::app) << settings;
    env_.emplace("KOVA_HOST_DEV_PASSWORD", kPassword);
    start();
  }

  // A new daemon on the same folders, once the last one has ended.
  void start() {
    hostd_.reset();
    hostd_.emplace(files_.hostd_args(), env_);
    ready_ = hostd_->wait_for("development host", kStartLimit) && hostd_->wait_for(kAgentAdmitted, kStartLimit);
    if (auto h = dev_host(hostd_->output())) {
      host_ = *h;
    } else {
      ready_ = false;
    }
  }

  bool ready() const { return ready_; }
  Process& hostd() { return *hostd_; }
  std::string log() const { return hostd_->output(); }
  std::vector<std::string> viewer_args(std::vector<std::string> extra) const {
    return files_.viewer_args(host_, kPassword, std::move(extra));
  }
  // The same through another UDP port of this machine's loopback.
  std::vector<std::string> viewer_args_via(std::uint16_t port, std::vector<std::string> extra) const {
    DevHost via = host_;
    via.port = port;
    return files_.viewer_args(via, kPassword, std::move(extra));
  }
  std::uint16_t port() const { return host_.port; }

 private:
  HostFiles files_;
  std::map<std::string, std::string> env_;
  std::optional<Process> hostd_;
  DevHost host_;
  bool ready_ = false;
};

// A UDP port of loopback that nothing holds at the moment.
std::uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// How often `text` shows in `out`.
std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// A UDP relay on loopback between one viewer and the host that can go dark
// both ways for a while, as a network that drops out does.
class DarkRelay {
 public:
  explicit DarkRelay(std::uint16_t host_port) {
    inside_ = bound_socket();
    outside_ = bound_socket();
    host_.sin_family = AF_INET;
    host_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    host_.sin_port = htons(host_port);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(inside_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DarkRelay() {
    stop_ = true;
    thread_.join();
    ::close(inside_);
    ::close(outside_);
  }
  DarkRelay(const DarkRelay&) = delete;
  DarkRelay& operator=(const DarkRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Nothing passes either way for `how_long` from now.
  void go_dark(Clock::duration how_long) { dark_until_ = (Clock::now() + how_long).time_since_epoch().count(); }

 private:
  static int bound_socket() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  void run() {
    sockaddr_in viewer{};
    bool known = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{inside_, POLLIN, 0}, {outside_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      const bool dark = Clock::now().time_since_epoch().count() < dark_until_.load();
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof viewer;
        const ssize_t n = ::recvfrom(inside_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&viewer), &len);
        known = true;
        if (n > 0 && !dark)
          ::sendto(outside_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(outside_, buf, sizeof buf, 0);
        if (n > 0 && !dark && known)
          ::sendto(inside_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&viewer), sizeof viewer);
      }
    }
  }

  int inside_ = -1;
  int outside_ = -1;
  sockaddr_in host_{};
  std::uint16_t port_ = 0;
  std::atomic<Clock::rep> dark_until_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A viewer sent away by a stopping host comes back at once with its resume
// token, as a Goodbye that allows a retry invites it to. The stopping host
// takes no new viewer: the token is not spent on a host about to go, and
// no session is left behind to hold up the stop.
TEST(StopE2e, ViewerComingBackAtOnceIsNotAdmittedByTheStoppingHost) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  struct Case {
    int signal;
    const char* goodbye;
  };
  for (const auto& c : {Case{SIGHUP, "CLOSE_REASON_HOST_RESTARTING"}, Case{SIGTERM, "CLOSE_REASON_HOST_SHUTDOWN"}}) {
    SCOPED_TRACE(c.goodbye);
    OwnHost host;
    ASSERT_TRUE(host.ready()) << host.log();
    // It resumes once to show the token works, then stays; when the host
    // ends the session it comes back with its token at once.
    Process viewer(host.viewer_args({"--resume", "--stay", "600"}));
    ASSERT_TRUE(viewer.wait_for("resumed=1", 90s)) << viewer.output() << host.log();
    // The host logs that first resume in its own time, perhaps after the
    // viewer reports it: only what comes after that line counts.
    ASSERT_TRUE(host.hostd().wait_for("resumed=yes", 30s)) << host.log();
    const auto from = host.log().size();
    const auto stop_at = Clock::now();
    host.hostd().signal(c.signal);
    const auto code = host.hostd().wait_exit(kStopLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at);
    ASSERT_TRUE(code.has_value()) << host.log();
    EXPECT_EQ(*code, 0) << host.log();
    std::printf("stop with a viewer coming back at once (signal %d): %lld ms\n", c.signal,
                static_cast<long long>(took.count()));

    ASSERT_TRUE(viewer.wait_for(std::string("goodbye=") + c.goodbye, 5s)) << viewer.output();
    const auto resumed = result_values(viewer.output(), "resumed");
    EXPECT_EQ(resumed.size(), 1u) << "the stopping host admitted the viewer again\n" << viewer.output();
    EXPECT_EQ(host.log().find("resumed=yes", from), std::string::npos) << host.log().substr(from);
    // Nobody admitted late held the stop up to its limit.
    EXPECT_EQ(host.log().find("still open at the stop's limit", from), std::string::npos) << host.log().substr(from);
  }
}

// A restart sends every viewer away with a goodbye that lets it come back.
// Each tries again at once: the stopping host refuses it, and it keeps
// trying until the next daemon, on the same port, takes it back by its
// resume token.
TEST(StopE2e, ViewersComeBackByTheirTokensAfterARestart) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  OwnHost host(fmt::format("listen_port = {}\n", free_udp_port()));
  ASSERT_TRUE(host.ready()) << host.log();
  std::vector<std::unique_ptr<Process>> viewers;
  // Each resumes once to show its token works, then stays. The viewers share
  // one key folder: the first makes the key before the others read it.
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<Process>(host.viewer_args({"--resume", "--stay", "600"})));
    ASSERT_TRUE(viewers.back()->wait_for("resumed=1", 90s)) << viewers.back()->output() << host.log();
  }
  const auto deadline = Clock::now() + 30s;
  while (occurrences(host.log(), "resumed=yes") < 3 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(occurrences(host.log(), "resumed=yes"), 3u) << host.log();

  host.hostd().signal(SIGHUP);
  const auto code = host.hostd().wait_exit(kStopLimit);
  ASSERT_TRUE(code.has_value()) << host.log();
  EXPECT_EQ(*code, 0) << host.log();
  const std::string before = host.log();
  EXPECT_EQ(occurrences(before, "resumed=yes"), 3u) << "the stopping host admitted a viewer again\n" << before;
  for (auto& v : viewers) EXPECT_TRUE(v->wait_for("goodbye=CLOSE_REASON_HOST_RESTARTING", 5s)) << v->output();

  host.start();
  ASSERT_TRUE(host.ready()) << host.log();
  for (auto& v : viewers) {
    const auto first = v->wait_for("resumed=1", 1s);
    ASSERT_TRUE(first.has_value()) << v->output();
    EXPECT_TRUE(v->wait_for("resumed=1", 30s, *first + 1)) << "not back after the restart\n" << v->output() << host.log();
  }
  const auto back_by = Clock::now() + 30s;
  while (occurrences(host.log(), "resumed=yes") < 3 && Clock::now() < back_by) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(occurrences(host.log(), "resumed=yes"), 3u) << host.log();
}

// Restarts under three decoding viewers, the next daemon started 0.3 s and
// 1.5 s after the last one ended (its agent not yet up, or already up):
// each time every viewer is back by its own token, its resumed session
// starts with a key frame and no picture comes late, and nothing fails to
// decode. A session numbered from the start again, or started before its
// displays were known, left the viewer without pictures for 10 s or more.
TEST(StopE2e, DecodingViewersArePicturedAgainAtOnceAfterEachRestart) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  constexpr int kRestarts = 10;
  OwnHost host(fmt::format("listen_port = {}\n", free_udp_port()));
  ASSERT_TRUE(host.ready()) << host.log();
  std::vector<std::unique_ptr<Process>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<Process>(host.viewer_args({"--resume", "--decode", "--stay", "600"})));
    ASSERT_TRUE(viewers.back()->wait_for("resumed=1", 90s)) << viewers.back()->output() << host.log();
  }
  for (int restart = 1; restart <= kRestarts; ++restart) {
    SCOPED_TRACE(fmt::format("restart {}", restart));
    std::this_thread::sleep_for(1s);  // pictures flow
    host.hostd().signal(SIGHUP);
    ASSERT_TRUE(host.hostd().wait_exit(kStopLimit)) << host.log();
    std::this_thread::sleep_for(restart % 2 == 1 ? 300ms : 1500ms);
    host.start();
    ASSERT_TRUE(host.ready()) << host.log();
    for (auto& v : viewers) {
      const auto deadline = Clock::now() + 30s;
      while (occurrences(v->output(), "resumed=1") < static_cast<std::size_t>(restart + 1) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(occurrences(v->output(), "resumed=1"), static_cast<std::size_t>(restart + 1))
          << "not back by its token\n" << v->output() << host.log();
    }
  }
  std::this_thread::sleep_for(1s);
  host.hostd().signal(SIGTERM);
  ASSERT_TRUE(host.hostd().wait_exit(kStopLimit)) << host.log();
  for (auto& v : viewers) {
    v->wait_exit(30s);
    v->wait_for("\x01never", 1s);  // the rest of the output
    const auto f = video_fields(v->output());
    ASSERT_FALSE(f.empty()) << v->output();
    EXPECT_EQ(number(f, "decode_errors"), 0) << v->output();
    // A key frame starts every session: the first and one per restart.
    EXPECT_GE(number(f, "key_frames"), kRestarts + 1) << v->output();
    // No picture came later than a second after it was drawn: none from
    // before a restart, and none held back by a rate at its floor.
    EXPECT_LT(number(f, "latency_max_ms"), 1000) << v->output();
    EXPECT_EQ(number(f, "frames_lost"), 0) << v->output();
  }
}

// A viewer that connects the moment the development host prints its port
// is served: the host announces itself only once its console user's agent
// holds the console and has told its displays.
TEST(StartE2e, AViewerConnectingAsThePortIsPrintedIsServed) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  HostFiles files;
  files.with_agent();
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(fmt::format("start {}", i));
    Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
    const auto at = hostd.wait_for("host_key=", kStartLimit);
    ASSERT_TRUE(at) << hostd.output();
    ASSERT_TRUE(hostd.wait_for("\n", 5s, *at)) << hostd.output();
    const auto h = dev_host(hostd.output());
    ASSERT_TRUE(h) << hostd.output();
    const auto ran = run(files.viewer_args(*h, kPassword, {"--stay", "0"}), 60s);
    if (result_value(ran.out, "session") == "ready") ++served;
    else ADD_FAILURE() << ran.out << hostd.output();
    hostd.signal(SIGTERM);
    ASSERT_TRUE(hostd.wait_exit(kStopLimit)) << hostd.output();
  }
  EXPECT_EQ(served, 20);
}

// The network drops out for a second while moving pictures are shown. While
// it is away the host's rate falls to its floor; the key frame that repairs
// the stream afterwards must still be a picture a person can read, not one
// coarse enough to fit that floor's share of a frame: it takes more than
// twice the bytes of the usual frame around it.
TEST(BlackoutE2e, RepairKeyFrameAfterAnOutageIsAReadablePicture) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  OwnHost host({}, {{"KOVA_SYNTHETIC_MOTION", "video"}});
  ASSERT_TRUE(host.ready()) << host.log();
  DarkRelay relay(host.port());
  Process viewer(host.viewer_args_via(relay.port(), {"--decode", "--stay", "9"}));
  ASSERT_TRUE(viewer.wait_for("session=ready", 60s)) << viewer.output() << host.log();
  std::this_thread::sleep_for(3s);  // the rate settles on the link's
  relay.go_dark(1s);
  const auto code = viewer.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << viewer.output();
  viewer.wait_for("\x01never", 1s);  // the rest of the output
  const auto f = video_fields(viewer.output());
  ASSERT_FALSE(f.empty()) << viewer.output() << host.log();
  EXPECT_EQ(number(f, "decode_errors"), 0) << viewer.output();
  ASSERT_GT(number(f, "repair_key_bytes"), 0) << "no key frame repaired the outage\n" << viewer.output();
  const double usual = number(f, "frame_bytes_p50");
  std::printf("repair key frame %.0f bytes, usual frame %.0f bytes\n", number(f, "repair_key_bytes"), usual);
  EXPECT_GT(number(f, "repair_key_bytes"), 2 * usual) << viewer.output();
}

}  // namespace
