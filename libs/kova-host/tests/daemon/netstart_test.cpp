// The network start's pure parts and the daemon run's network loop and stop,
// on the manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "host_test_util.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_host/run/netstart.hpp"
#include "kova_session/streams/tunnel.hpp"
#include "kova_session/handshake/viewer_cert.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova/signal/v1/common.kova.hpp"
#include <fmt/format.h>
#include "kova_net/attempt/upgrade.hpp"
#include "kova_host/run/runtime.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service/service_fixture.hpp"

namespace kova_host {
namespace {

using namespace std::chrono_literals;
using kova::v1::AuthMethod;

TEST(Netstart, LanAddressFilter) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},        {"127.0.0.1", true},     {"172.16.0.1", true},    {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.1", true},   {"192.169.0.1", false},  {"169.254.7.7", true},
      {"100.64.0.1", true},      {"100.127.255.255", true}, {"100.128.0.1", false}, {"8.8.8.8", false},
      {"fe80::1", true},         {"febf::1", true},       {"fec0::1", false},      {"fc00::1", true},
      {"fdff::1", true},         {"::1", true},           {"::2", false},          {"2001:db8::1", false},
      {"::ffff:192.168.0.1", true}, {"::ffff:1.2.3.4", false},
  };
  for (const auto& [text, lan] : cases) {
    const auto ip = kova_net::IpAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(netstart::is_lan_address(*ip), lan) << text;
  }
}

TEST(Netstart, VirtualMachineProbe) {
  const std::pair<std::string_view, bool> outputs[] = {{"1\n", true}, {" 1 ", true}, {"0", false},
                                                       {"", false},    {"11", false}, {"1 1", false}};
  for (const auto& [out, vm] : outputs) EXPECT_EQ(netstart::vm_answer(true, out), vm) << out;
  EXPECT_FALSE(netstart::vm_answer(false, "1\n"));

  testing::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  };
  EXPECT_TRUE(netstart::probe_virtual_machine(script("one", "[ \"$1 $2\" = \"-n kern.hv_vmm_present\" ] && echo 1")));
  EXPECT_FALSE(netstart::probe_virtual_machine(script("zero", "echo 0")));
  EXPECT_FALSE(netstart::probe_virtual_machine(script("fails", "echo 1; exit 1")));
  EXPECT_FALSE(netstart::probe_virtual_machine(dir.path() / "missing"));
}

