// What the network layer needs of the signalling client: its event stream,
// its current state and a way to send answers and trickled candidates. The
// signalling library implements it; the endpoint only holds the interface.
#pragma once

#include <string>

#include "kova/signal/v1/client.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"
#include "kova_net/net_error.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {


// The part of the client's current state that the network layer reads.
struct SignalStatus {
  // The id the client is registered under; empty before registration.
  std::string device_id;
};

// One server message as the client broadcasts it.
using SignalEvent = kova::signal::v1::SignalToClient;

class SignalClient {
 public:
  virtual ~SignalClient() = default;
  // A new receiver of the event broadcast; it sees events sent from now on,
  // is told how many it lost when it falls behind, and reports Closed once
  // the client is gone.
  virtual kova_rt::broadcast::Receiver<SignalEvent> subscribe() = 0;
  virtual SignalStatus status() const = 0;
  // Queues one client message (an `Answer` or `Candidates`) for the server;
  // `SignalClientError` says why it was not.
  virtual std::expected<void, SignalClientError> send(kova::signal::v1::ClientToSignal message) = 0;
};

}  // namespace kova_net
