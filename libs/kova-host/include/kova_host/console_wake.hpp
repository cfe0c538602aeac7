// The console watch's callback as the daemon's console service uses it: a
// single-permit wake-up, so a burst of console changes while the service is
// busy costs it one extra read, not one per change.
#pragma once

#include <memory>

#include "kova_host_macos/console.hpp"
#include "kova_rt/notify.hpp"

namespace kova_host {

// A callback for ConsoleSource::watch_console that wakes `wake` (or leaves
// its one permit). The Notify is kept alive by the callback.
[[nodiscard]] inline kova_host_macos::ConsoleCallback console_wake(std::shared_ptr<kova_rt::Notify> wake) {
  return [wake = std::move(wake)] { wake->notify_one(); };
}

}  // namespace kova_host
