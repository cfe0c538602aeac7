// What the outgoing senders and the writer task share.
//
// Order and wholeness of frames: a sender writes to the socket only under `m`
// and while `handed_over` is zero, that is while every frame queued for the
// writer has been written in full; `handed_over` is raised under `m` before a
// frame is queued. So two frames written directly never mix, the writer never
// writes while a sender does, and a frame queued later follows every byte a
// sender wrote. A frame the socket took only part of is queued (its rest)
// under `m` while the queue is empty: it is the writer's next frame, in a
// place of the queue kept for it beforehand (the queue has one place more
// than its 64 for that), so a frame written whole takes no queue lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kova_agent/ipc_types.hpp"

namespace kova_agent {

struct DirectWrite {
  // Frames queued for the writer and not written in full yet: counted before
  // a frame is queued, and after the writer wrote it.
  std::atomic<std::size_t> handed_over{0};
  std::mutex m;
  // Under `m`: the writer's socket while the writer runs, -1 before and after.
  int fd = -1;
  std::uint32_t max_frame_length = 0;
  // Under `m`: the place for the rest of a frame the socket took only part
  // of; taken again by the next sender writing directly once used.
  std::optional<kova_rt::mpsc::Permit<OutgoingItem>> rest_place;
};

}  // namespace kova_agent
