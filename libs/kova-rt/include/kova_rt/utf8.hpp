// UTF-8 validation shared by every decoder of outside text.
#pragma once

#include <string_view>

namespace kova_rt {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view s) noexcept;

}  // namespace kova_rt
