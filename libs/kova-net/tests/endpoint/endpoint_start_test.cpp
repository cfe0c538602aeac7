// The endpoint start's LAN side and background tasks: the probe socket and
// its responder, the mDNS advertisement, the gathering pass and port
// mapping, and that releasing the endpoint ends them. The QUIC and probe
// sockets are in-memory, mDNS is a recording stand-in and the gateway a
// scripted client, so nothing here needs multicast or a real gateway.

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "fakes/fake_udp_io.hpp"
#include "kova/lan/v1/lan.kova.hpp"
#include "kova_net/lan/lan_responder.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/portmap/port_map.hpp"
#include "kova_net/stun/stun_gather.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/fake_stun_server.hpp"

namespace kova_net::testing {
namespace {

using kova::lan::v1::LanProbe;
using kova::lan::v1::LanReply;

const SocketAddr kHostAddr = SocketAddr::v4(192, 168, 1, 7, 4433);
const SocketAddr kProbeAddr = SocketAddr::v4(192, 168, 1, 7, lan::kLanProbePort);
const SocketAddr kProber = SocketAddr::v4(192, 168, 1, 50, 50000);

// A socket handed to the endpoint while the test keeps the real one, and
// learns when the endpoint lets go of it.
class LentIo final : public UdpIo {
 public:
  LentIo(std::shared_ptr<UdpIo> inner, std::shared_ptr<bool> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  // The flag is shared with the test, so it can still be read once this wrapper is gone, and the
  // inner socket lives on in the test.
  ~LentIo() override { *released_ = true; }
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> b) override { return inner_->try_send(b); }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> s) override { return inner_->try_recv(s); }
  void wait_writable(std::function<void()> f) override { inner_->wait_writable(std::move(f)); }
  void wait_readable(std::function<void()> f) override { inner_->wait_readable(std::move(f)); }

 private:
  std::shared_ptr<UdpIo> inner_;
  std::shared_ptr<bool> released_;
};

class ScriptedMapper final : public PortMapper {
 public:
  // Starts without an external address, as a mapper does before its gateway has answered; set()
  // publishes one to whoever holds a receiver.
  explicit ScriptedMapper(std::shared_ptr<bool> gone)
      : ch_(kova_rt::watch::channel<std::optional<SocketAddr>>(std::nullopt)), gone_(std::move(gone)) {}
  ~ScriptedMapper() override { *gone_ = true; }
  kova_rt::watch::Receiver<std::optional<SocketAddr>> external() override { return ch_.second; }
  void set(SocketAddr a) { ch_.first.send(a); }

 private:
  std::pair<kova_rt::watch::Sender<std::optional<SocketAddr>>, kova_rt::watch::Receiver<std::optional<SocketAddr>>> ch_;
  std::shared_ptr<bool> gone_;
};

class ScriptedFactory final : public PortMapperFactory {
 public:
  std::unique_ptr<PortMapper> create(std::uint16_t port) override {
    // Records the request before port 0 is refused, so ports shows every attempt to map, while
    // made and gone hold only the mappers really created and share their indices.
    ports.push_back(port);
    if (port == 0) return nullptr;
    gone.push_back(std::make_shared<bool>(false));
    auto m = std::make_unique<ScriptedMapper>(gone.back());
    made.push_back(m.get());
    return m;
  }
  std::vector<std::uint16_t> ports;
  // A pointer here is valid only until the flag at the same index in gone turns true.
  std::vector<ScriptedMapper*> made;  // owned by the mapping task
  std::vector<std::shared_ptr<bool>> gone;
};

// Starts an endpoint on in-memory sockets; the mDNS stand-in records every
// service it is asked to advertise.
struct StartRig {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_trust::DeviceIdentity> id = quic::testing::new_identity();
  std::shared_ptr<kova_test::FakeSignalClient> signal = std::make_shared<kova_test::FakeSignalClient>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedFactory> mapper = std::make_shared<ScriptedFactory>();
  std::shared_ptr<FakeUdpIo> lan_io = std::make_shared<FakeUdpIo>(kProbeAddr);
  std::shared_ptr<bool> lan_released = std::make_shared<bool>(false);
  std::vector<MdnsService> advertised;
  // Weak, so that the endpoint holds the only strong reference to the handle and its expiry means
  // the advertisement was withdrawn.
  std::weak_ptr<void> advertisement;
  std::shared_ptr<EndpointHandle> host;

