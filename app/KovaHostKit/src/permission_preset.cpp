#include "kova_host_kit/permission_preset.hpp"

#include "kova/v1/auth.kova.hpp"

namespace kova_host_kit {

namespace {

constexpr std::array<PermissionKind, 2> kViewOnlyKinds = {PermissionKind::view, PermissionKind::audio};
constexpr std::array<PermissionKind, 4> kControlKinds = {PermissionKind::view, PermissionKind::control,
                                                         PermissionKind::clipboard, PermissionKind::audio};

constexpr std::array<PermissionKind, 4> kScreenGroup = {PermissionKind::view, PermissionKind::control,
                                                        PermissionKind::clipboard, PermissionKind::audio};
constexpr std::array<PermissionKind, 3> kFilesGroup = {PermissionKind::files, PermissionKind::terminal,
                                                       PermissionKind::tunnel};
constexpr std::array<PermissionKind, 4> kSystemGroup = {PermissionKind::microphone, PermissionKind::power,
                                                        PermissionKind::privacy, PermissionKind::record};

}  // namespace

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
  switch (preset) {
    case PermissionPreset::viewOnly:
      return {kViewOnlyKinds.begin(), kViewOnlyKinds.end()};
    case PermissionPreset::control:
      return {kControlKinds.begin(), kControlKinds.end()};
    case PermissionPreset::everything:
      return {kAllPermissionKinds.begin(), kAllPermissionKinds.end()};
  }
  return {};
}

kova::v1::Permissions permissions(PermissionPreset preset) {
  kova::v1::Permissions p;
  for (PermissionKind kind : kinds(preset)) set_flag(p, kind, true);
  return p;
}

std::optional<PermissionPreset> matching(const std::set<PermissionKind>& selection) {
  for (PermissionPreset preset : kAllPermissionPresets) {
    if (kinds(preset) == selection) return preset;
  }
  return std::nullopt;
}

std::optional<PermissionPreset> matching(const kova::v1::Permissions& permissions) {
  const auto on = enabled(permissions);
  return matching(std::set<PermissionKind>(on.begin(), on.end()));
}

std::span<const PermissionKind> kinds(PermissionKindGroup group) {
  switch (group) {
    case PermissionKindGroup::screen:
      return kScreenGroup;
    case PermissionKindGroup::files:
      return kFilesGroup;
    case PermissionKindGroup::system:
      return kSystemGroup;
  }
  return {};
}

}  // namespace kova_host_kit
