/*
 * Turns the command line and the first lines of standard input into typed values. parse_agent_args
 * walks the arguments once and returns either the filled-in arguments or an ArgsExit, whose status
 * and text the caller prints and exits with. read_input_lines collects at most eight lines, and
 * parse_capability decodes the first of them. The small number and session parsers report bad
 * input as an empty optional, or as the default size, and leave it to the caller to carry on.
 */
#include "kova_agent/args.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kova_rt/utf8.hpp"

namespace kova_agent {

namespace {

constexpr std::string_view kUsage = "Usage: kova-agent [OPTIONS] --ipc <IPC>";

constexpr std::string_view kHelpText =
    "Per GUI login: capture, encode, input, clipboard, focus \xe2\x80\x94 only while holding the lease\n"
    "\n"
    "Usage: kova-agent [OPTIONS] --ipc <IPC>\n"
    "\n"
    "Options:\n"
    "      --ipc <IPC>\n"
    "      --fake                         Synthetic platform (tests, CI)\n"
    "      --synthetic-vt                 With --fake: encode a synthetic display with VideoToolbox (real HEVC/H.264 "
    "frames)\n"
    "      --fake-session <FAKE_SESSION>  With --fake: claim the login session `uid:session:uuid`\n"
    "      --login-window                 The login-window agent\n"
    "  -h, --help                         Print help\n"
    "  -V, --version                      Print version\n";

// Only `err` and the status are filled in, so a usage error puts nothing into `out`.
ArgsExit usage_error(std::string_view message) {
  ArgsExit e;
  e.status = 2;
  e.err = "error: ";
  e.err += message;
  e.err += "\n\n";
  e.err += kUsage;
  e.err += "\n\nFor more information, try '--help'.\n";
  return e;
}

// An option of the command line: a flag, or one that takes a value.
struct OptionSpec {
  std::string_view name;
  std::string_view value_name;  // empty: a flag
};

// The position of an entry is its case number in the switch of parse_agent_args, and entry 0 is
// the one checked as required. Reordering or inserting entries means changing both.
constexpr OptionSpec kOptions[] = {
    {"--ipc", "IPC"},
    {"--fake", ""},
    {"--synthetic-vt", ""},
    {"--fake-session", "FAKE_SESSION"},
    {"--login-window", ""},
};

// Gives `--ipc <IPC>` for an option with a value and plain `--fake` for a flag.
std::string shown(const OptionSpec& o) {
  std::string s(o.name);
  if (!o.value_name.empty()) {
    s += " <";
    s += o.value_name;
    s += '>';
  }
  return s;
}

}  // namespace

std::variant<AgentArgs, ArgsExit> parse_agent_args(std::span<const std::string_view> args) {
  AgentArgs out;
  bool seen[std::size(kOptions)] = {};
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended) {
      // Arguments are judged from left to right: `--fake --help` prints the help, but `--bad
      // --help` fails at `--bad` before the help is reached.
      if (arg == "--help" || arg == "-h") {
        return ArgsExit{0, std::string(kHelpText), {}};
      }
      if (arg == "--version" || arg == "-V") {
        return ArgsExit{0, "kova-agent " + std::string(kAgentVersion) + "\n", {}};
      }
      if (arg == "--") {
        options_ended = true;
        continue;
      }
    }
    // No positional arguments exist, so after `--` any further argument is an error. Before it, a
    // short option such as `-x` or an empty argument ends up here too.
    if (options_ended || !arg.starts_with("--")) {
      return usage_error("unexpected argument '" + std::string(arg) + "' found");
    }
    const std::size_t eq = arg.find('=');
    // Without a '=' the position is npos and the whole argument is the name. The split is at the
    // first '=', so `--ipc=/tmp/a=b` has the value `/tmp/a=b`.
    const std::string_view name = arg.substr(0, eq);
    std::size_t which = std::size(kOptions);
    for (std::size_t k = 0; k < std::size(kOptions); ++k) {
      if (kOptions[k].name == name) which = k;
    }
    if (which == std::size(kOptions)) {
      return usage_error("unexpected argument '" + std::string(name) + "' found");
    }
    const OptionSpec& spec = kOptions[which];
    if (seen[which]) {
      return usage_error("the argument '" + shown(spec) + "' cannot be used multiple times");
    }
    seen[which] = true;
    std::string value;
    if (spec.value_name.empty()) {
      // The presence of '=' decides, not the text after it: `--fake=` is refused as well.
      if (eq != std::string_view::npos) {
        return usage_error("unexpected value '" + std::string(arg.substr(eq + 1)) + "' for '" +
                           std::string(spec.name) + "' found; no more were expected");
      }
    } else if (eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, and the increment keeps the loop
      // from reading it again: `--ipc --help` sets ipc to `--help`.
      value = std::string(args[++i]);
    } else {
      return usage_error("a value is required for '" + shown(spec) + "' but none was supplied");
    }
    switch (which) {
      case 0: out.ipc = std::move(value); break;
      case 1: out.fake = true; break;
      case 2: out.synthetic_vt = true; break;
      case 3: out.fake_session = std::move(value); break;
      case 4: out.login_window = true; break;
    }
  }
  if (!seen[0]) {
    return usage_error("the following required arguments were not provided:\n  " + shown(kOptions[0]));
  }
  return out;
}

