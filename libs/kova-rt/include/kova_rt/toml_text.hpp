// Text that every TOML reader of the project hands to toml++ 3.3.
//
// toml++ 3.3 reaches __builtin_unreachable() when it asks whether one of
// some non-ASCII code points is whitespace (its generated table of non-ASCII
// whitespace misses three of its own ranges), which is undefined behaviour
// on input anyone can write. It asks outside strings and comments, so a
// reader either keeps these code points away from it or proves first that
// it will not ask about them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova_rt {

// True for the code points toml++ cannot classify as whitespace safely.
bool toml_whitespace_check_unsafe(char32_t c) noexcept;

// `text` (valid UTF-8) with every such code point replaced by a letter that
// toml++ classifies safely and that has the same UTF-8 length (so every line
// and column stays where it was); none when the text holds none.
std::optional<std::string> toml_safe_copy(std::string_view text);

}  // namespace kova_rt
