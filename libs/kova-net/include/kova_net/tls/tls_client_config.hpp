// TLS client configurations with which the host itself reaches a server
// (relays over QUIC and WebSocket): the device certificate as client
// certificate, one application protocol, and the server checked against a
// chosen trust source.
#pragma once

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_net/tls/tls.hpp"

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

// How a client configuration verifies a server.
struct TrustRoots {
  // Standard path verification against the public web PKI anchors.
  struct WebRoots {};
  // Standard path verification against a given store (`--server-ca`).
  struct Roots {
    std::shared_ptr<const RootStore> store;
  };
  // The `Pinned` verifier over these key digests.
  struct Pins {
    std::vector<crypto::Sha256Digest> digests;
  };

  std::variant<WebRoots, Roots, Pins> value;
};

// The public web PKI anchors. They are built into the program from the CA
// bundle of the build machine, so that no file is needed at run time (the
// product's own platform has no such bundle); parsed once, shared after.
std::shared_ptr<const RootStore> web_roots();

// The identity's client configuration (device certificate and key, TLS 1.3)
// with the server check of `trust` and `alpn` as the only application
// protocol. An empty root store fails with "no root trust anchors were
// provided".
[[nodiscard]] std::expected<std::shared_ptr<const TlsClientConfig>, TlsError>
build_tls_config(const kova_trust::DeviceIdentity& identity, const TrustRoots& trust, std::string_view alpn);

}  // namespace kova_net::tls
