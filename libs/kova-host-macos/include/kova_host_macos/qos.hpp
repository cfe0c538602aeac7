// Scheduling class of the calling thread.
//
// The daemon raises its main thread and its two runtime workers to the
// user-interactive class. Linux has no such class; the stand-in only counts
// the calls, so tests can see that each thread asked once.
#pragma once

#include <cstdint>

namespace kova_host_macos {

class Qos {
 public:
  virtual ~Qos() = default;

  // Raises the calling thread to the user-interactive class with relative
  // priority 0. The result is not reported. Any thread.
  virtual void raise_user_interactive() = 0;

  // How many times raise_user_interactive() was called.
  virtual std::uint64_t calls() const = 0;
};

}  // namespace kova_host_macos
