#include "kova_host_api/writer.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "kova_host_api/frame.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host_api::writer {

namespace asio = boost::asio;
using kova::local::v1::LocalErrorCode;

namespace {

const kova_rt::log::Logger kWriterLog("kova_host_api::writer");

// Fires when the socket can take more bytes (or has an error pending).
class WritableBranch {
 public:
  using result_type = boost::system::error_code;

  explicit WritableBranch(Socket& socket) : socket_(&socket) {}

  std::optional<result_type> poll() { return std::nullopt; }
  void subscribe(const std::shared_ptr<kova_rt::detail::Waiter>& w, int index) {
    state_ = std::make_shared<State>();
    socket_->async_wait(Socket::wait_write,
                        asio::bind_cancellation_slot(state_->cancel.slot(),
                                                     [w, index, st = state_](const boost::system::error_code& ec) {
                                                       w->try_fire(index, [&] { st->ec = ec; });
                                                     }));
  }
  std::optional<result_type> fired() { return state_->ec; }
  void unsubscribe(int fired, int index) {
    if (state_ && fired != index) state_->cancel.emit(asio::cancellation_type::terminal);
  }

 private:
  struct State {
    asio::cancellation_signal cancel;
    boost::system::error_code ec;
  };
  Socket* socket_;
  std::shared_ptr<State> state_;
};

void shut_down_sending(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

std::array<unsigned char, 4> length_prefix(std::size_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// Writes `head` then `payload` on the non-blocking `socket`, as
// write_local_frame does.
asio::awaitable<bool> write_pieces(Socket& socket, std::string_view head, std::string_view payload,
                                   kova_rt::Clock& clock, std::optional<kova_rt::Instant> deadline) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return false;
  const std::size_t total = head.size() + payload.size();
  std::size_t done = 0;
  while (done < total) {
    const std::size_t in_head = std::min(done, head.size());
    const std::size_t in_payload = done - in_head;
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head.data() + in_head, head.size() - in_head),
        asio::buffer(payload.data() + in_payload, payload.size() - in_payload)};
    const std::size_t n = socket.write_some(buffers, ec);
    if (!ec) {
      if (n == 0) co_return false;  // the transport took nothing
      done += n;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (deadline && done == 0) {
      auto r = co_await kova_rt::select(WritableBranch(socket), kova_rt::on_deadline(clock, *deadline));
      if (r.index() == 1 || std::get<0>(r)) co_return false;
    } else {
      auto r = co_await kova_rt::select(WritableBranch(socket));
      if (std::get<0>(r)) co_return false;
    }
  }
  co_return true;
}

// Holds the direct path when the connection is idle: the writer waits and
// nothing is queued (answers included, so the order of the queue holds),
// unfinished or overflowed. Otherwise the lock is given back empty.
std::unique_lock<std::mutex> lock_if_idle(QueueCounters& c) {
  std::unique_lock lock(c.direct_mutex);
  if (!c.writer_waiting || c.socket == nullptr || !c.unfinished.empty() ||
      c.overflowed.load(std::memory_order_acquire) || c.queued_events.load(std::memory_order_acquire) != 0 ||
      c.queued_answers.load(std::memory_order_acquire) != 0) {
    return {};
  }
  return lock;
}

// Under the lock of lock_if_idle: writes what the socket takes of the frame
// at once, without waiting; the rest (all of it when the socket is full, or
// when it failed and the writer is to meet the failure) is left to the
// writer, counted as a queued event.
void write_idle(QueueCounters& c, const std::string& payload) {
  const auto head = length_prefix(payload.size());
  std::array<iovec, 2> pieces{iovec{const_cast<unsigned char*>(head.data()), head.size()},
                              iovec{const_cast<char*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(c.socket->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const std::size_t n = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  if (n == head.size() + payload.size()) return;
  c.unfinished.clear();
  for (std::size_t i = n; i < head.size(); ++i) c.unfinished.push_back(static_cast<char>(head[i]));
  c.unfinished.append(payload, n > head.size() ? n - head.size() : 0);
  c.unfinished_payload = payload.size();
  c.queued_events.fetch_add(1, std::memory_order_acq_rel);
  c.queued_bytes.fetch_add(payload.size(), std::memory_order_acq_rel);
  c.unfinished_wakeup.notify_one();
}

// Finishes the frame the forwarder began (writer's strand); false when the
// socket failed or the deadline passed first.
asio::awaitable<bool> finish_direct_frame(Socket& socket, QueueCounters& c, kova_rt::Clock& clock,
                                          std::optional<kova_rt::Instant> deadline = std::nullopt) {
  if (c.unfinished.empty()) co_return true;
  const bool written = co_await write_pieces(socket, {}, c.unfinished, clock, deadline);
  c.queued_events.fetch_sub(1, std::memory_order_acq_rel);
  c.queued_bytes.fetch_sub(c.unfinished_payload, std::memory_order_acq_rel);
  c.unfinished.clear();
  co_return written;
}

}  // namespace

void LocalEventQueue::mark_overflowed() const {
  counters->overflowed.store(true, std::memory_order_release);
  counters->overflow_wakeup.notify_one();
}

std::pair<LocalEventQueue, kova_rt::mpsc::Receiver<QueuedFrame>> make_local_event_queue() {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<QueuedFrame>();
  return {LocalEventQueue{std::move(tx), std::make_shared<QueueCounters>()}, std::move(rx)};
}

void queue_answer(const LocalEventQueue& queue, kova::local::v1::LocalResponse response) {
  auto bytes = frame::encode_response(std::move(response));
  if (!bytes) return;
  auto sender = queue.sender;
  const std::uint64_t n = bytes->size();
  queue.counters->queued_answers.fetch_add(1, std::memory_order_acq_rel);
  queue.counters->queued_answer_bytes.fetch_add(n, std::memory_order_acq_rel);
  if (!sender.try_send(QueuedFrame{std::move(*bytes), false})) {
    queue.counters->queued_answers.fetch_sub(1, std::memory_order_acq_rel);
    queue.counters->queued_answer_bytes.fetch_sub(n, std::memory_order_acq_rel);
  }
}

bool answers_backed_up(const QueueCounters& counters) {
  return counters.queued_answers.load(std::memory_order_acquire) >= kAnswerQueueMaxFrames ||
         counters.queued_answer_bytes.load(std::memory_order_acquire) >= kAnswerQueueMaxBytes;
}

bool write_event_directly(QueueCounters& counters, kova::local::v1::LocalEvent& event) {
  auto lock = lock_if_idle(counters);
  if (!lock) return false;
  auto bytes = frame::encode_event(std::move(event));
  if (bytes) write_idle(counters, *bytes);
  return true;
}

asio::awaitable<void> forward_local_events(kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> events,
                                           LocalEventQueue queue) {
  QueueCounters& counters = *queue.counters;
  // Lowers the backlog once an event is passed on, after what passing it on
  // did is visible (the write, or the queue's counts).
  const auto passed_on = [&counters] { counters.forwarder_backlog.fetch_sub(1, std::memory_order_acq_rel); };
  for (;;) {
    // Parks at once: events come one publication at a time, so a spin while
    // waiting for the next would only hold a worker away from the writers.
    auto next = co_await kova_rt::select(events.on_recv());
    auto& event = std::get<0>(next);
    if (!event) co_return;  // the fan-out dropped this subscriber
    auto bytes = frame::encode_event(std::move(*event));
    if (!bytes) {  // too large for one frame: skipped, not counted
      passed_on();
      continue;
    }
    if (auto lock = lock_if_idle(counters)) {
      write_idle(counters, *bytes);
      lock.unlock();
      passed_on();
      continue;
    }
    const std::uint64_t n = bytes->size();
    // The values before the additions: exact even while the writer subtracts.
    const std::uint64_t events_before = counters.queued_events.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t bytes_before = counters.queued_bytes.fetch_add(n, std::memory_order_acq_rel);
    if (events_before >= kEventQueueMaxFrames || bytes_before + n > kEventQueueMaxBytes) {
      queue.mark_overflowed();
      co_return;
    }
    if (!queue.sender.try_send(QueuedFrame{std::move(*bytes), true})) {
      queue.mark_overflowed();  // the writer is gone
      co_return;
    }
    passed_on();
  }
}

asio::awaitable<bool> write_local_frame(Socket& socket, std::string_view payload, kova_rt::Clock& clock,
                                        std::optional<kova_rt::Instant> deadline) {
  const auto head = length_prefix(payload.size());
  co_return co_await write_pieces(socket, std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
                                  payload, clock, deadline);
}

asio::awaitable<void> write_local_events(std::shared_ptr<Socket> socket,
                                         kova_rt::mpsc::Receiver<QueuedFrame> frames,
                                         std::shared_ptr<QueueCounters> counters, kova_rt::Clock& clock) {
  {
    const std::lock_guard lock(counters->direct_mutex);
    counters->socket = socket.get();
  }
  // Before the socket can go: nobody writes on it directly any more.
  struct EndDirectPath {
    QueueCounters& c;
    ~EndDirectPath() {
      const std::lock_guard lock(c.direct_mutex);
      c.socket = nullptr;
      c.writer_waiting = false;
    }
  } end_direct_path{*counters};
  const auto set_waiting = [&c = *counters](bool waiting) {
    const std::lock_guard lock(c.direct_mutex);
    c.writer_waiting = waiting;
  };
  for (;;) {
    if (counters->overflowed.load(std::memory_order_acquire)) break;
    if (!co_await finish_direct_frame(*socket, *counters, clock)) {
      shut_down_sending(*socket);
      co_return;
    }
    set_waiting(true);
    auto next = co_await kova_rt::select(frames.on_recv(), counters->overflow_wakeup.on_notified(),
                                         counters->unfinished_wakeup.on_notified());
    set_waiting(false);
    if (next.index() != 0) continue;  // the checks above
    auto& frame = std::get<0>(next);
    // The forwarder writes only with nothing queued, so no frame of its can
    // be left while this one was on its way; finishing first keeps it so.
    if (!co_await finish_direct_frame(*socket, *counters, clock)) {
      shut_down_sending(*socket);
      co_return;
    }
    if (!frame) {  // closed by the session and drained
      shut_down_sending(*socket);
      co_return;
    }
    const bool written = co_await write_local_frame(*socket, frame->bytes, clock);
    if (frame->tracked) {
      counters->queued_events.fetch_sub(1, std::memory_order_acq_rel);
      counters->queued_bytes.fetch_sub(frame->bytes.size(), std::memory_order_acq_rel);
    } else {
      counters->queued_answers.fetch_sub(1, std::memory_order_acq_rel);
      counters->queued_answer_bytes.fetch_sub(frame->bytes.size(), std::memory_order_acq_rel);
      counters->answer_written.notify_one();
    }
    if (!written) {
      shut_down_sending(*socket);
      co_return;
    }
  }
  // Overflow: the notice, then end of input for the client. Frames still
  // queued behind it are never written.
  kWriterLog.debug("local event queue overflow");
  const auto notice_deadline = clock.now() + kOverflowNoticeLimit;
  if (!co_await finish_direct_frame(*socket, *counters, clock, notice_deadline)) {
    shut_down_sending(*socket);
    co_return;
  }
  if (auto notice = frame::encode_response(
          frame::error_response(0, LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED, "event queue overflow"))) {
    (void)co_await write_local_frame(*socket, *notice, clock, notice_deadline);
  }
  shut_down_sending(*socket);
}

}  // namespace kova_host_api::writer
