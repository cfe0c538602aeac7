// The settings that the trust-state loader itself needs from `host.toml`:
// the approval timeout and the keep time of kept sessions.
//
// The daemon's settings file holds many more keys; reading all of them, with
// their validation and the canonical writer, belongs to the settings code.
// Until it exists this reader takes the two keys and ignores every other, and
// the loader accepts any reader of the same form, so the full one can take
// its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kova_rt/expected.hpp"

namespace kova_trust {

struct TrustSettings {
  std::uint32_t approval_timeout_s = 30;
  std::uint32_t session_keep_s = 604'800;

  bool operator==(const TrustSettings&) const = default;
};

// Why the settings file gave no settings; the path, the operating system's
// reason or the place of a syntax error are logged.
enum class SettingsError : std::uint8_t {
  Unreadable,  // "settings file could not be read"
  NotUtf8,     // "settings file is not valid UTF-8"
  Syntax,      // "settings file does not parse"
  BadNumber,   // "setting must be a whole number from 0 to 4294967295"
};

std::string_view to_string(SettingsError error);

// Reads the settings file at a path: the defaults when it does not exist.
using SettingsReader = std::function<std::expected<TrustSettings, SettingsError>(const std::filesystem::path&)>;

// Parses the TOML text of the settings file; `path` only names it in the log.
// A key of the wrong type or out of the unsigned 32-bit range is an error.
[[nodiscard]] std::expected<TrustSettings, SettingsError> parse_trust_settings(std::string_view text,
                                                                              const std::filesystem::path& path);

// The default reader.
[[nodiscard]] std::expected<TrustSettings, SettingsError> read_trust_settings(const std::filesystem::path& path);

}  // namespace kova_trust
