// The approval traffic between a model and its fake local API, as tests of
// the approval panel drive it and read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <QtCore/QCoreApplication>

#include "fake_local_api.hpp"
#include "kova_host_kit/host_model.hpp"
#include "manual_clock.hpp"

namespace kova_host_kit::testing {

// Delivers `p` to `model` as the daemon's approval event, now.
inline void arrive_approval(HostModel& model, const ManualClock& clock, kova::local::v1::PendingApproval p) {
  kova::local::v1::LocalEvent e;
  *e.mutable_approval() = std::move(p);
  model.apply(e, clock.now());
  QCoreApplication::processEvents();
}

// The clock's microseconds `s` from now, as an approval's deadline.
inline std::uint64_t us_from_now(const ManualClock& clock, std::chrono::seconds s) {
  return clock.now_us() + static_cast<std::uint64_t>(s.count()) * 1'000'000;
}

// The approval decisions sent to `api`, in order.
inline std::vector<kova::local::v1::ApprovalDecision> decisions_sent(const FakeLocalAPI& api) {
  std::vector<kova::local::v1::ApprovalDecision> out;
  for (const auto& r : api.requests)
    if (r.has_decide_approval()) out.push_back(r.decide_approval());
  return out;
}

}  // namespace kova_host_kit::testing
