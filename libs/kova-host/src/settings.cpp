// Reading host.toml.
#include "kova_host/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kova_rt/quoted.hpp"
#include "kova_rt/toml_text.hpp"
#include "kova_rt/utf8.hpp"

#ifndef KOVA_DEFAULT_SIGNAL_URL
#define KOVA_DEFAULT_SIGNAL_URL ""
#endif
#ifndef KOVA_DEFAULT_DIRECTORY_KEY
#define KOVA_DEFAULT_DIRECTORY_KEY ""
#endif

namespace kova_host::settings {

namespace {

constexpr std::string_view kAccessModes[] = {"approval", "unattended", "approval_or_unattended", "org_only"};
constexpr std::string_view kOnUserSwitch[] = {"pause", "end"};

std::string backticked_list(std::span<const std::string_view> names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out;
}

// What a value error says and where it points.
struct ValueError {
  std::string message;
  toml::source_region where;
  std::string key;
};

// The quoted text of a string found, escaped so that it reads on one line.
std::string debug_quoted(std::string_view s) {
  std::string out;
  kova_rt::append_quoted(out, s, kova_rt::QuoteBytes::BracedControls);
  return out;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The value found, as the type and range messages describe it.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: return fmt::format("date `{}`", streamed(node.as_date()->get()));
    case toml::node_type::time: return fmt::format("time `{}`", streamed(node.as_time()->get()));
    case toml::node_type::date_time: return fmt::format("datetime `{}`", streamed(node.as_date_time()->get()));
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::none: break;
  }
  return "unit value";
}

ValueError type_error(const toml::node& node, std::string_view want, std::string_view key) {
  return ValueError{fmt::format("invalid type: {}, expected {}", describe(node), want), node.source(),
                    std::string(key)};
}

template <class U>
std::expected<U, ValueError> read_unsigned(const toml::node& node, std::string_view want, std::string_view key) {
  const auto* i = node.as_integer();
  if (i == nullptr) return std::unexpected(type_error(node, want, key));
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
    return std::unexpected(ValueError{fmt::format("invalid value: integer `{}`, expected {}", v, want), node.source(),
                                      std::string(key)});
  return static_cast<U>(v);
}

std::expected<bool, ValueError> read_bool(const toml::node& node, std::string_view key) {
  const auto* b = node.as_boolean();
  if (b == nullptr) return std::unexpected(type_error(node, "a boolean", key));
  return b->get();
}

std::expected<std::string, ValueError> read_string(const toml::node& node, std::string_view key,
                                                   std::size_t max = kMaxSettingText) {
  const auto* s = node.as_string();
  if (s == nullptr) return std::unexpected(type_error(node, "a string", key));
  // Every text reaches the app's snapshot or the children's arguments: a
  // bounded one always fits the frame that carries it.
  if (s->get().size() > max) {
    return std::unexpected(ValueError{
        fmt::format("invalid length: string of {} bytes, expected at most {} bytes", s->get().size(), max),
        node.source(), std::string(key)});
  }
  return s->get();
}

std::expected<std::vector<std::string>, ValueError> read_list(const toml::node& node, std::string_view key) {
  const auto* a = node.as_array();
  if (a == nullptr) return std::unexpected(type_error(node, "a sequence", key));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& element : *a) {
    auto s = read_string(element, key);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// An enumerated value: only its exact name as a string.
template <class E>
std::expected<E, ValueError> read_variant(const toml::node& node, std::span<const std::string_view> names,
                                          std::string_view expected, std::string_view key) {
  const auto* s = node.as_string();
  if (s == nullptr) return std::unexpected(ValueError{"wanted string or table", node.source(), std::string(key)});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s->get() == names[i]) return static_cast<E>(i);
  }
  return std::unexpected(ValueError{fmt::format("unknown variant `{}`, expected {}", s->get(), expected),
                                    node.source(), std::string(key)});
}

// "TOML parse error at line L, column C", the line with a marker under the
// column, then the message; without a position, the message and the key.
std::string render_error(std::string_view text, const toml::source_region& where, std::string_view message,
                         std::string_view key) {
  const auto line_no = where.begin.line;
  const auto column = where.begin.column;
  if (line_no == 0 || column == 0) {
    return key.empty() ? std::string(message) : fmt::format("{} in `{}`", message, key);
  }
  std::string_view line;
  {
    std::size_t at = 0;
    for (std::size_t n = 1; n < line_no && at != std::string_view::npos; ++n) {
      at = text.find('\n', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at != std::string_view::npos && at <= text.size()) {
      line = text.substr(at);
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
  }
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > column) width = where.end.column - column;
  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no, column, gutter,
                     number, line, gutter, std::string(column - 1, ' '), std::string(width, '^'), message);
}

// The UTF-8 of the code point at a line and column (counted in code points).
std::optional<std::string> char_at(std::string_view text, const toml::source_position& at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t len = std::min<std::size_t>(b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4, text.size() - i);
    if (line == at.line && column == at.column) return std::string(text.substr(i, len));
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
  return std::nullopt;
}

