// Handshakes between our server and client configurations over the simulated
// network: what is accepted, what is refused and with which code, and what
// both sides then agree on.
#include <cstdlib>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "os_sockaddr.hpp"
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

// 1,200 - (1 + 18-byte connection ID + 4-byte packet number + 16-byte tag)
// - frame type - 2-byte length.
TEST(QuicHandshake, LargestDatagramAtTheMinimumPayloadIs1158Bytes) {
  QuicPair p;
  p.start();
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(p.client->max_datagram_size(), 1158u);
  EXPECT_EQ(p.server->max_datagram_size(), 1158u);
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

// A client's socket as a stack sees it that reads a datagram only when its
// first packet opens: once the client sent a Handshake packet (and so
// dropped its Initial keys), a datagram that begins with an Initial is lost
// to it whatever follows. The Initial packets it sends from then on (its
// acknowledgement of the server's Initial) are lost on the way, so the
// server still has Initial data unacknowledged when it refuses the client.
class NoInitialsAfterHandshake final : public UdpIo {
 public:
  explicit NoInitialsAfterHandshake(UdpIo& inner) : inner_(inner) {}
  SocketAddr local_addr() const override { return inner_.local_addr(); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    for (const auto& t : batch) {
      Bytes kept;
      for (auto packet : split_coalesced(t.bytes)) {
        const int type = long_type(packet[0]);
        if (type == 2) past_initial_ = true;
        if (type == 0 && past_initial_) continue;
        kept.insert(kept.end(), packet.begin(), packet.end());
      }
      if (kept.empty()) continue;
      const Transmit out{t.dest, kept, t.ecn};
      if (auto r = inner_.try_send(std::span(&out, 1)); !r) return r;
    }
    return batch.size();
  }
  // As a socket does: everything queued, up to the slots.
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    std::size_t got = 0;
    while (got < slots.size()) {
      auto n = inner_.try_recv(slots.subspan(got, 1));
      if (!n || *n == 0) {
        if (got > 0) break;
        return n;
      }
      if (past_initial_ && slots[got].len > 0 && long_type(slots[got].buf[0]) == 0) {
        ++dropped;
        continue;
      }
      ++got;
    }
    return got;
  }
  void wait_writable(std::function<void()> f) override { inner_.wait_writable(std::move(f)); }
  void wait_readable(std::function<void()> f) override { inner_.wait_readable(std::move(f)); }
  int dropped = 0;

 private:
  // The long-header packet type (0 Initial, 2 Handshake), or -1.
  static int long_type(std::uint8_t b0) { return (b0 & 0x80) != 0 ? (b0 >> 4) & 0x3 : -1; }
  UdpIo& inner_;
  bool past_initial_ = false;
};

// A client that presents no certificate completes its own side of the
// handshake (in TLS 1.3 it finishes before the server has judged it) and has
// dropped its Initial keys by then. The server refuses it in the handshake,
// and the close reaches it at the Handshake level in a datagram of its own,
// so it learns the refusal within a round trip rather than at its idle
// timeout.
TEST(QuicHandshake, ClientWithoutCertificateLearnsTheRefusalAtOnce) {
  QuicPair p;
  NoInitialsAfterHandshake strict(p.client_io);
  p.client_via = &strict;
  auto no_cert = kova_net::tls::TlsClientConfig::create(
      tls::crypto_provider(), {}, {},
      std::shared_ptr<const kova_net::tls::CertVerifier>(
          std::make_shared<kova_net::tls::PeerVerifier>(testing::pin(*p.host), tls::crypto_provider())),
      {"kova/1"});
  ASSERT_TRUE(no_cert.has_value());
  p.start(*no_cert);
  const auto began = p.rt.clock().now();
  auto end = p.run(p.client->closed());
  EXPECT_EQ(end.kind, ConnectionEnd::Kind::Transport);
  EXPECT_TRUE(end.remote);
  EXPECT_EQ(end.code, 0x100u + 116) << end.reason;  // certificate_required
  // A round trip is 20 ms on this network; the idle timeout 15 s.
  EXPECT_LT(p.rt.clock().now() - began, std::chrono::milliseconds(200));
  auto server_end = p.server->end();
  ASSERT_TRUE(server_end.has_value());
  EXPECT_FALSE(server_end->remote);
  EXPECT_EQ(server_end->code, 0x100u + 116);
  EXPECT_FALSE(p.server->peer_certificate().has_value());
  EXPECT_GT(strict.dropped, 0);  // the Initial part of the close went unread
}

