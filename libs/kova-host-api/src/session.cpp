// The client session of one admitted connection.
#include <array>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kova_host_api/server.hpp"
#include "kova_host_api/writer.hpp"
#include "kova_rt/io.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_wire/local/errors.hpp"
#include "kova_wire/local/frame.hpp"
#include "kova_wire/local/frame_check.hpp"

namespace kova_host_api::server {

namespace asio = boost::asio;
using kova::local::v1::LocalEvent;
using kova::local::v1::LocalRequest;
using kova::local::v1::LocalResponse;
using kova_wire::local::ConnectionError;

namespace {

const kova_rt::log::Logger kSessionLog("kova_host_api::server");

constexpr std::size_t kReceiveBuffer = 8192;

// A request task's end: its answer, or nothing when the handler failed.
struct Finished {
  std::uint64_t id = 0;
  std::optional<LocalResponse> response;
};

asio::awaitable<LocalResponse> run_handler(std::shared_ptr<LocalHandler> handler, LocalPeer peer,
                                           LocalRequest request) {
  co_return co_await handler->handle(std::move(peer), std::move(request));
}

asio::awaitable<void> run_request(std::shared_ptr<LocalHandler> handler, LocalPeer peer, LocalRequest request,
                                  kova_rt::Clock& clock, kova_rt::mpsc::Sender<Finished> finished) {
  const std::uint64_t id = request.id();
  auto response = co_await await_reply(std::move(handler), std::move(peer), std::move(request), clock);
  (void)finished.try_send(Finished{id, std::move(response)});
}

// What a session leaves running: aborted when it ends, however it ends.
struct SessionTasks {
  std::map<std::uint64_t, kova_rt::JoinHandle<void>> requests;
  kova_rt::JoinHandle<void> forwarder;

