// Named sets of permission kinds: the presets the picker offers and the
// groups the permission customiser lists.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "kova_host_kit/permission_kind.hpp"

namespace kova_host_kit {

enum class PermissionPreset { viewOnly, control, everything };

inline constexpr std::array<PermissionPreset, 3> kAllPermissionPresets = {
    PermissionPreset::viewOnly, PermissionPreset::control, PermissionPreset::everything};

// The case name ("viewOnly", "control", "everything"); also the preset's id.
std::string_view raw_value(PermissionPreset preset);

std::set<PermissionKind> kinds(PermissionPreset preset);

// A fresh value with exactly the flags of the preset's kinds set.
kova::v1::Permissions permissions(PermissionPreset preset);

// The first preset (in kAllPermissionPresets order) whose kinds equal
// `selection` exactly; none means the picker shows its custom choice.
std::optional<PermissionPreset> matching(const std::set<PermissionKind>& selection);
std::optional<PermissionPreset> matching(const kova::v1::Permissions& permissions);

// `PermissionKind.Group`: every kind belongs to exactly one group.
enum class PermissionKindGroup { screen, files, system };

inline constexpr std::array<PermissionKindGroup, 3> kAllPermissionKindGroups = {
    PermissionKindGroup::screen, PermissionKindGroup::files, PermissionKindGroup::system};

// The group's kinds in the order the customiser lists them.
std::span<const PermissionKind> kinds(PermissionKindGroup group);

}  // namespace kova_host_kit
