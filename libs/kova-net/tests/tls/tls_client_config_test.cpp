// Client configurations for servers outside the product: path verification
// against a root store, pinned key digests, and the web PKI bundle, each
// against an OpenSSL server over a socket pair.
#include "kova_net/tls/tls_client_config.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fakes/fake_tls_peer.hpp"

namespace kova_net::tls {
namespace {

using kova_trust::DeviceIdentity;
using kova_trust::MemorySecretStore;
using crypto::Bytes;
using testing::CertSpec;
using testing::GnutlsEndpoint;
using testing::Key;
using testing::KeyKind;
using testing::OpenSslEndpoint;
using testing::OpenSslOptions;
using testing::run_connection;
using testing::X509Ref;

using testing::new_identity;

// A certificate authority and a relay certificate issued by it.
struct RelayPki {
  Key ca_key = testing::make_key(KeyKind::P256);
  Bytes ca_cert;
  Key relay_key = testing::make_key(KeyKind::Rsa2048);
  Bytes relay_cert;

  explicit RelayPki(const CertSpec& relay_spec) {
    CertSpec ca;
    ca.common_name = "Test Root";
    ca.ca = true;
    ca_cert = testing::self_signed(ca_key, ca);
    X509Ref issuer(ca_cert);
    relay_cert = testing::make_cert(relay_key, ca_key, issuer.x, relay_spec);
  }
};

CertSpec relay_spec(std::string name = "relay.test") {
  CertSpec spec;
  spec.common_name = name;
  spec.dns_name = std::move(name);
  return spec;
}

std::shared_ptr<const RootStore> store_of(std::initializer_list<const Bytes*> certs) {
  auto store = std::make_shared<RootStore>();
  for (const Bytes* c : certs) EXPECT_TRUE(store->add_der(*c));
  return store;
}

struct Connection {
  testing::Outcome outcome;
  Bytes client_cert_seen;
  std::optional<std::string> alpn;
};

Connection connect(const TlsClientConfig& config, std::string_view server_name, const Key& key,
                   std::vector<Bytes> chain) {
  OpenSslOptions options;
  options.key = &key;
  options.chain = std::move(chain);
  options.alpn = {"kova-relay/1"};
  options.request_client_cert = true;
  OpenSslEndpoint server(true, options);
  auto session = config.new_session(server_name);
  EXPECT_TRUE(session.has_value());
  GnutlsEndpoint client(std::move(*session));
  Connection c;
  c.outcome = run_connection(server, client);
  c.client_cert_seen = server.peer_certificate();
  c.alpn = client.session.alpn();
  return c;
}

TEST(BuildTlsConfig, RootsVerifyTheServerPathAndPresentTheDeviceCertificate) {
  auto identity = new_identity();
  RelayPki pki(relay_spec());
  auto config = build_tls_config(*identity, TrustRoots{TrustRoots::Roots{store_of({&pki.ca_cert})}}, "kova-relay/1");
  ASSERT_TRUE(config.has_value()) << config.error().message();

  auto c = connect(**config, "relay.test", pki.relay_key, {pki.relay_cert});
  ASSERT_TRUE(c.outcome.connected()) << c.outcome.client.error;
  EXPECT_EQ(c.alpn, std::optional<std::string>("kova-relay/1"));
  EXPECT_EQ(c.client_cert_seen, identity->certificate());
}

TEST(BuildTlsConfig, RootsRefuseServersThatDoNotVerify) {
  auto identity = new_identity();
  RelayPki good(relay_spec());
  CertSpec expired = relay_spec();
  expired.not_before_days = -30;
  expired.not_after_days = -1;
  RelayPki stale(expired);
  RelayPki foreign(relay_spec());
  auto roots = store_of({&good.ca_cert, &stale.ca_cert});
  auto config = build_tls_config(*identity, TrustRoots{TrustRoots::Roots{roots}}, "kova-relay/1");
  ASSERT_TRUE(config.has_value());

  struct Case {
    const char* name;
    std::string server_name;
    const Key& key;
    Bytes cert;
  };
  const Case cases[] = {
      {"another name", "other.test", good.relay_key, good.relay_cert},
      {"expired", "relay.test", stale.relay_key, stale.relay_cert},
      {"unknown authority", "relay.test", foreign.relay_key, foreign.relay_cert},
      {"self-signed", "relay.test", good.relay_key, testing::self_signed(good.relay_key, relay_spec())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(**config, c.server_name, c.key, {c.cert});
    EXPECT_TRUE(conn.outcome.refused());
    EXPECT_FALSE(conn.outcome.client.handshake);
  }
  // Path verification needs a name to check.
  EXPECT_FALSE((*config)->new_session("").has_value());
}

TEST(BuildTlsConfig, PinsAcceptOnlyListedKeyDigestsOfAnyKeyType) {
  auto identity = new_identity();
  Key rsa = testing::make_key(KeyKind::Rsa2048);
  Key other = testing::make_key(KeyKind::P256);
  CertSpec expired = relay_spec();
  expired.not_before_days = -30;
  expired.not_after_days = -1;
  // Expired and self-signed: only the digest of the key is checked.
  const Bytes cert = testing::self_signed(rsa, expired);
  const auto digest = crypto::sha256(rsa.spki());

  struct Case {
    const char* name;
    std::vector<crypto::Sha256Digest> pins;
    bool accepted;
  };
  const Case cases[] = {
      {"digest listed", {crypto::sha256(other.spki()), digest}, true},
      {"other digest", {crypto::sha256(other.spki())}, false},
      {"empty list", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_tls_config(*identity, TrustRoots{TrustRoots::Pins{c.pins}}, "kova-relay/1");
    ASSERT_TRUE(config.has_value());
    auto conn = connect(**config, "", rsa, {cert});
    EXPECT_EQ(conn.outcome.connected(), c.accepted) << conn.outcome.client.error;
    if (!c.accepted) {
      EXPECT_FALSE(conn.outcome.client.handshake);
    }
  }
}

TEST(BuildTlsConfig, EmptyRootStoreIsRefused) {
  auto identity = new_identity();
  for (auto store : {std::make_shared<const RootStore>(), std::shared_ptr<const RootStore>()}) {
    auto config = build_tls_config(*identity, TrustRoots{TrustRoots::Roots{store}}, "kova-relay/1");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "no root trust anchors were provided");
  }
}

TEST(BuildTlsConfig, WebRootsAreBuiltIn) {
  auto identity = new_identity();
  auto config = build_tls_config(*identity, TrustRoots{TrustRoots::WebRoots{}}, "http/1.1");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_NE((*config)->roots(), nullptr);
  EXPECT_GT((*config)->roots()->size(), 50u);
  // Parsed once from the program itself, not read again per configuration.
  auto again = build_tls_config(*identity, TrustRoots{TrustRoots::WebRoots{}}, "kova-relay/1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->roots(), (*config)->roots());
  EXPECT_EQ((*config)->roots(), web_roots().get());

  // A server of a private authority is not a web server.
  RelayPki pki(relay_spec());
  auto conn = connect(**config, "relay.test", pki.relay_key, {pki.relay_cert});
  EXPECT_TRUE(conn.outcome.refused());
}

TEST(BuildTlsConfig, TheTwoRelayConfigurationsDifferOnlyInTheirProtocol) {
  auto identity = new_identity();
  RelayPki pki(relay_spec());
  const TrustRoots trust{TrustRoots::Roots{store_of({&pki.ca_cert})}};
  auto quic = build_tls_config(*identity, trust, "kova-relay/1");
  auto ws = build_tls_config(*identity, trust, "http/1.1");
  ASSERT_TRUE(quic && ws);
  EXPECT_EQ((*quic)->alpn(), std::vector<std::string>{"kova-relay/1"});
  EXPECT_EQ((*ws)->alpn(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ((*quic)->roots(), (*ws)->roots());
  EXPECT_EQ((*quic)->verifier(), nullptr);
  EXPECT_EQ((*ws)->verifier(), nullptr);
}

TEST(RootStore, TakesEveryCertificateOfAPemTextAndNamesABadSection) {
  const Bytes a = testing::self_signed(testing::make_key(KeyKind::P256));
  const Bytes b = testing::self_signed(testing::make_key(KeyKind::Rsa2048));
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const auto store = RootStore::from_pem("comment\n" + testing::to_pem(a) + key + testing::to_pem(b));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->certificates(), (std::vector<Bytes>{a, b}));
  EXPECT_TRUE(RootStore::from_pem("no certificates here")->empty());

  struct Case {
    std::string pem;
    std::string error;
  };
  for (const Case& c : {
           Case{testing::to_pem(a) + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
                "certificate 2 is not X.509"},
           Case{key + "-----BEGIN CERTIFICATE-----\nA*ID\n-----END CERTIFICATE-----\n",
                "section 2 (CERTIFICATE) is not base64"},
           Case{testing::to_pem(a) + "-----BEGIN CERTIFICATE-----\nAQID\n", "section 2 (CERTIFICATE) has no end"},
           Case{"-----BEGIN CERTIFICATE\nAQID\n-----END CERTIFICATE-----\n", "section 1: malformed header"},
       }) {
    const auto read = RootStore::from_pem(c.pem);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace kova_net::tls
