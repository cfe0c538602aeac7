// The named sets of permission kinds that the preset picker and the
// permission customiser offer.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kova_host_kit/permission_kind.hpp"

namespace kova_host_kit {

enum class PermissionPreset { viewOnly, control, everything };
inline constexpr std::array<PermissionPreset, 3> kAllPermissionPresets = {
    PermissionPreset::viewOnly, PermissionPreset::control, PermissionPreset::everything};

std::string_view raw_value(PermissionPreset preset);
std::set<PermissionKind> kinds(PermissionPreset preset);
kova::v1::Permissions permissions(PermissionPreset preset);
// The first preset whose kinds are exactly `kinds`, else none (a custom choice).
std::optional<PermissionPreset> matching_preset(const std::set<PermissionKind>& kinds);
std::optional<PermissionPreset> matching_preset(const kova::v1::Permissions& permissions);

enum class PermissionGroup { screen, files, system };
inline constexpr std::array<PermissionGroup, 3> kAllPermissionGroups = {
    PermissionGroup::screen, PermissionGroup::files, PermissionGroup::system};
std::vector<PermissionKind> kinds(PermissionGroup group);

}  // namespace kova_host_kit
