// What the signalling client is doing, as its watchers see it.
#pragma once

#include <string>
#include <variant>

#include "kova_rt/clock.hpp"

namespace kova_signal {

struct SignalStatus {
  // An attempt to connect and register is about to run.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  // Registered under `device_id`; the send queue is open.
  struct Connected {
    std::string device_id;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // The last attempt or connection failed; the next attempt follows after `retry_in`.
  struct Disconnected {
    std::string reason;
    kova_rt::Duration retry_in{};
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  // The client has ended and will not connect again.
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };

  std::variant<Connecting, Connected, Disconnected, Stopped> state;

  template <class S>
  bool is() const {
    return std::holds_alternative<S>(state);
  }
  template <class S>
  const S* get() const {
    return std::get_if<S>(&state);
  }
  friend bool operator==(const SignalStatus&, const SignalStatus&) = default;
};

}  // namespace kova_signal
