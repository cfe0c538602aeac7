// The application's conversation with the daemon over the control socket:
// one client per connection. connect() says hello and hands the client out
// once the daemon accepted it; then requests are matched to answers by id,
// events flow to one stream, and the client ends exactly once, on the first
// failure or on close(). It never reconnects (the connection loop makes a
// new client each time).
//
// Everything runs on the GUI thread's event loop; that loop is the client's
// serial executor. The receive loop and the timers hold the client weakly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kova_host_kit/local_api.hpp"
#include "kova_host_kit/local_connection.hpp"
#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_kit {

class LocalAPIClient final : public LocalAPI, public std::enable_shared_from_this<LocalAPIClient> {
 public:
  static constexpr std::size_t kMaxWaiting = 16;
  static constexpr auto kAnswerTime = std::chrono::seconds(5);
  static constexpr auto kSendFailureDelay = std::chrono::seconds(1);

  // A task's result may not be an expected of a shared_ptr: awaiting it
  // trips g++ 12's unconstrained expected::operator== inside QCoro.
  struct Connected {
    std::expected<std::shared_ptr<LocalAPIClient>, LocalAPIError> result;
  };

  // Opens `path` (the peer checked against `rule`), says hello with
  // `client_version` and returns the running client. `clock` must outlive
  // the client.
  static QCoro::Task<Connected> connect(std::string path, std::string client_version,
                                        platform::ContinuousClock& clock, PeerRule rule);
  // The same over an open connection.
  static QCoro::Task<Connected> connect(std::shared_ptr<LocalConnection> connection, std::string client_version,
                                        platform::ContinuousClock& clock);

  struct Private {};
  LocalAPIClient(Private, std::shared_ptr<LocalConnection> socket, platform::ContinuousClock& clock);
  ~LocalAPIClient() override;

  kova::local::v1::LocalHelloResult hello() const override { return hello_; }
  QCoro::Task<std::expected<kova::local::v1::LocalResponse, LocalAPIError>> call(
      kova::local::v1::LocalRequest request) override;
  std::shared_ptr<EventStream> events() const override { return events_; }
  std::optional<LocalAPIError> close_reason() const override { return reason_; }
  void close() override { end(LocalAPIError::closed()); }

  std::size_t waiting() const { return waiters_.size(); }

 private:
  using Answer = std::expected<kova::local::v1::LocalResponse, LocalAPIError>;
  friend QCoro::Task<void> receive_loop(std::shared_ptr<LocalConnection>, std::weak_ptr<LocalAPIClient>);

  // Handles one received frame; an error ends the client.
  std::optional<LocalAPIError> handle(kova::local::v1::LocalFrame frame);
  void send_request(std::uint64_t id, kova::local::v1::LocalRequest request);
  void schedule_send_failure(std::uint64_t id);
  void time_out(std::uint64_t id);
  void end(LocalAPIError error);

  kova::local::v1::LocalHelloResult hello_;
  std::shared_ptr<EventStream> events_;
  std::shared_ptr<LocalConnection> socket_;
  platform::ContinuousClock& clock_;
  std::map<std::uint64_t, Completion<Answer>> waiters_;
  std::uint64_t next_id_ = 1;
  std::optional<LocalAPIError> reason_;
};

}  // namespace kova_host_kit
