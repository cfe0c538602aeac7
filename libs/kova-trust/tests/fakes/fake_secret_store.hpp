// A memory secret store whose reads and writes can be made to fail, and that
// counts the writes it was asked for.
#pragma once

#include <optional>
#include <string>

#include "kova_trust/credentials/secret_store.hpp"

namespace kova_trust::testing {

class FakeSecretStore final : public SecretStore {
 public:
  std::optional<SecretStoreError> get_error;  // set: every get fails with it
  std::optional<SecretStoreError> put_error;  // set: every put fails with it
  mutable int gets = 0;
  int puts = 0;

  std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(std::string_view name) const override {
    ++gets;
    if (get_error) return std::unexpected(*get_error);
    return inner_.get(name);
  }
  std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override {
    ++puts;
    if (put_error) return std::unexpected(*put_error);
    return inner_.put(name, bytes);
  }
  std::expected<StoredSecret, SecretStoreError> put_if_absent(std::string_view name, crypto::ByteView bytes) override {
    ++puts;
    if (put_error) return std::unexpected(*put_error);
    return inner_.put_if_absent(name, bytes);
  }

 private:
  MemorySecretStore inner_;
};

}  // namespace kova_trust::testing
