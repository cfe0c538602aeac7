/*
 * Builds what a QUIC endpoint starts from: transport settings chosen from the arguments and the
 * environment, then shared, read-only server and client configurations that join a copy of them to
 * a TLS configuration.
 */
#include "kova_net/quic/quic_config.hpp"

#include <cstdlib>
#include <string_view>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "kova_net/tls/tls.hpp"

namespace kova_net {

TransportConfig build_quic_transport_config(std::uint16_t initial_mtu, bool low_rtt) {
  TransportConfig config;
  config.initial_mtu = initial_mtu;
  config.initial_rtt = std::chrono::milliseconds(low_rtt ? 10 : 100);
  // Exactly the five bytes "cubic"; valid UTF-8 follows from the comparison.
  const char* cc = std::getenv("KOVA_QUIC_CC");
  // The null test must come first, as a string_view cannot be made from a null pointer. Unset,
  // empty or "Cubic" all end in the BBR branch.
  if (cc != nullptr && std::string_view(cc) == "cubic") {
    config.congestion = CongestionControl::Cubic;
    config.initial_window = 12'000;
  } else {
    config.congestion = CongestionControl::Bbr;
    config.initial_window = 240'000;
  }
  return config;
}

namespace quic {
namespace {

EndpointError no_initial_suite() { return EndpointError{EndpointError::Tls{"no initial cipher suite found"}}; }

}  // namespace

std::expected<std::shared_ptr<const ServerConfig>, EndpointError> new_endpoint_config(
    std::shared_ptr<const kova_net::tls::TlsServerConfig> tls, TransportConfig transport) {
  // QUIC protects its Initial packets with this suite whatever the handshake later negotiates, so
  // a provider without it could not begin one. A null `tls` gives the same error.
  if (!tls || !tls->provider().has_cipher_suite(kova_net::tls::CipherSuite::Aes128GcmSha256)) {
    return std::unexpected(no_initial_suite());
  }
  auto config = std::make_shared<ServerConfig>();
  config->tls = std::move(tls);
  config->transport = transport;
  // Drawn on each call, so two configurations made from one `tls` have separate keys.
  if (gnutls_rnd(GNUTLS_RND_KEY, config->token_key.data(), config->token_key.size()) != 0) {
    return std::unexpected(EndpointError{EndpointError::Tls{"no random bytes for the token key"}});
  }
  return config;
}

std::expected<std::shared_ptr<const ClientConfig>, EndpointError> new_client_config(
    std::shared_ptr<const kova_net::tls::TlsClientConfig> tls, TransportConfig transport) {
  // The only check here that returns an error: a client configuration draws no key.
  if (!tls || !tls->provider().has_cipher_suite(kova_net::tls::CipherSuite::Aes128GcmSha256)) {
    return std::unexpected(no_initial_suite());
  }
  auto config = std::make_shared<ClientConfig>();
  config->tls = std::move(tls);
  config->transport = transport;
  return config;
}

}  // namespace quic
}  // namespace kova_net
