// kova-hostd end to end: the daemon, its agent and the test viewer as real
// processes over loopback; a signalling server of the tests in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
#include "kova_wire/local/operation_digest.hpp"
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

// An unreadable --server-ca keeps the network side down and retried while
// the local API serves; once the file is there, the next network start
// reads it and registers.
TEST(DaemonE2e, UnreadableServerCaIsRetriedUntilTheFileIsThere) {
  NEED(kHostd);
  kova_test::FakeSignalServer server;
  HostFiles f;
  const auto ca = f.tmp.path() / "ca.pem";
  Process hostd(f.hostd_args({"--server-ca", ca.string(), "--signal-url", server.url()}));
  ASSERT_TRUE(hostd.wait_for("network side not running: read " + ca.string() + ": No such file or directory retry_in=2s",
                             kStartLimit))
      << hostd.output();
  LocalClient app(f.data / "run" / "control.sock");
  ASSERT_TRUE(app.connected()) << hostd.output();
  ASSERT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
  std::ofstream(ca) << pem_of(server.ca_der());
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  EXPECT_TRUE(hostd.wait_for("kova_id=host-1", 0s)) << hostd.output();
  expect_orderly_stop(hostd);
}

// A CA file named in a folder everyone may write, where another user put
// something first: a FIFO nobody writes, a link to a good CA file, that
// user's own copy of the good CA file, a file others may write. None is
// trusted, the log names the rule, the local API answers meanwhile and a
// stop still ends the daemon.
TEST(DaemonE2e, ServerCaPlantedInASharedFolderIsRefusedWithItsRule) {
  NEED(kHostd);
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
  struct Case {
    std::string name;
    std::function<void(const fs::path& ca, const fs::path& good)> plant;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& ca, const fs::path&) { ASSERT_EQ(::mkfifo(ca.c_str(), 0644), 0); },
       "refused: a FIFO, not a regular file"},
      {"link", [](const fs::path& ca, const fs::path& good) { fs::create_symlink(good, ca); },
       "refused: a symbolic link"},
      {"other user's",
       [](const fs::path& ca, const fs::path& good) {
         fs::copy_file(good, ca);
         ASSERT_EQ(::chown(ca.c_str(), 65534, 65534), 0);
       },
       "refused: owned by uid 65534, neither the daemon's user nor root"},
      {"others may write",
       [](const fs::path& ca, const fs::path& good) {
         fs::copy_file(good, ca);
         fs::permissions(ca, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
       },
       "refused: writable by its group or others (mode 0646)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova_test::FakeSignalServer server;
    HostFiles f;
    const auto shared = f.tmp.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto good = f.tmp.path() / "good.pem";
    std::ofstream(good) << pem_of(server.ca_der());
    const auto ca = shared / "ca.pem";
    c.plant(ca, good);
    if (HasFatalFailure()) return;

    Process hostd(f.hostd_args({"--server-ca", ca.string(), "--signal-url", server.url()}));
    ASSERT_TRUE(hostd.wait_for("network side not running: read " + ca.string() + ": " + c.rule, kStartLimit))
        << hostd.output();
    LocalClient app(f.data / "run" / "control.sock");
    ASSERT_TRUE(app.connected()) << hostd.output();
    const auto asked = Clock::now();
    EXPECT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
    auto ask = app.request();
    ask.mutable_get_snapshot();
    const auto snapshot = app.call(ask, 5s);
    EXPECT_LT(Clock::now() - asked, 5s);
    EXPECT_TRUE(snapshot && snapshot->has_snapshot()) << hostd.output();
    EXPECT_FALSE(hostd.wait_for("network ready", 0s)) << hostd.output();
    expect_orderly_stop(hostd);
  }
}

// signal_url values the signalling client cannot connect with: no host, a
// port out of range, a space, an IPv6 literal left open, a host outside
// ASCII, an empty host before the port.
const std::vector<std::string> kUnusableSignalUrls = {
    "wss://", "wss://host:99999/x", "wss://a b/x", "wss://[::1/x", "wss://h\u00f4st.example/x", "wss://:443/x",
};

