// The peer key of a TLS certificate: the DER SubjectPublicKeyInfo of the
// end-entity certificate, outer SEQUENCE included, exactly the bytes the peer
// sent. Every pin and key comparison of the host works on this value.
#pragma once

#include <optional>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_net::tls {

// The SubjectPublicKeyInfo of the X.509 certificate `der`, or nullopt when
// the bytes are not one certificate. The reason is not reported.
std::optional<kova_trust::crypto::Bytes> peer_key_from_cert(kova_trust::crypto::ByteView der);

}  // namespace kova_net::tls
