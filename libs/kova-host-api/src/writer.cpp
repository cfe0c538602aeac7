#include "kova_host_api/writer.hpp"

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
  (void)sender.try_send(QueuedFrame{std::move(*bytes), false});
}

asio::awaitable<void> forward_local_events(kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> events,
                                           LocalEventQueue queue) {
  QueueCounters& counters = *queue.counters;
  for (;;) {
    // Parks at once: events come one publication at a time, so a spin while
    // waiting for the next would only hold a worker away from the writers.
    auto next = co_await kova_rt::select(events.on_recv());
    auto& event = std::get<0>(next);
    if (!event) co_return;  // the fan-out dropped this subscriber
    auto bytes = frame::encode_event(std::move(*event));
    if (!bytes) continue;  // too large for one frame: skipped, not counted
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
  }
}

asio::awaitable<bool> write_local_frame(Socket& socket, std::string_view payload, kova_rt::Clock& clock,
                                        std::optional<kova_rt::Instant> deadline) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return false;
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<unsigned char, 4> head{static_cast<unsigned char>(length >> 24),
                                          static_cast<unsigned char>(length >> 16),
                                          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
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

asio::awaitable<void> write_local_events(std::shared_ptr<Socket> socket,
                                         kova_rt::mpsc::Receiver<QueuedFrame> frames,
                                         std::shared_ptr<QueueCounters> counters, kova_rt::Clock& clock) {
  for (;;) {
    if (counters->overflowed.load(std::memory_order_acquire)) break;
    auto next = co_await kova_rt::select(frames.on_recv(), counters->overflow_wakeup.on_notified());
    if (next.index() == 1) continue;  // the overflow check above
    auto& frame = std::get<0>(next);
    if (!frame) {  // closed by the session and drained
      shut_down_sending(*socket);
      co_return;
    }
    const bool written = co_await write_local_frame(*socket, frame->bytes, clock);
    if (frame->tracked) {
      counters->queued_events.fetch_sub(1, std::memory_order_acq_rel);
      counters->queued_bytes.fetch_sub(frame->bytes.size(), std::memory_order_acq_rel);
    }
    if (!written) {
      shut_down_sending(*socket);
      co_return;
    }
  }
  // Overflow: the notice, then end of input for the client. Frames still
  // queued behind it are never written.
  kWriterLog.debug("local event queue overflow");
  if (auto notice = frame::encode_response(
          frame::error_response(0, LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED, "event queue overflow"))) {
    (void)co_await write_local_frame(*socket, *notice, clock, clock.now() + kOverflowNoticeLimit);
  }
  shut_down_sending(*socket);
}

}  // namespace kova_host_api::writer
