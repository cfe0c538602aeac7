/*
 * Keeps the records of launched children behind one mutex, so they can be added, looked up and
 * removed from different threads. Lookups return copies, which stay valid but do not follow later
 * changes.
 */
#include "kova_host/ipc/launch.hpp"

#include <algorithm>

namespace kova_host::ipc {

void LaunchContext::append(const LaunchRecord& record) {
  std::lock_guard lock(m_);
  records_.push_back(record);
}

// Pid, kind and uid must all match. Several records may do so, hence a list; it is empty when none
// does.
std::vector<auth::LaunchCapability> LaunchContext::capabilities_for(std::uint32_t pid, ChildKind kind,
                                                                    std::uint32_t uid) const {
  std::vector<auth::LaunchCapability> out;
  std::lock_guard lock(m_);
  for (const LaunchRecord& r : records_) {
    if (r.pid == pid && r.kind == kind && r.uid == uid) out.push_back(r.capability);
  }
  return out;
}

// Removes every record with this capability, whatever its pid, so later lookups no longer offer
// it. An unknown capability changes nothing.
void LaunchContext::consume(const auth::LaunchCapability& capability) {
  std::lock_guard lock(m_);
  std::erase_if(records_, [&](const LaunchRecord& r) { return r.capability == capability; });
}

// Narrower than consume(): the pid must match as well.
void LaunchContext::forget(std::uint32_t pid, const auth::LaunchCapability& capability) {
  std::lock_guard lock(m_);
  std::erase_if(records_, [&](const LaunchRecord& r) { return r.pid == pid && r.capability == capability; });
}

std::vector<LaunchRecord> LaunchContext::records() const {
  std::lock_guard lock(m_);
  return records_;
}

}  // namespace kova_host::ipc
