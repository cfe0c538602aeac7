// The daemon-wide shared objects that the trust-state loader creates for the
// runtime, the session code and the local API: the shared host state (with
// the console record the approval queue reads) and the kept-session registry.
//
// These are the parts those components need from the start; the daemon
// runtime and the session code grow them (event types, kept-session
// records) in their own work.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "kova_rt/broadcast.hpp"
#include "kova_trust/approvals/console.hpp"
#include "kova_trust/records/trust_state_settings.hpp"

namespace kova_trust {

// An item of one of the host's broadcast channels. The runtime gives each
// channel its own event type; until then an item carries only its kind.
struct HostEvent {
  std::uint32_t kind = 0;
};

// The shared host context: the broadcast channels, a copy of the settings and
// the console record. Shared by reference count.
class SharedHostState final : public ConsoleProvider {
 public:
  // Capacities of the four broadcast channels, in order of creation.
  static constexpr std::array<std::size_t, 4> kChannelCapacities = {256, 64, 8, 32};

  explicit SharedHostState(TrustSettings settings);

  // ConsoleProvider: the console record, under the context's lock.
  std::optional<ConsoleUser> current() const override;

  // Records the console user (the console-user watch), or clears it.
  void set_console(std::optional<ConsoleUser> user);

  TrustSettings settings() const;

  // The sending side of broadcast channel `index` (0..3).
  kova_rt::broadcast::Sender<HostEvent>& channel(std::size_t index) { return channels_.at(index); }

 private:
  static std::array<kova_rt::broadcast::Sender<HostEvent>, 4> make_channels();

  std::array<kova_rt::broadcast::Sender<HostEvent>, 4> channels_;
  mutable std::mutex mutex_;
  TrustSettings settings_;
  std::optional<ConsoleUser> console_;
};

// The registry of kept sessions, sessions that outlive their viewer
// connections for the setting `session_keep_s`.
class KeptRegistry {
 public:
  using Handle = std::array<std::uint8_t, 16>;

  // A change of the registry as its broadcast announces it.
  struct Change {
    Handle handle{};
    bool removed = false;
  };

  static constexpr std::size_t kChannelCapacity = 64;

  // Cannot fail.
  explicit KeptRegistry(std::uint32_t keep_s);

  std::chrono::seconds keep_time() const { return keep_; }

  // Records a kept session of `uid`.
  void add(const Handle& handle, std::uint32_t uid);
  // Removes and ends the kept session; false when it was not there.
  bool remove(const Handle& handle);
  // The user a kept session belongs to.
  std::optional<std::uint32_t> owner(const Handle& handle) const;

  kova_rt::broadcast::Receiver<Change> subscribe() { return changes_.subscribe(); }

 private:
  const std::chrono::seconds keep_;
  kova_rt::broadcast::Sender<Change> changes_;
  mutable std::mutex mutex_;
  std::map<Handle, std::uint32_t> sessions_;
};

}  // namespace kova_trust
