/*
 * Holds a bound relay leg and a queue for outgoing datagrams. The leg does not write to the relay
 * itself: refresh and close go into its control channel, and the task it holds sends them.
 * Destroying the leg queues the close and leaves that task a short grace before the abort. The
 * queue takes its buffers from a pool under a mutex and counts refused datagrams.
 */
#include "kova_net/relay/relay_leg.hpp"

#include "kova_net/relay_packet.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

bool WsPacketQueue::try_push(std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> buf;
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      buf = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // Copied outside the lock, so other senders are not held up; a pooled buffer keeps its capacity
  // and seldom has to allocate.
  buf.assign(datagram.begin(), datagram.end());
  auto r = tx_.try_send(std::move(buf));
  if (r) return true;
  // Refused: the buffer is still ours.
  recycle(std::move(buf));
  // A closed queue is remembered in closed_ and counted as a drop; any other refusal counts as
  // full.
  if (r.error() == kova_rt::TrySendError::Closed) {
    closed_.store(true, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    full_.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

void WsPacketQueue::recycle(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(pool_mutex_);
  // As many as the queue holds, and one being filled.
  if (pool_.size() <= kWsLegQueueCapacity) pool_.push_back(std::move(buffer));
}

RelayLeg::RelayLeg(std::variant<Udp, WebSocket> transport_, RelayBinding binding,
                   kova_rt::watch::Receiver<bool> peer_ready_, kova_rt::mpsc::Sender<RelayControl> control_,
                   std::shared_ptr<std::atomic<std::uint64_t>> counter, boost::asio::any_io_executor executor_,
                   kova_rt::Clock& clock_)
    : transport(std::move(transport_)),
      allocation(std::move(binding.allocation)),
      max_kbps(binding.max_kbps),
      observed_addr(binding.observed_addr),
      peer_ready(std::move(peer_ready_)),
      side(binding.side),
      channel(binding.channel),
      control(std::move(control_)),
      refresh_counter(std::move(counter)),
      executor(std::move(executor_)),
      clock(&clock_) {}

RelayLeg::~RelayLeg() {
  (void)control.try_send(relay_control_close(allocation, side, channel));
  if (!task || task.is_finished()) return;
  // The task writes the close in the meantime; cancelling it later than
  // that costs nothing when it ended on its own.
  kova_rt::spawn(
      executor,
      [](kova_rt::JoinHandle<void> t, kova_rt::Clock* c) -> boost::asio::awaitable<void> {
        // The leg is gone by now, so the coroutine owns the task handle and has the clock as a
        // plain pointer; the clock must outlive this wait.
        co_await kova_rt::sleep_for(*c, kRelayCloseGrace);
        t.abort();
      }(std::move(task), clock),
      "relay-leg-close")
      .detach();
}

std::string_view RelayLeg::kind_name() const { return kind() == Kind::Udp ? "udp" : "wss"; }

void RelayLeg::send_refresh() {
  // Takes the old value and steps the counter in one go, so no two refreshes drawing on it share a
  // number.
  const std::uint64_t c = refresh_counter->fetch_add(1);
  (void)control.try_send(relay_control_refresh(allocation, side, channel, c));
}

}  // namespace kova_net
