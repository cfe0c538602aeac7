// The command line of kova-hostd: seventeen long options, each at most once,
// a value either as the next argument or after "=". Parsing gives the record
// or an exit: help or version on standard output (code 0), or a usage error
// with the usage line on standard error (code 2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kova_hostd {

struct HostdArgs {
  bool dev = false;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> signal_url;
  std::optional<std::filesystem::path> local_api;
  std::optional<std::filesystem::path> ipc;
  bool spawn_children = false;
  bool fake_agent = false;
  bool trust_launchd_agents = false;
  std::optional<std::filesystem::path> bin_dir;
  std::optional<std::filesystem::path> write_launchd;
  std::optional<std::string> log_dir;
  std::optional<std::uint32_t> service_uid;
  std::optional<std::filesystem::path> server_ca;
  bool no_lan = false;
  bool synthetic_display = false;
  bool log_to_data_dir = false;
};

// What ends the process instead of a run: the text goes to standard output
// for code 0 and to standard error otherwise.
struct ArgsExit {
  int code = 0;
  std::string text;
};

// The help text shown by --help, with `name` in the usage line.
std::string help_text(std::string_view name);

// Parses `argv` (its first element names the program).
[[nodiscard]] std::variant<HostdArgs, ArgsExit> parse_args(std::span<const char* const> argv);

}  // namespace kova_hostd
