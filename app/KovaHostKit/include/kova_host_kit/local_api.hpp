// How the model, the administrator mutations and the account link use the
// daemon: the hello answer, requests, the event stream, the client's end.
// LocalAPIClient is the implementation; tests may put another in its place.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/async.hpp"
#include "kova_host_kit/local_api_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_kit {

// The daemon's events for one consumer: unbounded, nothing is dropped.
// After finish() the consumer still gets what is buffered, then the end.
class EventStream {
 public:
  void push(kova::local::v1::LocalEvent event);
  void finish();
  bool finished() const { return finished_; }
  std::size_t buffered() const { return buffer_.size(); }

  // The next event, or none once the stream has ended. One consumer.
  auto next() {
    struct Awaiter {
      EventStream& s;
      bool await_ready() const noexcept { return !s.buffer_.empty() || s.finished_; }
      void await_suspend(std::coroutine_handle<> h) noexcept { s.waiter_ = h; }
      std::optional<kova::local::v1::LocalEvent> await_resume() { return s.take(); }
    };
    return Awaiter{*this};
  }

 private:
  std::optional<kova::local::v1::LocalEvent> take();
  void wake();

  std::deque<kova::local::v1::LocalEvent> buffer_;
  bool finished_ = false;
  std::coroutine_handle<> waiter_;
};

class LocalAPI {
 public:
  virtual ~LocalAPI() = default;

  // The daemon's answer to the hello.
  virtual kova::local::v1::LocalHelloResult hello() const = 0;
  // Sends `request` with a fresh id; the response with that id, error
  // answers included (map them with local_api_error). Fails only for the
  // client's own reasons.
  virtual QCoro::Task<std::expected<kova::local::v1::LocalResponse, LocalAPIError>> call(
      kova::local::v1::LocalRequest request) = 0;
  // The events, for one consumer; shared so the consumer may outlive us.
  virtual std::shared_ptr<EventStream> events() const = 0;
  // Why the client ended; none while it runs.
  virtual std::optional<LocalAPIError> close_reason() const = 0;
  // Ends the client with `closed` (an earlier reason stays).
  virtual void close() = 0;
};

}  // namespace kova_host_kit
