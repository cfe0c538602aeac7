// TLS configurations of the host on GnuTLS, and the session they make.
//
// A configuration is shared and immutable: the crypto provider's priorities
// (TLS 1.3 only), the host's certificate and key, the check applied to the
// peer's certificate and the application protocols. It either makes a ready `TlsSession` for a stream
// transport, or configures a session that another library owns (the QUIC
// stack owns its sessions and their user pointer).
//
// Pitfall: a configuration must outlive every session configured from it.
// `TlsSession` holds its configuration; `configure` callers must do so.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gnutls/gnutls.h>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_net/tls/tls_provider.hpp"
#include "kova_net/tls/verifier.hpp"

namespace kova_trust {
class DeviceIdentity;
}

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

// The application protocol of the daemon's viewer connections.
inline constexpr std::string_view kAlpnKova = "kova/1";

// A failure of the TLS library or of a configuration step. The library's
// own text and the failed step are logged; the error keeps the library's
// code.
class TlsError {
 public:
  enum class Kind : std::uint8_t {
    Library,                // "TLS library call failed"
    Handshake,              // "TLS handshake failed"
    NoPeerCheck,            // "no peer certificate check given"
    NoRootAnchors,          // "no root trust anchors were provided"
    ExportBeforeHandshake,  // "keying material export before the handshake completed"
    ExportNeedsTls13,       // "keying material export needs TLS 1.3"
    NoServerName,           // "a server name is needed to verify the server"
  };

  explicit TlsError(Kind kind, int code = 0) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The GnuTLS error code, 0 when the failure is not the library's.
  int code() const { return code_; }
  std::string_view message() const;

  friend bool operator==(const TlsError&, const TlsError&) = default;

 private:
  Kind kind_;
  int code_;
};

// The DER bytes of every CERTIFICATE section of a PEM text, in order;
// sections with other labels (a key beside the certificates) are passed
// over. A section whose header is cut, that has no end line or whose body is
// not base64 is an error that names it, never skipped.
std::expected<std::vector<crypto::Bytes>, std::string> pem_certificates(std::string_view pem);

// Trust anchors for standard certificate path verification.
class RootStore {
 public:
  RootStore() = default;
  // Every certificate of `pem` (pem_certificates); one that does not parse
  // as X.509 is an error too.
  static std::expected<RootStore, std::string> from_pem(std::string_view pem);
  // Adds one DER certificate; false (and nothing added) when it does not parse.
  bool add_der(crypto::ByteView der);

  const std::vector<crypto::Bytes>& certificates() const { return certificates_; }
  std::size_t size() const { return certificates_.size(); }
  bool empty() const { return certificates_.empty(); }

 private:
  std::vector<crypto::Bytes> certificates_;
};

// One TLS session over a stream transport, made by a configuration.
class TlsSession {
 public:
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  gnutls_session_t native() const { return session_; }

  // Reads and writes go to `fd`, which stays the caller's.
  void set_transport_fd(int fd);

  // Runs the handshake to its end on a blocking transport. On failure the
  // appropriate alert is sent to the peer.
  [[nodiscard]] std::expected<void, TlsError> handshake();

  // The negotiated application protocol (after the handshake).
  std::optional<std::string> alpn() const;
  // The DER of the peer's end-entity certificate, as received.
  std::optional<crypto::Bytes> peer_certificate() const;
  // Fills `out` from the TLS 1.3 keying-material exporter (RFC 8446, 7.5).
  // In TLS 1.3 an absent context and an empty one give the same value.
  [[nodiscard]] std::expected<void, TlsError> export_keying_material(std::span<std::uint8_t> out,
                                                                     crypto::ByteView label,
                                                                     crypto::ByteView context) const;

 private:
  friend class TlsServerConfig;
  friend class TlsClientConfig;
  friend class WebClientConfig;
  TlsSession(gnutls_session_t session, std::shared_ptr<const void> config)
      : session_(session), config_(std::move(config)) {}

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const void> config_;
  // The name the library checks the server against; it keeps a pointer.
  std::unique_ptr<const std::string> server_name_;
  bool established_ = false;
};

