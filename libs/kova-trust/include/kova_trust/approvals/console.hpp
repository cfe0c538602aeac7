// Who is at the console: the seam through which the approval queue learns the
// current console user and its console epoch.
//
// The console-user watch of the daemon records the pair in the shared host
// state; the approval queue reads it when a request is queued and again when
// a decision arrives, so that a decision made for one console user never
// reaches a request after the console changed hands.
#pragma once

#include <cstdint>
#include <optional>

namespace kova_trust {

// The user at the console and the epoch of the console's current state.
struct ConsoleUser {
  std::uint32_t uid = 0;
  std::uint64_t epoch = 0;

  bool operator==(const ConsoleUser&) const = default;
};

class ConsoleProvider {
 public:
  virtual ~ConsoleProvider() = default;

  // The current console user, or nullopt when none is recorded. Safe on any
  // thread; takes only the provider's own lock.
  virtual std::optional<ConsoleUser> current() const = 0;
};

}  // namespace kova_trust