// Where in `text` (valid UTF-8, and valid TOML: see parse_settings) toml++
// would ask whether a code point it cannot classify safely is whitespace:
// anywhere outside strings and comments, and right after a backslash (and
// the whitespace a line-ending backslash skips) inside a multi-line basic
// string. Inside other strings and comments it never asks. Such a document
// never reads as settings anyway (every key and every value is ASCII outside
// strings).
std::optional<toml::source_region> unsafe_for_toml(std::string_view text) {
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Normal;
  std::size_t i = 0;
  toml::source_position pos{1, 1};
  // Decodes the code point at `i` (valid UTF-8) and its length.
  auto decode = [&](std::size_t at, std::size_t& len) -> char32_t {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return len = 1, b0;
    if (b0 < 0xE0) return len = 2, ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
    if (b0 < 0xF0)
      return len = 3, ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
    return len = 4, ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 12) |
                        ((static_cast<unsigned char>(text[at + 2]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[at + 3]) & 0x3Fu);
  };
  auto advance = [&](std::size_t len, char32_t c) {
    i += len;
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  };
  auto starts = [&](std::string_view s) { return text.substr(i).starts_with(s); };
  while (i < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode(i, len);
    switch (state) {
      case State::Normal:
        if (kova_rt::toml_whitespace_check_unsafe(c)) return toml::source_region{pos, pos, nullptr};
        if (c == '#') state = State::Comment;
        else if (starts("\"\"\"")) state = State::MultiBasic, advance(1, '"'), advance(1, '"');
        else if (starts("'''")) state = State::MultiLiteral, advance(1, '\''), advance(1, '\'');
        else if (c == '"') state = State::Basic;
        else if (c == '\'') state = State::Literal;
        break;
      case State::Comment:
        if (c == '\n') state = State::Normal;
        break;
      case State::Basic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          advance(1, c);
          std::size_t l2 = 0;
          const char32_t e = decode(i, l2);
          advance(l2, e);
          continue;
        }
        if (c == '"' || c == '\n') state = State::Normal;
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') state = State::Normal;
        break;
      case State::MultiBasic:
        if (c == '\\') {
          advance(1, c);
          // The character after the backslash, and after a run of whitespace
          // the first one that is not, are asked.
          bool first = true;
          while (i < text.size()) {
            std::size_t l2 = 0;
            const char32_t e = decode(i, l2);
            if (kova_rt::toml_whitespace_check_unsafe(e)) return toml::source_region{pos, pos, nullptr};
            const bool ws = e == ' ' || e == '\t' || e == '\n' || e == '\r';
            if (!ws) {
              // An escape's own character is consumed with it.
              if (first) advance(l2, e);
              break;
            }
            first = false;
            advance(l2, e);
          }
          continue;
        }
        if (starts("\"\"\"")) {
          advance(1, c), advance(1, c), advance(1, c);
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == '"'; ++extra) advance(1, '"');
          state = State::Normal;
          continue;
        }
        break;
      case State::MultiLiteral:
        if (starts("'''")) {
          advance(1, c), advance(1, c), advance(1, c);
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == '\''; ++extra) advance(1, '\'');
          state = State::Normal;
          continue;
        }
        break;
    }
    advance(len, c);
  }
  return std::nullopt;
}

std::optional<ValueError> apply(Settings& s, std::string_view key, const toml::node& v) {
  auto fail = [](const ValueError& e) { return std::optional<ValueError>(e); };
#define KOVA_SETTINGS_READ(field, expr)    \
  do {                                     \
    auto r = (expr);                       \
    if (!r) return fail(r.error());        \
    s.field = std::move(*r);               \
    return std::nullopt;                   \
  } while (false)
  if (key == "access_mode")
    KOVA_SETTINGS_READ(access_mode, read_variant<AccessMode>(v, kAccessModes, "one of " + backticked_list(kAccessModes), key));
  if (key == "max_viewers") KOVA_SETTINGS_READ(max_viewers, read_unsigned<std::uint32_t>(v, "u32", key));
  if (key == "low_cpu") KOVA_SETTINGS_READ(low_cpu, read_bool(v, key));
  if (key == "signal_url") KOVA_SETTINGS_READ(signal_url, read_string(v, key));
  if (key == "directory_key") KOVA_SETTINGS_READ(directory_key, read_string(v, key, kMaxDirectoryKeyText));
  if (key == "relay_override") KOVA_SETTINGS_READ(relay_override, read_string(v, key));
  if (key == "listen_port") KOVA_SETTINGS_READ(listen_port, read_unsigned<std::uint16_t>(v, "u16", key));
  if (key == "idle_timeout_s") KOVA_SETTINGS_READ(idle_timeout_s, read_unsigned<std::uint32_t>(v, "u32", key));
  if (key == "allow_console_follow") KOVA_SETTINGS_READ(allow_console_follow, read_bool(v, key));
  if (key == "on_user_switch")
    KOVA_SETTINGS_READ(on_user_switch, read_variant<OnUserSwitch>(v, kOnUserSwitch, "`pause` or `end`", key));
  if (key == "telemetry_enabled") KOVA_SETTINGS_READ(telemetry_enabled, read_bool(v, key));
  if (key == "approval_timeout_s") KOVA_SETTINGS_READ(approval_timeout_s, read_unsigned<std::uint32_t>(v, "u32", key));
  if (key == "tunnel_allow") KOVA_SETTINGS_READ(tunnel_allow, read_list(v, key));
  if (key == "frontend_ids") KOVA_SETTINGS_READ(frontend_ids, read_list(v, key));
  if (key == "team_id") KOVA_SETTINGS_READ(team_id, read_string(v, key));
  if (key == "share_lan_candidates") KOVA_SETTINGS_READ(share_lan_candidates, read_bool(v, key));
  if (key == "session_keep_s") KOVA_SETTINGS_READ(session_keep_s, read_unsigned<std::uint32_t>(v, "u32", key));
#undef KOVA_SETTINGS_READ
  return std::nullopt;  // not reached: the key was matched before
}

}  // namespace

