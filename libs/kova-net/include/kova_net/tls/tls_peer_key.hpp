// The peer key of a TLS certificate: the DER SubjectPublicKeyInfo of the
// end-entity certificate, outer SEQUENCE included, exactly the bytes the peer
// sent. Every pin and key comparison of the host works on this value.
#pragma once

#include <optional>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_net::tls {

namespace crypto = kova_trust::crypto;

// The SubjectPublicKeyInfo of the X.509 certificate `der`, or nullopt when
// the bytes are not one certificate. The reason is not reported.
std::optional<crypto::Bytes> peer_key_from_cert(crypto::ByteView der);

}  // namespace kova_net::tls
