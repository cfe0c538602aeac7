// One permission flag as a value of its own, so that the model and the views
// can list, store, toggle and compare single permissions. Kinds are stored
// outside the process as their raw values.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace kova::v1 {
class Permissions;
}

namespace kova_host_kit {

// In the order of the flags of `Permissions`: the kind at position n stands
// for the flag at position n.
enum class PermissionKind {
  view,
  control,
  clipboard,
  files,
  audio,
  microphone,
  terminal,
  tunnel,
  power,
  privacy,
  record,
};

inline constexpr std::array<PermissionKind, 11> kAllPermissionKinds = {
    PermissionKind::view,  PermissionKind::control,    PermissionKind::clipboard,
    PermissionKind::files, PermissionKind::audio,      PermissionKind::microphone,
    PermissionKind::terminal, PermissionKind::tunnel,  PermissionKind::power,
    PermissionKind::privacy, PermissionKind::record,
};

std::string_view raw_value(PermissionKind kind);

// The kind whose raw value is exactly `text` (case-sensitive), else none.
std::optional<PermissionKind> permission_kind(std::string_view text);

// The flag of `kind` in `p`, read and written without a case analysis at
// the caller.
bool flag(const kova::v1::Permissions& p, PermissionKind kind);
void set_flag(kova::v1::Permissions& p, PermissionKind kind, bool on);

// The kinds whose flag is set, in the order of kAllPermissionKinds.
std::vector<PermissionKind> enabled(const kova::v1::Permissions& p);

}  // namespace kova_host_kit
