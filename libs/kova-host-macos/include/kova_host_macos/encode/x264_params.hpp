// The x264 parameters of a software H.264 session, for the session itself
// and for measurements that call the library directly with the same ones.
// Includes the library's header: keep it out of widely used headers.
#pragma once

#include <x264.h>

#include <cstdint>
#include <string>

#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode {

// Fills `out` for a session of `spec` with `profile` (a name from the
// backend's profile list), the preset chosen by `speed_priority` and
// `bitrate` (bit/s); false when the profile is not listed or the library
// refuses the set.
[[nodiscard]] bool x264_session_params(const SessionSpec& spec, const std::string& profile, bool speed_priority,
                                       std::uint32_t bitrate, x264_param_t& out);

}  // namespace kova_host_macos::encode
