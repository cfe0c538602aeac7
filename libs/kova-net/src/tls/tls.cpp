/*
 * Builds reusable GnuTLS configurations for servers and clients, and the sessions made from them.
 * build_core assembles priorities, credentials and the peer check; apply_common puts them on a
 * session, whether new_session made it or a caller passed it to configure. Peers are checked
 * either by the library against a root store or by a CertVerifier, which the handshake callback
 * finds in a process-wide registry under the credentials pointer. A session made here holds its
 * configuration, because GnuTLS only points to the credentials. The functions for the device
 * identity abort the process if a configuration cannot be built.
 */
#include "kova_net/tls/tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/x509.h>

#include "kova_rt/log.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_net::tls {
namespace detail {

// Owns what the sessions of one configuration share. It cannot be copied, since two copies would
// free the same handles. The registry has only a raw pointer to the verifier, so this object must
// keep the verifier alive until its destructor removes the entry.
struct TlsCore {
  std::shared_ptr<const CryptoProvider> provider;
  // The create functions fill either this or roots, not both. A null verifier selects the
  // library's own path verification.
  std::shared_ptr<const CertVerifier> verifier;
  std::shared_ptr<const RootStore> roots;
  std::vector<std::string> alpn;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;

  TlsCore() = default;
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;
  ~TlsCore();
};

}  // namespace detail

std::string_view TlsError::message() const {
  switch (kind_) {
    case Kind::Library:
      return "TLS library call failed";
    case Kind::Handshake:
      return "TLS handshake failed";
    case Kind::NoPeerCheck:
      return "no peer certificate check given";
    case Kind::NoRootAnchors:
      return "no root trust anchors were provided";
    case Kind::ExportBeforeHandshake:
      return "keying material export before the handshake completed";
    case Kind::ExportNeedsTls13:
      return "keying material export needs TLS 1.3";
    case Kind::NoServerName:
      return "a server name is needed to verify the server";
  }
  // Reached only by a value outside Kind. Without a default label the compiler can point out a new
  // Kind that has no text.
  return "TLS library call failed";
}

