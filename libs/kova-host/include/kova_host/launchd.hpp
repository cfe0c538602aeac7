// The launchd job files of a system install: the daemon, the broker, the
// per-login agent and the login-window agent, each written as an XML
// property list in one fixed layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_host::launchd {

enum class SessionType : std::uint8_t { Aqua, LoginWindow };

struct LaunchdJob {
  std::string label;
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> user_name;
  std::optional<std::string> log_path;  // standard output and standard error
  bool keep_alive = true;
  std::optional<SessionType> session_type;

  bool operator==(const LaunchdJob&) const = default;
};

// What all four jobs share, as text.
struct JobPaths {
  std::string program_dir;
  std::string config;
  std::string log_dir;
};

// A job of `executable` under `label`, with "--config" and the settings file
// as its arguments and its log in the log directory.
[[nodiscard]] LaunchdJob job_for(const JobPaths& paths, std::string label, std::string_view executable,
                                 std::optional<std::string> user_name, std::optional<SessionType> session_type);

// The four jobs, in the order they are written.
[[nodiscard]] std::vector<LaunchdJob> host_jobs(const JobPaths& paths, std::optional<std::uint32_t> service_uid);

// The property-list text of one job (no line feed after the last line).
[[nodiscard]] std::string render_plist(const LaunchdJob& job);

// Writes every job as "{label}.plist" into `dir` (created with its parents),
// printing each path and a line feed on `out`. The error is "{path}: {error}"
// for the directory or the file that failed; files written before it stay.
[[nodiscard]] std::expected<void, std::string> write_jobs(const std::filesystem::path& dir,
                                                          const std::vector<LaunchdJob>& jobs, std::FILE* out);

}  // namespace kova_host::launchd
