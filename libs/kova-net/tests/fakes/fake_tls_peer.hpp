// Test peers for the TLS tests: keys and certificates made with OpenSSL, an
// OpenSSL TLS endpoint as the independent peer, and a runner that drives two
// endpoints over a socket pair (one of them on a thread of its own).
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "fakes/test_identity.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_net/tls/tls.hpp"

namespace kova_net::tls::testing {

using crypto::Bytes;

// --- Keys and certificates --------------------------------------------------

enum class KeyKind { P256, P256Compressed, P384, Rsa1024, Rsa2048, Ed25519 };

// Owns its EVP_PKEY and frees it on destruction. The declared move operations suppress copying, so
// two Keys cannot end up freeing the same pointer through a copy.
struct Key {
  EVP_PKEY* pkey = nullptr;
  Key() = default;
  explicit Key(EVP_PKEY* p) : pkey(p) {}
  Key(Key&& o) noexcept : pkey(std::exchange(o.pkey, nullptr)) {}
  // Swapping instead of freeing leaves the old key in `o`, whose destructor releases it; moving a
  // key onto itself changes nothing.
  Key& operator=(Key&& o) noexcept {
    std::swap(pkey, o.pkey);
    return *this;
  }
  ~Key() { EVP_PKEY_free(pkey); }

