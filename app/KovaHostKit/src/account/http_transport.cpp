#include "http_transport.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QPromise>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "kova_net/tls/stream.hpp"
#include "kova_net/tls/tls_client_config.hpp"

namespace kova_host_kit::account {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);

// Closes the connection when no step finished within the idle time. Every
// step pushes the deadline out by calling touch(); `target` is the socket to
// close (it moves into the TLS stream after the connect).
class IdleGuard {
 public:
  IdleGuard(asio::any_io_executor ex, std::chrono::milliseconds idle, tcp::socket* target)
      : timer_(ex), idle_(idle), target_(target) {}
  void touch() { deadline_ = std::chrono::steady_clock::now() + idle_; }
  bool fired() const { return fired_; }
  void retarget(tcp::socket* target) { target_ = target; }

  // Runs beside the exchange; `done` says the exchange is over.
  static asio::awaitable<void> watch(std::shared_ptr<IdleGuard> self, std::shared_ptr<bool> done) {
    self->touch();
    while (!*done) {
      self->timer_.expires_at(self->deadline_);
      auto [ec] = co_await self->timer_.async_wait(kTupleAwait);
      (void)ec;
      if (*done) co_return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->fired_ = true;
        error_code ignored;
        self->target_->cancel(ignored);
        self->target_->close(ignored);
        co_return;
      }
    }
  }
  void stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds idle_;
  tcp::socket* target_;
  std::chrono::steady_clock::time_point deadline_{};
  bool fired_ = false;
};

TransportFailure read_failure(const error_code& ec) {
  // Bytes that do not parse as an answer; a connection that closed before
  // or inside the answer is a transport failure.
  if (ec.category() == make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return TransportFailure::NotHttp;
  }
  return TransportFailure::Network;
}

http::request<http::string_body> make_request(const WebOrigin& origin, const HttpRequest& r) {
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  const bool default_port = (origin.scheme == "https" && origin.port == 443) ||
                            (origin.scheme == "http" && origin.port == 80);
  std::string host = origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
  if (!default_port) host += ":" + std::to_string(origin.port);
  req.set(http::field::host, host);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (r.body) {
    req.body() = *r.body;
    req.prepare_payload();
  }
  return req;
}

template <class Stream>
asio::awaitable<TransportResult> talk(Stream& stream, IdleGuard& guard, http::request<http::string_body> req) {
  auto [wec, written] = co_await http::async_write(stream, req, kTupleAwait);
  (void)written;
  if (wec) co_return std::unexpected(TransportFailure::Network);
  guard.touch();
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(HttpTransport::kMaxBody);
  parser.header_limit(64 * 1024);
  while (!parser.is_done()) {
    auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, kTupleAwait);
    if (rec) {
      if (guard.fired()) co_return std::unexpected(TransportFailure::Network);
      co_return std::unexpected(read_failure(rec));
    }
    if (n > 0) guard.touch();
  }
  auto& res = parser.get();
  HttpAnswer answer;
  answer.status = int(res.result_int());
  if (auto it = res.find(http::field::location); it != res.end()) answer.location = std::string(it->value());
  answer.body = std::move(res.body());
  co_return answer;
}

asio::awaitable<TransportResult> run_exchange(WebOrigin origin, HttpRequest request, std::chrono::milliseconds idle,
                                              std::shared_ptr<const kova_net::tls::RootStore> roots) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // The watcher shares the guard; it is told the exchange is over (and
  // touches no socket after that) before the socket goes.
  auto guard = std::make_shared<IdleGuard>(ex, idle, &socket);
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ex, IdleGuard::watch(guard, done), asio::detached);
  struct Finish {
    std::shared_ptr<IdleGuard> guard;
    std::shared_ptr<bool> done;
    ~Finish() {
      *done = true;
      guard->stop();
    }
  } finish{guard, done};

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kTupleAwait);
  if (rec || results.empty() || guard->fired()) co_return std::unexpected(TransportFailure::Network);
  guard->touch();
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, kTupleAwait);
  (void)endpoint;
  if (cec || guard->fired()) co_return std::unexpected(TransportFailure::Network);
  guard->touch();
  auto req = make_request(origin, request);
  if (origin.scheme == "http") co_return co_await talk(socket, *guard, std::move(req));

  auto config = kova_net::tls::WebClientConfig::create(roots ? roots : kova_net::tls::web_roots(), {"http/1.1"});
  if (!config) co_return std::unexpected(TransportFailure::Network);
  auto session = (*config)->new_session(origin.host);
  if (!session) co_return std::unexpected(TransportFailure::Network);
  kova_net::tls::TlsStream stream(std::move(socket), std::move(*session));
  guard->retarget(&stream.next_layer());
  auto [hec] = co_await stream.async_handshake(kTupleAwait);
  if (hec) co_return std::unexpected(TransportFailure::Network);
  guard->touch();
  co_return co_await talk(stream, *guard, std::move(req));
}

