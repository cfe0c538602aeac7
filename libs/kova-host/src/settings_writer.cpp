// Writing host.toml: the canonical text and the settings cell's save.
#include <fmt/format.h>

#include "kova_host/file_replace.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/signal_url.hpp"

namespace kova_host::settings {

namespace {

// Tab and line feed are left out because toml_string handles them separately. A carriage return
// does count, so a value holding one never takes a literal form and always comes out escaped.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

// Escapes of basic strings; multi-line basic strings keep line feeds and
// escape every third double quote of a run, so no run of three closes them.
std::string escape_basic(std::string_view s, bool multiline) {
  std::string out;
  out.reserve(s.size() + 8);
  // Counts the double quotes since the last other character or escaped quote; it only matters in
  // the multi-line form.
  int quote_run = 0;
  for (unsigned char c : s) {
    if (c != '"') quote_run = 0;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (!multiline) {
          out += "\\\"";
        } else if (++quote_run == 3) {
          // The escaped quote breaks the run, so counting starts again from zero: six quotes in a
          // row come out as ""\"""\" and the closing delimiter never appears inside the value.
          out += "\\\"";
          quote_run = 0;
        } else {
          out += '"';
        }
        break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// An empty list gives []. Each item picks its own quoting through toml_string, so one array may
// mix several string forms.
std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += toml_string(items[i]);
  }
  return out + "]";
}

}  // namespace

// One pass over the value collects what it contains, then the first form that can hold it is
// taken, from the plainest to the fully escaped. The order of the tests matters, since each relies
// on the earlier ones having failed. For example, C:\dir has a backslash but no single quote and
// becomes 'C:\dir', while it's C:\dir becomes '''it's C:\dir'''.
std::string toml_string(std::string_view s) {
  bool dquote = false, backslash = false, newline = false, control = false;
  std::size_t run_d = 0, run_s = 0, max_d = 0, max_s = 0;
  for (unsigned char c : s) {
    run_d = c == '"' ? run_d + 1 : 0;
    run_s = c == '\'' ? run_s + 1 : 0;
    max_d = std::max(max_d, run_d);
    max_s = std::max(max_s, run_s);
    dquote |= c == '"';
    backslash |= c == '\\';
    newline |= c == '\n';
    control |= is_control(c);
  }
  // TOML drops a line feed that directly follows an opening triple delimiter. Adding one here
  // means a value that itself begins with a line feed keeps it when read back.
  const std::string_view lead = newline ? "\n" : "";
  if (!dquote && !backslash && !newline && !control) return "\"" + escape_basic(s, false) + "\"";
  // A single-quoted literal has no escapes at all, so one single quote in the value already rules
  // it out.
  if (!newline && max_s == 0 && !control) return "'" + std::string(s) + "'";
  // With backslashes, control characters and runs of three quotes excluded, a tab is all that
  // escape_basic can still change here.
  if (!backslash && !control && max_d < 3) return fmt::format("\"\"\"{}{}\"\"\"", lead, escape_basic(s, true));
  // The text goes in raw, so a run of three single quotes would end the string early; runs of one
  // or two are fine.
  if (!control && max_s < 3) return fmt::format("'''{}{}'''", lead, s);
  // Last resort for values no literal form can hold: everything awkward is escaped, and line feeds
  // stay as real lines if there are any.
  if (newline) return fmt::format("\"\"\"{}{}\"\"\"", lead, escape_basic(s, true));
  return "\"" + escape_basic(s, false) + "\"";
}

std::expected<std::string, std::string> to_toml(const Settings& s) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); };
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  // The two enum names are quoted without escaping, so name() has to return text free of quotes
  // and backslashes.
  line("access_mode", fmt::format("\"{}\"", name(s.access_mode)));
  line("max_viewers", std::to_string(s.max_viewers));
  line("low_cpu", boolean(s.low_cpu));
  line("signal_url", toml_string(s.signal_url));
  line("directory_key", toml_string(s.directory_key));
  line("relay_override", toml_string(s.relay_override));
  line("listen_port", std::to_string(s.listen_port));
  line("idle_timeout_s", std::to_string(s.idle_timeout_s));
  line("allow_console_follow", boolean(s.allow_console_follow));
  line("on_user_switch", fmt::format("\"{}\"", name(s.on_user_switch)));
  line("telemetry_enabled", boolean(s.telemetry_enabled));
  line("approval_timeout_s", std::to_string(s.approval_timeout_s));
  line("tunnel_allow", string_list(s.tunnel_allow));
  line("frontend_ids", string_list(s.frontend_ids));
  line("team_id", toml_string(s.team_id));
  line("share_lan_candidates", boolean(s.share_lan_candidates));
  line("session_keep_s", std::to_string(s.session_keep_s));
  return out;
}

