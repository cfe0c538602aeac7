/*
 * Validates a settings patch without changing it and stops at the first bad field, returning the
 * same error whichever field it was. Absent fields are skipped, so an empty patch passes.
 */
#include "kova_wire/local/settings_patch.hpp"

#include "kova_rt/signal_url.hpp"
#include "kova_wire/message.hpp"

namespace kova_wire::local {

std::expected<void, HandlerError> check_settings_patch(const kova::local::v1::SettingsPatch& patch) {
  const auto invalid = std::unexpected(HandlerError::InvalidSetting);
  if (patch.has_access_mode()) {
    // Compares the raw number, so 0 and values the enum does not name are refused alike.
    const std::int32_t mode = kova_wire::enum_number(patch.access_mode());
    if (mode < 1 || mode > 4) {
      return invalid;
    }
  }
  if (patch.has_max_viewers() &&
      (patch.max_viewers() < 1 || patch.max_viewers() > kMaxViewersLimit)) {
    return invalid;
  }
  // The signalling server and its directory key change together.
  if (patch.has_signal_url() != patch.has_directory_key()) {
    return invalid;
  }
  if (patch.has_signal_url()) {
    const std::string& url = patch.signal_url();
    // An empty URL is accepted as it is. Otherwise the cheap length and scheme tests run first, so
    // the parser sees only bounded wss URLs.
    if (!url.empty() &&
        (url.size() > kSignalUrlMaxBytes || !url.starts_with("wss://") || !kova_rt::parse_signal_url(url))) {
      return invalid;
    }
    const std::size_t key = patch.directory_key().size();
    // The key is either empty or exactly full length.
    if (key != 0 && key != kDirectoryKeySize) {
      return invalid;
    }
  }
  if (patch.has_relay_override() && patch.relay_override().size() > kRelayOverrideMaxBytes) {
    return invalid;
  }
  if (patch.has_listen_port() && patch.listen_port() > kMaxListenPort) {
    return invalid;
  }
  if (patch.has_idle_timeout_s() && patch.idle_timeout_s() > kMaxIdleTimeoutS) {
    return invalid;
  }
  if (patch.has_session_keep_s() && patch.session_keep_s() > kMaxSessionKeepS) {
    return invalid;
  }
  return {};
}

}  // namespace kova_wire::local
