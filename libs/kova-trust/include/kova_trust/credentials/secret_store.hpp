// Named long-lived secrets of the daemon: the device key, the at-rest key and
// the sealed password and TOTP entries.
//
// With a data directory, each entry is one file directly inside
// `<data>/keys` (mode 0700), named exactly after the entry and holding only
// its bytes (mode 0600). A write goes to a temporary file that is synced and
// renamed over the entry, then the directory is synced, so readers see the
// old or the new value whole. Without a data directory the entries live in
// memory for the life of the process.
//
// Pitfall: entries "a" and "a.b" share the temporary file "a.tmp"; never put
// both at the same time.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace kova_trust {

// Entry names used by the system.
inline constexpr std::string_view kIdentityKeyEntry = "kova-identity-p256";
inline constexpr std::string_view kAtRestKeyEntry = "kova-at-rest-key";
inline constexpr std::string_view kPasswordRecordEntry = "password.record";
inline constexpr std::string_view kTotpSecretEntry = "totp.secret";

// Why a secret-store operation failed. The operating system's reason and the
// entry name go to the log, never into the error.
enum class SecretStoreError : std::uint8_t {
  BadName,       // "bad secret name"
  ReadFailed,    // "secret entry could not be read"
  WriteFailed,   // "secret entry could not be written"
  NoKeysFolder,  // "keys directory could not be prepared"
  NoStore,       // "no secret store"
};

std::string_view to_string(SecretStoreError error);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's bytes, nullopt when there is no such entry, or an error.
  [[nodiscard]] virtual std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const = 0;

  // Creates or replaces the entry, or fails. Once it returns
  // success the new value is what every later `get` sees.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) = 0;
};

// The system calls a file store writes through; tests replace them to script
// short writes, interrupted calls and failures. Each returns what the system
// call returns and leaves its error in errno.
struct SecretFileOps {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*sync)(int fd);
};

// The default operations: write(2) and the platform's full file sync.
const SecretFileOps& default_secret_file_ops();

class FileSecretStore final : public SecretStore {
 public:
  // `keys_dir` must exist; see open_secret_store. `ops` must outlive the store.
  explicit FileSecretStore(std::filesystem::path keys_dir, const SecretFileOps& ops = default_secret_file_ops());

  const std::filesystem::path& path() const { return dir_; }

  // The file name through which `name` is written: the extension replaced by
  // "tmp" ("a.b" -> "a.tmp", "a" -> "a.tmp").
  static std::string temporary_name(std::string_view name);

  // Whether `name` is a valid entry name: non-empty, not starting with a dot,
  // only ASCII letters, digits, "-", "." and "_". Both operations refuse
  // other names with BadName.
  static bool valid_name(std::string_view name);

  // SecretStore
  [[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const override;
  [[nodiscard]] std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override;

 private:
  std::filesystem::path dir_;
  const SecretFileOps* ops_;
};

class MemorySecretStore final : public SecretStore {
 public:
  // SecretStore; any name is accepted and neither operation fails.
  [[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const override;
  [[nodiscard]] std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, crypto::SecretBytes, std::less<>> entries_;
};

// With a data directory: creates `<data_dir>/keys` and missing parents, sets
// its mode to 0700 and returns a file store on it, or NoKeysFolder (the
// operating system's reason is logged). Without one: an empty memory store.
[[nodiscard]] std::expected<std::unique_ptr<SecretStore>, SecretStoreError> open_secret_store(
    const std::optional<std::filesystem::path>& data_dir);

}  // namespace kova_trust
