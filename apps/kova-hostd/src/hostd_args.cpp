/*
 * Turns the daemon's command line into either a filled HostdArgs or an ArgsExit with an exit code
 * and the text to show. One table, kOptions, drives the matching, the help output and the option
 * names in errors, and a row's position is also its case number in the switch of parse_args.
 * Arguments are read left to right and the first help, version or error ends the parse, so what
 * follows it is not checked. Nothing here prints or exits; that is left to the caller.
 */
#include "hostd_args.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "kova_rt/utf8.hpp"

namespace kova_hostd {

namespace {

constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout = "The unprivileged host service runtime (host.md §2)";

// Decides whether an option takes a value and how it is checked: Flag takes none, Path is kept
// without a UTF-8 check, Text must be valid UTF-8, and Uid must also be a number that fits 32
// bits.
enum class Kind : std::uint8_t { Flag, Path, Text, Uid };

// One row of kOptions. long_name is held without its leading dashes, as parse_args compares it
// after cutting them off.
struct OptionSpec {
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  std::string_view help;
  Kind kind;
};

// In the order of HostdArgs, which is also the order of the help output.
constexpr std::array<OptionSpec, 17> kOptions = {{
    {"dev", "", "Development: per-user data dir, children as this user, unsigned frontends allowed", Kind::Flag},
    {"config", "CONFIG", "Settings file (default: <data-dir>/host.toml)", Kind::Path},
    {"data-dir", "DATA_DIR",
     "Folder of the daemon's state: keys, trust files, audit log, settings unless --config names another (default: "
     "~/Library/Application Support/Kova Host Dev with --dev, else /Library/Application Support/Kova Host)",
     Kind::Path},
    {"signal-url", "SIGNAL_URL",
     "Signalling server to register with, wss://host[:port]/path (default: signal_url of the settings file)",
     Kind::Text},
    {"local-api", "LOCAL_API", "kova.local.v1 socket", Kind::Path},
    {"ipc", "IPC", "Internal agent/worker socket", Kind::Path},
    {"spawn-children", "", "Start and supervise kova-agent and kova-worker for this user (implied by --dev)",
     Kind::Flag},
    {"fake-agent", "", "Agents use the synthetic platform (no capture permission needed)", Kind::Flag},
    {"trust-launchd-agents", "", "Accept GUI agents started by launchd (LaunchAgent) without a launch capability",
     Kind::Flag},
    {"bin-dir", "BIN_DIR", "Where kova-agent/kova-worker live (default: next to this executable)", Kind::Path},
    {"write-launchd", "WRITE_LAUNCHD", "Write the launchd job plists into this directory and exit (install script)",
     Kind::Path},
    {"log-dir", "LOG_DIR", "Log directory written into the plists", Kind::Text},
    {"service-uid", "SERVICE_UID", "The `_kova` service uid the broker plist allows", Kind::Uid},
    {"server-ca", "SERVER_CA", "Extra trusted root certificate(s), PEM, for a self-hosted or development Kova server",
     Kind::Path},
    {"no-lan", "", "Do not advertise on the LAN (mDNS, unicast probe responder)", Kind::Flag},
    {"synthetic-display", "",
     "With --fake-agent: the synthetic display is encoded with VideoToolbox (no Screen Recording needed)", Kind::Flag},
    {"log-to-data-dir", "",
     "Append this process's and its children's output to `<data-dir>/logs/host.log` (the launch agent inside Kova "
     "Host.app, whose plist cannot name a path in the user's home folder)",
     Kind::Flag},
}};

// Gives `--dev` for a flag and `--config <CONFIG>` for an option with a value, so help and errors
// name an option the same way.
std::string option_display(const OptionSpec& o) {
  if (o.value_name.empty()) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

std::string usage_line(std::string_view name) { return fmt::format("Usage: {} [OPTIONS]", name); }

ArgsExit usage_error(std::string_view name, std::string_view message) {
  return ArgsExit{2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                 usage_line(name))};
}

// A decimal with an optional sign, as a signed 64-bit number.
std::variant<std::int64_t, std::string> parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign such as "-" is reported as an invalid digit, while a truly empty text gets its own
  // message.
  if (digits.empty()) {
    return std::string(text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
  }
  // Collected unsigned because the lowest value, -2^63, has a magnitude one above the largest
  // signed 64-bit number.
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    // Tested before multiplying, so the product cannot wrap. For a positive number at
    // 922337203685477580, the digit 7 passes, as (limit - 7) / 10 is that same number; the digit 8
    // gives one less and is refused.
    if (magnitude > (limit - d) / 10) {
      return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + d;
  }
  // The lowest value is returned directly, since 2^63 has no positive signed form that could be
  // negated.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Uses the last component of argv[0]. The fixed name stands in when there is no argv[0], when the
// path ends in a slash and so has no file name, or when the name is not UTF-8.
std::string program_name(std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr) return "kova-hostd";
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name.empty() || !kova_rt::valid_utf8(name)) return "kova-hostd";
  return name;
}

}  // namespace

