// The handle through which the rest of the daemon uses the signalling client:
// requests and their responses, messages without a response, the events
// broadcast, the last ServerInfo and Registered, and waiting for a
// connection. Dropping the last handle stops the run loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_signal/conn.hpp"
#include "kova_signal/run.hpp"

namespace kova_signal {

// Encodes `message` with `id` and no scope and puts it on the current send
// queue without waiting: NotConnected without a queue (or a closed one),
// Server 3 "send queue full" when it holds 256 frames.
std::expected<void, SignalClientError> queue_message(SignalShared& shared, std::uint64_t id,
                                                     pb::ClientToSignal message);

class SignalClient {
 public:
  // Spawns the run loop on `executor` with `first` (already installed by
  // `signal_install`), or connecting by itself when there is none. `clock`
  // must outlive the run loop.
  static std::shared_ptr<SignalClient> spawn(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<SignalShared> shared, kova_rt::Clock& clock,
                                             std::optional<RegisteredConnection> first);

  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;
  // Drops the stop signal: the run loop closes the connection and ends.
  ~SignalClient() = default;

  // Sends the arm of `message` (its id and scope are replaced) and waits for
  // the response: at most `connect_wait` for a connection, then at most
  // `request_timeout` for the answer.
  boost::asio::awaitable<SignalReply> request(pb::ClientToSignal message);
  // Queues the arm of `message` with id 0 and returns at once.
  std::expected<void, SignalClientError> send(pb::ClientToSignal message);
  // A receiver of the server messages that answer no request, sent from now on.
  kova_rt::broadcast::Receiver<pb::SignalToClient> subscribe() const;
  // The last ServerInfo; none before the first registration.
  std::optional<pb::ServerInfo> snapshot() const;
  // The last Registered; none before the first registration.
  std::optional<pb::Registered> status() const;
  // True as soon as there is a send queue; false once stopped or after `d`.
  // Cuts a reconnect wait short.
  boost::asio::awaitable<bool> wait_connected(kova_rt::Duration d);

  const std::shared_ptr<SignalShared>& shared() const { return shared_; }

 private:
  SignalClient(std::shared_ptr<SignalShared> shared, kova_rt::Clock& clock,
               kova_rt::oneshot::Sender<StopSignal> stop)
      : shared_(std::move(shared)), clock_(&clock), stop_(std::move(stop)) {}

  std::shared_ptr<SignalShared> shared_;
  kova_rt::Clock* clock_;
  kova_rt::oneshot::Sender<StopSignal> stop_;
};

// The daemon's start of the client: one connection under the 20 s deadline,
// installed, then the run loop. Fails when that first attempt fails.
boost::asio::awaitable<std::expected<std::shared_ptr<SignalClient>, SignalClientError>> start_signal_client(
    std::shared_ptr<SignalShared> shared, kova_rt::Clock& clock);

namespace usage {

// The account's usage figures from the server: NotConnected without a
// connection, Unsupported for an answer of another kind.
boost::asio::awaitable<std::expected<pb::UsageResult, SignalClientError>> fetch_usage(SignalClient& client);

}  // namespace usage

}  // namespace kova_signal
