/*
 * Presents the signal client through the kova_net types, forwarding calls to the client and
 * translating its status and send errors.
 */
#include "kova_signal/net_adapter.hpp"

namespace kova_signal {

kova_rt::broadcast::Receiver<kova_net::SignalEvent> NetSignalAdapter::subscribe() { return client_->subscribe(); }

kova_net::SignalStatus NetSignalAdapter::status() const {
  auto registered = client_->status();
  // With no registration to read, the device id is left as an empty string instead of reporting an
  // error.
  return kova_net::SignalStatus{registered ? registered->device_id() : std::string()};
}

std::expected<void, kova_net::SignalClientError> NetSignalAdapter::send(pb::ClientToSignal message) {
  auto sent = client_->send(std::move(message));
  if (!sent) {
    // queue_message fails only with NotConnected or a full queue.
    const bool full = sent.error() == SignalClientError::queue_full();
    return std::unexpected(full ? kova_net::SignalClientError::QueueFull : kova_net::SignalClientError::NotConnected);
  }
  return {};
}

}  // namespace kova_signal