// Returns the first refusal found, or nothing if the change is acceptable. Fields that were not
// sent are skipped. apply_change repeats none of these tests and depends on them for its
// conversions, so a change has to pass here first.
std::optional<SettingRefusal> check_change(const SettingsChange& c) {
  if (c.access_mode && (*c.access_mode < 1 || *c.access_mode > 4)) {
    return SettingRefusal{"access_mode", "unknown access mode"};
  }
  if (c.max_viewers && (*c.max_viewers < 1 || *c.max_viewers > 16)) {
    return SettingRefusal{"max_viewers", "max_viewers must be 1\u2013" "16"};
  }
  // Named by the one of the pair that was sent.
  if (c.signal_url.has_value() != c.directory_key.has_value()) {
    return SettingRefusal{c.signal_url ? "signal_url" : "directory_key", "signal_url and directory_key change together"};
  }
  // Only an address the start can use: one it could not would leave the
  // host without signalling until the file is mended.
  if (c.signal_url && !c.signal_url->empty() &&
      (c.signal_url->size() > 2048 || !c.signal_url->starts_with("wss://") || !kova_rt::parse_signal_url(*c.signal_url)))
    return SettingRefusal{"signal_url", "signal_url must be a wss:// URL"};
  // An empty key is accepted and clears the setting. The length is counted in raw bytes, before
  // apply_change turns them into 64 hex digits.
  if (c.directory_key && !c.directory_key->empty() && c.directory_key->size() != 32)
    return SettingRefusal{"directory_key", "directory_key must be a 32-byte Ed25519 key"};
  if (c.relay_override && c.relay_override->size() > 2048) return SettingRefusal{"relay_override", "relay_override too long"};
  if (c.listen_port && *c.listen_port > 65535) return SettingRefusal{"listen_port", "listen_port out of range"};
  // The limit is seven days of 86,400 seconds; zero passes.
  if (c.idle_timeout_s && *c.idle_timeout_s > 604'800) return SettingRefusal{"idle_timeout_s", "idle_timeout_s too large"};
  if (c.session_keep_s && *c.session_keep_s > 2'592'000) {
    return SettingRefusal{"session_keep_s", "session_keep_s must be at most 30 days"};
  }
  return std::nullopt;
}

// Works on its own copy of the settings, so the caller's record stays as it was; fields that were
// not sent keep their present value.
Settings apply_change(Settings s, const SettingsChange& c) {
  // The change counts modes from 1 and the enum from 0, so 1 becomes the value 0 and 4 becomes 3.
  // A 0 would fall outside the enum, which check_change rules out.
  if (c.access_mode) s.access_mode = static_cast<AccessMode>(*c.access_mode - 1);
  if (c.max_viewers) s.max_viewers = *c.max_viewers;
  if (c.low_cpu) s.low_cpu = *c.low_cpu;
  if (c.signal_url) s.signal_url = *c.signal_url;
  if (c.directory_key) {
    std::string hex;
    // Two digits per byte, with a leading zero: 0x0a gives 0a.
    for (std::uint8_t b : *c.directory_key) hex += fmt::format("{:02x}", b);
    s.directory_key = std::move(hex);
  }
  if (c.telemetry_enabled) s.telemetry_enabled = *c.telemetry_enabled;
  if (c.relay_override) s.relay_override = *c.relay_override;
  // The cast relies on the range test in check_change; 65536 would otherwise turn into port 0.
  if (c.listen_port) s.listen_port = static_cast<std::uint16_t>(*c.listen_port);
  if (c.idle_timeout_s) s.idle_timeout_s = *c.idle_timeout_s;
  if (c.allow_console_follow) s.allow_console_follow = *c.allow_console_follow;
  if (c.session_keep_s) s.session_keep_s = *c.session_keep_s;
  return s;
}

// Replaces the last extension, so host.toml gives host.toml.tmp in the same directory. Paths that
// differ only in their extension share one temporary name.
std::filesystem::path temp_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("toml.tmp");
  return tmp;
}

// The caller must hold mu_. Neither settings_ nor revision_ is touched here, so after a failure
// the cell still describes the last successful save.
std::expected<void, SaveFailure> SettingsCell::write_locked(const Settings& updated) const {
  auto text = to_toml(updated);
  if (!text) return std::unexpected(SaveFailure{SaveError::NotSaved, text.error()});
  if (auto replaced = replace_file(path_, temp_path(path_), *text); !replaced) {
    return std::unexpected(SaveFailure{SaveError::NotSaved, replaced.error().message()});
  }
  return {};
}

// Settings and revision are copied under one lock and so belong together. Separate calls to
// settings() and revision() may straddle a save; a caller that means to save later should start
// from a snapshot.
SettingsCell::Snapshot SettingsCell::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{path_, settings_, revision_};
}

Settings SettingsCell::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::uint64_t SettingsCell::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::expected<std::uint64_t, SaveFailure> SettingsCell::save(std::uint64_t expected_revision, const Settings& updated) {
  // The lock is held through the write, so two saves never interleave and no
  // reader sees a record that is not on disk.
  std::lock_guard lock(mu_);
  // The revision moves with each successful save. If a caller read revision 4 and another save has
  // made it 5, this one is refused rather than overwriting settings the caller has not seen.
  if (revision_ != expected_revision) return std::unexpected(SaveFailure{SaveError::Stale});
  if (auto written = write_locked(updated); !written) return std::unexpected(written.error());
  // Memory follows the disk: the new record and revision are set only once the write has
  // succeeded.
  settings_ = updated;
  return ++revision_;
}

std::expected<std::uint64_t, SaveFailure> SettingsCell::update(std::uint64_t expected_revision,
                                                             const std::function<bool(Settings&)>& edit) {
  std::lock_guard lock(mu_);
  if (revision_ != expected_revision) return std::unexpected(SaveFailure{SaveError::Stale});
  // The edit works on a copy, so a refused edit or a failed write leaves the current settings
  // alone. It runs with mu_ held, and other users of the cell wait until it returns.
  Settings updated = settings_;
  if (!edit(updated)) return std::unexpected(SaveFailure{SaveError::Refused});
  if (auto written = write_locked(updated); !written) return std::unexpected(written.error());
  settings_ = std::move(updated);
  return ++revision_;
}

}  // namespace kova_host::settings