TEST(Netstart, ServerCaFileTexts) {
  testing::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  const auto two = write("two.pem",
                         "junk\n-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n"
                         "-----BEGIN PRIVATE KEY-----\nBAU=\n-----END PRIVATE KEY-----\n"
                         "-----BEGIN CERTIFICATE-----\nBAUG\nBw==\n-----END CERTIFICATE-----\n");
  const auto read = netstart::read_server_ca(two);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6, 7}}));

  const auto key_only = write("key.pem", "-----BEGIN PRIVATE KEY-----\nBAU=\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(netstart::read_server_ca(key_only).error(), key_only.string() + " has no certificate");
  const auto unended = write("bad.pem", "-----BEGIN CERTIFICATE-----\nAQID\n");
  EXPECT_TRUE(netstart::read_server_ca(unended).error().starts_with("parse " + unended.string() + ": "));
  const auto not_base64 = write("b64.pem", "-----BEGIN CERTIFICATE-----\nA*ID\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(netstart::read_server_ca(not_base64).error().starts_with("parse " + not_base64.string() + ": "));
  const auto missing = dir.path() / "missing.pem";
  EXPECT_EQ(netstart::read_server_ca(missing).error(), "read " + missing.string() + ": No such file or directory");
}

// What another user may have put at the path, or may still change, is
// refused with its rule and read no further; a FIFO without a writer does not
// hold the caller.
TEST(Netstart, ServerCaFileNotTheDaemonsOwnIsRefusedWithItsRule) {
  testing::TempDir dir;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  const auto good = dir.path() / "good.pem";
  std::ofstream(good) << pem;
  ::chmod(good.c_str(), 0644);
  ASSERT_TRUE(netstart::read_server_ca(good));
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<bool(const std::filesystem::path&)> plant;  // false: cannot be made here
    std::string rule;
  };
  const Case cases[] = {
      {"fifo", [](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "a FIFO, not a regular file"},
      {"folder", [](const auto& p) { return std::filesystem::create_directory(p); }, "not a regular file"},
      {"link", [&](const auto& p) { return ::symlink(good.c_str(), p.c_str()) == 0; }, "a symbolic link"},
      {"another user's",
       [&](const auto& p) {
         std::ofstream(p) << pem;
         return root && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       "owned by uid 65534, neither the daemon's user nor root"},
      {"group writable",
       [&](const auto& p) {
         std::ofstream(p) << pem;
         return ::chmod(p.c_str(), 0664) == 0;
       },
       "writable by its group or others (mode 0664)"},
      {"world writable",
       [&](const auto& p) {
         std::ofstream(p) << pem;
         return ::chmod(p.c_str(), 0606) == 0;
       },
       "writable by its group or others (mode 0606)"},
      {"larger than the bound",
       [&](const auto& p) {
         std::ofstream out(p);
         out << pem;
         out << std::string(1 << 20, '\n');
         return true;
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (c.name + ".pem");
    if (!c.plant(path)) {
      EXPECT_FALSE(root) << "could not plant as root";
      continue;
    }
    const auto read = netstart::read_server_ca(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "read " + path.string() + ": refused: " + c.rule);
  }
}

TEST(Netstart, AdmissionMethodsByAccessMode) {
  using settings::AccessMode;
  const std::vector<AuthMethod> unattended{AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
                                           AuthMethod::AUTH_METHOD_ONE_TIME_CODE};
  const std::vector<AuthMethod> approval{AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_APPROVAL};
  auto both = unattended;
  both.push_back(AuthMethod::AUTH_METHOD_APPROVAL);
  EXPECT_EQ(netstart::access_methods(AccessMode::Approval, false), approval);
  EXPECT_EQ(netstart::access_methods(AccessMode::OrgOnly, true), approval);
  EXPECT_EQ(netstart::access_methods(AccessMode::Unattended, true), unattended);
  EXPECT_EQ(netstart::access_methods(AccessMode::ApprovalOrUnattended, false), unattended);
  EXPECT_EQ(netstart::access_methods(AccessMode::ApprovalOrUnattended, true), both);
}

// Inside a virtual machine the host always saves CPU; elsewhere the setting
// counts as it is at each call.
TEST(Netstart, LowCpuPredicate) {
  auto cell = std::make_shared<settings::SettingsCell>("host.toml", settings::Settings{});
  const auto vm = netstart::low_cpu_predicate(true, cell);
  const auto host = netstart::low_cpu_predicate(false, cell);
  EXPECT_TRUE(vm());
  EXPECT_FALSE(host());
  settings::Settings changed;
  changed.low_cpu = true;
  testing::TempDir dir;
  auto saved_cell = std::make_shared<settings::SettingsCell>(dir.path() / "host.toml", settings::Settings{});
  const auto saved = netstart::low_cpu_predicate(false, saved_cell);
  EXPECT_FALSE(saved());
  ASSERT_TRUE(saved_cell->save(saved_cell->revision(), changed));
  EXPECT_TRUE(saved());
}

// The viewer's candidates reach the attempt with their fields, credentials
// only when given; an endpoint that is gone upgrades nothing.
TEST(Netstart, PathUpgradeOfAConnection) {
  kova::v1::PathCandidates in;
  auto* c = &in.mutable_candidates()->emplace_back();
  c->set_kind(kova::v1::PathCandidateKind::PATH_CANDIDATE_KIND_SERVER_REFLEXIVE);
  c->set_addr("198.51.100.4:5000");
  c->set_priority(7);
  c->set_foundation("f2");
  c->set_network_id(3);
  c->set_tcp(true);
  in.set_generation(2);
  auto out = netstart::remote_upgrade(in);
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.candidates[0].kind(), 3);
  EXPECT_EQ(out.candidates[0].addr(), "198.51.100.4:5000");
  EXPECT_EQ(out.candidates[0].priority(), 7u);
  EXPECT_EQ(out.candidates[0].foundation(), "f2");
  EXPECT_EQ(out.candidates[0].network_id(), 3u);
  EXPECT_TRUE(out.candidates[0].tcp());
  EXPECT_EQ(out.generation, 2u);
  EXPECT_FALSE(out.credentials);
  in.mutable_ice()->set_ufrag("vwr2");
  in.mutable_ice()->set_pwd("abcdefghijklmnopqrstuv");
  out = netstart::remote_upgrade(in);
  ASSERT_TRUE(out.credentials);
  EXPECT_EQ(out.credentials->ufrag, "vwr2");

  const auto lookup = netstart::endpoint_lookup({});
  EXPECT_EQ(lookup(netstart::ConnectionKey{1}), nullptr);
}

// The host's side of an upgrade reaches the viewer with every candidate and
// the credentials, and reads back as the attempt would take it.
TEST(Netstart, HostPathCandidates) {
  kova_net::UpgradeParams params;
  params.generation = 4;
  params.ufrag = "hst1";
  params.pwd = "abcdefghijklmnopqrstuvwx";
  kova::signal::v1::Candidate c;
  c.set_kind(1);
  c.set_addr("192.168.1.20:4500");
  c.set_priority(99);
  c.set_foundation("h1");
  params.candidates.push_back(c);
  const auto out = netstart::local_path_candidates(params);
  EXPECT_EQ(out.generation(), 4u);
  EXPECT_TRUE(out.done());
  EXPECT_EQ(out.ice().ufrag(), "hst1");
  EXPECT_EQ(out.ice().pwd(), "abcdefghijklmnopqrstuvwx");
  ASSERT_EQ(out.candidates().size(), 1u);
  EXPECT_EQ(out.candidates()[0].kind(), kova::v1::PathCandidateKind::PATH_CANDIDATE_KIND_HOST);
  EXPECT_EQ(out.candidates()[0].addr(), "192.168.1.20:4500");
  EXPECT_EQ(out.candidates()[0].priority(), 99u);
  const auto back = netstart::remote_upgrade(out);
  ASSERT_EQ(back.candidates.size(), 1u);
  EXPECT_EQ(back.candidates[0], c);
  EXPECT_EQ(back.generation, 4u);
}

// The tunnel_allow setting as the sessions' policy: an empty list lets
// nothing through; hosts compare byte for byte; ":port" narrows an entry to
// one port; entries that name no usable destination are left out.
TEST(Netstart, TunnelPolicyFromTheSetting) {
  struct Case {
    std::vector<std::string> allow;
    std::vector<std::tuple<std::string, std::uint32_t, bool>> tries;
  };
  const Case cases[] = {
      {{}, {{"localhost", 22, false}, {"127.0.0.1", 22, false}, {"::1", 22, false}}},
      {{"localhost", "127.0.0.1", "::1"},
       {{"localhost", 22, true},
        {"127.0.0.1", 65'535, true},
        {"::1", 5432, true},
        {"[::1]", 22, false},
        {"LOCALHOST", 22, false},
        {"127.0.0.2", 22, false},
        {"localhost", 0, false}}},
      {{"db.local:5432", "[::1]:22"},
       {{"db.local", 5432, true},
        {"db.local", 5433, false},
        {"db.local.", 5432, false},
        {"[::1]", 22, true},
        {"[::1]", 23, false},
        {"::1", 22, false}}},
      {{"", ":22", "host:0", "host:70000"}, {{"host", 22, false}, {"", 22, false}}},
  };
  for (const auto& c : cases) {
    const auto policy = netstart::tunnel_policy(c.allow);
    for (const auto& [host, port, allowed] : c.tries) {
      EXPECT_EQ(policy.allows(host, port), allowed) << host << ":" << port << " with " << c.allow.size() << " entries";
    }
  }
}

// The directory key of the settings becomes the one issuer of viewer
// certificates; a text that holds no 32-byte key gives none.
TEST(Netstart, IssuerKeysFromTheDirectoryKey) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", i + 1);
  const auto keys = netstart::issuer_keys(hex);
  ASSERT_EQ(keys.size(), 1u);
  std::vector<std::uint8_t> key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(i + 1));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), keys[0].ed25519.begin()));
  const auto digest = kova_trust::crypto::sha256(key);
  EXPECT_TRUE(std::equal(keys[0].id.begin(), keys[0].id.end(), digest.begin()));
  EXPECT_TRUE(netstart::issuer_keys("").empty());
  EXPECT_TRUE(netstart::issuer_keys(hex.substr(2)).empty());
  EXPECT_TRUE(netstart::issuer_keys("zz" + hex.substr(2)).empty());  // a bad pair is skipped: 31 bytes
}

