/*
 * Keeps the sending half of a broadcast channel, through which pushed events reach the receivers
 * handed out by subscribe(), and a list of the messages given to send(). One mutex guards all of
 * it, so the test and the network side may run on different threads.
 */
#include "kova_test/fake_signal.hpp"

namespace kova_test {

namespace sig = kova::signal::v1;

FakeSignalClient::FakeSignalClient(std::size_t capacity) : capacity_(capacity) {
  tx_.emplace(kova_rt::broadcast::channel<kova_net::SignalEvent>(capacity).first);
}

kova_rt::broadcast::Receiver<kova_net::SignalEvent> FakeSignalClient::subscribe() {
  std::lock_guard lock(m_);
  if (tx_) return tx_->subscribe();
  // Already closed: a receiver of a channel without senders reports the end.
  return kova_rt::broadcast::channel<kova_net::SignalEvent>(capacity_).second;
}

kova_net::SignalStatus FakeSignalClient::status() const {
  std::lock_guard lock(m_);
  return {device_id_};
}

std::expected<void, kova_net::SignalClientError> FakeSignalClient::send(sig::ClientToSignal message) {
  std::lock_guard lock(m_);
  // A refused message is not kept, so sent() and answers() show accepted ones only.
  if (fail_) return std::unexpected(kova_net::SignalClientError::NotConnected);
  sent_.push_back(std::move(message));
  return {};
}

void FakeSignalClient::push(kova_net::SignalEvent event) {
  std::lock_guard lock(m_);
  // After close() there is no sender and the event is dropped.
  if (tx_) (void)tx_->send(std::move(event));
}

void FakeSignalClient::push_offer(sig::IncomingOffer offer) {
  kova_net::SignalEvent ev;
  ev.set_incoming_offer(std::move(offer));
  // push() takes m_ itself, so the lock must not be held here.
  push(std::move(ev));
}

void FakeSignalClient::close() {
  std::lock_guard lock(m_);
  tx_.reset();
}

void FakeSignalClient::set_device_id(std::string id) {
  std::lock_guard lock(m_);
  device_id_ = std::move(id);
}

void FakeSignalClient::fail_sends(bool fail) {
  std::lock_guard lock(m_);
  fail_ = fail;
}

std::vector<sig::ClientToSignal> FakeSignalClient::sent() const {
  std::lock_guard lock(m_);
  return sent_;
}

std::vector<sig::Answer> FakeSignalClient::answers() const {
  std::lock_guard lock(m_);
  std::vector<sig::Answer> out;
  for (const auto& m : sent_)
    if (m.has_answer()) out.push_back(m.answer());
  return out;
}

}  // namespace kova_test