  EndpointInputs inputs() {
    auto in = host_inputs(rt.executor().context(), rt.clock(), id, signal, sink);
    in.config.socket = std::make_unique<FakeUdpIo>(kHostAddr);
    in.config.lan_socket = std::make_unique<LentIo>(lan_io, lan_released);
    in.config.lan = true;
    in.config.mdns = true;
    in.config.device_id = "123456789";
    in.port_mapper = mapper;
    // Captures the rig, which therefore has to outlive the endpoint; the destructor below resets
    // the host first.
    in.mdns = [this](MdnsService s) -> std::expected<std::shared_ptr<void>, MdnsError> {
      advertised.push_back(std::move(s));
      auto handle = std::make_shared<int>(0);
      advertisement = handle;
      return handle;
    };
    return in;
  }
  // The returned reference points into the state held by host and must not be used after host is
  // reset. Tests that expect a failing start call start_endpoint themselves.
  EndpointState& start(EndpointInputs in) {
    auto started = start_endpoint(std::move(in));
    EXPECT_TRUE(started.has_value());
    host = std::move(*started);
    rt.run_until_idle();
    return *host->state();
  }
  ~StartRig() {
    // There is no host when the start failed or the test already released it; only the signalling
    // client is then left to close.
    if (host) {
      const std::uint8_t none = 0;
      host->state()->quic->close(0, std::span(&none, 0));
    }
    signal->close();
    host.reset();
    rt.run_until_idle();
  }

  // Sends one probe through the in-memory socket, runs until idle and decodes the first datagram
  // sent back. No datagram means the responder stayed silent or is not running, which comes back
  // as an empty optional rather than a test failure.
  std::optional<LanReply> probe(const SocketAddr& from = kProber) {
    LanProbe p;
    p.set_magic(std::string(lan::kLanMagic));
    p.set_nonce("0123456789abcdef");
    const std::string bytes = p.encode(kova_wire::Profile::Strict);
    lan_io->arrive(from, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    rt.run_until_idle();
    auto sent = lan_io->take_sent();
    if (sent.empty()) return std::nullopt;
    EXPECT_EQ(sent[0].peer, from);
    auto r = LanReply::decode(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), kova_wire::Profile::Strict);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

// Sorted, so that the comparison does not depend on the order of the TXT entries.
std::vector<std::string> txt_keys(const MdnsService& s) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.txt) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(EndpointStart, ProbesAreAnsweredAndTheServiceIsAdvertised) {
  StartRig rig;
  auto& st = rig.start(rig.inputs());
  EXPECT_EQ(st.lan_probe_port.load(), lan::kLanProbePort);

  auto reply = rig.probe();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->device_id(), "123456789");
  EXPECT_EQ(reply->address(), kHostAddr.to_string());
  const auto fp = rig.id->fingerprint();
  EXPECT_EQ(reply->fingerprint(), std::string(fp.begin(), fp.end()));
  EXPECT_EQ(reply->signature().size(), 64u);