// Blocks until eight lines, the end of input or a read error. Bytes after the eighth line that
// were already read are dropped with `pending`.
std::vector<std::string> read_input_lines(int fd) {
  std::vector<std::string> lines;
  std::string pending;
  char buf[4096];
  bool at_end = false;
  while (lines.size() < 8) {
    // Hand out every complete line already read.
    std::size_t nl;
    while (lines.size() < 8 && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line that is not UTF-8 ends the reading: the lines before it are returned, it and the
      // rest are not.
      if (!kova_rt::valid_utf8(line)) return lines;
      lines.push_back(std::move(line));
    }
    if (lines.size() >= 8 || at_end) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input (or an error, or a closed descriptor): an unterminated
      // last line still counts.
      at_end = true;
      if (!pending.empty()) {
        std::string line = std::move(pending);
        pending.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!kova_rt::valid_utf8(line)) return lines;
        lines.push_back(std::move(line));
      }
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return lines;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Expects exactly 64 hex digits of either case, with white space around them allowed; anything
// else gives no capability.
std::optional<LaunchCapability> parse_capability(std::span<const std::string> lines) {
  if (lines.empty()) return std::nullopt;
  const std::string_view t = trimmed(lines.front());
  if (t.size() != 64) return std::nullopt;
  LaunchCapability cap{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(t[2 * i]);
    const int lo = hex_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a3" becomes 10 << 4 | 3 = 163.
    cap[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return cap;
}

// Accepts one leading '+', so "+7" is 7, while "", "+", "++7" and "-1" are refused.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` is at most 4294967295 before the next one and the 64-bit
    // product cannot overflow. "4294967296" is refused here.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Only the middle field has to be a number. The uuid is everything after the second colon, further
// colons included: "501:257:ab:c" gives 257 and "ab:c".
std::optional<ClaimedSession> parse_fake_session(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto id = parse_decimal_u32(text.substr(first + 1, second - first - 1));
  if (!id) return std::nullopt;
  return ClaimedSession{*id, std::string(text.substr(second + 1))};
}

// A null pointer, a missing 'x' or a side outside 64 to 8192 gives the default size as a whole; a
// good width is not kept beside a bad height.
SyntheticSize parse_synthetic_size(const char* value) {
  if (value == nullptr) return {};
  const std::string_view text(value);
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return {};
  auto w = parse_decimal_u32(text.substr(0, x));
  auto h = parse_decimal_u32(text.substr(x + 1));
  auto fits = [](std::optional<std::uint32_t> v) { return v && *v >= 64 && *v <= 8192; };
  if (!fits(w) || !fits(h)) return {};
  return SyntheticSize{*w, *h};
}

}  // namespace kova_agent
