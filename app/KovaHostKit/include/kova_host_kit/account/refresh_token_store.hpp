// Where the account's refresh token outlives the app. A store holds at most
// one token and reports no failure: a token it cannot read is no token, a
// save or removal that fails is silent.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kova_host_kit::account {

class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  virtual std::optional<std::string> load() = 0;
  // Replaces any stored token.
  virtual void save(std::string_view token) = 0;
  // Removing a token that is not there is no error.
  virtual void remove() = 0;
};

// In memory, safe to share between threads.
class MemoryRefreshTokenStore final : public RefreshTokenStore {
 public:
  explicit MemoryRefreshTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
  std::optional<std::string> load() override;
  void save(std::string_view token) override;
  void remove() override;

 private:
  std::mutex lock_;
  std::optional<std::string> token_;
};

// One file of mode 0600, replaced atomically (temporary file, sync, rename,
// sync of the folder); the folder is made with mode 0700. A file that is not
// valid UTF-8, is not a regular file or is larger than kMaxToken reads as
// no token.
class FileRefreshTokenStore final : public RefreshTokenStore {
 public:
  explicit FileRefreshTokenStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> load() override;
  void save(std::string_view token) override;
  void remove() override;

  const std::filesystem::path& path() const { return path_; }
  static constexpr std::size_t kMaxToken = 64 * 1024;

 private:
  std::filesystem::path path_;
};

// The keyring's secret service (libsecret): one item with the attributes
// service = `service` and account = "refresh".
class SecretServiceRefreshTokenStore final : public RefreshTokenStore {
 public:
  explicit SecretServiceRefreshTokenStore(std::string service) : service_(std::move(service)) {}
  std::optional<std::string> load() override;
  void save(std::string_view token) override;
  void remove() override;

  // Whether a keyring daemon answers on the session bus.
  static bool available();

 private:
  std::string service_;
};

// The service name of the app's refresh-token item.
inline constexpr std::string_view kAccountTokenService = "io.orvane.kovahost.account";

// The app's store: the keyring when a keyring daemon is present, else the
// file `<data home>/io.orvane.kovahost/<service>.refresh` (the data home is
// $XDG_DATA_HOME, or ~/.local/share).
std::shared_ptr<RefreshTokenStore> make_keychain_refresh_token_store(std::string service);
// The file the fallback store uses for `service`.
std::filesystem::path refresh_token_file(std::string_view service);

}  // namespace kova_host_kit::account
