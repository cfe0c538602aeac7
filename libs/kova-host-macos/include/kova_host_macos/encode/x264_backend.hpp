// The software H.264 session on x264.
//
// Low delay: no B-frames, no lookahead, no scene cuts, an infinite key
// interval (key frames only when asked), BT.709 video range in the VUI.
// Samples come out length-prefixed (4 bytes) with the parameter sets beside
// them. "Hardware required" fails creation; every session is software.
#pragma once

#include <memory>

#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode {

std::unique_ptr<EncoderBackend> make_x264_backend();

}  // namespace kova_host_macos::encode
