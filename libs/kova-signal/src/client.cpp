/*
 * Sends messages to the signalling server and pairs each request with its response, while a
 * separate run loop owns the connection. A request enters a reply slot in the shared state, queues
 * a frame under the same id, then waits until the slot is filled or dropped or the timeout passes.
 * The shared send queue doubles as the sign of being connected. Start-up connects and installs the
 * connection first and spawns the loop last.
 */
#include "kova_signal/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_signal {

namespace asio = boost::asio;

// Overwrites whatever id the caller set and clears the scope. It never waits: a full queue gives
// queue_full, a missing or closed one NotConnected. Success means queued, not yet written to the
// socket.
std::expected<void, SignalClientError> queue_message(SignalShared& shared, std::uint64_t id,
                                                     pb::ClientToSignal message) {
  message.set_id(id);
  message.clear_scope();
  SignalFrame frame = encode_client_frame(message);
  auto sender = shared.queue();
  if (!sender) return std::unexpected(SignalClientError::not_connected());
  auto sent = sender->try_send(std::move(frame));
  if (sent) return {};
  if (sent.error() == kova_rt::TrySendError::Full) return std::unexpected(SignalClientError::queue_full());
  return std::unexpected(SignalClientError::not_connected());
}

// The loop runs detached; the client keeps the sending end of the stop channel, which ties the
// loop's end to the handle. `shared` is copied for the loop before it is moved into the client.
std::shared_ptr<SignalClient> SignalClient::spawn(const asio::any_io_executor& executor,
                                                  std::shared_ptr<SignalShared> shared, kova_rt::Clock& clock,
                                                  std::optional<RegisteredConnection> first) {
  auto [stop_tx, stop_rx] = kova_rt::oneshot::channel<StopSignal>();
  kova_rt::spawn(executor, signal_run(shared, std::move(stop_rx), std::move(first), clock), "signal-run").detach();
  return std::shared_ptr<SignalClient>(new SignalClient(std::move(shared), clock, std::move(stop_tx)));
}

asio::awaitable<SignalReply> SignalClient::request(pb::ClientToSignal message) {
  // The result can be ignored: if the wait failed, queue_message finds no queue and reports
  // NotConnected.
  if (!shared_->queue()) (void)co_await wait_connected(shared_->config.connect_wait);
  const std::uint64_t id = shared_->next_request_id();
  auto [slot, reply] = kova_rt::oneshot::channel<SignalReply>();
  // The slot must be in the map before the frame is queued, or a quick response could find nobody
  // waiting.
  shared_->add_pending(id, std::move(slot));
  if (auto queued = queue_message(*shared_, id, std::move(message)); !queued) {
    (void)shared_->take_pending(id);
    co_return std::unexpected(queued.error());
  }
  auto got = co_await kova_rt::select(reply.on_recv(), kova_rt::on_timeout(*clock_, shared_->config.request_timeout));
  if (got.index() == 1) {
    // A response that comes later goes to the events broadcast.
    (void)shared_->take_pending(id);
    co_return std::unexpected(SignalClientError::timeout());
  }
  auto value = std::move(std::get<0>(got));
  // An empty value means that the slot was dropped without a reply.
  if (!value) co_return std::unexpected(SignalClientError::not_connected());
  co_return std::move(*value);
}

std::expected<void, SignalClientError> SignalClient::send(pb::ClientToSignal message) {
  // Id 0 belongs to no request, since request ids start at 1.
  return queue_message(*shared_, 0, std::move(message));
}

kova_rt::broadcast::Receiver<pb::SignalToClient> SignalClient::subscribe() const { return shared_->events.subscribe(); }

std::optional<pb::ServerInfo> SignalClient::snapshot() const { return shared_->server_info(); }

std::optional<pb::Registered> SignalClient::status() const { return shared_->last_registered(); }

asio::awaitable<bool> SignalClient::wait_connected(kova_rt::Duration d) {
  // Subscribed before the first look at the queue, so that a change between that look and the wait
  // is not missed.
  auto watcher = shared_->status.subscribe();
  // Fixed once, so that repeated status changes do not extend the wait.
  const kova_rt::Instant deadline = clock_->now() + d;
  for (bool woken = false;; woken = true) {
    if (shared_->queue()) co_return true;
    if (watcher.get().is<SignalStatus::Stopped>()) co_return false;
    // Ends a reconnect wait now, or the next one if none is running. Once
    // per call: waking the loop after every failed attempt would reconnect
    // back to back, without any delay, for as long as the caller waits.
    if (!woken) shared_->reconnect_now.notify_one();
    auto r = co_await kova_rt::select(watcher.on_changed(), kova_rt::on_deadline(*clock_, deadline));
    if (r.index() == 1) co_return false;
  }
}

asio::awaitable<std::expected<std::shared_ptr<SignalClient>, SignalClientError>> start_signal_client(
    std::shared_ptr<SignalShared> shared, kova_rt::Clock& clock) {
  auto connected = co_await connect_with_timeout(*shared);
  if (!connected) co_return std::unexpected(connected.error());
  // Installed before the loop is spawned, so the caller gets a client whose send queue already
  // exists.
  auto installed = signal_install(*shared, std::move(*connected));
  const auto ex = co_await asio::this_coro::executor;
  co_return SignalClient::spawn(ex, std::move(shared), clock, std::move(installed));
}

namespace usage {

asio::awaitable<std::expected<pb::UsageResult, SignalClientError>> fetch_usage(SignalClient& client) {
  // Fails at once when disconnected, where request would wait up to `connect_wait`.
  if (!client.shared()->queue()) co_return std::unexpected(SignalClientError::not_connected());
  pb::ClientToSignal query;
  query.mutable_usage_query();
  auto reply = co_await client.request(std::move(query));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->has_usage_result()) co_return std::unexpected(SignalClientError::unsupported());
  co_return reply->usage_result();
}

}  // namespace usage

}  // namespace kova_signal