// A server on the QUIC stack and GnuTLS that shares none of our session
// code and leaves its transport parameters out of EncryptedExtensions. It
// takes the client's (its own stack needs them) and is otherwise a plain
// server with the host's certificate.
class ParamlessServer {
 public:
  ParamlessServer(const kova_trust::DeviceIdentity& id, const SocketAddr& local, const SocketAddr& remote,
                  std::span<const std::uint8_t> first, kova_rt::Instant now) {
    ngtcp2_path_storage_zero(&ps_);
    ps_.path.local.addrlen = to_os_sockaddr(local, &ps_.local_addrbuf);
    ps_.path.remote.addrlen = to_os_sockaddr(remote, &ps_.remote_addrbuf);
    ngtcp2_pkt_hd hd;
    EXPECT_EQ(ngtcp2_accept(&hd, first.data(), first.size()), 0);
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) -> int {
      cid->datalen = len;
      return gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len) | gnutls_rnd(GNUTLS_RND_NONCE, token, 16);
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts(now);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 18;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    EXPECT_EQ(ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings, &params, nullptr,
                                     this),
              0);

    gnutls_certificate_allocate_credentials(&cred_);
    const gnutls_datum_t cert{const_cast<std::uint8_t*>(id.certificate().data()),
                              static_cast<unsigned>(id.certificate().size())};
    const gnutls_datum_t key{const_cast<std::uint8_t*>(id.pkcs8().data()), static_cast<unsigned>(id.pkcs8().size())};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    EXPECT_EQ(gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
              0);
    const gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("kova/1")), 6};
    gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
    gnutls_handshake_set_secret_function(
        session_, [](gnutls_session_t s, gnutls_record_encryption_level_t glevel, const void* rx, const void* tx,
                     size_t len) {
          ngtcp2_conn* c = of(s);
          const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
          const auto* r = static_cast<const uint8_t*>(rx);
          const auto* t = static_cast<const uint8_t*>(tx);
          if (r && ngtcp2_crypto_derive_and_install_rx_key(c, nullptr, nullptr, nullptr, level, r, len) != 0) return -1;
          if (t && ngtcp2_crypto_derive_and_install_tx_key(c, nullptr, nullptr, nullptr, level, t, len) != 0) return -1;
          return 0;
        });
    gnutls_handshake_set_read_function(
        session_, [](gnutls_session_t s, gnutls_record_encryption_level_t glevel, gnutls_handshake_description_t type,
                     const void* data, size_t len) {
          if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
          const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
          return ngtcp2_conn_submit_crypto_data(of(s), level, static_cast<const uint8_t*>(data), len) == 0 ? 0 : -1;
        });
    gnutls_session_ext_register(
        session_, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS,
        [](gnutls_session_t s, const unsigned char* data, size_t len) {
          return ngtcp2_conn_decode_remote_transport_params(of(s), data, len) == 0 ? 0 : -1;
        },
        [](gnutls_session_t, gnutls_buffer_t) { return 0; }, nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ParamlessServer*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(session_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
  }
  ~ParamlessServer() {
    ngtcp2_conn_del(conn_);
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(cred_);
  }

  // The stack's result of reading `d`.
  int receive(std::span<const std::uint8_t> d, kova_rt::Instant now) {
    return ngtcp2_conn_read_pkt(conn_, &ps_.path, nullptr, d.data(), d.size(), ts(now));
  }
  std::size_t write(std::span<std::uint8_t> out, kova_rt::Instant now) {
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, nullptr, nullptr, out.data(), out.size(), ts(now));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The close the client sent, once the stack read one.
  ngtcp2_connection_close_error peer_close() const {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    return e;
  }

 private:
  static ngtcp2_conn* of(gnutls_session_t s) {
    auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return r->get_conn(r);
  }
  static ngtcp2_tstamp ts(kova_rt::Instant t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  ngtcp2_path_storage ps_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
};

// A server whose EncryptedExtensions lack transport parameters is refused
// by our client with missing_extension, at the Handshake level the server
// reads, before the client sends its certificate or anything of 1-RTT.
TEST(QuicHandshake, ServerWithoutTransportParametersIsRefused) {
  const SocketAddr client_addr = SocketAddr::v4(10, 0, 0, 1, 50000), server_addr = SocketAddr::v4(10, 0, 0, 2, 4433);
  kova_rt::Instant now = kova_rt::ManualClock().now();
  auto host = testing::new_identity();
  auto viewer = testing::new_identity();
  auto config = new_client_config(tls::client_config(*viewer, testing::pin(*host)), build_quic_transport_config(1200, false));
  ASSERT_TRUE(config.has_value());
  auto client = Connection::connect(*config, client_addr, server_addr, now);
  ASSERT_TRUE(client.has_value());
  std::array<std::uint8_t, 2048> buf;
  std::size_t n = (*client)->write(buf, now);
  ParamlessServer server(*host, server_addr, client_addr, std::span(buf.data(), n), now);
  int server_read = server.receive(std::span(buf.data(), n), now);
  for (int i = 0; i < 20 && server_read == 0; ++i) {
    now += std::chrono::milliseconds(1);
    while (const std::size_t m = server.write(buf, now)) (*client)->receive(std::span(buf.data(), m), server_addr, now);
    while (server_read == 0 && (n = (*client)->write(buf, now)) > 0) {
      server_read = server.receive(std::span(buf.data(), n), now);
    }
  }
  const auto end = (*client)->end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, ConnectionEnd::Kind::Transport);
  EXPECT_FALSE(end->remote);
  EXPECT_EQ(end->code, 0x16du) << end->reason;
  EXPECT_EQ(server_read, NGTCP2_ERR_DRAINING);
  EXPECT_EQ(server.peer_close().error_code, 0x16du);
  EXPECT_FALSE((*client)->is_established());
}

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

// Each side announces the acknowledgement delay it keeps: 5 ms under the
// acknowledgement-frequency values, the stack's 25 ms without them.
TEST(QuicTransportConfig, AcknowledgementDelayReachesThePeer) {
  struct Case {
    bool ack_frequency;
    std::chrono::milliseconds announced;
  };
  const Case cases[] = {{true, std::chrono::milliseconds(5)}, {false, std::chrono::milliseconds(25)}};
  for (const auto& c : cases) {
    TransportConfig t = build_quic_transport_config(1200, false);
    t.ack_frequency = c.ack_frequency;
    QuicPair p;
    p.start(nullptr, t);
    auto [cl, sv] = p.handshake();
    ASSERT_TRUE(cl && sv);
    EXPECT_EQ(p.server->stats().peer_max_ack_delay, c.announced) << "ack_frequency=" << c.ack_frequency;
    EXPECT_EQ(p.client->stats().peer_max_ack_delay, c.announced) << "ack_frequency=" << c.ack_frequency;
  }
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
