// The device identity the tests connect with.
#pragma once

#include <memory>

#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_signal::testing {

// One key for the whole test binary: any key will do for the server.
inline std::shared_ptr<kova_trust::DeviceIdentity> identity() {
  static kova_trust::MemorySecretStore store;
  static auto id = *kova_trust::load_identity_key(store);
  return id;
}

}  // namespace kova_signal::testing
