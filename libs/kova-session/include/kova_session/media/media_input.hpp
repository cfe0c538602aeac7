// What reaches the session loop on its bounded media queue: the encoded
// frames of its video streams, put there by the daemon's stream path through
// each stream's frame sink, moved, never copied.
#pragma once

#include <variant>

#include "kova_flow/video_sender.hpp"

namespace kova_session {

using MediaInput = std::variant<kova_flow::EncodedFrame>;

// Frames waiting between the daemon's stream path and the loop; a frame
// that finds the queue full is dropped and a key frame asked for.
inline constexpr std::size_t kMediaQueue = 8;

}  // namespace kova_session