namespace {

using kova_rt::log::kv;

constexpr kova_rt::log::Logger kTlsLog{"kova_net::tls"};

// Logs the step here because the returned error is given only the code, which does not tell which
// call failed.
TlsError library_error(int code, std::string_view step) {
  kTlsLog.warn("TLS library call failed", kv("step", step), kv("error", std::string_view(gnutls_strerror(code))));
  return TlsError(TlsError::Kind::Library, code);
}

// A view and not a copy, so the bytes must outlive its use. The const_cast is there because the
// struct has a non-const pointer; use it only for calls that read.
gnutls_datum_t datum(crypto::ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// GnuTLS calls a certificate check with the session alone, and the session's
// user pointer belongs to the QUIC stack. The credentials of each
// configuration are its own, so they are the key under which the
// configuration's verifier is found.
class VerifierRegistry {
 public:
  // Replaces an entry under the same pointer, and does not take ownership of the verifier.
  void add(const void* credentials, const CertVerifier* verifier) {
    std::unique_lock lock(mutex_);
    map_[credentials] = verifier;
  }
  void remove(const void* credentials) {
    std::unique_lock lock(mutex_);
    map_.erase(credentials);
  }
  // The verifier's answer for `end_entity`; nullopt when none is registered.
  std::optional<std::expected<void, CertRefusal>> verify(const void* credentials,
                                                          crypto::ByteView end_entity) const {
    // Held during the verifier's call too. Handshakes on several threads can check at once, while
    // remove has to wait, so a verifier is not destroyed in the middle of a check. A verifier must
    // therefore not create or destroy a configuration itself: that takes the same mutex
    // exclusively and would deadlock.
    std::shared_lock lock(mutex_);
    auto it = map_.find(credentials);
    if (it == map_.end()) return std::nullopt;
    return it->second->verify(end_entity);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<const void*, const CertVerifier*> map_;
};

// One registry for the process, created on first use; the language makes that initialisation
// thread-safe.
VerifierRegistry& registry() {
  static VerifierRegistry instance;
  return instance;
}

// The certificate check of configurations with a verifier of ours. Returning
// non-zero ends the handshake.
int verify_peer_certificate(gnutls_session_t session) {
  void* credentials = nullptr;
  // Yields the same pointer that build_core registered, which is how a bare session leads back to
  // its configuration.
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &credentials) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) {
    kTlsLog.info("peer sent no certificate");
    return GNUTLS_E_NO_CERTIFICATE_FOUND;
  }
  // Only the first certificate, the peer's own, is judged; anything sent after it is ignored.
  auto verdict = registry().verify(credentials, {chain[0].data, chain[0].size});
  // No registered verifier means refusal, not acceptance. The outer optional says whether a
  // verifier was found, the inner expected what it answered.
  if (!verdict) return GNUTLS_E_CERTIFICATE_ERROR;
  if (!*verdict) {
    kTlsLog.info("peer certificate refused", kv("reason", to_string(verdict->error())));
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

// Such names are kept out of server name indication, which carries DNS names only. The copy gives
// inet_pton the terminated string it needs.
bool is_ip_address(std::string_view name) {
  const std::string text(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Everything is stored in core as soon as it exists, so each early return releases it through the
// destructor. The arguments are checked before any library object is made.
std::expected<std::unique_ptr<detail::TlsCore>, TlsError> build_core(
    std::shared_ptr<const CryptoProvider> provider, crypto::ByteView certificate, crypto::ByteView pkcs8,
    std::shared_ptr<const CertVerifier> verifier, std::shared_ptr<const RootStore> roots,
    std::vector<std::string> alpn) {
  auto core = std::make_unique<detail::TlsCore>();
  core->provider = std::move(provider);
  core->verifier = std::move(verifier);
  core->roots = std::move(roots);
  core->alpn = std::move(alpn);

  // With neither a verifier nor roots nothing would check the peer, so such a configuration is not
  // built.
  if (!core->verifier && !core->roots) return std::unexpected(TlsError(TlsError::Kind::NoPeerCheck));
  if (core->roots && core->roots->empty()) return std::unexpected(TlsError(TlsError::Kind::NoRootAnchors));

  // A verifier's own list of schemes takes precedence, so that the peer is not offered a signature
  // scheme the verifier cannot check.
  const std::string priority = core->provider->priority(
      core->verifier ? core->verifier->supported_schemes() : core->provider->signature_schemes());
  const char* bad = nullptr;
  if (int rc = gnutls_priority_init2(&core->priority, priority.c_str(), &bad, 0); rc < 0) {
    // Marks the priority as absent for the destructor, which skips null handles.
    core->priority = nullptr;
    return std::unexpected(library_error(rc, "priorities"));
  }

  if (int rc = gnutls_certificate_allocate_credentials(&core->credentials); rc < 0) {
    core->credentials = nullptr;
    return std::unexpected(library_error(rc, "credentials"));
  }
  const gnutls_datum_t cert = datum(certificate);
  const gnutls_datum_t key = datum(pkcs8);
  // The library checks here that the key belongs to the certificate. A
  // client given neither presents no certificate.
  if (!certificate.empty() || !pkcs8.empty()) {
    // GNUTLS_PKCS_PLAIN with a null password means the key must be unencrypted. Giving just one of
    // certificate and key still reaches this call and fails in it.
    if (int rc = gnutls_certificate_set_x509_key_mem2(core->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                      GNUTLS_PKCS_PLAIN);
        rc < 0) {
      return std::unexpected(library_error(rc, "certificate and key"));
    }
  }

  if (core->roots) {
    for (const auto& der : core->roots->certificates()) {
      const gnutls_datum_t anchor = datum(der);
      if (int rc = gnutls_certificate_set_x509_trust_mem(core->credentials, &anchor, GNUTLS_X509_FMT_DER); rc < 0) {
        return std::unexpected(library_error(rc, "trust anchor"));
      }
    }
  } else {
    // The entry must exist before a handshake uses these credentials, as the callback refuses
    // peers when it finds none. With roots no callback is set here; TlsClientConfig::configure
    // turns on the library's check for each session.
    registry().add(core->credentials, core->verifier.get());
    gnutls_certificate_set_verify_function(core->credentials, verify_peer_certificate);
  }
  return core;
}

// Applies what both sides need. The session keeps a pointer to the credentials, so core must
// outlive it; for a session passed in from outside, that is up to the caller.
std::expected<void, TlsError> apply_common(const detail::TlsCore& core, gnutls_session_t session) {
  if (int rc = gnutls_priority_set(session, core.priority); rc < 0) {
    return std::unexpected(library_error(rc, "priorities"));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, core.credentials); rc < 0) {
    return std::unexpected(library_error(rc, "credentials"));
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : core.alpn) protocols.push_back(datum(crypto::as_bytes(p)));
  if (!protocols.empty()) {
    // With GNUTLS_ALPN_MANDATORY, having no protocol in common ends the handshake instead of
    // continuing without one.
    if (int rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rc < 0) {
      return std::unexpected(library_error(rc, "application protocols"));
    }
  }
  return {};
}

// Does not return. stderr is unbuffered, so the message is out before abort, which runs no exit
// handlers.
[[noreturn]] void own_key_fatal(const TlsError& error) {
  kTlsLog.error("own key matches own certificate", kv("error", error.message()));
  // The copy is needed because %s expects a terminated string, which a string_view does not
  // promise.
  std::fprintf(stderr, "own key matches own certificate: %s\n", std::string(error.message()).c_str());
  std::abort();
}

}  // namespace

namespace detail {

TlsCore::~TlsCore() {
  if (credentials != nullptr) {
    // Must come before the free. Once freed, the address can be given to another configuration's
    // credentials, and a late remove would delete that configuration's entry.
    registry().remove(credentials);
    gnutls_certificate_free_credentials(credentials);
  }
  if (priority != nullptr) gnutls_priority_deinit(priority);
}

}  // namespace detail

// --- RootStore -------------------------------------------------------------

std::expected<std::vector<crypto::Bytes>, std::string> pem_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<crypto::Bytes> out;
  std::size_t at = 0;
  // Counts sections from 1 whatever their label, so that an error names the place in the text.
  // Text between sections is skipped.
  for (int section = 1; (at = pem.find(kBegin, at)) != std::string_view::npos; ++section) {
    const auto label_start = at + kBegin.size();
    const auto label_end = pem.find(kDashes, label_start);
    // The label must close on the header's own line: a newline found before the next dashes makes
    // it malformed. With no newline left, find gives npos, which is larger than any position, and
    // the test passes.
    if (label_end == std::string_view::npos || pem.find('\n', label_start) < label_end) {
      return std::unexpected(fmt::format("section {}: malformed header", section));
    }
    const std::string label(pem.substr(label_start, label_end - label_start));
    // The end line has to repeat the label, so BEGIN CERTIFICATE is not closed by the end of a
    // different kind of section.
    const std::string end_line = std::string(kEnd) + label + std::string(kDashes);
    const auto end = pem.find(end_line, label_end + kDashes.size());
    if (end == std::string_view::npos) return std::unexpected(fmt::format("section {} ({}) has no end", section, label));
    const auto next = end + end_line.size();
    // Sections with another label are skipped, though they too need a proper header and end.
    if (label == "CERTIFICATE") {
      const gnutls_datum_t text = datum(crypto::as_bytes(pem.substr(at, next - at)));
      gnutls_datum_t der{nullptr, 0};
      if (gnutls_pem_base64_decode2(label.c_str(), &text, &der) < 0) {
        return std::unexpected(fmt::format("section {} ({}) is not base64", section, label));
      }
      out.emplace_back(der.data, der.data + der.size);
      // The decoder allocated this buffer, so it goes back through the library's own free once the
      // bytes are copied.
      gnutls_free(der.data);
    }
    at = next;
  }
  return out;
}

// All or nothing: one bad certificate fails the whole text. Text with no certificates gives an
// empty store and no error here; build_core then refuses that store. The number in the message
// counts certificates, not sections.
std::expected<RootStore, std::string> RootStore::from_pem(std::string_view pem) {
  auto ders = pem_certificates(pem);
  if (!ders) return std::unexpected(ders.error());
  RootStore store;
  for (std::size_t i = 0; i < ders->size(); ++i) {
    if (!store.add_der((*ders)[i])) return std::unexpected(fmt::format("certificate {} is not X.509", i + 1));
  }
  return store;
}

// Parses the certificate only to see that it is one, then keeps the DER bytes, which build_core
// loads into the credentials. Bytes that do not parse leave the store unchanged.
bool RootStore::add_der(crypto::ByteView der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  const gnutls_datum_t d = datum(der);
  const bool ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0;
  gnutls_x509_crt_deinit(crt);
  if (ok) certificates_.emplace_back(der.begin(), der.end());
  return ok;
}

// --- TlsSession ------------------------------------------------------------

TlsSession::TlsSession(TlsSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      config_(std::move(other.config_)),
      server_name_(std::move(other.server_name_)),
      established_(other.established_) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    // The old session goes first, while the configuration and the name it points to still exist.
    if (session_ != nullptr) gnutls_deinit(session_);
    // Leaves null behind, so the source's destructor does not free the session a second time.
    session_ = std::exchange(other.session_, nullptr);
    config_ = std::move(other.config_);
    server_name_ = std::move(other.server_name_);
    established_ = other.established_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the credentials and the server name are still
// there when the session ends.
TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

// The descriptor is not owned: GnuTLS does not close it, and the caller must keep it open while
// the session uses it.
void TlsSession::set_transport_fd(int fd) { gnutls_transport_set_int(session_, fd); }

// Runs the handshake to its end on the calling thread. Interruptions and warning alerts repeat the
// call, while a timeout counts as a failure.
std::expected<void, TlsError> TlsSession::handshake() {
  int rc = 0;
  do {
    rc = gnutls_handshake(session_);
    // A blocking transport only returns EAGAIN when its timeout expired.
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 && rc != GNUTLS_E_AGAIN);
  if (rc < 0) {
    std::string text = gnutls_strerror(rc);
    // After a fatal alert from the peer, the alert's name tells the cause. In other failures the
    // cause is on our side, and the peer is sent the matching alert.
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      text += fmt::format(" ({})", gnutls_alert_get_name(gnutls_alert_get(session_)));
    } else {
      gnutls_alert_send_appropriate(session_, rc);
    }
    kTlsLog.debug("TLS handshake failed", kv("error", text));
    return std::unexpected(TlsError(TlsError::Kind::Handshake, rc));
  }
  established_ = true;
  return {};
}

std::optional<std::string> TlsSession::alpn() const { return negotiated_alpn(session_); }

// The qualified name reaches the free function, which the member of the same name hides.
std::optional<crypto::Bytes> TlsSession::peer_certificate() const { return kova_net::tls::peer_certificate(session_); }

std::expected<void, TlsError> TlsSession::export_keying_material(std::span<std::uint8_t> out, crypto::ByteView label,
                                                                 crypto::ByteView context) const {
  if (!established_) return std::unexpected(TlsError(TlsError::Kind::ExportBeforeHandshake));
  return kova_net::tls::export_keying_material(session_, out, label, context);
}

std::optional<std::string> negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return std::nullopt;
  // The selected name is memory of the session, so it is copied out.
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::optional<crypto::Bytes> peer_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return std::nullopt;
  // The first entry is the peer's own certificate. It is copied because the chain belongs to the
  // session.
  return crypto::Bytes(chain[0].data, chain[0].data + chain[0].size);
}

std::expected<void, TlsError> export_keying_material(gnutls_session_t session, std::span<std::uint8_t> out,
                                                     crypto::ByteView label, crypto::ByteView context) {
  // In TLS 1.3 an empty context gives the same keys as an absent one, so a zero-length context
  // needs no separate case. TLS 1.2 would tell the two apart.
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
    return std::unexpected(TlsError(TlsError::Kind::ExportNeedsTls13));
  }
  const int rc = gnutls_prf_rfc5705(session, label.size(), reinterpret_cast<const char*>(label.data()),
                                    context.size(), reinterpret_cast<const char*>(context.data()), out.size(),
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::unexpected(library_error(rc, "keying material export"));
  return {};
}

// --- TlsServerConfig -------------------------------------------------------

TlsServerConfig::TlsServerConfig(std::unique_ptr<detail::TlsCore> core) : core_(std::move(core)) {}
// Defaulted in this file because destroying the unique_ptr needs the complete TlsCore.
TlsServerConfig::~TlsServerConfig() = default;

std::expected<std::shared_ptr<const TlsServerConfig>, TlsError> TlsServerConfig::create(
    std::shared_ptr<const CryptoProvider> provider, crypto::ByteView certificate, crypto::ByteView pkcs8,
    std::shared_ptr<const CertVerifier> client_verifier, std::vector<std::string> alpn) {
  // build_core lets a missing certificate and key pass, as a client may have neither, so the
  // server's need for a certificate is enforced here.
  if (certificate.empty()) return std::unexpected(library_error(GNUTLS_E_INVALID_REQUEST, "certificate and key"));
  // Passes no roots, so a null client_verifier is turned down as NoPeerCheck.
  auto core = build_core(std::move(provider), certificate, pkcs8, std::move(client_verifier), nullptr,
                         std::move(alpn));
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(std::move(*core)));
}