// Hands the result to the waiting side exactly once; a transfer dropped with
// the transport (its handler destroyed unrun) reads as a network failure.
// Made, fulfilled and destroyed on the thread that asked: the promise's
// future is read there, and a promise may not go on another thread while
// its future is read.
struct Delivery {
  QPromise<TransportResult> promise;
  bool delivered = false;
  void deliver(TransportResult result) {
    if (delivered) return;
    delivered = true;
    promise.addResult(std::move(result));
    promise.finish();
  }
  ~Delivery() { deliver(std::unexpected(TransportFailure::Network)); }
};


// The answers' way from the runtime's thread to the thread that made the
// transport: the runtime queues each result under the lock and wakes this
// object with a bare event; here, on the asking thread, the queue is taken
// under the same lock and each delivery ends. The promises never leave the
// asking thread, and the hand-over is one a race checker sees (Qt's own
// between threads is not).
class Answers final : public QObject {
 public:
  std::uint64_t add(std::unique_ptr<Delivery> delivery) {
    pending_.emplace(++last_, std::move(delivery));
    return last_;
  }
  // From any thread.
  void arrived(std::uint64_t id, TransportResult result) {
    QEvent* wake = nullptr;
    {
      const std::lock_guard held(lock_);
      arrived_.emplace_back(id, std::move(result));
      // Made under the lock: event() takes the lock before it reads the
      // event, which orders the event's making before that read too.
      wake = new QEvent(QEvent::User);
    }
    QCoreApplication::postEvent(this, wake);
  }

 protected:
  bool event(QEvent* event) override {
    std::vector<std::pair<std::uint64_t, TransportResult>> taken;
    bool wake = false;
    {
      const std::lock_guard held(lock_);
      wake = event->type() == QEvent::User;
      if (wake) taken.swap(arrived_);
    }
    if (!wake) return QObject::event(event);
    for (auto& [id, result] : taken) {
      const auto found = pending_.find(id);
      if (found == pending_.end()) continue;
      const std::unique_ptr<Delivery> delivery = std::move(found->second);
      pending_.erase(found);
      delivery->deliver(std::move(result));
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::uint64_t, TransportResult>> arrived_;
  // The asking thread's alone; a delivery still here when the transport
  // goes ends as a network failure.
  std::map<std::uint64_t, std::unique_ptr<Delivery>> pending_;
  std::uint64_t last_ = 0;
};

}  // namespace

struct HttpTransport::Impl {
  // Declared first, so that it goes last: after the runtime's thread has
  // ended and the handlers left in the context are destroyed.
  Answers answers;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<const kova_net::tls::RootStore> roots;
};

HttpTransport::HttpTransport(std::shared_ptr<const kova_net::tls::RootStore> roots) : impl_(std::make_unique<Impl>()) {
  impl_->roots = std::move(roots);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

HttpTransport::~HttpTransport() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

QFuture<TransportResult> HttpTransport::exchange(WebOrigin origin, HttpRequest request,
                                                 std::chrono::milliseconds idle) {
  auto delivery = std::make_unique<Delivery>();
  delivery->promise.start();
  auto future = delivery->promise.future();
  const std::uint64_t id = impl_->answers.add(std::move(delivery));
  asio::co_spawn(impl_->io, run_exchange(std::move(origin), std::move(request), idle, impl_->roots),
                 [id, answers = &impl_->answers](std::exception_ptr error, TransportResult result) {
                   answers->arrived(id, error ? TransportResult(std::unexpected(TransportFailure::Network))
                                              : std::move(result));
                 });
  return future;
}

}  // namespace kova_host_kit::account
