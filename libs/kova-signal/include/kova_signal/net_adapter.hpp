// The signalling client as the network layer sees it: its events, the device
// id it is registered under, and sends of answers and trickled candidates.
#pragma once

#include <memory>

#include "kova_net/endpoint/signal_client.hpp"
#include "kova_signal/client.hpp"

namespace kova_signal {

class NetSignalAdapter final : public kova_net::SignalClient {
 public:
  // Holds `client`: the run loop lives at least as long as the adapter.
  explicit NetSignalAdapter(std::shared_ptr<kova_signal::SignalClient> client) : client_(std::move(client)) {}

  kova_rt::broadcast::Receiver<kova_net::SignalEvent> subscribe() override;
  // The device id of the last registration; empty before the first one.
  kova_net::SignalStatus status() const override;
  std::expected<void, kova_net::SignalClientError> send(pb::ClientToSignal message) override;

 private:
  std::shared_ptr<kova_signal::SignalClient> client_;
};

}  // namespace kova_signal