std::string_view name(AccessMode mode) { return kAccessModes[static_cast<std::size_t>(mode)]; }
std::string_view name(OnUserSwitch action) { return kOnUserSwitch[static_cast<std::size_t>(action)]; }

Settings default_settings() {
  Settings s;
  s.signal_url = KOVA_DEFAULT_SIGNAL_URL;
  s.directory_key = KOVA_DEFAULT_DIRECTORY_KEY;
  s.tunnel_allow = {"localhost", "127.0.0.1", "::1"};
  return s;
}

std::expected<Settings, SettingsError> parse_settings(std::string_view text, const std::filesystem::path& path) {
  const std::string path_text = path.string();
  // Code points toml++ cannot classify safely: the document's shape is read
  // from a copy without them first, and only a valid document is scanned for
  // the places where toml++ would ask about them.
  if (const auto copy = kova_rt::toml_safe_copy(text)) {
    try {
      (void)toml::parse(*copy, std::string_view(path_text));
    } catch (const toml::parse_error& e) {
      // The reader names the character it saw: give it back its own.
      std::string description(e.description());
      if (const auto original = char_at(text, e.source().begin)) {
        for (const std::string_view stand_in : {std::string_view("\xD4\x80"), std::string_view("\xE4\xB8\x80")}) {
          for (auto at = description.find(stand_in); at != std::string::npos; at = description.find(stand_in, at + 1))
            description.replace(at, stand_in.size(), *original);
        }
      }
      return std::unexpected(
          SettingsError{fmt::format("{}: {}", path_text, render_error(text, e.source(), description, ""))});
    }
    if (const auto at = unsafe_for_toml(text)) {
      return std::unexpected(
          SettingsError{fmt::format("{}: {}", path_text, render_error(text, *at, "unexpected character", ""))});
    }
  }
  toml::table table;
  try {
    table = toml::parse(text, std::string_view(path_text));
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        SettingsError{fmt::format("{}: {}", path_text, render_error(text, e.source(), e.description(), ""))});
  }
  // toml++ keeps a table's keys sorted; the first error is the first in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Settings s = default_settings();
  for (const auto& [k, v] : entries) {
    const std::string_view key = k->str();
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      const auto message = fmt::format("unknown field `{}`, expected one of {}", key, backticked_list(kKeys));
      return std::unexpected(
          SettingsError{fmt::format("{}: {}", path_text, render_error(text, k->source(), message, key))});
    }
    if (auto e = apply(s, key, *v)) {
      return std::unexpected(
          SettingsError{fmt::format("{}: {}", path_text, render_error(text, e->where, e->message, e->key))});
    }
  }
  return s;
}

std::expected<Settings, SettingsError> load_settings(const std::filesystem::path& path) {
  // Without blocking: a FIFO put in the file's place must not hold up the
  // start (an open for reading would wait for a writer).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return default_settings();
    return std::unexpected(SettingsError{std::error_code(errno, std::system_category()).message()});
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SettingsError{std::error_code(errno, std::system_category()).message()});
  if (S_ISDIR(st.st_mode)) return std::unexpected(SettingsError{std::error_code(EISDIR, std::system_category()).message()});
  // Only a regular file: a device (a link to /dev/zero) or a FIFO could be
  // read without end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(SettingsError{fmt::format("{}: not a regular file", path.string())});
  const auto too_large = [&](std::uint64_t size) {
    return SettingsError{fmt::format("{}: too large for a settings file ({} bytes, at most {})", path.string(), size,
                                     kMaxSettingsFile)};
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFile) return std::unexpected(too_large(st.st_size));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SettingsError{std::error_code(errno, std::system_category()).message()});
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (text.size() > kMaxSettingsFile) return std::unexpected(too_large(text.size()));
  }
  return read_settings_bytes(text, path);
}

std::expected<Settings, SettingsError> read_settings_bytes(std::string_view bytes, const std::filesystem::path& path) {
  if (!kova_rt::valid_utf8(bytes)) return std::unexpected(SettingsError{"stream did not contain valid UTF-8"});
  return parse_settings(bytes, path);
}

}  // namespace kova_host::settings
