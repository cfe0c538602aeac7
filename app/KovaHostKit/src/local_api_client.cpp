/*
 * Speaks the local request and response protocol with the daemon over one connection. A call takes
 * the next id, leaves a waiter under it and sends its frame; the receive loop reads frames and
 * hands responses to the waiter with the same id and events to the event stream. Connecting starts
 * that loop, then sends a hello that must be accepted before the caller gets the client. Whatever
 * ends the connection goes through end, which fails the waiting calls, finishes the events and
 * closes the socket.
 */
#include "kova_host_kit/local_api_client.hpp"

#include <cstdlib>

#include "kova_host_kit/local_framing.hpp"
#include "kova_host_kit/secret_bytes.hpp"
#include "kova_wire/local/hello.hpp"

namespace kova_host_kit {

namespace lv1 = kova::local::v1;

// ---- EventStream

void EventStream::push(lv1::LocalEvent event) {
  // Events that come after the end are dropped, but those already buffered can still be taken.
  if (finished_) return;
  buffer_.push_back(std::move(event));
  wake();
}

void EventStream::finish() {
  if (finished_) return;
  finished_ = true;
  wake();
}

void EventStream::wake() {
  // The handle is cleared before resuming, because the resumed reader may wait again at once and
  // store a new one.
  if (auto h = std::exchange(waiter_, {})) h.resume();
}

// An empty result means that nothing is buffered now; it does not tell whether the stream has
// finished.
std::optional<lv1::LocalEvent> EventStream::take() {
  if (buffer_.empty()) return std::nullopt;
  auto event = std::move(buffer_.front());
  buffer_.pop_front();
  return event;
}

// ---- LocalAPIClient

namespace {

// Zeroes the secret of a write_secret request where it lives: the field's
// storage may be shared with the caller's copy of the request, which is
// meant to lose the secret too.
void wipe_secret(const lv1::LocalRequest& request) {
  if (!request.has_write_secret()) return;
  const std::string& secret = request.write_secret().utf8_secret();
  wipe_memory(const_cast<char*>(secret.data()), secret.size());
}

}  // namespace

QCoro::Task<void> receive_loop(std::shared_ptr<LocalConnection> socket, std::weak_ptr<LocalAPIClient> weak) {
  for (;;) {
    auto frame = co_await socket->read_frame(LocalFraming::kMaxBody);
    // The client is locked after the frame has arrived and let go before the next wait, so an idle
    // loop does not keep it alive.
    auto client = weak.lock();
    if (!frame) {
      if (client) client->end(frame.error());
      co_return;
    }
    if (!client) continue;  // nobody listens any more; read on until the socket fails
    if (auto error = client->handle(std::move(*frame))) {
      client->end(std::move(*error));
      co_return;
    }
  }
}

LocalAPIClient::LocalAPIClient(Private, std::shared_ptr<LocalConnection> socket, platform::ContinuousClock& clock)
    : events_(std::make_shared<EventStream>()), socket_(std::move(socket)), clock_(clock) {}

LocalAPIClient::~LocalAPIClient() = default;

QCoro::Task<LocalAPIClient::Connected> LocalAPIClient::connect(std::string path, std::string client_version,
                                                               platform::ContinuousClock& clock, PeerRule rule) {
  auto socket = LocalConnection::open(path, rule);
  if (!socket) co_return Connected{std::unexpected(socket.error())};
  co_return co_await connect(std::move(*socket), std::move(client_version), clock);
}

QCoro::Task<LocalAPIClient::Connected> LocalAPIClient::connect(std::shared_ptr<LocalConnection> socket,
                                                               std::string client_version,
                                                               platform::ContinuousClock& clock) {
  auto client = std::make_shared<LocalAPIClient>(Private{}, socket, clock);
  {
    // The loop has to be reading before the hello goes out, since the answer comes back through
    // it.
    auto loop = receive_loop(std::move(socket), client);  // runs on by itself
  }
  lv1::LocalRequest request;
  lv1::LocalHello hello = kova_wire::local::app_hello({});
  hello.set_client_version(std::move(client_version));
  request.set_hello(std::move(hello));
  auto answer = co_await client->call(std::move(request));
  if (!answer) {
    // Ending the client on each failed path closes the socket, which also brings the receive loop
    // to its end.
    client->end(LocalAPIError::closed());
    co_return Connected{std::unexpected(answer.error())};
  }
  if (auto refused = local_api_error(*answer)) {
    client->end(LocalAPIError::closed());
    co_return Connected{std::unexpected(std::move(*refused))};
  }
  if (!answer->has_hello() || answer->hello().major_() != kova_wire::local::kLocalApiMajor) {
    client->end(LocalAPIError::closed());
    co_return Connected{std::unexpected(LocalAPIError::protocol("daemon did not accept hello"))};
  }
  client->hello_ = answer->hello();
  co_return Connected{std::move(client)};
}

QCoro::Task<std::expected<lv1::LocalResponse, LocalAPIError>> LocalAPIClient::call(lv1::LocalRequest request) {
  // Keeps the client alive while this call is suspended, even if its other owners let go.
  auto self = shared_from_this();
  // A client that has ended answers at once with the reason. The secret is wiped on this path too,
  // as on the busy one below.
  if (reason_) {
    wipe_secret(request);
    co_return std::unexpected(*reason_);
  }
  if (waiters_.size() >= kMaxWaiting) {
    wipe_secret(request);
    co_return std::unexpected(LocalAPIError::busy());
  }
  if (next_id_ == UINT64_MAX) std::abort();  // 2^64 requests on one connection cannot happen
  const std::uint64_t id = next_id_++;
  {
    // Setting the id gives `request` storage of its own; the storage it
    // shared with the caller's copy loses the secret here.
    const lv1::LocalRequest callers = request;
    request.set_id(id);
    wipe_secret(callers);
  }
  std::weak_ptr<LocalAPIClient> weak = self;
  const auto timer = clock_.schedule(clock_.now() + kAnswerTime, [weak, id] {
    if (auto client = weak.lock()) client->time_out(id);
  });
  Completion<Answer> answered;
  // The waiter is stored before sending, so that a failure or an answer finds it. The stored copy
  // and the awaited one share their state.
  waiters_.emplace(id, answered);
  send_request(id, std::move(request));
  Answer answer = co_await answered;
  clock_.cancel(timer);
  co_return answer;
}

void LocalAPIClient::send_request(std::uint64_t id, lv1::LocalRequest request) {
  const bool secret = request.has_write_secret();
  lv1::LocalFrame frame;
  frame.set_request(std::move(request));
  auto bytes = LocalFraming::encode(frame);
  // The encoded bytes now hold the secret as well; the flag passed to write_bytes has the
  // connection wipe those.
  wipe_secret(frame.request());
  if (!bytes) {
    schedule_send_failure(id);
    return;
  }
  std::weak_ptr<LocalAPIClient> weak = shared_from_this();
  socket_->write_bytes(
      std::move(*bytes),
      [weak, id](std::optional<LocalAPIError> error) {
        if (!error) return;
        if (auto client = weak.lock()) client->schedule_send_failure(id);
      },
      secret);
}

void LocalAPIClient::schedule_send_failure(std::uint64_t id) {
  std::weak_ptr<LocalAPIClient> weak = shared_from_this();
  // The failure waits a little, since the daemon may have sent a last response with id 0 before
  // closing. If the loop reads it in time, end fails this call with that error; otherwise the call
  // gets closed.
  clock_.schedule(clock_.now() + kSendFailureDelay, [weak, id] {
    auto client = weak.lock();
    if (!client) return;
    auto it = client->waiters_.find(id);
    if (it == client->waiters_.end()) return;
    auto waiter = it->second;
    client->waiters_.erase(it);
    waiter.complete(std::unexpected(client->reason_.value_or(LocalAPIError::closed())));
  });
}

void LocalAPIClient::time_out(std::uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  // Taken out of the map before completing: completing can resume the caller, which may start new
  // calls and change the map.
  auto waiter = it->second;
  waiters_.erase(it);
  waiter.complete(std::unexpected(reason_.value_or(LocalAPIError::timed_out())));
}

std::optional<LocalAPIError> LocalAPIClient::handle(lv1::LocalFrame frame) {
  switch (frame.body_case()) {
    case lv1::LocalFrame::BodyCase::kEvent:
      events_->push(std::move(*frame.mutable_event()));
      return std::nullopt;
    case lv1::LocalFrame::BodyCase::kResponse: {
      const std::uint64_t id = frame.response().id();
      // Id 0 belongs to no call: it concerns the whole connection, and returning an error here
      // makes the receive loop end the client.
      if (id == 0) return local_api_error(frame.response()).value_or(LocalAPIError::closed());
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return std::nullopt;  // timed out earlier, or never asked
      auto waiter = it->second;
      waiters_.erase(it);
      waiter.complete(std::move(*frame.mutable_response()));
      return std::nullopt;
    }
    default:
      return std::nullopt;  // no body, or a request: not ours to answer
  }
}

void LocalAPIClient::end(LocalAPIError error) {
  // The first reason stays and is what later calls are given. It is set before the waiters
  // complete, so a caller that tries again from there is refused at once.
  if (!reason_) reason_ = error;
  // Completing may run callers' code, so the map is emptied first and the loop walks over its own
  // copy.
  auto waiters = std::exchange(waiters_, {});
  for (auto& [id, waiter] : waiters) waiter.complete(std::unexpected(error));
  events_->finish();
  socket_->cancel();
}

}  // namespace kova_host_kit
