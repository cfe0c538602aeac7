// The most viewers a host serves at once (the max_viewers setting). A session
// holds a slot from its admission to its end; a viewer that finds every slot
// taken is refused in the handshake with a Goodbye it can show. Viewers still
// in their handshake hold none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kova_session {

class ViewerSlots : public std::enable_shared_from_this<ViewerSlots> {
 public:
  // `limit` is asked at each admission, so a changed setting applies to the
  // next viewer (sessions already admitted keep their slots).
  explicit ViewerSlots(std::function<std::uint32_t()> limit) : limit_(std::move(limit)) {}

  // One admitted session's slot, given back when destroyed.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<ViewerSlots> slots) : slots_(std::move(slots)) {}
    Slot(Slot&&) noexcept = default;  // the moved-from slot holds nothing
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    std::shared_ptr<ViewerSlots> slots_;
  };

  // A slot, or none while the limit's number are taken.
  [[nodiscard]] std::optional<Slot> try_take();
  // Every slot is taken (a check before authentication; only try_take decides).
  bool full() const;
  std::uint32_t taken() const;
  std::uint32_t limit() const { return limit_(); }

 private:
  const std::function<std::uint32_t()> limit_;
  mutable std::mutex m_;
  std::uint32_t taken_ = 0;
};

}  // namespace kova_session