  ASSERT_EQ(rig.advertised.size(), 1u);
  const MdnsService& s = rig.advertised[0];
  EXPECT_EQ(s.instance, "123456789");
  EXPECT_EQ(s.host_label, "kova-123456789");
  EXPECT_EQ(s.port, kHostAddr.port);
  EXPECT_EQ(s.addrs, std::vector<IpAddr>{kHostAddr.ip});
  // Without a display name: exactly v, id and fp.
  EXPECT_EQ(txt_keys(s), (std::vector<std::string>{"fp", "id", "v"}));
  for (const auto& [k, v] : s.txt) {
    if (k == "fp") {
      EXPECT_EQ(v, base32_lower(fp));
    }
  }
  EXPECT_FALSE(rig.advertisement.expired());
}

TEST(EndpointStart, DeviceIdAndSwitchesDecideWhatRuns) {
  struct Case {
    const char* name;
    // Unset and empty differ: unset falls back to the registered id, while an empty string counts
    // as configured and leaves the endpoint without an id.
    std::optional<std::string> configured;
    std::optional<std::string> registered;  // none: no signalling client
    bool lan;
    bool mdns;
    std::optional<std::string> advertised;
    bool responder;
  };
  const Case cases[] = {
      {"configured id", "123456789", "555", true, true, "123456789", true},
      {"registered id", std::nullopt, "555", true, true, "555", true},
      {"not registered yet", std::nullopt, "", true, true, std::nullopt, true},
      {"no signalling client", std::nullopt, std::nullopt, true, true, std::nullopt, true},
      {"configured empty id", "", "555", true, true, std::nullopt, true},
      {"mDNS off", "123456789", std::nullopt, true, false, std::nullopt, true},
      {"LAN off", "123456789", "555", false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    auto in = rig.inputs();
    in.config.device_id = c.configured;
    in.config.lan = c.lan;
    in.config.mdns = c.mdns;
    if (c.registered) {
      rig.signal->set_device_id(*c.registered);
    } else {
      // The rig still owns its client, but the endpoint is started without one and so has no
      // registered id to fall back on.
      in.signal = nullptr;
    }
    auto& st = rig.start(std::move(in));
    ASSERT_EQ(rig.advertised.size(), c.advertised ? 1u : 0u);
    if (c.advertised) {
      EXPECT_EQ(rig.advertised[0].instance, *c.advertised);
    }
    // The responder runs with or without an id; without one it answers nothing.
    EXPECT_EQ(st.lan_probe_port.load(), c.responder ? lan::kLanProbePort : 0);
    // With LAN off the endpoint drops the socket it was given during the start instead of holding
    // it unused.
    EXPECT_EQ(*rig.lan_released, !c.responder);
    auto reply = rig.probe();
    // Restates the id rule: a configured value decides alone, otherwise a non-empty registered one
    // is needed. For an empty configured id beside a registered 555 this is false, so the probe
    // gets no reply.
    const bool has_id = c.configured ? !c.configured->empty() : c.registered && !c.registered->empty();
    EXPECT_EQ(reply.has_value(), c.responder && has_id);
  }
}

TEST(EndpointStart, DisplayNameGoesIntoTheTxtRecordUnlessTooLong) {
  {
    StartRig rig;
    auto in = rig.inputs();
    in.config.display_name = "Studio";
    rig.start(std::move(in));
    ASSERT_EQ(rig.advertised.size(), 1u);
    EXPECT_EQ(txt_keys(rig.advertised[0]), (std::vector<std::string>{"fp", "id", "name", "v"}));
    EXPECT_EQ(rig.probe()->name(), "Studio");
  }
  // The real responder refuses the record before it opens any socket: the
  // start goes on without an advertisement.
  StartRig rig;
  auto in = rig.inputs();
  // A single DNS TXT string holds at most 255 bytes, so a name of 300 cannot fit.
  in.config.display_name = std::string(300, 'n');
  in.mdns = nullptr;
  auto& st = rig.start(std::move(in));
  // The advertisement handle is guarded by this mutex. The lock is declared after the rig and so
  // is released before the rig's destructor tears the endpoint down.
  std::lock_guard lock(st.mdns_m);
  EXPECT_EQ(st.mdns, nullptr);
}

TEST(EndpointStart, ProbePortBusyWarnsAndStillAdvertises) {
  // Lets the LAN warnings through whatever the environment's filter says, since the test reads
  // them from stderr. The filter from the environment is put back at the end.
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_net::lan=warn"));
  // Port 0 yields a free port, and this socket stays open through both cases to keep it occupied.
  auto taken = bind_socket(std::array{SocketAddr::v4(127, 0, 0, 1, 0)}, nullptr);
  ASSERT_TRUE(taken.has_value());
  const std::uint16_t busy = (*taken)->local_addr().port;
  struct Case {
    const char* name;
    bool busy;
  };
  for (const Case c : {Case{"busy", true}, Case{"free", false}}) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = busy;
    if (!c.busy) {
      auto probe = bind_socket(std::array{SocketAddr::v4(127, 0, 0, 1, 0)}, nullptr);
      ASSERT_TRUE(probe.has_value());
      port = (*probe)->local_addr().port;  // free again once released
    }
    StartRig rig;
    auto in = rig.inputs();
    // Without sockets handed in, the endpoint binds real ones itself, which is the only way to
    // meet a port that is taken.
    in.config.socket = nullptr;
    in.config.lan_socket = nullptr;
    in.bind = SocketAddr::v4(127, 0, 0, 1, 0);
    in.lan_probe_port = port;
    ::testing::internal::CaptureStderr();
    // Capturing covers just this start and its run until idle, so the log holds no lines from the
    // other case.
    auto& st = rig.start(std::move(in));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.advertised.size(), 1u);
    if (c.busy) {
      EXPECT_EQ(st.lan_probe_port.load(), 0);
      EXPECT_NE(log.find("LAN probe port busy, probe answers off: Address already in use"), std::string::npos) << log;
      EXPECT_NE(log.find("port=" + std::to_string(busy)), std::string::npos) << log;
    } else {
      EXPECT_EQ(st.lan_probe_port.load(), port);
      EXPECT_EQ(log.find("LAN probe port busy"), std::string::npos) << log;
    }
  }
  kova_rt::log::init(kova_rt::log::Filter::from_env());
}

TEST(EndpointStart, TakenBindAddressFailsTheStart) {
  auto taken = bind_socket(std::array{SocketAddr::v4(127, 0, 0, 1, 0)}, nullptr);
  ASSERT_TRUE(taken.has_value());
  StartRig rig;
  auto in = rig.inputs();
  in.config.socket = nullptr;
  // The address of a socket that is still open, so the endpoint's own bind must fail.
  in.bind = (*taken)->local_addr();
  // Switched on so that the empty port list below shows that the start stopped early, not that
  // mapping was off.
  in.port_mapping = true;
  auto started = start_endpoint(std::move(in));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "io: Address already in use");
  rig.rt.run_until_idle();
  // Nothing was started: no mapping, no advertisement, the probe socket let go.
  EXPECT_TRUE(rig.mapper->ports.empty());
  EXPECT_TRUE(rig.advertised.empty());
  EXPECT_TRUE(*rig.lan_released);
}

