// Handshakes between our server and client configurations over the simulated
// network: what is accepted, what is refused and with which code, and what
// both sides then agree on.
#include <cstdlib>

#include <gtest/gtest.h>

#include "quic/quic_fixture.hpp"

namespace kova_net::quic {
namespace {

using testing::QuicPair;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(QuicHandshake, PinnedKeyIsAcceptedAndBothSidesAgree) {
  QuicPair p;
  p.start();
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE(s.has_value()) << s.error().text();

  // Each side sees the other's key.
  auto server_sees = p.server->peer_key();
  auto client_sees = p.client->peer_key();
  ASSERT_TRUE(server_sees && client_sees);
  EXPECT_TRUE(std::equal(server_sees->begin(), server_sees->end(), p.viewer->spki().begin(), p.viewer->spki().end()));
  EXPECT_TRUE(std::equal(client_sees->begin(), client_sees->end(), p.host->spki().begin(), p.host->spki().end()));

  // The exporter gives both sides the same bytes, and other labels differ.
  const auto label = bytes_of("EXPORTER-kova-v1");
  Bytes a(32), b(32), other(32);
  ASSERT_TRUE(p.client->export_keying_material(label, {}, a));
  ASSERT_TRUE(p.server->export_keying_material(label, {}, b));
  ASSERT_TRUE(p.server->export_keying_material(bytes_of("EXPORTER-kova-v2"), {}, other));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
}

TEST(QuicHandshake, LargestDatagramAtTheMinimumPayloadIs1161Bytes) {
  QuicPair p;
  p.start();
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(p.client->max_datagram_size(), 1161u);
  EXPECT_EQ(p.server->max_datagram_size(), 1161u);
}

struct Refusal {
  const char* name;
  // Builds the client's TLS configuration.
  std::function<std::shared_ptr<const kova_net::tls::TlsClientConfig>(QuicPair&)> client_tls;
  std::uint8_t alert;  // the TLS alert the refusing side sends
  bool server_refuses;
};

class QuicRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuicRefusal, HandshakeFailsWithTheAlertAsTransportCode) {
  const Refusal& r = GetParam();
  QuicPair p;
  p.start(r.client_tls(p));
  auto [c, s] = p.handshake();
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(s.has_value());
  auto refusing = r.server_refuses ? p.server->end() : p.client->end();
  auto refused = r.server_refuses ? p.client->end() : p.server->end();
  ASSERT_TRUE(refusing && refused);
  EXPECT_EQ(refusing->kind, ConnectionEnd::Kind::Transport);
  EXPECT_FALSE(refusing->remote);
  EXPECT_EQ(refusing->code, 0x100u + r.alert) << refusing->reason;
  EXPECT_EQ(refused->kind, ConnectionEnd::Kind::Transport);
  EXPECT_TRUE(refused->remote);
  EXPECT_EQ(refused->code, 0x100u + r.alert) << refused->reason;
  // Neither side ever counted as established.
  EXPECT_FALSE(p.client->peer_key() && p.client->max_datagram_size() > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicRefusal,
    ::testing::Values(
        Refusal{"AnotherKey",
                [](QuicPair& p) {
                  auto stranger = testing::new_identity();
                  return tls::client_config(*p.viewer, testing::pin(*stranger));
                },
                49 /* access_denied */, false},
        Refusal{"FingerprintOfAnotherKey",
                [](QuicPair& p) {
                  auto stranger = testing::new_identity();
                  return tls::client_config(*p.viewer, kova_net::tls::PinnedIdentity::Fingerprint{stranger->fingerprint()});
                },
                49, false},
        Refusal{"WrongAlpn",
                [](QuicPair& p) {
                  return testing::client_tls_with_alpn(*p.viewer, testing::pin(*p.host), "other/1");
                },
                120 /* no_application_protocol */, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicHandshake, AnyCertifiedAcceptsAnyHost) {
  QuicPair p;
  p.start(tls::client_config(*p.viewer, kova_net::tls::PinnedIdentity::AnyCertified{}));
  auto [c, s] = p.handshake();
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(s.has_value());
}

TEST(QuicTransportConfig, TableValues) {
  const TransportConfig t = build_quic_transport_config(1350, false);
  EXPECT_EQ(t.idle_timeout, std::chrono::milliseconds(15'000));
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(100));
  EXPECT_EQ(build_quic_transport_config(1200, true).initial_rtt, std::chrono::milliseconds(10));
  EXPECT_EQ(t.initial_mtu, 1350);
  EXPECT_EQ(t.min_mtu, 1200);
  EXPECT_FALSE(t.mtu_discovery);
  EXPECT_EQ(t.max_streams_bidi, 256u);
  EXPECT_EQ(t.max_streams_uni, 256u);
  EXPECT_EQ(t.stream_receive_window, 2'097'152u);
  EXPECT_EQ(t.receive_window, 16'777'216u);
  EXPECT_EQ(t.send_window, 16'777'216u);
  EXPECT_EQ(t.datagram_receive_buffer, 1'048'576u);
  EXPECT_EQ(t.datagram_send_buffer, 16'384u);
}

TEST(QuicTransportConfig, CongestionControllerFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    CongestionControl cc;
    std::uint64_t window;
  };
  const Case cases[] = {
      {nullptr, CongestionControl::Bbr, 240'000}, {"", CongestionControl::Bbr, 240'000},
      {"Cubic", CongestionControl::Bbr, 240'000}, {"cubic ", CongestionControl::Bbr, 240'000},
      {"bbr", CongestionControl::Bbr, 240'000},   {"cubic", CongestionControl::Cubic, 12'000},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KOVA_QUIC_CC");
    } else {
      setenv("KOVA_QUIC_CC", c.value, 1);
    }
    const TransportConfig t = build_quic_transport_config(1200, false);
    EXPECT_EQ(t.congestion, c.cc) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(t.initial_window, c.window) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KOVA_QUIC_CC");
}

TEST(QuicTransportConfig, CubicConnectionsHandshake) {
  setenv("KOVA_QUIC_CC", "cubic", 1);
  QuicPair p;
  p.start(nullptr, build_quic_transport_config(1200, false));
  unsetenv("KOVA_QUIC_CC");
  auto [c, s] = p.handshake();
  EXPECT_TRUE(c && s);
}

}  // namespace
}  // namespace kova_net::quic
