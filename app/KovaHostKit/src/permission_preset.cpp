/*
 * Defines which permission kinds each preset and each display group holds. Presets expand to a set
 * of kinds and from there to a wire message; matching_preset goes the other way by comparing sets.
 */
#include "kova_host_kit/permission_preset.hpp"

#include "kova/v1/auth.kova.hpp"

namespace kova_host_kit {

std::string_view raw_value(PermissionPreset preset) {
  switch (preset) {
    case PermissionPreset::viewOnly:
      return "viewOnly";
    case PermissionPreset::control:
      return "control";
    case PermissionPreset::everything:
      return "everything";
  }
  return {};
}

std::set<PermissionKind> kinds(PermissionPreset preset) {
  using K = PermissionKind;
  switch (preset) {
    case PermissionPreset::viewOnly:
      return {K::view, K::audio};
    case PermissionPreset::control:
      return {K::view, K::control, K::clipboard, K::audio};
    case PermissionPreset::everything:
      return {kAllPermissionKinds.begin(), kAllPermissionKinds.end()};
  }
  return {};
}

kova::v1::Permissions permissions(PermissionPreset preset) {
  // Kinds outside the preset are not touched and keep the message's default.
  kova::v1::Permissions p;
  for (PermissionKind k : kinds(preset)) set_flag(p, k, true);
  return p;
}

std::optional<PermissionPreset> matching_preset(const std::set<PermissionKind>& wanted) {
  for (PermissionPreset p : kAllPermissionPresets) {
    // The sets must be equal, not merely overlap: view with audio is viewOnly, but view alone
    // matches no preset.
    if (kinds(p) == wanted) return p;
  }
  return std::nullopt;
}

std::optional<PermissionPreset> matching_preset(const kova::v1::Permissions& permissions) {
  const auto on = enabled(permissions);
  return matching_preset(std::set<PermissionKind>(on.begin(), on.end()));
}

// The groups hold 4, 3 and 4 kinds with no overlap, so together they cover the 11 kinds of the
// flag table. A new kind has to be added to one of them.
std::vector<PermissionKind> kinds(PermissionGroup group) {
  using K = PermissionKind;
  switch (group) {
    case PermissionGroup::screen:
      return {K::view, K::control, K::clipboard, K::audio};
    case PermissionGroup::files:
      return {K::files, K::terminal, K::tunnel};
    case PermissionGroup::system:
      return {K::microphone, K::power, K::privacy, K::record};
  }
  return {};
}

}  // namespace kova_host_kit
