// A fake of the account web service on an ephemeral loopback port (plain
// HTTP, one request per connection). It records every request, answers
// routes from a script (status, body, delay, or a garbled answer, a close
// without answer, a stall) and otherwise plays the service: it issues,
// rotates and checks tokens, lists and removes hosts, and serves the web
// sign-in start page as a redirect to the callback. It notes every request
// that carries a refresh token outside a body or an access token outside a
// header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kova_test {

struct AccountServerReply {
  enum class Action : std::uint8_t { Answer, Garbage, CloseWithoutAnswer, Stall };
  AccountServerReply() = default;
  AccountServerReply(int status, std::string body = {}, std::chrono::milliseconds delay = {},
                     Action action = Action::Answer, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), delay(delay), action(action), headers(std::move(headers)) {}
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;
  std::string target;                         // as sent, path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& header) const { return headers.contains(header); }
};

struct FakeHost {
  std::string device_key_hash;
  std::string name;
};

class FakeAccountServer {
 public:
  enum class WebSignIn : std::uint8_t { RightState, WrongState, Cancelled };

  // Plain HTTP; with `tls`, HTTPS (OpenSSL) with a leaf of a test CA that
  // names 127.0.0.1 and localhost.
  explicit FakeAccountServer(bool tls = false);
  ~FakeAccountServer();
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  // http(s)://127.0.0.1:<port>
  std::string base_url() const;
  // The DER of the test CA (TLS only), for the client's roots.
  std::vector<std::uint8_t> ca_der() const;
  std::uint16_t port() const;

  // The next request to `method` `target` (the path, without query) gets
  // `reply`; several scripted replies of one route are used in order.
  void script(const std::string& method, const std::string& target, AccountServerReply reply);

  void set_hosts(std::vector<FakeHost> hosts);
  void set_web_sign_in(WebSignIn mode);
  // Seconds of life of the access tokens it issues, and how it writes their
  // expiry: "seconds", "millis", "iso" or "iso-fraction".
  void set_access_lifetime(std::chrono::seconds lifetime, std::string date_form = "seconds");
  // A refresh token the service takes as valid (as if issued earlier).
  void accept_refresh_token(const std::string& token);

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> violations() const;
  std::vector<std::string> valid_refresh_tokens() const;
  // The "nonce" query item of the last web start page request.
  std::string last_start_nonce() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kova_test