  ~SessionTasks() {
    forwarder.abort();
    for (auto& [id, task] : requests) task.abort();
  }
};

}  // namespace

asio::awaitable<std::optional<LocalResponse>> await_reply(std::shared_ptr<LocalHandler> handler, LocalPeer peer,
                                                          LocalRequest request, kova_rt::Clock& clock) {
  const std::uint64_t id = request.id();
  const auto executor = co_await asio::this_coro::executor;
  auto computation =
      kova_rt::spawn(executor, run_handler(std::move(handler), std::move(peer), std::move(request)), "local request");
  struct AbortOnExit {
    kova_rt::JoinHandle<LocalResponse>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{computation};
  auto result = co_await computation.join_for(clock, kReplyTimeout);
  if (result) {
    result->set_id(id);
    co_return std::move(*result);
  }
  if (result.error() == kova_rt::JoinError::TimedOut) {
    co_return kova_wire::local::connection_error_response(id, ConnectionError::NoAnswerInTime);
  }
  co_return std::nullopt;  // the handler failed
}

asio::awaitable<void> serve_local_client(Socket connection, LocalPeer peer, std::shared_ptr<LocalHandler> handler,
                                         kova_rt::Clock& clock) {
  const auto strand = co_await asio::this_coro::executor;
  const auto base = connection.get_executor();
  auto socket = std::make_shared<Socket>(std::move(connection));
  boost::system::error_code ec;
  socket->non_blocking(true, ec);

  kova_wire::local::FrameReader reader(kova_wire::local::kHelloFrameLimit);
  auto made = writer::make_local_event_queue();
  writer::LocalEventQueue queue = std::move(made.first);
  const auto counters = queue.counters;
  auto writer_task = kova_rt::spawn(
      strand, writer::write_local_events(socket, std::move(made.second), counters, clock), "local writer");
  bool writer_joined = false;

  auto [finished_tx, finished_rx] = kova_rt::mpsc::unbounded_channel<Finished>();
  SessionTasks tasks;
  bool hello_done = false;
  std::uint64_t last_request_id = 0;
  std::array<char, kReceiveBuffer> buffer{};

  const auto answer = [&](std::uint64_t id, ConnectionError error) {
    writer::queue_answer(queue, kova_wire::local::connection_error_response(id, error));
  };

  for (;;) {
    // Answers backed up behind a client that does not read: no request is
    // taken, from the buffer or the socket, until the writer drains them.
    if (writer::answers_backed_up(*counters)) {
      auto ready = co_await kova_rt::select(finished_rx.on_recv(), writer_task.on_join(),
                                            counters->answer_written.on_notified());
      if (ready.index() == 0) {
        auto& done = std::get<0>(ready);
        if (!done) break;
        tasks.requests.erase(done->id);
        if (done->response) writer::queue_answer(queue, std::move(*done->response));
      } else if (ready.index() == 1) {
        writer_joined = true;
        break;
      }
      continue;
    }

    // A. Whole frames already received, one at a time.
    auto next = reader.next();
    if (!next) break;  // over the read limit
    if (*next) {
      auto request = kova_wire::local::take_request(**next);
      // The frame's bytes may hold the host password; the request holds its one copy now.
      kova_wire::local::wipe_bytes((*next)->data(), (*next)->size());
      if (!request) continue;  // malformed, undecodable or not a request: ignored
      const std::uint64_t id = request->id();
      if (id <= last_request_id) {
        answer(id, ConnectionError::IdsMustIncrease);
        continue;
      }
      last_request_id = id;
      const auto call = request->call_case();
      const bool is_hello = call == LocalRequest::CallCase::kHello;
      if (!hello_done) {
        if (is_hello && request->hello().major_() == 1) {
          if (auto response = co_await await_reply(handler, peer, std::move(*request), clock)) {
            writer::queue_answer(queue, std::move(*response));
          }
          hello_done = true;
          reader.set_limit(kova_wire::local::kFrameLimit);
        } else {
          answer(id, is_hello ? ConnectionError::MajorOneRequired : ConnectionError::HelloFirstOnce);
        }
        continue;
      }
      if (is_hello) {
        answer(id, ConnectionError::HelloFirstOnce);
      } else if (tasks.requests.size() >= kMaxOutstandingRequests) {
        answer(id, ConnectionError::TooManyOutstanding);
      } else if (call == LocalRequest::CallCase::kSubscribe && !tasks.forwarder) {
        // Attached before any later request of this client is read, and
        // answered before the first event of the subscription.
        auto events = handler->subscribe(peer, counters);
        if (auto response = co_await await_reply(handler, peer, std::move(*request), clock)) {
          writer::queue_answer(queue, std::move(*response));
        }
        tasks.forwarder =
            kova_rt::spawn(strand, writer::forward_local_events(std::move(events), queue), "local events");
      } else {
        tasks.requests.emplace(
            id, kova_rt::spawn(base, run_request(handler, peer, std::move(*request), clock, finished_tx),
                               "local request task"));
      }
      continue;
    }

    // B, C and the socket; finished requests and the writer come first, as
    // they are few, so a flooding client cannot starve them.
    auto ready = co_await kova_rt::select(finished_rx.on_recv(), writer_task.on_join(), kova_rt::on_readable(*socket));
    if (ready.index() == 0) {
      auto& done = std::get<0>(ready);
      if (!done) break;  // cannot happen: the session holds a sender
      tasks.requests.erase(done->id);
      if (done->response) writer::queue_answer(queue, std::move(*done->response));
      continue;
    }
    if (ready.index() == 1) {
      writer_joined = true;  // write error, or the overflow notice went out
      break;
    }
    if (std::get<2>(ready)) break;
    const std::size_t n = socket->read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) break;  // end of input (a partial frame included) or a socket error
    reader.feed(std::string_view(buffer.data(), n));
    kova_wire::local::wipe_bytes(buffer.data(), n);
  }

  // End: requests and forwarder are aborted by `tasks`; after an overflow the
  // writer gets a moment to deliver its notice.
  tasks.forwarder.abort();
  for (auto& [id, task] : tasks.requests) task.abort();
  if (!writer_joined && counters->overflowed.load(std::memory_order_acquire)) {
    (void)co_await writer_task.join_for(clock, kOverflowWriterWait);
  }
  kSessionLog.debug("local client session ended", kova_rt::log::kv("uid", peer.uid), kova_rt::log::kv("pid", peer.pid));
}

}  // namespace kova_host_api::server
