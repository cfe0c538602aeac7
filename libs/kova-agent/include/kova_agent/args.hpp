// The agent's start-up inputs: its command line, the launch capability on
// standard input, the claimed session of the fake platform and the size of
// its synthetic display.
//
// The command line has its own small parser because its texts and exit
// statuses are part of how the daemon and launchd see the agent: a usage
// error exits with status 2, help and version go to standard output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kova_agent {

inline constexpr std::string_view kAgentVersion = "0.1.0";

struct AgentArgs {
  std::string ipc;
  bool fake = false;
  bool synthetic_vt = false;
  std::optional<std::string> fake_session;
  bool login_window = false;
};

// The parser's decision when it does not hand back arguments: a text for
// standard output (help, version; status 0) or for standard error (a usage
// error; status 2).
struct ArgsExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program path.
std::variant<AgentArgs, ArgsExit> parse_agent_args(std::span<const std::string_view> args);

using LaunchCapability = std::array<std::uint8_t, 32>;

// Reads at most 8 lines from `fd` until end of input, a read error or bytes
// that are not UTF-8 (a closed descriptor counts as end of input). Line
// feeds and a carriage return before them are removed.
std::vector<std::string> read_input_lines(int fd);

// The capability in the first line: 64 hexadecimal digits, white space around
// them allowed. Anything else is no capability.
std::optional<LaunchCapability> parse_capability(std::span<const std::string> lines);

// The session that `--fake-session uid:session:uuid` claims; nullopt when the
// text does not hold one (the first field is never read).
struct ClaimedSession {
  std::uint32_t session_id = 0;
  std::string uuid;
  friend bool operator==(const ClaimedSession&, const ClaimedSession&) = default;
};
std::optional<ClaimedSession> parse_fake_session(std::string_view text);

struct SyntheticSize {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  friend bool operator==(const SyntheticSize&, const SyntheticSize&) = default;
};
// The synthetic display's size from KOVA_SYNTHETIC_SIZE's value (null when
// unset): "WIDTHxHEIGHT" with both sides in 64..8192, else 1280 x 720.
SyntheticSize parse_synthetic_size(const char* value);

// A decimal u32 with an optional leading "+"; nullopt for anything else.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace kova_agent