std::expected<void, TlsError> TlsServerConfig::configure(gnutls_session_t session) const {
  if (auto applied = apply_common(*core_, session); !applied) return applied;
  // Makes a client without a certificate fail the handshake; the one it does send goes to
  // verify_peer_certificate.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // Any key may be presented; there is no authority to name.
  gnutls_certificate_send_x509_rdn_sequence(session, 1);
  return {};
}

std::expected<TlsSession, TlsError> TlsServerConfig::new_session() const {
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL); rc < 0) {
    return std::unexpected(library_error(rc, "session"));
  }
  // Frees the session if configure fails, and holds this configuration for as long as the session
  // lives.
  TlsSession result(session, shared_from_this());
  if (auto applied = configure(session); !applied) return std::unexpected(applied.error());
  return result;
}

const CryptoProvider& TlsServerConfig::provider() const { return *core_->provider; }
// The pointer is not null, because create lets no server configuration through without a verifier.
const CertVerifier& TlsServerConfig::verifier() const { return *core_->verifier; }
const std::vector<std::string>& TlsServerConfig::alpn() const { return core_->alpn; }

// --- TlsClientConfig -------------------------------------------------------

TlsClientConfig::TlsClientConfig(std::unique_ptr<detail::TlsCore> core) : core_(std::move(core)) {}
TlsClientConfig::~TlsClientConfig() = default;

