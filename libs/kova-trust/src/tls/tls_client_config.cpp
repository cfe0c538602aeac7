/*
 * Builds a TLS client configuration from a device identity and a choice of trust. build_tls_config
 * turns that choice into one server check, made of pinned digests, a given root store or the
 * built-in web roots, and passes it on with the identity's certificate and key.
 */
#include "kova_trust/tls/tls_client_config.hpp"

#include "kova_trust/tls/verifier_pinned.hpp"
#include "web_roots_pem.hpp"

namespace kova_net::tls {

std::shared_ptr<const kova_trust::RootStore> web_roots() {
  // Parsed on the first call; initialisation of a local static is thread-safe.
  static const auto roots =
      std::make_shared<const kova_trust::RootStore>(kova_trust::RootStore::from_pem(detail::builtin_web_roots_pem()));
  return roots;
}

std::expected<std::shared_ptr<const kova_trust::TlsClientConfig>, kova_trust::TlsError> build_tls_config(
    const kova_trust::DeviceIdentity& identity, const TrustRoots& trust, std::string_view alpn) {
  using kova_trust::TlsClientConfig;
  const auto& provider = identity.provider();
  TlsClientConfig::ServerCheck check;
  if (const auto* pins = std::get_if<TrustRoots::Pins>(&trust.value)) {
    check = std::shared_ptr<const kova_trust::CertVerifier>(std::make_shared<Pinned>(pins->digests, provider));
  } else if (const auto* roots = std::get_if<TrustRoots::Roots>(&trust.value)) {
    // Roots without a store yields an empty store, not the web roots.
    check = roots->store ? roots->store : std::make_shared<const kova_trust::RootStore>();
  } else {
    check = web_roots();
  }
  return TlsClientConfig::create(provider, identity.certificate(), identity.pkcs8(), std::move(check),
                                 {std::string(alpn)});
}

}  // namespace kova_net::tls
