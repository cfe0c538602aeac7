// A settings patch of the local API as the settings record's change: every
// field the patch carries, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/settings.hpp"
#include "kova_wire/names.hpp"

namespace kova_host::local {

// Presence decides, not value: a patch carrying low_cpu = false or idle_timeout_s = 0 still
// assigns that field, while an absent one keeps what a fresh SettingsChange holds. A field added
// to the patch needs its own line here, or it is dropped silently.
inline settings::SettingsChange settings_change(const ::kova::local::v1::SettingsPatch& p) {
  settings::SettingsChange c;
  // The change takes the mode as a plain number, not as the message's enum.
  if (p.has_access_mode()) c.access_mode = kova_wire::enum_number(p.access_mode());
  if (p.has_max_viewers()) c.max_viewers = p.max_viewers();
  if (p.has_low_cpu()) c.low_cpu = p.low_cpu();
  if (p.has_signal_url()) c.signal_url = p.signal_url();
  // A key that is present but empty still assigns an empty vector, which differs from leaving the
  // field untouched.
  if (p.has_directory_key()) {
    c.directory_key = std::vector<std::uint8_t>(p.directory_key().begin(), p.directory_key().end());
  }
  if (p.has_telemetry_enabled()) c.telemetry_enabled = p.telemetry_enabled();
  if (p.has_relay_override()) c.relay_override = p.relay_override();
  if (p.has_listen_port()) c.listen_port = p.listen_port();
  if (p.has_idle_timeout_s()) c.idle_timeout_s = p.idle_timeout_s();
  if (p.has_allow_console_follow()) c.allow_console_follow = p.allow_console_follow();
  if (p.has_session_keep_s()) c.session_keep_s = p.session_keep_s();
  return c;
}

}  // namespace kova_host::local
