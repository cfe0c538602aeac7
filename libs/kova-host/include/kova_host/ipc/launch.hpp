// Launch records: what the daemon knows of each child it started and that has
// not proved its capability yet. The child launcher adds them, the child IPC
// server matches and consumes them; both share one LaunchContext.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kova_host/ipc/auth.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::ipc {

using kova_wire::compact::ipc::ChildKind;

struct LaunchRecord {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  auth::LaunchCapability capability{};
  ChildKind kind = ChildKind::Gui;

  bool operator==(const LaunchRecord&) const = default;
};

// Shared by the launcher and the IPC server; every operation takes the mutex
// only for its own short look-up or change.
class LaunchContext {
 public:
  void append(const LaunchRecord& record);
  // The capabilities of the records of this pid, kind and uid, in table order.
  std::vector<auth::LaunchCapability> capabilities_for(std::uint32_t pid, ChildKind kind, std::uint32_t uid) const;
  // Removes every record holding `capability` (a capability admits once).
  void consume(const auth::LaunchCapability& capability);
  // Removes the record of one launch (its child exited or was never handed over).
  void forget(std::uint32_t pid, const auth::LaunchCapability& capability);
  std::vector<LaunchRecord> records() const;

  // Accept agents of graphical login sessions started by launchd unproved; set
  // once before the listener starts.
  std::atomic<bool> trust_launchd_agents{false};

 private:
  mutable std::mutex m_;
  std::vector<LaunchRecord> records_;
};

}  // namespace kova_host::ipc
