#include "kova_net/tls/tls_client_config.hpp"

#include "kova_net/tls/verifier_pinned.hpp"
#include "web_roots_pem.hpp"

namespace kova_net::tls {

std::shared_ptr<const RootStore> web_roots() {
  // The built-in roots are ours and are checked by the tests; should they
  // ever fail to read, no server is trusted rather than some.
  static const auto roots =
      std::make_shared<const RootStore>(RootStore::from_pem(detail::builtin_web_roots_pem()).value_or(RootStore{}));
  return roots;
}

std::expected<std::shared_ptr<const TlsClientConfig>, TlsError> build_tls_config(
    const kova_trust::DeviceIdentity& identity, const TrustRoots& trust, std::string_view alpn) {
  const auto provider = crypto_provider();
  TlsClientConfig::ServerCheck check;
  if (const auto* pins = std::get_if<TrustRoots::Pins>(&trust.value)) {
    check = std::shared_ptr<const CertVerifier>(std::make_shared<Pinned>(pins->digests, provider));
  } else if (const auto* roots = std::get_if<TrustRoots::Roots>(&trust.value)) {
    check = roots->store ? roots->store : std::make_shared<const RootStore>();
  } else {
    check = web_roots();
  }
  return TlsClientConfig::create(provider, identity.certificate(), identity.pkcs8(), std::move(check),
                                 {std::string(alpn)});
}

}  // namespace kova_net::tls
