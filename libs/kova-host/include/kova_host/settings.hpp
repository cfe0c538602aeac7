// The daemon's settings file, host.toml: the record, its defaults, the
// reader with its exact error texts, the canonical writer, and the cell that
// holds the record beside its path and revision for the daemon's life.
//
// The reader takes TOML 1.1 and refuses anything outside the seventeen keys
// and their types; the writer always writes all seventeen, one per line, in
// declaration order, and what it writes reads back to the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_host::settings {

enum class AccessMode : std::uint8_t {
  Approval = 0,              // "approval": each new viewer is approved at the Mac
  Unattended = 1,            // "unattended": the unattended-access password
  ApprovalOrUnattended = 2,  // "approval_or_unattended": either of the two
  OrgOnly = 3,               // "org_only": only viewers of the host's organisation
};

enum class OnUserSwitch : std::uint8_t {
  Pause = 0,  // "pause"
  End = 1,    // "end"
};

std::string_view name(AccessMode mode);
std::string_view name(OnUserSwitch action);

// The seventeen settings, in the order of the file.
struct Settings {
  AccessMode access_mode = AccessMode::Approval;
  std::uint32_t max_viewers = 4;
  bool low_cpu = false;
  std::string signal_url;
  std::string directory_key;
  std::string relay_override;
  std::uint16_t listen_port = 0;
  std::uint32_t idle_timeout_s = 3600;
  bool allow_console_follow = false;
  OnUserSwitch on_user_switch = OnUserSwitch::Pause;
  bool telemetry_enabled = false;
  std::uint32_t approval_timeout_s = 30;
  std::vector<std::string> tunnel_allow;
  std::vector<std::string> frontend_ids;
  std::string team_id;
  bool share_lan_candidates = true;
  std::uint32_t session_keep_s = 604'800;

  bool operator==(const Settings&) const = default;
};

// The key names in declaration order.
inline constexpr std::string_view kKeys[] = {
    "access_mode",       "max_viewers",        "low_cpu",      "signal_url",   "directory_key",
    "relay_override",    "listen_port",        "idle_timeout_s", "allow_console_follow", "on_user_switch",
    "telemetry_enabled", "approval_timeout_s", "tunnel_allow", "frontend_ids", "team_id",
    "share_lan_candidates", "session_keep_s",
};

// The largest host.toml the loader reads: the canonical file with every text
// at its bound is a few KiB.
inline constexpr std::size_t kMaxSettingsFile = 65536;
// The longest text value (each list entry on its own), and the longest
// directory key text (64 hexadecimal digits), in bytes: what the local API
// accepts, so that a file's values fit wherever the API's values fit.
inline constexpr std::size_t kMaxSettingText = 2048;
inline constexpr std::size_t kMaxDirectoryKeyText = 64;

// The defaults. The signalling endpoint and its directory key are build
// settings (empty unless a packager sets them).
[[nodiscard]] Settings default_settings();

// A reading error; `text` is the whole message ("{path}: TOML parse error at
// line ..." for parse and value errors, the system's text for read errors).
struct SettingsError {
  std::string text;
};

// Parses host.toml's text; `path` names the file in error texts. Keys the
// text lacks take their defaults.
[[nodiscard]] std::expected<Settings, SettingsError> parse_settings(std::string_view text,
                                                                    const std::filesystem::path& path);

// The file's bytes as the loader takes them: text that is not UTF-8 is
// refused ("stream did not contain valid UTF-8"), the rest parsed.
[[nodiscard]] std::expected<Settings, SettingsError> read_settings_bytes(std::string_view bytes,
                                                                         const std::filesystem::path& path);

// Reads and parses the file; a missing file gives the defaults. Only a
// regular file of at most kMaxSettingsFile bytes is read, and it is opened
// without blocking.
[[nodiscard]] std::expected<Settings, SettingsError> load_settings(const std::filesystem::path& path);

// The canonical text of host.toml; the error ("an error occurred when writing
// a value") cannot happen for an in-memory text.
[[nodiscard]] std::expected<std::string, std::string> to_toml(const Settings& settings);

// One value by the string rule of the writer (the form that fits the text,
// escaped as that form needs).
[[nodiscard]] std::string toml_string(std::string_view text);

// A change through the local API: each setting it may change, when given.
struct SettingsChange {
  std::optional<std::int32_t> access_mode;  // the local API's numbers 1 to 4
  std::optional<std::uint32_t> max_viewers;
  std::optional<bool> low_cpu;
  std::optional<std::string> signal_url;
  std::optional<std::vector<std::uint8_t>> directory_key;  // the key bytes
  std::optional<bool> telemetry_enabled;
  std::optional<std::string> relay_override;
  std::optional<std::uint32_t> listen_port;
  std::optional<std::uint32_t> idle_timeout_s;
  std::optional<bool> allow_console_follow;
  std::optional<std::uint32_t> session_keep_s;
};

// The first value rule a change breaks: the setting (its key in host.toml)
// and the rule's own text.
struct SettingRefusal {
  std::string_view setting;
  std::string_view reason;

  friend bool operator==(const SettingRefusal&, const SettingRefusal&) = default;
};

// The first value rule the change breaks (answered as invalid_setting), or
// none when it may be applied.
[[nodiscard]] std::optional<SettingRefusal> check_change(const SettingsChange& change);

// `base` with a checked change applied; the directory key is stored as 64
// lower-case hexadecimal digits (empty stays empty).
[[nodiscard]] Settings apply_change(Settings base, const SettingsChange& change);

// The settings file path's temporary sibling: host.toml gives host.toml.tmp.
[[nodiscard]] std::filesystem::path temp_path(const std::filesystem::path& path);

// Why a save did not happen.
enum class SaveError : std::uint8_t {
  Stale,     // the change was made against an older revision
  NotSaved,  // the file could not be written; nothing changed
  Refused,   // the edit refused the change; nothing changed
};

// A save that did not happen, with the system's reason when the file could
// not be written (a read-only disk, a full one), for the log and the caller.
struct SaveFailure {
  SaveError kind;
  std::string cause{};  // the system's error text of a failed write

  bool operator==(SaveError k) const { return kind == k; }
};

// The daemon's one settings cell: the path, the record and its revision
// (1 after loading) under one mutex. Readers copy out under the lock.
class SettingsCell {
 public:
  SettingsCell(std::filesystem::path path, Settings settings) : path_(std::move(path)), settings_(std::move(settings)) {}

  struct Snapshot {
    std::filesystem::path path;
    Settings settings;
    std::uint64_t revision = 0;
  };
  [[nodiscard]] Snapshot snapshot() const;
  [[nodiscard]] Settings settings() const;
  [[nodiscard]] std::uint64_t revision() const;

  // Writes `updated` to the file and installs it, all under the lock, when
  // the revision is still `expected_revision`; returns the new revision.
  [[nodiscard]] std::expected<std::uint64_t, SaveFailure> save(std::uint64_t expected_revision, const Settings& updated);

  // The same with the new record made by `edit` from a copy of the current
  // one, under the lock after the revision check; `edit` answering false
  // refuses the change. The lock is held from the check to the install.
  [[nodiscard]] std::expected<std::uint64_t, SaveFailure> update(std::uint64_t expected_revision,
                                                               const std::function<bool(Settings&)>& edit);

 private:
  // Writes the file for `updated`; the caller holds the lock.
  [[nodiscard]] std::expected<void, SaveFailure> write_locked(const Settings& updated) const;

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Settings settings_;
  std::uint64_t revision_ = 1;
};

}  // namespace kova_host::settings
