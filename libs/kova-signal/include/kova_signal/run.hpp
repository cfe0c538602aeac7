// The signalling client's long-lived task: it installs each registered
// connection, reads the server's messages and routes them to waiting requests
// or to the events broadcast, writes what the rest of the daemon queues,
// watches for silence, and after any loss waits a growing, jittered delay and
// registers again. It ends only on its stop signal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_signal/conn.hpp"

namespace kova_signal {

// Completes (or is dropped) when the client handle goes away.
struct StopSignal {};

// An installed connection as the run loop drives it.
struct RegisteredConnection {
  std::unique_ptr<SignalWebSocket> ws;
  kova_rt::Duration keepalive{};
  kova_rt::mpsc::Receiver<SignalFrame> queue;
};

// The keepalive interval of a `ServerInfo.keepalive_s`: held to 5..120 s.
kova_rt::Duration keepalive_interval(std::uint32_t keepalive_s);

// The reconnect delays: a base growing by `factor` up to `ceiling`, each delay
// the base plus up to one more base of jitter, and never above `cap`.
class SignalBackoff {
 public:
  SignalBackoff(kova_rt::Duration reconnect_min, kova_rt::Duration reconnect_max, std::uint64_t seed);

  // The next delay with a fresh draw from the private generator.
  kova_rt::Duration next();
  // The next delay with `r` in [0, 1) as the draw.
  kova_rt::Duration next(float r);

  kova_rt::Duration initial() const { return initial_; }
  kova_rt::Duration ceiling() const { return ceiling_; }
  kova_rt::Duration cap() const { return cap_; }

 private:
  kova_rt::Duration initial_;
  kova_rt::Duration ceiling_;
  kova_rt::Duration cap_;
  std::optional<kova_rt::Duration> current_;
  std::mt19937_64 rng_;
};

// Stores a freshly registered connection in `shared` (server info, Registered,
// a new send queue with the trusted-viewer list first) and marks the client
// Connected.
RegisteredConnection signal_install(SignalShared& shared, SignalConnection connection);

// The run loop. `first` is a connection the caller has already installed;
// without one the loop starts by connecting. Runs on its own strand; returns
// once stopped, with the status Stopped.
boost::asio::awaitable<void> signal_run(std::shared_ptr<SignalShared> shared,
                                        kova_rt::oneshot::Receiver<StopSignal> stop,
                                        std::optional<RegisteredConnection> first, kova_rt::Clock& clock);

}  // namespace kova_signal
