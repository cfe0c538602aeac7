// What a viewer sees when the host fails it or stops under it, through the
// real programs: kova-hostd in development mode with its fake agent, and
// kova-viewer as a process. A stopping host admits nobody; the viewers it
// sent away find out what they may do next.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "e2e_support.hpp"

namespace {

using namespace kova_e2e;

// A development host of its own with the fake agent and the file worker.
class OwnHost {
 public:
  explicit OwnHost(const std::string& settings = {}) {
    files_.with_agent();
    if (!settings.empty()) std::ofstream(files_.data / "host.toml", std::ios::app) << settings;
    hostd_.emplace(files_.hostd_args(), std::map<std::string, std::string>{{"KOVA_HOST_DEV_PASSWORD", kPassword}});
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

 private:
  HostFiles files_;
  std::optional<Process> hostd_;
  DevHost host_;
  bool ready_ = false;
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
    EXPECT_EQ(host.log().find("resumed: true", from), std::string::npos) << host.log().substr(from);
    // Nobody admitted late held the stop up to its limit.
    EXPECT_EQ(host.log().find("still open at the stop's limit", from), std::string::npos) << host.log().substr(from);
  }
}

}  // namespace
