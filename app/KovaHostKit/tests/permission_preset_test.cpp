/*
 * Checks how presets, sets of kinds and permission flags translate into each other. A preset is
 * recognised only when the selection equals its set, and the groups must divide up the kinds
 * without gap or overlap.
 */
#include "kova_host_kit/permission_preset.hpp"

#include <gtest/gtest.h>

#include "kova/v1/auth.kova.hpp"

namespace kova_host_kit {
namespace {

using K = PermissionKind;

TEST(PermissionPreset, PresetsMatchExactSetsOnly) {
  const struct {
    std::set<PermissionKind> selection;
    std::optional<PermissionPreset> preset;
  } cases[] = {
      {{K::view}, std::nullopt},
      {{}, std::nullopt},
      {{K::audio, K::view}, PermissionPreset::viewOnly},
      {{K::view, K::control, K::clipboard, K::audio}, PermissionPreset::control},
      {{K::view, K::control, K::clipboard, K::audio, K::files}, std::nullopt},
      {{kAllPermissionKinds.begin(), kAllPermissionKinds.end()}, PermissionPreset::everything},
  };
  // One kind too few or too many gives no preset: adding files to the four kinds of control
  // already does.
  for (const auto& c : cases) EXPECT_EQ(matching(c.selection), c.preset) << c.selection.size();
}

TEST(PermissionPreset, PermissionsRoundTripThroughTheFlags) {
  for (PermissionPreset preset : kAllPermissionPresets) {
    const kova::v1::Permissions p = permissions(preset);
    const auto on = enabled(p);
    EXPECT_EQ(std::set<PermissionKind>(on.begin(), on.end()), kinds(preset)) << raw_value(preset);
    // Goes from preset to flags and back, so two presets with equal sets would fail here.
    EXPECT_EQ(matching(p), preset) << raw_value(preset);
  }
  kova::v1::Permissions view_and_record;
  view_and_record.set_view(true);
  view_and_record.set_record(true);
  EXPECT_EQ(matching(view_and_record), std::nullopt);
  EXPECT_EQ(raw_value(PermissionPreset::viewOnly), "viewOnly");
}

TEST(PermissionPreset, EveryKindBelongsToExactlyOneGroup) {
  std::vector<PermissionKind> seen;
  for (PermissionKindGroup group : kAllPermissionKindGroups) {
    for (PermissionKind kind : kinds(group)) seen.push_back(kind);
  }
  // Sorting removes the group order before comparing. A kind in two groups makes the list too long
  // and a forgotten one too short, so either fails.
  std::sort(seen.begin(), seen.end());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), kAllPermissionKinds.begin(), kAllPermissionKinds.end()));
  const auto system = kinds(PermissionKindGroup::system);
  EXPECT_EQ(std::vector(system.begin(), system.end()), (std::vector{K::microphone, K::power, K::privacy, K::record}));
}

}  // namespace
}  // namespace kova_host_kit
