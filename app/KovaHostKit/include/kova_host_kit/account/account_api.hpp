// The account web service's client: one HTTPS request per operation, JSON
// bodies, the status mapping and the date rule. It keeps no tokens and no
// answers; the caller passes tokens in and stores what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kova_host_kit/account/account_service.hpp"

namespace kova_net::tls {
class RootStore;
}

namespace kova_host_kit::account {

// A parsed base or redirect address.
struct WebOrigin {
  std::string scheme;  // "https", or "http" for a loopback host only
  std::string host;    // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

struct WebAddress {
  WebOrigin origin;
  std::string path;  // "" or beginning with "/", no trailing "/" for a base
  std::string query; // without "?"
};

// Parses an absolute "https://host[:port][/path][?query]" address. Plain
// "http" is taken only for a loopback host (tests); user info and fragments
// are refused.
std::optional<WebAddress> parse_web_address(std::string_view text);

// `text` percent-encoded as one path segment: only letters, digits, "-", "_"
// and "~" stay as they are.
std::string encode_path_segment(std::string_view text);

struct AccountAPIOptions {
  // The longest the transfer may stay idle before it fails with network.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(20)};
  // The user's preferred languages, most preferred first; by default the
  // system locale's UI languages.
  std::function<std::vector<std::string>()> preferred_languages;
  // Trust anchors of the server check; by default the web PKI anchors.
  std::shared_ptr<const kova_net::tls::RootStore> roots;
};

class HttpTransport;

class AccountAPI final : public AccountService {
 public:
  // The build's account service address (https, no path).
  static std::string_view default_base_url();

  // Fails (nullptr) when `base_url` is not an address parse_web_address takes.
  static std::shared_ptr<AccountAPI> create(std::string_view base_url, AccountAPIOptions options = {});

  AccountAPI(WebAddress base, AccountAPIOptions options);
  ~AccountAPI() override;

  const WebAddress& base() const { return base_; }

  QCoro::Task<AccountResult<AuthReply>> sign_in(AppleCredential credential) override;
  QCoro::Task<AccountResult<AuthReply>> refresh(std::string refresh_token) override;
  QCoro::Task<AccountResult<void>> sign_out(std::string refresh_token) override;
  QCoro::Task<AccountResult<AccountInfo>> account(std::string access_token) override;
  QCoro::Task<AccountResult<void>> remove_host(std::string access_token, std::string device_key_hash) override;

  // "Accept-Language": the first three preferred languages joined by ", ".
  static std::string accept_language(const std::vector<std::string>& languages);

 private:
  // One request and its answer's body, or the mapped failure. `path` is
  // relative to the base and already encoded.
  QCoro::Task<AccountResult<std::string>> send_request(std::string method, std::string path,
                                                       std::optional<std::string> token,
                                                       std::optional<std::string> body);

  WebAddress base_;
  AccountAPIOptions options_;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace kova_host_kit::account
