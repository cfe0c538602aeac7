// The software HEVC session on x265.
//
// The same low-delay shape as the H.264 session: no B-frames, no lookahead,
// no scene cuts, key frames only when asked, BT.709 video range in the VUI,
// samples length-prefixed (4 bytes) with the video, sequence and picture
// parameter sets beside them. Main (4:2:0) and Main 4:4:4 are 8-bit; Main
// 4:4:4 10 runs on the library's 10-bit build, loaded beside the 8-bit one.
// "Hardware required" fails creation; every session is software.
#pragma once

#include <memory>

#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode {

std::unique_ptr<EncoderBackend> make_x265_backend();

}  // namespace kova_host_macos::encode