TEST(EndpointStart, PortMappingMapsBothPortsAndPublishesTheMappedCandidate) {
  struct Case {
    const char* name;
    bool switch_on;
    bool gateway;
    bool lan;
    // The expected requests in order: the QUIC port first, then the probe port if LAN is on. A
    // configured gateway suppresses both, even with the switch on.
    std::vector<std::uint16_t> ports;
  };
  const Case cases[] = {
      {"on", true, false, true, {kHostAddr.port, lan::kLanProbePort}},
      {"LAN off: the QUIC port only", true, false, false, {kHostAddr.port}},
      {"gateway configured", true, true, true, {}},
      {"switch off", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    auto in = rig.inputs();
    in.port_mapping = c.switch_on;
    in.config.lan = c.lan;
    if (c.gateway) in.config.gateway = IpAddr::v4(192, 168, 1, 1);
    auto& st = rig.start(std::move(in));
    EXPECT_EQ(rig.mapper->ports, c.ports);
    // These cases created no mapper, so there is no made[0] to script.
    if (c.ports.empty()) continue;
    // Index 0 is the mapper for the QUIC port, because that port is requested first. Its external
    // address is the one that becomes a candidate.
    rig.mapper->made[0]->set(SocketAddr::v4(203, 0, 113, 5, 61000));
    rig.rt.run_until_idle();
    std::optional<SocketAddr> mapped;
    for (const auto& cand : st.local->current_candidates())
      if (cand.kind == CandidateKind::Mapped) mapped = cand.addr;
    EXPECT_EQ(mapped, SocketAddr::v4(203, 0, 113, 5, 61000));
    // One event even where two ports are requested, since only the first mapper has reported an
    // address.
    EXPECT_EQ(rig.sink->events(), (std::vector<std::pair<std::string, std::string>>{{"kova.net.portmap", "mapped"}}));
    // A prober off the host's /24 is now told the mapped address.
    if (c.lan) {
      auto reply = rig.probe(SocketAddr::v4(192, 168, 2, 50, 5000));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->address(), "203.0.113.5:61000");
    }
  }
}

TEST(EndpointStart, ReleasingTheEndpointEndsItsTasks) {
  StartRig rig;
  auto in = rig.inputs();
  in.port_mapping = true;
  rig.start(std::move(in));
  ASSERT_EQ(rig.mapper->gone.size(), 2u);
  EXPECT_FALSE(*rig.lan_released);
  EXPECT_FALSE(*rig.mapper->gone[0]);

  const std::uint8_t none = 0;
  // The signalling client stays open here, so the tasks have to end because the endpoint was
  // closed and released, not because signalling went away.
  rig.host->state()->quic->close(0, std::span(&none, 0));
  rig.host.reset();
  // The tasks own the socket and the mappers, so the flags are read only after the runtime has let
  // those tasks finish.
  rig.rt.run_until_idle();
  EXPECT_TRUE(*rig.lan_released);
  EXPECT_TRUE(*rig.mapper->gone[0]);
  EXPECT_TRUE(*rig.mapper->gone[1]);
  EXPECT_TRUE(rig.advertisement.expired());
}

TEST(EndpointStart, GatheringPassAddsTheServerReflexiveCandidate) {
  FakeStunServer stun(FakeStunServer::Mode::Answer);
  // Taken from a documentation range, so it cannot be mistaken for a loopback address the host
  // found by itself.
  stun.set_mapped(SocketAddr::v4(198, 51, 100, 9, 6000));
  // A real runtime: the STUN server answers over loopback.
  auto rt = kova_rt::testing::make_runtime(1);
  auto in = host_inputs(rt->executor().context(), rt->clock(), quic::testing::new_identity(), nullptr, nullptr);
  in.stun_servers = {stun.addr()};
  auto host = start_endpoint(std::move(in));
  ASSERT_TRUE(host.has_value());
  auto& st = *(*host)->state();
  // Gathering goes on in the background after start_endpoint returns, so the candidate has to be
  // polled for.
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : st.local->current_candidates())
      if (c.kind == CandidateKind::ServerReflexive && c.addr == SocketAddr::v4(198, 51, 100, 9, 6000)) return true;
    return false;
  }));
  const std::uint8_t none = 0;
  st.quic->close(0, std::span(&none, 0));
  // The coroutine gets its own shared pointer, which keeps the QUIC endpoint alive until the
  // shutdown is done. The handle goes last because st refers to the state behind it.
  kova_rt::testing::run(*rt, [](std::shared_ptr<quic::Endpoint> ep) -> Awaitable { co_await ep->shutdown(); }(st.quic));
  host->reset();
}

}  // namespace
}  // namespace kova_net::testing
