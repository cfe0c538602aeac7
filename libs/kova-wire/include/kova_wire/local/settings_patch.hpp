// The limits of a settings change.
//
// The daemon refuses a SettingsPatch with "invalid_setting" when a set field
// lies outside its limits; the app may check the same limits before it asks
// for an administrator proof. Only the fields' own limits are checked here;
// applying the patch to the settings is the daemon's.
#pragma once

#include <cstdint>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/expected.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_wire::local {

inline constexpr std::uint32_t kMaxViewersLimit = 16;
inline constexpr std::size_t kSignalUrlMaxBytes = 2048;
inline constexpr std::size_t kRelayOverrideMaxBytes = 2048;
inline constexpr std::size_t kDirectoryKeySize = 32;
inline constexpr std::uint32_t kMaxListenPort = 65535;
inline constexpr std::uint32_t kMaxIdleTimeoutS = 604'800;
inline constexpr std::uint32_t kMaxSessionKeepS = 2'592'000;

// InvalidSetting when a set field is out of its limits, when only one of
// signal_url and directory_key is set, or when signal_url is neither empty
// nor an address the signalling client can connect with
// (kova_rt::parse_signal_url, which the daemon's start uses too).
// allowed_purposes and replace_allowed_purposes are never read.
[[nodiscard]] std::expected<void, HandlerError> check_settings_patch(
    const kova::local::v1::SettingsPatch& patch);

}  // namespace kova_wire::local
