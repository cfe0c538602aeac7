// A remembered approval end to end: the person at the host accepts a viewer
// through the local control socket, and the device grant it leaves behind
// admits that viewer again after the daemon has been restarted.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_trust/records/grants.hpp"
#include "kova_wire/local/approval.hpp"
#include "local_client.hpp"

namespace {

using namespace kova_e2e;

// The console user's client of the local API, as the app would be.
using ControlClient = LocalClient;

struct ApprovalHost : HostFiles {
  ApprovalHost() { std::ofstream(data / "host.toml") << "access_mode = \"approval\"\n"; }

  std::vector<std::string> viewer_args(const DevHost& h, const std::string& how, const fs::path& key_dir) const {
    return {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", h.port), "--host-key", h.key, "--keys",
            key_dir.string(), how};
  }
};

// The console user's client, once the daemon takes it as the console
// frontend and it follows the approvals; null when it never became one.
// `boot_id` is the daemon's, for the decisions.
std::unique_ptr<ControlClient> approval_frontend(const HostFiles& f, std::string& boot_id) {
  lv1::LocalRequest hello;
  hello.set_id(1);
  hello.mutable_hello()->set_major_(1);
  // The client becomes the console frontend once the daemon has granted the
  // console to the agent, just after admitting it: until then it says hello
  // again on a fresh connection.
  for (const auto until = std::chrono::steady_clock::now() + kStartLimit;;) {
    auto client = std::make_unique<ControlClient>(f.data / "run" / "control.sock");
    if (!client->connected()) return nullptr;
    const auto welcomed = client->call(hello);
    if (!welcomed || !welcomed->has_hello()) return nullptr;
    const auto& caps = welcomed->hello().capabilities();
    boot_id = welcomed->hello().daemon_boot_id();
    if (std::find(caps.begin(), caps.end(), lv1::LocalCapability::LOCAL_CAPABILITY_APPROVAL_UI) != caps.end()) {
      lv1::LocalRequest subscribe;
      subscribe.set_id(2);
      subscribe.mutable_subscribe()->add_topics(lv1::LocalTopic::LOCAL_TOPIC_APPROVAL);
      const auto subscribed = client->call(subscribe);
      if (!subscribed || subscribed->has_error()) return nullptr;
      return client;
    }
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// In approval mode: a viewer asks, the console user's client accepts with
// "remember", the viewer gets its session; after SIGTERM and a restart on the
// same data folder the viewer's key alone admits it, while another key is
// refused its grant.
TEST(DaemonE2e, RememberedApprovalAdmitsByGrantAfterRestart) {
  NEED(kHostd, kAgent, kViewer);
  ApprovalHost f;
  f.with_agent();
  {
    Process hostd(f.hostd_args());
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
    const auto host = dev_host(hostd.output());
    ASSERT_TRUE(host);

    std::string boot_id;
    std::unique_ptr<ControlClient> client = approval_frontend(f, boot_id);
    ASSERT_TRUE(client) << hostd.output();
    ControlClient& app = *client;

    Process viewer(f.viewer_args(*host, "--approval", f.keys));
    const auto pending = app.wait_approval(kStartLimit);
    ASSERT_TRUE(pending) << viewer.output() << hostd.output();
    kova::v1::Permissions chosen;
    chosen.set_view(true);
    chosen.set_control(true);
    // The prompt must have been on screen for a moment before an accept counts.
    std::optional<lv1::LocalResponse> decided;
    for (std::uint64_t id = 3; id < 40; ++id) {
      lv1::LocalRequest decide;
      decide.set_id(id);
      decide.set_decide_approval(kova_wire::local::make_decision(*pending, boot_id, true, chosen, true));
      decided = app.call(decide);
      if (!decided || !decided->has_error() || decided->error().text().code() != "local.error.approval_too_early") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(decided) << hostd.output();
    ASSERT_FALSE(decided->has_error()) << decided->error().text().fallback() << "\n" << hostd.output();

    ASSERT_EQ(viewer.wait_exit(kStartLimit), 0) << viewer.output() << hostd.output();
    EXPECT_NE(viewer.output().find("session=ready"), std::string::npos) << viewer.output();
    // One grant, limited to the user who answered and to what was chosen.
    const auto bytes = slurp(f.data / "grants.bin");
    const auto grants = kova_trust::grants::decode_grants_file(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(grants && grants->size() == 1u) << hostd.output();
    EXPECT_EQ(grants->front().user, ::getuid());
    kova_trust::grants::Permissions expected;
    expected.view = expected.control = true;
    EXPECT_EQ(grants->front().permissions, expected);
    expect_orderly_stop(hostd);
  }

  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);
  const auto granted = run(f.viewer_args(*host, "--grant", f.keys), 60s);
  EXPECT_EQ(granted.code, 0) << granted.out << hostd.output();
  EXPECT_NE(granted.out.find("session=ready"), std::string::npos) << granted.out;

  const auto stranger = run(f.viewer_args(*host, "--grant", f.tmp.path() / "other-keys"), 60s);
  EXPECT_EQ(stranger.code, 1) << stranger.out << hostd.output();
  EXPECT_EQ(stranger.out.find("session=ready"), std::string::npos) << stranger.out;
  EXPECT_NE(stranger.out.find("authentication refused"), std::string::npos) << stranger.out;
  expect_orderly_stop(hostd);
}

// A viewer that dies while the person at the Mac is asked about it leaves
// its connection open until QUIC finds it silent. The daemon stopping
// meanwhile ends that login at once: the stop does not wait out its limit.
TEST(DaemonE2e, StopEndsALoginWhoseViewerDiedAtOnce) {
  NEED(kHostd, kAgent, kViewer);
  ApprovalHost f;
  f.with_agent();
  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);
  std::string boot_id;
  auto app = approval_frontend(f, boot_id);
  ASSERT_TRUE(app) << "the test's client is not the console frontend\n" << hostd.output();

  Process viewer(f.viewer_args(*host, "--approval", f.keys));
  ASSERT_TRUE(app->wait_approval(kStartLimit)) << viewer.output() << hostd.output();
  ::kill(viewer.pid(), SIGKILL);
  ASSERT_TRUE(viewer.wait_exit(kStartLimit));

  const auto from = hostd.output().size();
  hostd.signal(SIGTERM);
  const auto code = hostd.wait_exit(kStopLimit);
  ASSERT_TRUE(code.has_value()) << hostd.output();
  EXPECT_EQ(*code, 0) << hostd.output();
  const std::string stop = hostd.output().substr(from);
  EXPECT_EQ(stop.find("still open at the stop's limit"), std::string::npos) << stop;
  EXPECT_NE(stop.find("the host is shutting down"), std::string::npos) << stop;
}

// A login the host cannot admit is its refusal, and says why. With no
// host.toml (the approval mode, which admits no password) and nobody at the
// app: a password login is refused as the access mode admits none, a device
// grant the host does not hold as such, and an approval at once as nobody
// is there to give it, with no prompt promising a wait first. The same
// with nobody on the console at all. The viewer prints the reason the
// host's Goodbye gives; the host logs and audits the end as its refusal,
// not as the viewer leaving.
TEST(DaemonE2e, RefusedLoginsSayWhyAndAreTheHostsRefusals) {
  NEED(kHostd, kAgent, kViewer);
  struct Case {
    std::vector<std::string> how;
    const char* failure;  // of the AuthResult
    const char* code;     // of the Goodbye's text
    const char* why;
  };
  const Case cases[] = {
      {{"--password", "secret"}, "AUTH_FAILURE_POLICY", "auth.policy", "the host's access mode admits no password"},
      {{"--grant"}, "AUTH_FAILURE_POLICY", "auth.policy", "the host holds no device grant for this viewer's key"},
      {{"--approval"}, "AUTH_FAILURE_NO_ONE_THERE", "auth.no_one_there", "no one at the host"},
  };
  for (const bool console_user : {true, false}) {
    SCOPED_TRACE(console_user ? "a console user without the app" : "nobody on the console");
    HostFiles f;
    fs::remove(f.data / "host.toml");
    if (console_user) f.with_agent();
    Process hostd(f.hostd_args());
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    if (console_user) ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
    const auto host = dev_host(hostd.output());
    ASSERT_TRUE(host);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.how.front());
      std::vector<std::string> args = {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host->port),
                                       "--host-key", host->key, "--keys", f.keys.string()};
      args.insert(args.end(), c.how.begin(), c.how.end());
      const auto from = hostd.output().size();
      const auto r = run(args, 60s);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find(fmt::format("auth={}\n", c.failure)), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("awaiting_approval="), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(fmt::format("goodbye: CLOSE_REASON_AUTH_FAILED {}\n", c.code)), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(fmt::format("kova-viewer: authentication refused: {} ({})", c.failure, c.why)),
                std::string::npos)
          << r.out;
      const std::string ended = fmt::format("session ended outcome=\"authentication failed: {}\"", c.why);
      EXPECT_TRUE(hostd.wait_for(ended, 10s, from)) << hostd.output().substr(from);
    }
    const std::string audit = slurp(f.data / "audit.log");
    for (const Case& c : cases) {
      EXPECT_NE(audit.find(fmt::format("\"text\":\"ended: authentication failed: {} (", c.why)), std::string::npos)
          << audit;
    }
    EXPECT_EQ(audit.find("viewer left during authentication"), std::string::npos) << audit;
    expect_orderly_stop(hostd);
  }
}

}  // namespace
