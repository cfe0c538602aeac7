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

#include "e2e_support.hpp"
#include "kova_test/fake_signal_server.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/records/grants.hpp"
#include "local_client.hpp"

namespace {

using namespace kova_e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A viewer logs in with the development password and gets SessionReady; the
// stop tells the agent and the worker to exit and changes no stored file; after a restart
// the stored password still admits the viewer.
TEST(DaemonE2e, PasswordSessionOrderlyStopAndRestart) {
  NEED(kHostd, kAgent, kViewer);
  HostFiles f;
  f.with_agent();
  std::string key;
  {
    Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for(kWorkerAdmitted, kStartLimit)) << hostd.output();
    EXPECT_TRUE(hostd.wait_for("WARN kova_host::runtime: development password set from KOVA_HOST_DEV_PASSWORD", 0s));
    const auto host = dev_host(hostd.output());
    ASSERT_TRUE(host);
    key = host->key;

    const auto v = f.viewer(*host, kPassword, true);
    ASSERT_EQ(v.code, 0) << v.out << hostd.output();
    EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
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
    // The worker, started from the program folder with its own socket, was
    // told to exit too.
    EXPECT_NE(log.find("fake worker ended: exit", stopping), std::string::npos) << log;
    EXPECT_EQ(slurp(f.data / "host.toml"), settings);
    EXPECT_EQ(fs::exists(f.data / "grants.bin"), had_grants);
    EXPECT_EQ(slurp(f.data / "grants.bin"), grants);
  }

  // Restarted without the variable: same identity, the stored password.
  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  EXPECT_EQ(hostd.output().find("development password set"), std::string::npos);
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->key, key);
  const auto v = f.viewer(*host, kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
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
  const auto first = hostd.wait_for(kAgentAdmitted, kStartLimit);
  ASSERT_TRUE(first) << hostd.output();
  const auto agents = children_named(hostd.pid(), "kova-agent");
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);

  const auto restarting = hostd.wait_for("child exited; restarting kind=Gui", kStartLimit, *first);
  ASSERT_TRUE(restarting) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit, *restarting)) << hostd.output();
  const auto now_running = children_named(hostd.pid(), "kova-agent");
  ASSERT_EQ(now_running.size(), 1u);
  EXPECT_NE(now_running[0], agents[0]);

  const auto v = f.viewer(*dev_host(hostd.output()), kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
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

// The app's relay usage request goes through the signalling client the
// running network holds, and the server's figures come back to the app.
TEST(DaemonE2e, AppsUsageRequestReachesTheNetworksSignallingClient) {
  NEED(kHostd, kAgent);
  kova_test::FakeSignalOptions options;
  options.on_request = [](const kova::signal::v1::ClientToSignal& m) -> std::optional<kova::signal::v1::SignalToClient> {
    kova::signal::v1::SignalToClient answer;
    answer.set_id(m.id());
    if (m.has_usage_query()) {
      answer.mutable_usage_result()->set_tenant("account:team");
      answer.mutable_usage_result()->set_today_bytes(12'345);
      answer.mutable_usage_result()->set_month_bytes(678'901);
    }
    return answer;
  };
  kova_test::FakeSignalServer server(options);
  HostFiles f;
  f.with_agent();
  std::ofstream(f.tmp.path() / "ca.pem") << pem_of(server.ca_der());
  Process hostd(f.hostd_args({"--server-ca", (f.tmp.path() / "ca.pem").string(), "--signal-url", server.url()}));
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  // The app is served as the console user's front end (or as root).
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();

  LocalClient app(f.data / "run" / "control.sock");
  ASSERT_TRUE(app.connected()) << hostd.output();
  ASSERT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
  auto ask = app.request();
  ask.mutable_get_usage();
  const auto answered = app.call(ask);
  ASSERT_TRUE(answered) << hostd.output();
  ASSERT_TRUE(answered->has_usage()) << answered->error().text().code() << hostd.output();
  EXPECT_EQ(answered->usage().tenant(), lv1::UsageTenant::USAGE_TENANT_ACCOUNT);
  EXPECT_EQ(answered->usage().today_bytes(), 12'345u);
  EXPECT_EQ(answered->usage().month_bytes(), 678'901u);
  expect_orderly_stop(hostd);
}

// An unreadable --server-ca keeps the network side down and retried; a
// SIGTERM in the retry wait ends the daemon at once.
// A server CA file that is not there is refused once at the start, with its
// path, as a command line that cannot work; no network start is tried (each
// would fail the same way, with growing waits).
TEST(DaemonE2e, MissingServerCaIsRefusedOnceWithThePath) {
  NEED(kHostd);
  HostFiles f;
  const auto missing = f.tmp.path() / "missing.pem";
  const auto r = run(f.hostd_args({"--server-ca", missing.string()}), 60s);
  ASSERT_TRUE(r.code.has_value());
  EXPECT_EQ(*r.code, 2) << r.out;
  EXPECT_NE(r.out.find("error: invalid value for '--server-ca <SERVER_CA>': read " + missing.string() +
                       ": No such file or directory"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("network side not running"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kova-hostd running"), std::string::npos) << r.out;
}

}  // namespace
