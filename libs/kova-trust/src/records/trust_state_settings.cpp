/*
 * Reads trust settings from a TOML file into a TrustSettings and returns failures as text that
 * begins with the path. read_trust_settings loads the whole file and hands the bytes to
 * parse_trust_settings, which checks the encoding, parses, and takes out two unsigned numbers
 * through read_u32. A missing file or key leaves the defaults of TrustSettings in place.
 */
#include "kova_trust/records/trust_state_settings.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kova_rt/utf8.hpp"

namespace kova_trust {

namespace {

// The result has two layers: the outer error means a bad value, the inner nullopt an absent key,
// so a caller can keep its default.
std::expected<std::optional<std::uint32_t>, std::string> read_u32(const toml::table& table, std::string_view key,
                                                                   const std::filesystem::path& path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto value = node->value<std::int64_t>();
  // is_integer is needed because toml++ would also convert true or 30.0 to an integer. Reading
  // through 64 bits lets -1 and 4294967296 be refused rather than wrapped by the cast below.
  if (!node->is_integer() || !value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        fmt::format("{}: {} must be a whole number from 0 to 4294967295", path.string(), key));
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::expected<TrustSettings, std::string> parse_trust_settings(std::string_view text,
                                                               const std::filesystem::path& path) {
  if (!kova_rt::valid_utf8(text)) return std::unexpected(fmt::format("{}: not valid UTF-8", path.string()));
  toml::table table;
  try {
    table = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        fmt::format("{}: {} at line {}, column {}", path.string(), e.description(), at.line, at.column));
  }
  TrustSettings settings;
  auto timeout = read_u32(table, "approval_timeout_s", path);
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) settings.approval_timeout_s = **timeout;
  auto keep = read_u32(table, "session_keep_s", path);
  if (!keep) return std::unexpected(keep.error());
  if (*keep) settings.session_keep_s = **keep;
  return settings;
}

std::expected<TrustSettings, std::string> read_trust_settings(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TrustSettings{};
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_trust_settings(text, path);
}

}  // namespace kova_trust
