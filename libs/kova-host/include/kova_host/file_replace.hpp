// File system steps the daemon repeats. Replacing a file so that a crash
// leaves either the old or the new contents: write a temporary file beside it
// (mode 0600), sync it, rename it over the target, then sync the directory so
// that the rename itself is durable. The temporary file is always made anew
// (see kova_rt::create_exclusive).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "kova_rt/expected.hpp"

namespace kova_host {

// Replaces `path` with `contents` through the temporary file `tmp`, created
// exclusively (whatever stood under its name is removed first). On failure the target is unchanged and `tmp` is removed.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                const std::filesystem::path& tmp,
                                                                std::string_view contents);

// Removes a temporary file that a replace cut short by a crash or a kill
// left behind: only a regular file of the daemon's user; anything else is
// left alone. True when one went.
bool remove_stale_temp(const std::filesystem::path& tmp);
// The same for every "*.tmp" directly in `dir`; how many went.
std::size_t remove_stale_temps(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with mode 0777 (before the umask);
// an existing directory is fine, anything else in the way is ENOTDIR.
[[nodiscard]] std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& dir);

}  // namespace kova_host