boost::asio::awaitable<void> wait_stop(kova_rt::Notify& n) { co_await n.notified(); }

// Failed starts are retried after 2, 4, 8, 16, 32 s and then every 60 s.
TEST(NetworkLoop, RetryWaitsDoubleUpToAMinute) {
  kova_rt::Notify stop_now;  // outlives the runtime's tasks
  kova_rt::TestRuntime rt;
  auto stop = rt.spawn(wait_stop(stop_now));
  std::vector<kova_rt::Instant> starts;
  const runtime::NetworkStart start = [&]() -> boost::asio::awaitable<std::expected<netstart::NetworkHandles, std::string>> {
    starts.push_back(rt.clock().now());
    if (starts.size() == 8) stop_now.notify_one();
    co_return std::unexpected(std::string("down"));
  };
  auto loop = rt.spawn(runtime::network_loop(start, stop, rt.clock()));
  const auto r = rt.block_on(loop.join());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // stopped without a network
  ASSERT_EQ(starts.size(), 8u);
  const std::vector<kova_rt::Duration> want{2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], want[i - 1]) << i;
  EXPECT_EQ(runtime::next_retry(std::nullopt), kova_rt::Duration(2s));
}

// A stop during a start drops that start at once; one during a wait ends the
// wait at once; a start that succeeds hands its handles over.
TEST(NetworkLoop, StopWinsEveryRace) {
  for (const bool in_wait : {false, true}) {
    kova_rt::Notify stop_now;  // outlives the runtime's tasks
    kova_rt::TestRuntime rt;
    auto stop = rt.spawn(wait_stop(stop_now));
    int starts = 0;
    bool start_dropped = true;
    const runtime::NetworkStart start = [&]() -> boost::asio::awaitable<std::expected<netstart::NetworkHandles, std::string>> {
      ++starts;
      if (in_wait) co_return std::unexpected(std::string("down"));
      co_await kova_rt::sleep_for(rt.clock(), 1h);
      start_dropped = false;
      co_return netstart::NetworkHandles{};
    };
    auto loop = rt.spawn(runtime::network_loop(start, stop, rt.clock()));
    rt.advance(1s);
    const auto stopped_at = rt.clock().now();
    stop_now.notify_one();
    const auto r = rt.block_on(loop.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(rt.clock().now(), stopped_at) << in_wait;
    EXPECT_EQ(starts, 1) << in_wait;
    EXPECT_TRUE(start_dropped);
  }

  kova_rt::Notify never;
  kova_rt::TestRuntime rt;
  auto stop = rt.spawn(wait_stop(never));
  const runtime::NetworkStart start = []() -> boost::asio::awaitable<std::expected<netstart::NetworkHandles, std::string>> {
    netstart::NetworkHandles h;
    h.port = 4433;
    co_return h;
  };
  auto loop = rt.spawn(runtime::network_loop(start, stop, rt.clock()));
  const auto r = rt.block_on(loop.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->port, 4433);
  stop.abort();
}

// Exit goes to every registered agent, then 100 ms pass, then the network
// goes; an agent whose queue is closed is skipped.
TEST(DaemonStop, ExitThenGraceThenNetwork) {
  kova_rt::TestRuntime rt;
  const auto shared = std::make_shared<service::AgentHub>(rt.make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  service::AgentHub& hub = *shared;
  std::vector<kova_rt::mpsc::Receiver<service::msg::ServiceMessage>> queues;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto [tx, rx] = kova_rt::mpsc::channel<service::msg::ServiceMessage>(4);
    hub.admit(service::AgentEntry{id, std::nullopt, 501, 0, {}, service::msg::ChildKind::Gui, tx}, std::nullopt, false);
    if (id == 2) continue;  // its receiver goes: the queue is closed
    queues.push_back(std::move(rx));
  }
  const auto start = rt.clock().now();
  std::optional<kova_rt::Instant> dropped_at;
  std::size_t exits_at_drop = 0;
  auto stopping = rt.spawn(runtime::stop_daemon(hub, rt.clock(), [&]() -> boost::asio::awaitable<void> {
    dropped_at = rt.clock().now();
    for (auto& q : queues) exits_at_drop += q.try_recv().has_value();
    co_return;
  }));
  rt.block_on(stopping.join());
  ASSERT_TRUE(dropped_at);
  EXPECT_EQ(*dropped_at - start, kova_rt::Duration(100ms));
  EXPECT_EQ(exits_at_drop, 2u);
}

// The stop tells every listed session why (shutdown, or restart for the
// restart signal) and waits for them to end, but never past its limit.
TEST(DaemonStop, SessionsHearWhyAndAreWaitedFor) {
  for (const bool restarting : {false, true}) {
    SCOPED_TRACE(restarting);
    kova_rt::TestRuntime rt;
    auto sessions = std::make_shared<kova_session::ViewerSessions>(nullptr);
    std::vector<kova_session::SessionCommandReceiver> controls;
    for (std::uint8_t n = 1; n <= 2; ++n) {
      auto [tx, rx] = kova_rt::mpsc::channel<kova_session::SessionCommand>(4);
      kova_session::ViewerSessionEntry entry;
      entry.control = std::move(tx);
      sessions->insert(kova_session::SessionKey{n}, std::move(entry));
      controls.push_back(std::move(rx));
    }
    // Session 1 ends 300 ms after its command; session 2 never does.
    auto ending = rt.spawn([](kova_session::SessionCommandReceiver& control, kova_session::ViewerSessions& table,
                              kova_rt::Clock& clock) -> boost::asio::awaitable<void> {
      (void)co_await control.recv();
      co_await kova_rt::sleep_for(clock, 300ms);
      table.end_session(kova_session::SessionKey{1});
    }(controls[0], *sessions, rt.clock()));
    const auto start = rt.clock().now();
    auto closing = rt.spawn(runtime::close_viewer_sessions(*sessions, restarting, rt.clock(), 2s));
    rt.block_on(closing.join());
    EXPECT_EQ(rt.clock().now() - start, kova_rt::Duration(2s));  // session 2 held it to the limit
    EXPECT_EQ(sessions->size(), 1u);
    auto told = controls[1].try_recv();
    ASSERT_TRUE(told);
    const auto* stop = std::get_if<kova_session::CommandHostStop>(&*told);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->restarting, restarting);

    // With every session gone early, the stop goes on at once.
    sessions->end_session(kova_session::SessionKey{2});
    const auto again = rt.clock().now();
    auto quick = rt.spawn(runtime::close_viewer_sessions(*sessions, restarting, rt.clock(), 2s));
    rt.block_on(quick.join());
    EXPECT_EQ(rt.clock().now(), again);
  }
}

