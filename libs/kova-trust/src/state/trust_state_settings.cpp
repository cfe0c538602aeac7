/*
 * Loads trust settings from a TOML file, logging the detail of a failure and returning just a
 * SettingsError kind. read_trust_settings collects the bytes, parse_trust_settings validates and
 * parses them, and read_u32 extracts and range-checks each of the two numbers. No state is kept
 * between calls, and a file that does not exist yields a default TrustSettings.
 */
#include "kova_trust/records/trust_state_settings.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "kova_rt/log.hpp"
#include "kova_rt/toml_text.hpp"
#include "kova_rt/utf8.hpp"

namespace kova_trust {

namespace {

constexpr kova_rt::log::Logger kTrustStateSettingsLog("kova_trust::settings");
using kova_rt::log::kv;

// An absent key is a success that holds nullopt. A bad value is logged here, because the returned
// kind carries neither the path nor the key.
std::expected<std::optional<std::uint32_t>, SettingsError> read_u32(const toml::table& table, std::string_view key,
                                                                   const std::filesystem::path& path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto value = node->value<std::int64_t>();
  // The node type is tested as well because toml++ converts a boolean or a whole float when asked
  // for an integer. The 64-bit value makes 4294967296 visible as too large.
  if (!node->is_integer() || !value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    kTrustStateSettingsLog.error("setting must be a whole number from 0 to 4294967295", kv("path", path.string()),
                                 kv("key", key));
    return std::unexpected(SettingsError::BadNumber);
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::expected<TrustSettings, SettingsError> parse_trust_settings(std::string_view text,
                                                                 const std::filesystem::path& path) {
  // Tested ahead of the parse so that bad encoding gets its own kind instead of showing up as a
  // syntax error.
  if (!kova_rt::valid_utf8(text)) {
    kTrustStateSettingsLog.error("settings file is not valid UTF-8", kv("path", path.string()));
    return std::unexpected(SettingsError::NotUtf8);
  }
  // The two keys read here are ASCII, so they read the same from a copy
  // without the code points toml++ cannot classify safely.
  const std::optional<std::string> safe = kova_rt::toml_safe_copy(text);
  toml::table table;
  try {
    // toml::parse is handed a view, so safe has to stay alive as the owner of the copy.
    table = toml::parse(safe ? std::string_view(*safe) : text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    kTrustStateSettingsLog.error("settings file does not parse", kv("path", path.string()),
                                 kv("error", e.description()), kv("line", at.line), kv("column", at.column));
    return std::unexpected(SettingsError::Syntax);
  }
  // Starts from the defaults and is returned only if both keys pass, so one bad number discards
  // the other setting too.
  TrustSettings settings;
  auto timeout = read_u32(table, "approval_timeout_s", path);
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) settings.approval_timeout_s = **timeout;
  auto keep = read_u32(table, "session_keep_s", path);
  if (!keep) return std::unexpected(keep.error());
  if (*keep) settings.session_keep_s = **keep;
  return settings;
}

std::string_view to_string(SettingsError error) {
  switch (error) {
    case SettingsError::Unreadable:
      return "settings file could not be read";
    case SettingsError::NotUtf8:
      return "settings file is not valid UTF-8";
    case SettingsError::Syntax:
      return "settings file does not parse";
    case SettingsError::BadNumber:
      return "setting must be a whole number from 0 to 4294967295";
  }
  return "settings file could not be read";
}

std::expected<TrustSettings, SettingsError> read_trust_settings(const std::filesystem::path& path) {
  // Takes the error number as an argument because errno may have changed by the time the log line
  // is built.
  auto unreadable = [&](int err) -> std::expected<TrustSettings, SettingsError> {
    kTrustStateSettingsLog.error("settings file could not be read", kv("path", path.string()),
                                 kv("error", std::strerror(err)));
    return std::unexpected(SettingsError::Unreadable);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TrustSettings{};
    return unreadable(errno);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    // Only zero marks the end of the file; a read shorter than the buffer goes round the loop
    // again.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_trust_settings(text, path);
}

}  // namespace kova_trust
