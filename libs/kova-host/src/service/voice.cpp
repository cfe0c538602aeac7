/*
 * Relays audio blocks from a broadcast channel into a queue, and counts microphone users on the
 * hub's strand so that an agent is messaged only when the count goes from 0 to 1 or from 1 to 0.
 */
#include "kova_host/service/voice.hpp"

namespace kova_host::service::voice {

boost::asio::awaitable<void> relay_microphone(kova_rt::broadcast::Receiver<kova_session::AudioBlock> chunks,
                                              kova_rt::mpsc::Sender<kova_session::AudioBlock> feed) {
  for (;;) {
    if (feed.is_closed()) co_return;
    auto chunk = co_await chunks.recv();
    if (!chunk) {
      // Falling behind loses blocks but does not end the relay.
      if (chunk.error().kind == kova_rt::RecvError::Kind::Lagged) continue;
      co_return;
    }
    auto sent = feed.try_send(std::move(*chunk));
    // Any other send failure drops this block, so a slow consumer never stalls the loop.
    if (!sent && sent.error() == kova_rt::TrySendError::Closed) co_return;
  }
}

}  // namespace kova_host::service::voice

namespace kova_host::service {

bool AgentHub::update_microphone_users(std::uint64_t agent_id, std::uint64_t lease_id, bool on) {
  kova_rt::assert_on(strand_);
  const std::uint64_t n = microphone_users_;
  // Held at 0: a surplus "off" sends nothing and returns true.
  const std::uint64_t next = on ? n + 1 : (n == 0 ? 0 : n - 1);
  const auto to_agent = [&](bool microphone_on) {
    auto it = agents_.find(agent_id);
    return it != agents_.end() && it->second.queue.try_send(msg::Microphone{lease_id, microphone_on}).has_value();
  };
  microphone_users_ = next;
  if (n == 0 && next == 1) {
    if (to_agent(true)) return true;
    // Nobody is counted when the microphone did not switch on, so the next
    // session must try again from 0.
    microphone_users_ = n;
    return false;
  }
  // The count stays 0 even if this send fails.
  if (n == 1 && next == 0) return to_agent(false);
  return true;
}

std::uint64_t AgentHub::microphone_users() const {
  kova_rt::assert_on(strand_);
  return microphone_users_;
}

}  // namespace kova_host::service
