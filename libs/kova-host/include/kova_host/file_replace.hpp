// Replacing a file so that a crash leaves either the old or the new contents:
// write a temporary file beside it (mode 0600), sync it, rename it over the
// target, then sync the directory so that the rename itself is durable.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "kova_rt/expected.hpp"

namespace kova_host {

// Replaces `path` with `contents` through the temporary file `tmp` (created
// or truncated). On failure the target is unchanged and `tmp` is removed.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                const std::filesystem::path& tmp,
                                                                std::string_view contents);

}  // namespace kova_host
