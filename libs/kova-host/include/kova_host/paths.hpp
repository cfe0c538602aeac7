// Where the daemon keeps its files, where its sibling programs live, and the
// host name it shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kova_host::paths {

// The default data directory: the system one, or with `dev` the per-user
// development one under HOME (relative when HOME is unset or empty).
[[nodiscard]] std::filesystem::path data_dir(bool dev);

// The path of a sibling program: in `program_dir` when given, else beside
// the running executable, else `name` alone.
[[nodiscard]] std::filesystem::path child_program(const std::string& name,
                                                  const std::optional<std::filesystem::path>& program_dir);

// This machine's name without its ".local" suffixes; "Mac" when it cannot
// be read or is not UTF-8.
[[nodiscard]] std::string local_host_name();

// The rule of local_host_name() applied to a name as read.
[[nodiscard]] std::string strip_local_suffix(std::string name);

}  // namespace kova_host::paths