// The same operations on a session configured by `configure`.
std::optional<std::string> negotiated_alpn(gnutls_session_t session);
std::optional<crypto::Bytes> peer_certificate(gnutls_session_t session);
// Call only once the handshake is complete.
[[nodiscard]] std::expected<void, TlsError> export_keying_material(gnutls_session_t session,
                                                                   std::span<std::uint8_t> out,
                                                                   crypto::ByteView label, crypto::ByteView context);

namespace detail {
struct TlsCore;
}

// A server configuration: TLS 1.3 only, one certificate and key, a required
// client certificate checked by `client_verifier`, no list of acceptable
// authorities sent, and the given application protocols (mandatory).
class TlsServerConfig : public std::enable_shared_from_this<TlsServerConfig> {
 public:
  // Fails when the library refuses the priorities or the key does not belong
  // to the certificate.
  [[nodiscard]] static std::expected<std::shared_ptr<const TlsServerConfig>, TlsError> create(
      std::shared_ptr<const CryptoProvider> provider, crypto::ByteView certificate, crypto::ByteView pkcs8,
      std::shared_ptr<const CertVerifier> client_verifier, std::vector<std::string> alpn);
  ~TlsServerConfig();

  // Applies the configuration to a server session made by the caller.
  [[nodiscard]] std::expected<void, TlsError> configure(gnutls_session_t session) const;
  // A new server session with this configuration.
  [[nodiscard]] std::expected<TlsSession, TlsError> new_session() const;

  const CryptoProvider& provider() const;
  const CertVerifier& verifier() const;
  const std::vector<std::string>& alpn() const;

 private:
  explicit TlsServerConfig(std::unique_ptr<detail::TlsCore> core);
  std::unique_ptr<detail::TlsCore> core_;
};

// A client configuration: TLS 1.3 only, the host's certificate and key
// presented when the server asks, and the server checked either by a
// verifier of ours or by standard path verification against a root store
// (name, validity, signatures, chain to an anchor; no revocation lists).
class TlsClientConfig : public std::enable_shared_from_this<TlsClientConfig> {
 public:
  using ServerCheck = std::variant<std::shared_ptr<const CertVerifier>, std::shared_ptr<const RootStore>>;

  // Fails when the library refuses the priorities, the key does not belong to
  // the certificate, or a root store is empty ("no root trust anchors were
  // provided"). With neither certificate nor key the client presents none.
  [[nodiscard]] static std::expected<std::shared_ptr<const TlsClientConfig>, TlsError> create(
      std::shared_ptr<const CryptoProvider> provider, crypto::ByteView certificate, crypto::ByteView pkcs8,
      ServerCheck server_check, std::vector<std::string> alpn);
  ~TlsClientConfig();

  // Applies the configuration to a client session made by the caller.
  // `server_name` is sent as SNI unless empty or an IP address; path
  // verification needs it and checks it against the certificate. GnuTLS
  // keeps a pointer to `server_name`: it must outlive the session.
  [[nodiscard]] std::expected<void, TlsError> configure(gnutls_session_t session,
                                                        const std::string& server_name) const;
  // A new client session with this configuration.
  [[nodiscard]] std::expected<TlsSession, TlsError> new_session(std::string_view server_name = {}) const;

  const CryptoProvider& provider() const;
  // The verifier of ours, or null with path verification.
  const CertVerifier* verifier() const;
  // The root store of path verification, or null.
  const RootStore* roots() const;
  const std::vector<std::string>& alpn() const;

 private:
  explicit TlsClientConfig(std::unique_ptr<detail::TlsCore> core);
  std::unique_ptr<detail::TlsCore> core_;
};

// A new server configuration with the identity's certificate and key, a
// required client certificate carrying a P-256 key, and "kova/1". Stops the
// process when the TLS library refuses the identity's own key.
std::shared_ptr<const TlsServerConfig> server_config(const kova_trust::DeviceIdentity& identity);
// A new client configuration with the identity's certificate and key that
// accepts only a server whose key matches `expect`, and "kova/1". Stops the
// process as server_config does.
std::shared_ptr<const TlsClientConfig> client_config(const kova_trust::DeviceIdentity& identity,
                                                     PinnedIdentity expect);

}  // namespace kova_net::tls