std::expected<std::shared_ptr<const TlsClientConfig>, TlsError> TlsClientConfig::create(
    std::shared_ptr<const CryptoProvider> provider, crypto::ByteView certificate, crypto::ByteView pkcs8,
    ServerCheck server_check, std::vector<std::string> alpn) {
  // Splits the variant into two pointers of which at most one is set. If the chosen alternative
  // holds null, both stay null and build_core answers NoPeerCheck.
  std::shared_ptr<const CertVerifier> verifier;
  std::shared_ptr<const RootStore> roots;
  if (auto* v = std::get_if<std::shared_ptr<const CertVerifier>>(&server_check)) verifier = *v;
  if (auto* r = std::get_if<std::shared_ptr<const RootStore>>(&server_check)) roots = *r;
  auto core = build_core(std::move(provider), certificate, pkcs8, std::move(verifier), std::move(roots),
                         std::move(alpn));
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(*core)));
}

// With roots, GnuTLS keeps the pointer to name for the later check, so the string must stay alive
// and unmoved until the session has verified the peer. An empty name is accepted only when a
// verifier checks the server.
std::expected<void, TlsError> TlsClientConfig::configure(gnutls_session_t session,
                                                         const std::string& name) const {
  if (auto applied = apply_common(*core_, session); !applied) return applied;
  if (!name.empty() && !is_ip_address(name)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size()); rc < 0) {
      return std::unexpected(library_error(rc, "server name"));
    }
  }
  if (core_->roots) {
    // Without a name the library would check the chain but not whom the certificate was issued to.
    if (name.empty()) return std::unexpected(TlsError(TlsError::Kind::NoServerName));
    // The library's own path verification: chain to an anchor of the store,
    // validity, signatures, the name and the server purpose.
    gnutls_session_set_verify_cert(session, name.c_str(), 0);
  }
  return {};
}

