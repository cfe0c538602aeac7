// What the session's tasks hand the session loop on its bounded media queue:
// the video relays' encoded frames, moved, never copied.
#pragma once

#include <variant>

#include "kova_flow/video_sender.hpp"

namespace kova_session {

using MediaInput = std::variant<kova_flow::EncodedFrame>;

// Frames waiting between the relays and the loop.
inline constexpr std::size_t kMediaQueue = 8;

}  // namespace kova_session