TEST(DaemonRun, OwnPaths) {
  RunOptions o;
  o.data_dir = "/data/kova";
  o.bin_dir = "/data/kova/bin";  // inside the data folder: counted once
  const std::filesystem::path in_bundle = "/Applications/Kova.app/Contents/Helpers/Inner.app/Contents/MacOS/kova-hostd";
  EXPECT_EQ(runtime::own_paths(o, in_bundle),
            (std::vector<std::filesystem::path>{"/Applications/Kova.app", "/Library/Logs/Kova Host", "/data/kova"}));
  o.dev = true;
  o.bin_dir = "/opt/bin";
  EXPECT_EQ(runtime::own_paths(o, std::filesystem::path("/usr/lib/.app/sbin/kova-hostd")),
            (std::vector<std::filesystem::path>{"/data/kova", "/opt/bin", "/usr/lib/.app/sbin"}));
  EXPECT_EQ(runtime::own_paths(o, std::nullopt), (std::vector<std::filesystem::path>{"/data/kova", "/opt/bin"}));
}

// The admitted user is the console holder's, not that of whichever agent
// registered first: with two users logged in, the second one holding the
// console, and then the console changing hands.
class ConsoleUid : public service::testing::ServiceFixture {};

TEST_F(ConsoleUid, IsTheHoldersEvenWhenAnotherUsersAgentCameFirst) {
  EXPECT_EQ(netstart::console_uid(*hub), 0u);  // nobody holds the console
  auto first = add_agent(service::testing::session_of(501));
  auto second = holder(502);
  EXPECT_EQ(netstart::console_uid(*hub), 502u);

  const auto revoked = lease();
  observe(service::testing::session_of(501));  // the console moves to the first user
  route(second.id, service::msg::LeaseEnded{revoked});
  ASSERT_TRUE(hub->holder());
  EXPECT_EQ(hub->holder()->agent_id, first.id);
  EXPECT_EQ(netstart::console_uid(*hub), 501u);

  observe(std::nullopt);  // the login window: no holder
  EXPECT_EQ(netstart::console_uid(*hub), 0u);
}

}  // namespace
}  // namespace kova_host
