// A fresh device identity for tests, its key kept in memory.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace kova_net::testing {

inline std::shared_ptr<kova_trust::DeviceIdentity> new_identity() {
  kova_trust::MemorySecretStore store;
  auto identity = kova_trust::load_identity_key(store);
  EXPECT_TRUE(identity.has_value());
  return *identity;
}

}  // namespace kova_net::testing