std::string help_text(std::string_view name) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, usage_line(name));
  // Help texts start in one column after the widest option that still fits
  // it; a wider one (--write-launchd) is followed by two spaces.
  constexpr std::size_t kColumn = 37;
  auto line = [&](std::string_view left, std::string_view help) {
    std::string head = fmt::format("  {}", left);
    if (help.empty()) {
      out += head + "\n";
      return;
    }
    // Pads only if two spaces still fit: the head for --dev, 11 characters, is filled to 37, while
    // --write-launchd is already 37 wide, so its help starts after 39.
    if (head.size() + 2 <= kColumn) head.resize(kColumn, ' ');
    else head += "  ";
    out += head;
    out += help;
    out += '\n';
  };
  // The four extra spaces take the place of "-h, ", which lines up the long names with --help.
  for (const auto& o : kOptions) line(fmt::format("    {}", option_display(o)), o.help);
  line("-h, --help", "Print help");
  line("-V, --version", "Print version");
  return out;
}

std::variant<HostdArgs, ArgsExit> parse_args(std::span<const char* const> argv) {
  const std::string name = program_name(argv);
  HostdArgs args;
  // Indexed like kOptions. A repeat is an error even for a flag or an identical value.
  std::array<bool, kOptions.size()> seen{};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // A null entry is read as an empty argument, which is then refused as unexpected.
    const std::string_view arg = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
    // Seen only where an option may stand: in `--config --help` the second word is taken as the
    // value of --config.
    if (arg == "--help" || arg == "-h") return ArgsExit{0, help_text(name)};
    if (arg == "--version" || arg == "-V") return ArgsExit{0, fmt::format("{} {}\n", name, kVersion)};
    if (!arg.starts_with("--") || arg == "--") {
      // Checked first because the next message would quote the raw bytes.
      if (!kova_rt::valid_utf8(arg)) return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
      return usage_error(name, fmt::format("unexpected argument '{}' found", arg));
    }
    // Splits at the first '=' only, so `--config=a=b` gives the name "config" and the value "a=b".
    const auto eq = arg.find('=');
    const std::string_view long_name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    std::size_t index = kOptions.size();
    // Names must match in full; `--conf` finds no row and leaves index at the table size.
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
      if (kOptions[k].long_name == long_name) index = k;
    }
    if (index == kOptions.size()) {
      if (!kova_rt::valid_utf8(arg)) return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
      return usage_error(name, fmt::format("unexpected argument '{}' found", arg.substr(0, eq)));
    }
    const OptionSpec& spec = kOptions[index];
    if (seen[index]) {
      return usage_error(name, fmt::format("the argument '{}' cannot be used multiple times", option_display(spec)));
    }
    seen[index] = true;

    // Stays unset without '=', which keeps `--config=` (an empty value, accepted) apart from
    // `--config` (value in the next argument).
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);
    if (spec.kind == Kind::Flag) {
      if (value) {
        if (!kova_rt::valid_utf8(*value))
          return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
        return usage_error(name, fmt::format("unexpected value '{}' for '{}' found; no more were expected", *value,
                                             option_display(spec)));
      }
    } else if (!value) {
      if (i + 1 >= argv.size() || argv[i + 1] == nullptr) {
        return usage_error(name, fmt::format("a value is required for '{}' but none was supplied",
                                             option_display(spec)));
      }
      // Advancing i consumes the next argument whatever it looks like, so the loop does not read
      // it again as an option.
      value = std::string_view(argv[++i]);
    }
    // The Flag test must come before the dereference, as a flag has no value here.
    if (spec.kind != Kind::Flag && spec.kind != Kind::Path && !kova_rt::valid_utf8(*value)) {
      return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
    }

    std::optional<std::uint32_t> uid;
    if (spec.kind == Kind::Uid) {
      auto parsed = parse_i64(*value);
      if (auto* why = std::get_if<std::string>(&parsed)) {
        return usage_error(name, fmt::format("invalid value '{}' for '{}': {}", *value, option_display(spec), *why));
      }
      const auto n = std::get<std::int64_t>(parsed);
      // Compared while still 64 bits wide: 4294967296 would otherwise narrow to 0. A negative
      // number parses and is refused here.
      if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
        return usage_error(name, fmt::format("invalid value '{}' for '{}': {} is not in 0..=4294967295", *value,
                                             option_display(spec), n));
      }
      uid = static_cast<std::uint32_t>(n);
    }

    // Both copy out of argv and dereference value, so only cases of options that take a value may
    // call them.
    const auto path = [&] { return std::filesystem::path(std::string(*value)); };
    const auto text = [&] { return std::string(*value); };
    // The numbers are row positions in kOptions; inserting or moving a row means renumbering the
    // cases, or values land in the wrong field.
    switch (index) {
      case 0: args.dev = true; break;
      case 1: args.config = path(); break;
      case 2: args.data_dir = path(); break;
      case 3: args.signal_url = text(); break;
      case 4: args.local_api = path(); break;
      case 5: args.ipc = path(); break;
      case 6: args.spawn_children = true; break;
      case 7: args.fake_agent = true; break;
      case 8: args.trust_launchd_agents = true; break;
      case 9: args.bin_dir = path(); break;
      case 10: args.write_launchd = path(); break;
      case 11: args.log_dir = text(); break;
      case 12: args.service_uid = uid; break;
      case 13: args.server_ca = path(); break;
      case 14: args.no_lan = true; break;
      case 15: args.synthetic_display = true; break;
      case 16: args.log_to_data_dir = true; break;
    }
  }
  return args;
}

}  // namespace kova_hostd
