/*
 * Holds state that several tasks share, with a mutex around each access and copies handed out
 * instead of references. SharedHostState keeps the console user and the settings beside four event
 * channels. KeptRegistry maps session handles to user ids and announces each change on its own
 * channel.
 */
#include "kova_trust/approvals/shared_state.hpp"

#include <utility>

namespace kova_trust {

std::array<kova_rt::broadcast::Sender<HostEvent>, 4> SharedHostState::make_channels() {
  // Created in this order; the receivers made with them are dropped; tasks
  // subscribe from the senders.
  auto c0 = kova_rt::broadcast::channel<HostEvent>(kChannelCapacities[0]).first;
  auto c1 = kova_rt::broadcast::channel<HostEvent>(kChannelCapacities[1]).first;
  auto c2 = kova_rt::broadcast::channel<HostEvent>(kChannelCapacities[2]).first;
  auto c3 = kova_rt::broadcast::channel<HostEvent>(kChannelCapacities[3]).first;
  return {std::move(c0), std::move(c1), std::move(c2), std::move(c3)};
}

SharedHostState::SharedHostState(TrustSettings settings) : channels_(make_channels()), settings_(settings) {}

std::optional<ConsoleUser> SharedHostState::current() const {
  std::lock_guard lock(mutex_);
  return console_;
}

void SharedHostState::set_console(std::optional<ConsoleUser> user) {
  std::lock_guard lock(mutex_);
  console_ = user;
}

TrustSettings SharedHostState::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

KeptRegistry::KeptRegistry(std::uint32_t keep_s)
    : keep_(keep_s), changes_(kova_rt::broadcast::channel<Change>(kChannelCapacity).first) {}

// The map is updated before the change is sent, so a receiver that looks the handle up finds it.
// Sending happens outside the lock. Adding a known handle replaces its uid and is announced again.
void KeptRegistry::add(const Handle& handle, std::uint32_t uid) {
  {
    std::lock_guard lock(mutex_);
    sessions_[handle] = uid;
  }
  (void)changes_.send(Change{handle, false});
}

bool KeptRegistry::remove(const Handle& handle) {
  {
    std::lock_guard lock(mutex_);
    // An unknown handle, or a second removal, returns here and sends no change.
    if (sessions_.erase(handle) == 0) return false;
  }
  (void)changes_.send(Change{handle, true});
  return true;
}

std::optional<std::uint32_t> KeptRegistry::owner(const Handle& handle) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kova_trust
