// TLS 1.3 handshakes over socket pairs between the configurations of device
// identities, and against OpenSSL peers that must be refused or accepted.
#include "kova_net/tls/tls.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fakes/fake_tls_peer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_net/tls/tls_peer_key.hpp"

namespace kova_net::tls {
namespace {

using kova_trust::DeviceIdentity;
using kova_trust::load_identity_key;
using kova_trust::MemorySecretStore;

using crypto::as_bytes;
using crypto::Bytes;
using testing::GnutlsEndpoint;
using testing::Key;
using testing::KeyKind;
using testing::OpenSslEndpoint;
using testing::OpenSslOptions;
using testing::run_connection;

using testing::new_identity;

// The configuration is needed only for the statement that opens the session. The endpoint then
// owns the session, and tests read the negotiated state back through its session member.
GnutlsEndpoint server_endpoint(const DeviceIdentity& identity) {
  auto session = server_config(identity)->new_session();
  EXPECT_TRUE(session.has_value());
  return GnutlsEndpoint(std::move(*session));
}

// The pin rule is taken by value and moved into the configuration, so a table row's copy stays
// usable after the call.
GnutlsEndpoint client_endpoint(const DeviceIdentity& identity, PinnedIdentity expect) {
  auto session = client_config(identity, std::move(expect))->new_session();
  EXPECT_TRUE(session.has_value());
  return GnutlsEndpoint(std::move(*session));
}

crypto::Sha256Digest digest_of(const DeviceIdentity& identity) { return identity.key_digest(); }

// The size of the buffer sets how much is exported. A failed export is recorded as a test failure
// here, yet the buffer is still returned, so a later comparison of two failed exports proves
// nothing.
Bytes exporter(const TlsSession& session, std::string_view label = "EXPORTER-kova-v1") {
  Bytes out(32);
  auto done = session.export_keying_material(out, as_bytes(label), {});
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
  return out;
}

// GoogleTest builds a new fixture for each test, so no identity is carried from one test to the
// next. The stranger never takes part in a handshake; it only supplies digests and fingerprints
// that must not match.
class DevicePair : public ::testing::Test {
 protected:
  std::shared_ptr<DeviceIdentity> host = new_identity();
  std::shared_ptr<DeviceIdentity> viewer = new_identity();
  std::shared_ptr<DeviceIdentity> stranger = new_identity();
};

TEST_F(DevicePair, MutualHandshakeCarriesBothCertificatesAndTheProtocol) {
  auto server = server_endpoint(*host);
  auto client = client_endpoint(*viewer, PinnedIdentity::Fingerprint{host->fingerprint()});
  auto outcome = run_connection(server, client);
  // Stops the test here, because the checks below read state that exists only after a completed
  // handshake.
  ASSERT_TRUE(outcome.connected()) << outcome.server.error << " / " << outcome.client.error;

  EXPECT_EQ(server.session.alpn(), std::optional<std::string>("kova/1"));
  EXPECT_EQ(client.session.alpn(), std::optional<std::string>("kova/1"));
  // The comparison is crosswise: each side must hold the other's certificate, which shows that the
  // client was authenticated as well as the server.
  EXPECT_EQ(server.session.peer_certificate(), viewer->certificate());
  EXPECT_EQ(client.session.peer_certificate(), host->certificate());
  auto viewer_key = kova_net::tls::peer_key_from_cert(*server.session.peer_certificate());
  ASSERT_TRUE(viewer_key);
  // The form with four iterators also compares the lengths, so a key that is merely a prefix of
  // the other does not pass.
  EXPECT_TRUE(std::equal(viewer_key->begin(), viewer_key->end(), viewer->spki().begin(), viewer->spki().end()));
}

TEST_F(DevicePair, ClientAcceptsOnlyTheExpectedServerKey) {
  struct Case {
    const char* name;
    PinnedIdentity expect;
    bool accepted;
  };
  // The host's digest stands second in its list, so the match has to look past the first pin. An
  // empty pin list accepts the host just as AnyCertified does, while a list holding only the
  // stranger's digest refuses it.
  const Case cases[] = {
      {"fingerprint of the host", PinnedIdentity::Fingerprint{host->fingerprint()}, true},
      {"fingerprint of another key", PinnedIdentity::Fingerprint{stranger->fingerprint()}, false},
      {"kova id pinned to the host", PinnedIdentity::KovaId{"K1", {digest_of(*stranger), digest_of(*host)}}, true},
      {"kova id pinned to another key", PinnedIdentity::KovaId{"K1", {digest_of(*stranger)}}, false},
      {"kova id without pins", PinnedIdentity::KovaId{"K1", {}}, true},
      {"any certified", PinnedIdentity::AnyCertified{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = server_endpoint(*host);
    auto client = client_endpoint(*viewer, c.expect);
    auto outcome = run_connection(server, client);
    if (c.accepted) {
      EXPECT_TRUE(outcome.connected()) << outcome.server.error << " / " << outcome.client.error;
    } else {
      EXPECT_TRUE(outcome.refused());
      // In TLS 1.3 the client judges the server's certificate before it sends its own Finished, so
      // a refused pin must leave the client's handshake incomplete.
      EXPECT_FALSE(outcome.client.handshake);
    }
  }
}

// Two rounds with the same identities: the first stores its value and the second must produce
// another, because each connection has its own key exchange and therefore its own secrets.
TEST_F(DevicePair, ExporterAgreesWithinAConnectionAndDiffersAcrossConnections) {
  Bytes first_values;
  for (int round = 0; round < 2; ++round) {
    auto server = server_endpoint(*host);
    auto client = client_endpoint(*viewer, PinnedIdentity::AnyCertified{});
    ASSERT_TRUE(run_connection(server, client).connected());
    const Bytes at_server = exporter(server.session);
    const Bytes at_client = exporter(client.session);
    EXPECT_EQ(at_server, at_client);
    // The label is an input of the derivation, so a second label on the same connection must give
    // different bytes.
    EXPECT_NE(exporter(client.session, "EXPORTER-kova-signal-v1"), at_client);
    if (round == 0) {
      first_values = at_server;
    } else {
      EXPECT_NE(first_values, at_server);
    }
  }
}

// Calls the session directly instead of through exporter(), which would count the expected error
// as a failure. Before the handshake there are no secrets to derive from.
TEST_F(DevicePair, ExporterBeforeTheHandshakeFails) {
  auto session = server_config(*host)->new_session();
  ASSERT_TRUE(session);
  Bytes out(32);
  EXPECT_FALSE(session->export_keying_material(out, as_bytes("EXPORTER-kova-v1"), {}).has_value());
}

TEST_F(DevicePair, ConfigurationsAnnounceOnlyTheDeviceScheme) {
  auto server = server_config(*host);
  auto client = client_config(*host, PinnedIdentity::AnyCertified{});
  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(server->verifier().supported_schemes().size(), 1u);
  EXPECT_EQ(server->verifier().supported_schemes()[0], SignatureScheme::EcdsaSecp256r1Sha256);
  // The client hands out its verifier as a pointer and the server as a reference, so only this one
  // needs a null check before use.
  ASSERT_NE(client->verifier(), nullptr);
  EXPECT_EQ(client->verifier()->supported_schemes().size(), 1u);
  EXPECT_EQ(server->alpn(), std::vector<std::string>{"kova/1"});
  EXPECT_EQ(client->alpn(), std::vector<std::string>{"kova/1"});
  EXPECT_TRUE(client->provider().has_cipher_suite(CipherSuite::Aes128GcmSha256));
}

// --- The host's server against OpenSSL clients -------------------------------

// Long expired and signed by an unrelated key: only the key may count.
testing::CertSpec expired_spec() {
  testing::CertSpec spec;
  // The validity window is 500 days long and ended 400 days back, so a small clock error cannot
  // make the certificate valid.
  spec.not_before_days = -900;
  spec.not_after_days = -400;
  return spec;
}

Bytes expired_cert(const Key& key) {
  // The issuer key is dropped on return, so no endpoint can be given it as a trust anchor.
  Key unrelated = testing::make_key(KeyKind::P256);
  return testing::make_cert(key, unrelated, nullptr, expired_spec());
}

TEST_F(DevicePair, ServerAdmitsOnlyUncompressedP256ClientsOverTls13) {
  struct Case {
    const char* name;
    KeyKind key;
    // Changes the default options in place, so a row states only how its client differs from the
    // one that is accepted.
    std::function<void(OpenSslOptions&)> tweak;
    bool accepted;
  };
  auto none = [](OpenSslOptions&) {};
  // The groups rows concern the key exchange, not the certificate, which stays P-256 in them. The
  // refused suite and group are ones crypto_provider() does not offer, so those handshakes fail
  // for lack of common ground before any certificate is judged.
  const Case cases[] = {
      {"P-256 client", KeyKind::P256, none, true},
      {"ChaCha20 only", KeyKind::P256, [](auto& o) { o.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256"; }, true},
      {"x25519 only", KeyKind::P256, [](auto& o) { o.groups = "X25519"; }, true},
      {"secp256r1 only", KeyKind::P256, [](auto& o) { o.groups = "P-256"; }, true},
      {"no client certificate", KeyKind::P256, [](auto& o) { o.key = nullptr; }, false},
      {"RSA client", KeyKind::Rsa2048, none, false},
      {"Ed25519 client", KeyKind::Ed25519, none, false},
      {"compressed P-256 point", KeyKind::P256Compressed, none, false},
      {"TLS 1.2 only", KeyKind::P256, [](auto& o) { o.max_version = TLS1_2_VERSION; }, false},
      {"AES-256-GCM only", KeyKind::P256, [](auto& o) { o.ciphersuites = "TLS_AES_256_GCM_SHA384"; }, false},
      {"secp384r1 only", KeyKind::P256, [](auto& o) { o.groups = "P-384"; }, false},
      {"another protocol", KeyKind::P256, [](auto& o) { o.alpn = {"other/1"}; }, false},
      // GnuTLS's rule: only a client that offers protocols must offer ours.
      {"no protocol offered", KeyKind::P256, [](auto& o) { o.alpn.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = testing::make_key(c.key);
    OpenSslOptions options;
    // Options hold a pointer to the key, so the key is declared first and outlives both the
    // options and the endpoint.
    options.key = &key;
    options.chain = {expired_cert(key)};
    // The floor is TLS 1.2 so that the row capped at TLS 1.2 still has a version to offer; a floor
    // of 1.3 would leave its range empty.
    options.min_version = TLS1_2_VERSION;
    options.alpn = {"kova/1"};
    // Runs after the defaults and before the endpoint is built; in any other order the row's
    // change would be overwritten or come too late.
    c.tweak(options);
    OpenSslEndpoint client(false, options);
    auto server = server_endpoint(*host);
    auto outcome = run_connection(server, client);
    if (c.accepted) {
      EXPECT_TRUE(outcome.connected()) << outcome.server.error;
    } else {
      EXPECT_TRUE(outcome.refused());
      // Only the server's side is checked. In TLS 1.3 a client may finish its own handshake before
      // the server has judged the client certificate, so the client's flag would not be a reliable
      // sign.
      EXPECT_FALSE(outcome.server.handshake);
    }
  }
}

TEST_F(DevicePair, ServerExporterMatchesAnIndependentImplementation) {
  Key key = testing::make_key(KeyKind::P256);
  OpenSslOptions options;
  options.key = &key;
  options.chain = {testing::self_signed(key)};
  options.alpn = {"kova/1"};
  OpenSslEndpoint client(false, options);
  auto server = server_endpoint(*host);
  ASSERT_TRUE(run_connection(server, client).connected());
  // OpenSSL without a context; ours with an empty one: the same in TLS 1.3.
  EXPECT_EQ(exporter(server.session), client.export_keying_material("EXPORTER-kova-v1", 32));
  // OpenSSL's view confirms that the server sent the certificate of its identity.
  EXPECT_EQ(client.peer_certificate(), host->certificate());
}

// --- The host's client against OpenSSL servers -------------------------------

TEST_F(DevicePair, ClientRefusesServersWithoutAMatchingP256Key) {
  struct Case {
    const char* name;
    KeyKind key;
    int max_version;
    bool pin_the_key;
    bool accepted;
  };
  // The first row shows that a matching pin outweighs expiry and an unknown issuer. The last row
  // pins the right key, so the protocol version is the only reason left to refuse it.
  const Case cases[] = {
      {"pinned P-256 server, long expired", KeyKind::P256, TLS1_3_VERSION, true, true},
      {"P-256 server of another key", KeyKind::P256, TLS1_3_VERSION, false, false},
      {"RSA server", KeyKind::Rsa2048, TLS1_3_VERSION, false, false},
      {"Ed25519 server", KeyKind::Ed25519, TLS1_3_VERSION, false, false},
      {"compressed P-256 server", KeyKind::P256Compressed, TLS1_3_VERSION, false, false},
      {"TLS 1.2 only server", KeyKind::P256, TLS1_2_VERSION, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = testing::make_key(c.key);
    OpenSslOptions options;
    options.key = &key;
    options.chain = {expired_cert(key)};
    options.min_version = TLS1_2_VERSION;
    options.max_version = c.max_version;
    options.alpn = {"kova/1"};
    // Without this request the client would send no certificate, and the check of the viewer's
    // certificate below could not hold.
    options.request_client_cert = true;
    OpenSslEndpoint server(true, options);
    // AnyCertified for the unpinned rows: what is refused is the key itself.
    PinnedIdentity expect = c.pin_the_key ? PinnedIdentity(PinnedIdentity::KovaId{"K", {crypto::sha256(key.spki())}})
                                          : PinnedIdentity(PinnedIdentity::AnyCertified{});
    // AnyCertified would accept this server, whose key is a valid P-256 key, so the row needs a
    // pin that belongs to someone else.
    if (c.key == KeyKind::P256 && !c.pin_the_key) {
      expect = PinnedIdentity::Fingerprint{stranger->fingerprint()};
    }
    auto client = client_endpoint(*viewer, expect);
    auto outcome = run_connection(server, client);
    if (c.accepted) {
      ASSERT_TRUE(outcome.connected()) << outcome.client.error;
      EXPECT_EQ(server.peer_certificate(), viewer->certificate());
    } else {
      EXPECT_TRUE(outcome.refused());
      EXPECT_FALSE(outcome.client.handshake);
    }
  }
}

// --- The identity's own key ---------------------------------------------------

TEST(OwnKeyDeathTest, KeyThatDoesNotFitTheCertificateStopsTheProcess) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork, so the mismatch has to come from how the identity is put together, not from particular
  // keys.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto one = new_identity();
  auto other = new_identity();
  auto key = crypto::P256SigningKey::from_pkcs8(one->pkcs8());
  ASSERT_TRUE(key);
  // Each part is valid alone; only the pairing of one identity's key with the other's certificate
  // is wrong. Construction lies outside EXPECT_DEATH and must succeed, as the check belongs to
  // building a configuration.
  DeviceIdentity mismatched(one->pkcs8(), *key, other->certificate());
  // The text is matched against the child's stderr, so a crash for some other reason does not
  // pass.
  EXPECT_DEATH((void)server_config(mismatched), "own key matches own certificate");
  EXPECT_DEATH((void)client_config(mismatched, PinnedIdentity::AnyCertified{}), "own key matches own certificate");
}

}  // namespace
}  // namespace kova_net::tls