std::expected<TlsSession, TlsError> TlsClientConfig::new_session(std::string_view server_name) const {
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL); rc < 0) {
    return std::unexpected(library_error(rc, "session"));
  }
  TlsSession result(session, shared_from_this());
  // Stored on the heap before configure runs, so the address given to the library remains valid
  // when result is moved to the caller.
  result.server_name_ = std::make_unique<const std::string>(server_name);
  if (auto applied = configure(session, *result.server_name_); !applied) return std::unexpected(applied.error());
  return result;
}

const CryptoProvider& TlsClientConfig::provider() const { return *core_->provider; }
// Null when the configuration checks servers against roots; roots() is null in the opposite case.
const CertVerifier* TlsClientConfig::verifier() const { return core_->verifier.get(); }
const RootStore* TlsClientConfig::roots() const { return core_->roots.get(); }
const std::vector<std::string>& TlsClientConfig::alpn() const { return core_->alpn; }

// --- the device identity's configurations -----------------------------------

std::shared_ptr<const TlsServerConfig> server_config(const kova_trust::DeviceIdentity& identity) {
  auto provider = crypto_provider();
  auto config = TlsServerConfig::create(provider, identity.certificate(), identity.pkcs8(),
                                        std::make_shared<ClientVerifier>(provider), {std::string(kAlpnKova)});
  // Any failure to build the configuration ends here, not only a key that does not fit the
  // certificate.
  if (!config) own_key_fatal(config.error());
  return *config;
}

// The expectation goes into this configuration's verifier, so a different expected peer needs a
// configuration of its own.
std::shared_ptr<const TlsClientConfig> client_config(const kova_trust::DeviceIdentity& identity,
                                                     PinnedIdentity expect) {
  auto provider = crypto_provider();
  auto config = TlsClientConfig::create(
      provider, identity.certificate(), identity.pkcs8(),
      std::shared_ptr<const CertVerifier>(std::make_shared<PeerVerifier>(std::move(expect), provider)),
      {std::string(kAlpnKova)});
  if (!config) own_key_fatal(config.error());
  return *config;
}

}  // namespace kova_net::tls
