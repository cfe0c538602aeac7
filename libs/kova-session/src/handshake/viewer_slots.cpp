#include "kova_session/handshake/viewer_slots.hpp"

namespace kova_session {

ViewerSlots::Slot::~Slot() {
  if (!slots_) return;
  std::lock_guard lock(slots_->m_);
  --slots_->taken_;
}

std::optional<ViewerSlots::Slot> ViewerSlots::try_take() {
  const std::uint32_t most = limit_();
  {
    std::lock_guard lock(m_);
    if (taken_ >= most) return std::nullopt;
    ++taken_;
  }
  return Slot(shared_from_this());
}

bool ViewerSlots::full() const {
  const std::uint32_t most = limit_();
  std::lock_guard lock(m_);
  return taken_ >= most;
}

std::uint32_t ViewerSlots::taken() const {
  std::lock_guard lock(m_);
  return taken_;
}

}  // namespace kova_session