  // The SubjectPublicKeyInfo as OpenSSL encodes it.
  Bytes spki() const {
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(pkey, &out);
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
  }
};

inline Key make_key(KeyKind kind) {
  switch (kind) {
    case KeyKind::P256:
      return Key(EVP_EC_gen("P-256"));
    case KeyKind::P256Compressed: {
      Key key(EVP_EC_gen("P-256"));
      // The point format is stored in the key and applied when the public key is encoded, so it
      // has to be set before spki() or make_cert() runs. A compressed P-256 point takes 33 bytes
      // against 65 uncompressed.
      EVP_PKEY_set_utf8_string_param(key.pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
      return key;
    }
    case KeyKind::P384:
      return Key(EVP_EC_gen("P-384"));
    case KeyKind::Rsa1024:
      return Key(EVP_RSA_gen(1024));
    case KeyKind::Rsa2048:
      return Key(EVP_RSA_gen(2048));
    case KeyKind::Ed25519:
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return {};
}

// The defaults make a certificate valid from yesterday for a year to come. Negative days lie in
// the past, so -10 and -1 give one that has expired.
struct CertSpec {
  std::string common_name = "test peer";
  std::string dns_name;     // the single DNS name, none when empty
  long not_before_days = -1;  // from now
  long not_after_days = 365;  // from now
  bool ca = false;
};

// A certificate of `subject`'s key, signed by `issuer_key` under the name of
// `issuer` (self-signed when `issuer` is null).
inline Bytes make_cert(const Key& subject, const Key& issuer_key, X509* issuer, const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  // Static in an inline function, so one counter serves the whole test binary and successive
  // certificates under one issuer name get distinct serials; the first is 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // The offset is in seconds from the current time: -1 day is -86400, 365 days are 31536000.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_days * 86400);
  X509_set_pubkey(x, subject.pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (spec.ca) {
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!spec.dns_name.empty()) add_ext(NID_subject_alt_name, "DNS:" + spec.dns_name);
  // Ed25519 takes no separate digest, and OpenSSL wants a null one for it. The issuer's key
  // decides this, since it makes the signature.
  const bool ed = EVP_PKEY_get_id(issuer_key.pkey) == EVP_PKEY_ED25519;
  // The signature covers the fields and extensions set above, so nothing may change in `x` after
  // it.
  X509_sign(x, issuer_key.pkey, ed ? nullptr : EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

inline Bytes self_signed(const Key& key, const CertSpec& spec = {}) { return make_cert(key, key, nullptr, spec); }

// Holds a parsed certificate for one scope. `x` is null when the bytes do not parse, which
// X509_free accepts.
struct X509Ref {
  X509* x = nullptr;
  explicit X509Ref(const Bytes& der) {
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~X509Ref() { X509_free(x); }
};

inline std::string to_pem(const Bytes& der) {
  X509Ref cert(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// --- Endpoints -----------------------------------------------------------------

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual bool handshake(int fd) = 0;
  virtual bool write_all(const std::string& data) = 0;
  virtual bool read_exact(std::size_t n, std::string& out) = 0;
  // Filled by a failed handshake or read_exact; a failed write_all leaves it unchanged.
  std::string error;
};

// One of our sessions.
class GnutlsEndpoint final : public Endpoint {
 public:
  explicit GnutlsEndpoint(TlsSession session) : session(std::move(session)) {}
  bool handshake(int fd) override {
    session.set_transport_fd(fd);
    auto done = session.handshake();
    if (!done) error = std::string(done.error().message());
    return done.has_value();
  }
  bool write_all(const std::string& data) override {
    return gnutls_record_send(session.native(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  bool read_exact(std::size_t n, std::string& out) override {
    // Sized in advance so that the data lands in place; after a failure `out` still has `n` bytes,
    // so only a true result makes it meaningful.
    out.resize(n);
    std::size_t got = 0;
    // A session ticket arriving after the handshake is reported as EAGAIN;
    // the socket's timeout is too, so retries are bounded.
    int retries = 4;
    while (got < n) {
      const ssize_t r = gnutls_record_recv(session.native(), out.data() + got, n - got);
      // EAGAIN is retried four times and the fifth ends the read, while an interrupted call
      // repeats without using up a retry.
      if (r == GNUTLS_E_INTERRUPTED || (r == GNUTLS_E_AGAIN && retries-- > 0)) continue;
      if (r <= 0) {
        error = r == 0 ? "end of stream" : gnutls_strerror(static_cast<int>(r));
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  TlsSession session;
};

// The key is borrowed and needed only while the endpoint is constructed, where the context takes
// its own reference. Equal minimum and maximum versions pin the protocol to TLS 1.3.
struct OpenSslOptions {
  const Key* key = nullptr;           // no certificate when null
  std::vector<Bytes> chain;           // leaf first
  int min_version = TLS1_3_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string ciphersuites;           // TLS 1.3 suites; the default when empty
  std::string groups;                 // the default when empty
  std::vector<std::string> alpn;      // offered (client) or accepted (server)
  bool request_client_cert = false;   // server only
};

// An OpenSSL peer for one connection: the context is configured from the options, then the one SSL
// is made from it. The server's ALPN callback keeps `this`, so the object must stay at its
// address.
class OpenSslEndpoint final : public Endpoint {
 public:
  OpenSslEndpoint(bool server, OpenSslOptions options) : server_(server), options_(std::move(options)) {
    ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, options_.min_version);
    SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
    if (!options_.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, options_.ciphersuites.c_str());
    if (!options_.groups.empty()) SSL_CTX_set1_groups_list(ctx_, options_.groups.c_str());
    if (options_.key != nullptr) {
      for (std::size_t i = 0; i < options_.chain.size(); ++i) {
        X509Ref cert(options_.chain[i]);
        if (i == 0) {
          SSL_CTX_use_certificate(ctx_, cert.x);
        } else {
          SSL_CTX_add1_chain_cert(ctx_, cert.x);
        }
      }
      // Set after the leaf, so that OpenSSL compares the key with the certificate already loaded.
      SSL_CTX_use_PrivateKey(ctx_, options_.key->pkey);
    }
    // Self-signed peers: the certificate is recorded, not judged.
    SSL_CTX_set_verify(ctx_, server && options_.request_client_cert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       [](int, X509_STORE_CTX*) { return 1; });
    if (!server && !options_.alpn.empty()) {
      alpn_wire_ = wire(options_.alpn);
      SSL_CTX_set_alpn_protos(ctx_, alpn_wire_.data(), static_cast<unsigned>(alpn_wire_.size()));
    }
    if (server && !options_.alpn.empty()) {
      // The callback below selects from this list in the server's order, and `*out` then points
      // into it, so it has to be a member that lasts through the handshake.
      alpn_wire_ = wire(options_.alpn);
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void* arg) {
            auto* self = static_cast<OpenSslEndpoint*>(arg);
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outlen, self->alpn_wire_.data(),
                                      static_cast<unsigned>(self->alpn_wire_.size()), in,
                                      inlen) != OPENSSL_NPN_NEGOTIATED) {
              // No common protocol ends the handshake. A client that offers no ALPN at all does
              // not reach the callback.
              return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
          },
          this);
    }
    // SSL_new copies the context's settings, so those above must already be in place.
    ssl_ = SSL_new(ctx_);
  }
  ~OpenSslEndpoint() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool handshake(int fd) override {
    SSL_set_fd(ssl_, fd);
    const int r = server_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (r != 1) error = "openssl handshake failed";
    return r == 1;
  }
  bool write_all(const std::string& data) override {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  bool read_exact(std::size_t n, std::string& out) override {
    out.resize(n);
    std::size_t got = 0;
    // SSL_read returns data from one record at most, so the loop collects the rest. A timeout, an
    // error and a close all end it alike.
    while (got < n) {
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) {
        error = "openssl read failed";
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // The peer's end-entity certificate, empty when none.
  Bytes peer_certificate() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return {};
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return der;
  }
  Bytes export_keying_material(std::string_view label, std::size_t n) const {
    Bytes out(n);
    // Only usable after the handshake. The final zero says that no context is given, which in TLS
    // 1.3 exports the same bytes as an empty one.
    SSL_export_keying_material(ssl_, out.data(), n, label.data(), label.size(), nullptr, 0, 0);
    return out;
  }

 private:
  static std::vector<unsigned char> wire(const std::vector<std::string>& names) {
    std::vector<unsigned char> out;
    for (const auto& n : names) {
      // Each name follows a single length byte, so "h2" becomes 2, 'h', '2', and a name can have
      // at most 255 bytes.
      out.push_back(static_cast<unsigned char>(n.size()));
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  }

  bool server_;
  OpenSslOptions options_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<unsigned char> alpn_wire_;
};

// --- Running a connection ----------------------------------------------------

struct SideOutcome {
  // A TLS 1.3 client finishes its handshake before the server has judged its certificate, so this
  // can be true on a side that is then refused; `exchanged` is the firm evidence.
  bool handshake = false;
  bool exchanged = false;  // both "ok" messages crossed
  std::string error;
};

struct Outcome {
  SideOutcome server;
  SideOutcome client;
  // Not opposites: when one side's exchange succeeded and the other's did not, connected() and
  // refused() are both false.
  bool connected() const { return server.exchanged && client.exchanged; }
  bool refused() const { return !server.exchanged && !client.exchanged; }
};

inline SideOutcome drive(Endpoint& endpoint, int fd) {
  SideOutcome out;
  out.handshake = endpoint.handshake(fd);
  if (out.handshake) {
    std::string reply;
    // Both sides write before they read. Two bytes fit into the socket's buffer, so neither write
    // waits for the other side.
    out.exchanged = endpoint.write_all("ok") && endpoint.read_exact(2, reply) && reply == "ok";
  }
  out.error = endpoint.error;
  // The peer must never wait on a side that has given up.
  shutdown(fd, SHUT_RDWR);
  return out;
}

// Connects `client` to `server` over a socket pair and lets each send and read
// one short message. Reads time out after 10 s so that a fault cannot hang.
inline Outcome run_connection(Endpoint& server, Endpoint& client) {
  // OpenSSL may write to a socket its peer has shut down; the daemon ignores
  // SIGPIPE as well.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  timeval timeout{10, 0};
  for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Outcome outcome;
  // Both handshakes block on each other's messages, so one side needs a thread. The two threads
  // write separate members of `outcome`, and the join comes before it is returned or the sockets
  // are closed.
  std::thread server_thread([&] { outcome.server = drive(server, fds[0]); });
  outcome.client = drive(client, fds[1]);
  server_thread.join();
  close(fds[0]);
  close(fds[1]);
  return outcome;
}

using kova_net::testing::new_identity;

}  // namespace kova_net::tls::testing
