/*
 * Turns the kind of a TrustError into fixed English text, adding the stored detail for key store
 * errors only; a kind outside the enum reads as not implemented.
 */
#include "kova_trust/trust_error.hpp"

namespace kova_trust {

std::string TrustError::message() const {
  switch (kind_) {
    case Kind::BadSignature:
      return "bad signature";
    case Kind::Expired:
      return "certificate expired or not yet valid";
    case Kind::PinMismatch:
      return "pinned key mismatch";
    case Kind::UnknownKey:
      return "unknown key";
    case Kind::KeyStore:
      return "key store: " + std::string(detail_);
    case Kind::Unimplemented:
      return "not implemented yet";
  }
  return "not implemented yet";
}

}  // namespace kova_trust
