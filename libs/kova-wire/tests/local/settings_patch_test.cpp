/*
 * Runs check_settings_patch over a table of patches, each built by one small edit on a fresh
 * SettingsPatch, and compares acceptance with the flag in the row. Numeric and length limits are
 * probed from both sides, so 16 viewers pass and 17 fail. The signal URL and the directory key are
 * judged as a pair: either one alone is refused, while both set to empty pass. A refused patch
 * must also carry HandlerError::InvalidSetting, whichever field caused it.
 */
#include "kova_wire/local/settings_patch.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kova_wire::local {
namespace {

using kova::local::v1::AccessMode;
using kova::local::v1::SettingsPatch;

// Presence counts as well as value: a patch with nothing set passes, yet an access mode set to
// unspecified or a viewer limit set to 0 is refused.
TEST(LocalSettingsPatchLimits, Table) {
  using Edit = std::function<void(SettingsPatch&)>;
  // 32 bytes is the length accepted beside a good URL; the 31-byte row is refused. Lambdas capture
  // this string by reference, so it has to outlive the table.
  const std::string key(32, 'k');
  const struct {
    const char* name;
    Edit edit;
    bool valid;
  } table[] = {
      {"empty patch", [](auto&) {}, true},
      {"access mode 1", [](auto& p) { p.set_access_mode(AccessMode::ACCESS_MODE_APPROVAL); }, true},
      {"access mode 4", [](auto& p) { p.set_access_mode(AccessMode::ACCESS_MODE_ORG_ONLY); }, true},
      {"access mode unspecified",
       [](auto& p) { p.set_access_mode(AccessMode::ACCESS_MODE_UNSPECIFIED); }, false},
      {"access mode 5", [](auto& p) { p.set_access_mode(static_cast<AccessMode>(5)); }, false},
      {"max viewers 0", [](auto& p) { p.set_max_viewers(0); }, false},
      {"max viewers 1", [](auto& p) { p.set_max_viewers(1); }, true},
      {"max viewers 16", [](auto& p) { p.set_max_viewers(16); }, true},
      {"max viewers 17", [](auto& p) { p.set_max_viewers(17); }, false},
      {"signal url alone", [](auto& p) { p.set_signal_url("wss://signal.example"); }, false},
      {"directory key alone", [&](auto& p) { p.set_directory_key(key); }, false},
      {"both empty", [](auto& p) { p.set_signal_url(""); p.set_directory_key(""); }, true},
      {"bare wss://", [&](auto& p) { p.set_signal_url("wss://"); p.set_directory_key(key); }, false},
      {"port out of range",
       [&](auto& p) { p.set_signal_url("wss://host:99999/x"); p.set_directory_key(key); }, false},
      {"space in the host", [&](auto& p) { p.set_signal_url("wss://a b/x"); p.set_directory_key(key); }, false},
      {"IPv6 with port", [&](auto& p) { p.set_signal_url("wss://[::1]:9000/x"); p.set_directory_key(key); }, true},
      {"upper-case scheme",
       [&](auto& p) { p.set_signal_url("WSS://signal.example"); p.set_directory_key(key); }, false},
      {"ws scheme", [&](auto& p) { p.set_signal_url("ws://signal"); p.set_directory_key(key); },
       false},
      {"url of 2,048 bytes",
       [&](auto& p) { p.set_signal_url("wss://s/" + std::string(2040, 'a')); p.set_directory_key(key); },
       true},
      {"url of 2,049 bytes",
       [&](auto& p) { p.set_signal_url("wss://s/" + std::string(2041, 'a')); p.set_directory_key(key); },
       false},
      {"31-byte key",
       [](auto& p) { p.set_signal_url("wss://s"); p.set_directory_key(std::string(31, 'k')); }, false},
      {"relay of 2,048 bytes", [](auto& p) { p.set_relay_override(std::string(2048, 'r')); }, true},
      {"relay of 2,049 bytes", [](auto& p) { p.set_relay_override(std::string(2049, 'r')); }, false},
      {"port 65,535", [](auto& p) { p.set_listen_port(65535); }, true},
      {"port 65,536", [](auto& p) { p.set_listen_port(65536); }, false},
      {"idle 604,800", [](auto& p) { p.set_idle_timeout_s(604800); }, true},
      {"idle 604,801", [](auto& p) { p.set_idle_timeout_s(604801); }, false},
      {"keep 2,592,000", [](auto& p) { p.set_session_keep_s(2592000); }, true},
      {"keep 2,592,001", [](auto& p) { p.set_session_keep_s(2592001); }, false},
      {"purposes are not read",
       [](auto& p) { p.set_allowed_purposes({}); p.set_replace_allowed_purposes(true); }, true},
  };
  for (const auto& row : table) {
    SettingsPatch patch;
    row.edit(patch);
    const auto result = check_settings_patch(patch);
    // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
    // failed.
    EXPECT_EQ(result.has_value(), row.valid) << row.name;
    // The error is read only when there is no value; a row accepted by mistake has already been
    // reported above.
    if (!result) {
      EXPECT_EQ(result.error(), HandlerError::InvalidSetting);
    }
  }
}

}  // namespace
}  // namespace kova_wire::local