std::size_t count_of(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The start's line about `url`, its value quoted where the log quotes it.
std::string error_line_of(const std::string& url) {
  const bool quoted = url.find_first_of(" \"") != std::string::npos;
  return "ERROR kova_host::runtime: signal_url is not a usable wss URL; signalling is off until it is changed "
         "signal_url=" + (quoted ? "\"" + url + "\"" : url) + " file=";
}

// A settings file whose signal_url cannot work (edited by hand, or written
// by an older build): the host starts with signalling off and says so once,
// the app reads the settings, and a viewer connects directly.
TEST(DaemonE2e, UnusableSignalUrlInTheFileStartsTheHostWithSignallingOff) {
  NEED(kHostd, kAgent, kViewer);
  for (const auto& url : kUnusableSignalUrls) {
    SCOPED_TRACE(url);
    HostFiles f;
    f.with_agent();
    std::ofstream(f.data / "host.toml") << "access_mode = \"unattended\"\nsignal_url = \"" << url << "\"\n";
    Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();

    LocalClient app(f.data / "run" / "control.sock");
    ASSERT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
    auto ask = app.request();
    ask.mutable_get_snapshot();
    const auto snapshot = app.call(ask);
    ASSERT_TRUE(snapshot && snapshot->has_snapshot()) << hostd.output();
    EXPECT_EQ(snapshot->snapshot().settings().signal_url(), url);
    EXPECT_TRUE(snapshot->snapshot().status().kova_id().empty());

    const auto v = f.viewer(*dev_host(hostd.output()), kPassword);
    EXPECT_EQ(v.code, 0) << v.out << hostd.output();
    EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
    const auto log = hostd.output();
    EXPECT_EQ(count_of(log, " ERROR "), 1u) << log;
    EXPECT_EQ(count_of(log, error_line_of(url)), 1u) << log;
    expect_orderly_stop(hostd);
  }
}

std::uint64_t settings_revision(LocalClient& app) {
  auto ask = app.request();
  ask.mutable_get_snapshot();
  const auto answer = app.call(ask);
  return answer && answer->has_snapshot() ? answer->snapshot().settings_revision() : 0;
}

// The app's change of signal_url (with an empty directory key unless
// `with_key` is false), with a capability for exactly it, as the app sends it.
std::optional<lv1::LocalResponse> set_signal_url(LocalClient& app, const std::string& url, bool with_key = true) {
  lv1::UpdateSettings change;
  change.set_expected_revision(settings_revision(app));
  change.mutable_patch()->set_signal_url(url);
  if (with_key) change.mutable_patch()->set_directory_key("");
  auto begin = app.request();
  begin.mutable_begin_admin()->set_method(std::string(kova_wire::local::kUpdateSettingsMethod));
  begin.mutable_begin_admin()->set_operation_sha256(kova_wire::local::operation_digest(change));
  const auto challenge = app.call(begin);
  auto finish = app.request();
  if (challenge && challenge->has_admin_challenge())
    finish.mutable_finish_admin()->set_nonce(challenge->admin_challenge().nonce());
  const auto capability = app.call(finish);
  if (capability && capability->has_admin_capability())
    change.set_admin_capability(capability->admin_capability().token());
  auto update = app.request();
  update.set_update_settings(std::move(change));
  return app.call(update);
}

// The app mends it: every value the start could not use is refused with the
// setting and the rule it breaks and changes nothing, a usable one is saved,
// and the next start registers with that server.
TEST(DaemonE2e, AppMendsTheSignalUrlAndTheNextStartRegisters) {
  NEED(kHostd);
  if (::geteuid() != 0) GTEST_SKIP() << "an administrator capability without a proof needs root";
  kova_test::FakeSignalServer server;
  HostFiles f;
  const auto ca = f.tmp.path() / "ca.pem";
  std::ofstream(ca) << pem_of(server.ca_der());
  std::ofstream(f.data / "host.toml") << "access_mode = \"unattended\"\nsignal_url = \"wss://a b/x\"\n";
  const auto args = f.hostd_args({"--server-ca", ca.string()});
  {
    Process hostd(args);
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    EXPECT_EQ(count_of(hostd.output(), error_line_of("wss://a b/x")), 1u) << hostd.output();
    LocalClient app(f.data / "run" / "control.sock");
    ASSERT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
    const auto file = slurp(f.data / "host.toml");
    const auto before = settings_revision(app);
    for (const auto& url : kUnusableSignalUrls) {
      SCOPED_TRACE(url);
      const auto answer = set_signal_url(app, url);
      ASSERT_TRUE(answer && answer->has_error()) << hostd.output();
      EXPECT_EQ(answer->error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
      EXPECT_EQ(answer->error().text().code(), "local.error.invalid_setting");
      // The setting and the rule it breaks, for the app to show.
      EXPECT_EQ(answer->error().text().args().at("setting"), "signal_url");
      EXPECT_EQ(answer->error().text().args().at("reason"), "signal_url must be a wss:// URL");
      EXPECT_EQ(answer->error().text().fallback(), "invalid setting: signal_url must be a wss:// URL");
    }
    // A URL sent without its directory key.
    const auto alone = set_signal_url(app, server.url(), false);
    ASSERT_TRUE(alone && alone->has_error()) << hostd.output();
    EXPECT_EQ(alone->error().text().code(), "local.error.invalid_setting");
    EXPECT_EQ(alone->error().text().args().at("setting"), "signal_url");
    EXPECT_EQ(alone->error().text().fallback(), "invalid setting: signal_url and directory_key change together");
    EXPECT_EQ(settings_revision(app), before);
    EXPECT_EQ(slurp(f.data / "host.toml"), file);
    const auto saved = set_signal_url(app, server.url());
    ASSERT_TRUE(saved && saved->has_mutation()) << (saved ? saved->error().text().code() : "") << hostd.output();
    expect_orderly_stop(hostd);
  }
  Process hostd(args);
  ASSERT_TRUE(hostd.wait_for("network ready", kStartLimit)) << hostd.output();
  EXPECT_TRUE(hostd.wait_for("kova_id=host-1", 0s)) << hostd.output();
  EXPECT_EQ(count_of(hostd.output(), " ERROR "), 0u) << hostd.output();
  EXPECT_GE(server.record().registrations, 1u);
  expect_orderly_stop(hostd);
}

// A signal_url whose server does not answer (a loopback port nobody listens
// on) fails every network start: no viewer gets in, and each retried line
// says signal_url is why and how to clear it. The app clears it, and the
// next try brings the network up for direct viewers.
TEST(DaemonE2e, UnreachableSignalServerKeepsViewersOutUntilTheAppClearsIt) {
  NEED(kHostd, kAgent, kViewer);
  if (::geteuid() != 0) GTEST_SKIP() << "an administrator capability without a proof needs root";
  const std::string url = fmt::format("wss://127.0.0.1:{}/x", closed_port());
  HostFiles f;
  f.with_agent();
  std::ofstream(f.data / "host.toml") << "access_mode = \"unattended\"\nsignal_url = \"" << url << "\"\n";
  Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  const std::string line = "ERROR kova_host::runtime: network side not running: signal " + url + ": ";
  const std::string remedy =
      "; no viewer can connect while the network side is down for signal_url: change or clear it in the app (the "
      "next try uses that), or remove the signal_url line from " + (f.data / "host.toml").string() +
      " and start kova-hostd again retry_in=";
  ASSERT_TRUE(hostd.wait_for(remedy + "4s", kStartLimit)) << hostd.output();
  const auto log = hostd.output();
  EXPECT_EQ(count_of(log, line), 2u) << log;
  EXPECT_EQ(count_of(log, remedy), 2u) << log;
  EXPECT_EQ(log.find("development host"), std::string::npos) << log;

  LocalClient app(f.data / "run" / "control.sock");
  ASSERT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << hostd.output();
  const auto cleared = set_signal_url(app, "");
  ASSERT_TRUE(cleared && cleared->has_mutation()) << hostd.output();
  ASSERT_TRUE(hostd.wait_for("development host", 20s)) << hostd.output();
  const auto v = f.viewer(*dev_host(hostd.output()), kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
  expect_orderly_stop(hostd);
}

// Ctrl-C at the terminal reaches the daemon and its children together: the
// children's links break as the stop begins, which is no fault, and the
// daemon's last line says it stopped.
TEST(DaemonE2e, CtrlCStopsInOrderAndSaysSo) {
  NEED(kHostd, kAgent);
  HostFiles f;
  f.with_agent();
  Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kWorkerAdmitted, kStartLimit)) << hostd.output();
  const auto before_stop = hostd.output().size();
  ::kill(-hostd.pid(), SIGINT);  // the daemon leads its process group, as a shell's job does
  const auto code = hostd.wait_exit(kStopLimit);
  ASSERT_TRUE(code.has_value()) << hostd.output();
  EXPECT_EQ(*code, 0) << hostd.output();
  hostd.wait_for("\x01never", 1s);  // what the children still wrote
  const auto log = hostd.output().substr(before_stop);
  const auto stopping = log.find("INFO kova_host::runtime: stopping restart=false\n");
  const auto stopped = log.find("INFO kova_host::runtime: kova-hostd stopped restart=false\n");
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(log.find("child disconnected: io:"), std::string::npos) << log;
  EXPECT_EQ(log.find("child exited; restarting"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, " ERROR "), 0u) << log;
}

}  // namespace
