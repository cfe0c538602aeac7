// Named long-lived secrets of the daemon: the device key, the at-rest key and
// the sealed password and TOTP entries.
//
// With a data directory, each entry is one file directly inside
// `<data>/keys` (mode 0700), named exactly after the entry and holding only
// its bytes (mode 0600). The folder is checked once, when the store opens it,
// and every entry is then read, written and renamed through that descriptor:
// a link put in the folder's place later leads nowhere. A write goes to a
// temporary file of its own (no two writes share one, in this process or
// another) that is synced and renamed over the entry, then the folder is
// synced, so readers see the old or the new value whole. A writer holds an
// exclusive lock (flock) on its temporary file until the rename or its
// removal; opening a store removes the temporary files nobody holds, which
// writers killed before their rename left with a copy of their secret.
// Without a data directory the entries live in memory for the life of the
// process.
//
// Pitfall: an entry is only ever a regular file of the daemon's user (any
// number of hard links to it is fine: a backup made with them). Anything else
// under its name (a symbolic link, a FIFO, another user's file) is moved
// aside to `<name>.refused` when read, and the entry reads as absent.
#pragma once

#include <cstdint>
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

// What `SecretStore::put_if_absent` left under the name.
struct StoredSecret {
  crypto::SecretBytes bytes;  // what every later `get` sees
  bool put = false;           // true: the bytes given; false: another writer's, found there
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's bytes, nullopt when there is no such entry, or an error.
  [[nodiscard]] virtual std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const = 0;

  // Creates or replaces the entry, or fails. Once it returns
  // success the new value is what every later `get` sees.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) = 0;

  // Creates the entry only when there is none: of two writers making one
  // entry at once, whichever comes first is kept and both are given it.
  [[nodiscard]] virtual std::expected<StoredSecret, SecretStoreError> put_if_absent(std::string_view name,
                                                                                   crypto::ByteView bytes) = 0;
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
  // A store on the folder `keys_dir`, opened here and used through that
  // descriptor from then on. The folder must exist (see open_secret_store);
  // when it cannot be opened every operation fails. Both constructors sweep
  // the folder of temporary files whose writers are gone. `ops` must outlive
  // the store.
  explicit FileSecretStore(const std::filesystem::path& keys_dir, const SecretFileOps& ops = default_secret_file_ops());
  // A store on the folder open as `dir_fd`, which the store owns from then on.
  explicit FileSecretStore(int dir_fd, const SecretFileOps& ops = default_secret_file_ops());
  ~FileSecretStore() override;
  FileSecretStore(const FileSecretStore&) = delete;
  FileSecretStore& operator=(const FileSecretStore&) = delete;

  // The file name through which one write of `name` goes: the extension
  // replaced by the 16 hexadecimal digits of `nonce` and "tmp" ("a.b" ->
  // "a.<nonce>.tmp", "a" -> "a.<nonce>.tmp"). Each write draws its own nonce.
  static std::string temporary_name(std::string_view name, std::uint64_t nonce);

  // Whether `name` is a valid entry name: non-empty, not starting with a dot,
  // only ASCII letters, digits, "-", "." and "_". Every operation refuses
  // other names with BadName.
  static bool valid_name(std::string_view name);

  // SecretStore
  [[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const override;
  [[nodiscard]] std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override;
  [[nodiscard]] std::expected<StoredSecret, SecretStoreError> put_if_absent(std::string_view name,
                                                                           crypto::ByteView bytes) override;

 private:
  int dir_;
  const SecretFileOps* ops_;
};

class MemorySecretStore final : public SecretStore {
 public:
  // SecretStore; any name is accepted and no operation fails.
  [[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(
      std::string_view name) const override;
  [[nodiscard]] std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override;
  [[nodiscard]] std::expected<StoredSecret, SecretStoreError> put_if_absent(std::string_view name,
                                                                           crypto::ByteView bytes) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, crypto::SecretBytes, std::less<>> entries_;
};

// With a data directory: creates `<data_dir>/keys` and missing parents, sets
// its mode to 0700 and returns a file store on it, or NoKeysFolder (the
// operating system's reason is logged). A folder of the daemon's own is kept
// whatever its mode was; a link or another user's folder in its place is
// moved aside and a fresh folder made. Without one: an empty memory store.
[[nodiscard]] std::expected<std::unique_ptr<SecretStore>, SecretStoreError> open_secret_store(
    const std::optional<std::filesystem::path>& data_dir);

}  // namespace kova_trust
