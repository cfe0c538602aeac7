// The most viewers a host serves at once (the max_viewers setting). A session
// holds a slot from its admission to its end; a viewer that finds every slot
// taken is refused in the handshake with a Goodbye it can show. Viewers still
// in their handshake hold none. A viewer that resumes its own session takes
// that session's slot over, so a dropped link that the host has not noticed
// yet does not shut its viewer out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kova_session/session_id.hpp"

namespace kova_session {

class ViewerSlots : public std::enable_shared_from_this<ViewerSlots> {
 public:
  // `limit` is asked at each admission, so a changed setting applies to the
  // next viewer (sessions already admitted keep their slots).
  explicit ViewerSlots(std::function<std::uint32_t()> limit) : limit_(std::move(limit)) {}

  // One admitted session's slot, given back when destroyed (unless another
  // session took it over first).
  class Slot {
   public:
    Slot(std::shared_ptr<ViewerSlots> slots, std::uint64_t ticket) : slots_(std::move(slots)), ticket_(ticket) {}
    Slot(Slot&&) noexcept = default;  // the moved-from slot holds nothing
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    std::shared_ptr<ViewerSlots> slots_;
    std::uint64_t ticket_;
  };

  // A slot for `session`, or none while the limit's number are taken.
  [[nodiscard]] std::optional<Slot> try_take(const SessionId& session);
  // The slot `old_session` holds, now held by `session`; none when the old
  // session holds none. The old session's Slot then gives back nothing.
  [[nodiscard]] std::optional<Slot> take_over(const SessionId& old_session, const SessionId& session);
  // Every slot is taken (a check before authentication; only admission decides).
  bool full() const;
  bool holds(const SessionId& session) const;
  std::uint32_t taken() const;
  std::uint32_t limit() const { return limit_(); }

 private:
  const std::function<std::uint32_t()> limit_;
  mutable std::mutex m_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, SessionId> holders_;  // by ticket
};

}  // namespace kova_session
