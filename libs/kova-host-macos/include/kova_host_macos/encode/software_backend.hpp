// The software encoders as one backend: HEVC sessions on x265, H.264
// sessions on x264, so the encoder's attempt ladder (HEVC, then H.264) runs
// over real codecs.
#pragma once

#include <memory>

#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode {

std::unique_ptr<EncoderBackend> make_software_backend();

}  // namespace kova_host_macos::encode
