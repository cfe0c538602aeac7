// One HTTP/1.1 exchange per connection on a private Asio thread: TLS on the
// host's GnuTLS stream for https, plain TCP for a loopback http address.
#pragma once

#include <chrono>
#include "kova_rt/expected.hpp"
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QFuture>

#include "kova_host_kit/account/account_api.hpp"

namespace kova_host_kit::account {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string location;  // the Location header, when present
};

enum class TransportFailure : std::uint8_t {
  Network,  // no connection, TLS, idle time-out, closed without an answer
  NotHttp,  // bytes came back, but not an HTTP answer
};

using TransportResult = std::expected<HttpAnswer, TransportFailure>;

class HttpTransport {
 public:
  explicit HttpTransport(std::shared_ptr<const kova_net::tls::RootStore> roots);
  ~HttpTransport();

  // Completes on the thread that made the transport (its event loop hands
  // the answer over); ask and await it there.
  QFuture<TransportResult> exchange(WebOrigin origin, HttpRequest request, std::chrono::milliseconds idle);

  // The largest answer body taken.
  static constexpr std::size_t kMaxBody = 1 << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova_host_kit::account
