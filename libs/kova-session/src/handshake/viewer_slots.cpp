/*
 * Counts viewer sessions against a limit by keeping numbered tickets in holders_. A Slot gives its
 * ticket back when destroyed, and m_ guards both the table and the ticket counter.
 */
#include "kova_session/handshake/viewer_slots.hpp"

#include <algorithm>

namespace kova_session {

ViewerSlots::Slot::~Slot() {
  if (!slots_) return;
  std::lock_guard lock(slots_->m_);
  slots_->holders_.erase(ticket_);
}

std::optional<ViewerSlots::Slot> ViewerSlots::try_take(const SessionId& session) {
  const std::uint32_t most = limit_();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(m_);
    if (holders_.size() >= most) return std::nullopt;
    ticket = next_ticket_++;
    holders_.emplace(ticket, session);
  }
  return Slot(shared_from_this(), ticket);
}

std::optional<ViewerSlots::Slot> ViewerSlots::take_over(const SessionId& old_session, const SessionId& session) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(m_);
    auto old = std::ranges::find_if(holders_, [&](const auto& h) { return h.second == old_session; });
    if (old == holders_.end()) return std::nullopt;
    // The new session gets a fresh ticket, so when the old Slot is destroyed later it erases
    // nothing and the new holder stays. One leaves as one enters, so the limit is not consulted.
    holders_.erase(old);
    ticket = next_ticket_++;
    holders_.emplace(ticket, session);
  }
  return Slot(shared_from_this(), ticket);
}

bool ViewerSlots::full() const {
  const std::uint32_t most = limit_();
  std::lock_guard lock(m_);
  return holders_.size() >= most;
}

bool ViewerSlots::holds(const SessionId& session) const {
  std::lock_guard lock(m_);
  return std::ranges::any_of(holders_, [&](const auto& h) { return h.second == session; });
}

std::uint32_t ViewerSlots::taken() const {
  std::lock_guard lock(m_);
  return static_cast<std::uint32_t>(holders_.size());
}

}  // namespace kova_session
