// A signalling client without a server: the test pushes server messages
// into its broadcast and reads back what the network side sent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kova_net/endpoint/signal_client.hpp"

namespace kova_test {

class FakeSignalClient final : public kova_net::SignalClient {
 public:
  explicit FakeSignalClient(std::size_t capacity = 64);

  kova_rt::broadcast::Receiver<kova_net::SignalEvent> subscribe() override;
  kova_net::SignalStatus status() const override;
  std::expected<void, kova_net::SignalClientError> send(kova::signal::v1::ClientToSignal message) override;

  // Server side.
  void push(kova_net::SignalEvent event);
  void push_offer(kova::signal::v1::IncomingOffer offer);
  // Ends the broadcast (the client is gone).
  void close();
  void set_device_id(std::string id);
  // Every later send fails with NotConnected.
  void fail_sends(bool fail);
  std::vector<kova::signal::v1::ClientToSignal> sent() const;
  std::vector<kova::signal::v1::Answer> answers() const;

 private:
  mutable std::mutex m_;
  std::optional<kova_rt::broadcast::Sender<kova_net::SignalEvent>> tx_;
  std::size_t capacity_;
  std::string device_id_;
  bool fail_ = false;
  std::vector<kova::signal::v1::ClientToSignal> sent_;
};

}  // namespace kova_test
