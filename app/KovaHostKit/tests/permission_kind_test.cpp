/*
 * Checks that permission kinds convert exactly to and from their text names, and that set_flag and
 * enabled agree on each kind's flag in a Permissions message.
 */
#include "kova_host_kit/permission_kind.hpp"

#include <gtest/gtest.h>

#include "kova/v1/auth.kova.hpp"

namespace kova_host_kit {
namespace {

TEST(PermissionKind, EnabledKindsFollowTheFlagOrder) {
  kova::v1::Permissions p;
  // Set as record, view, audio but listed as view, audio, record, so the order of the calls does
  // not matter.
  p.set_record(true);
  p.set_view(true);
  p.set_audio(true);
  EXPECT_EQ(enabled(p), (std::vector{PermissionKind::view, PermissionKind::audio, PermissionKind::record}));
  EXPECT_TRUE(enabled(kova::v1::Permissions{}).empty());
}

TEST(PermissionKind, RawValuesAreExact) {
  for (PermissionKind kind : kAllPermissionKinds) EXPECT_EQ(permission_kind(raw_value(kind)), kind);
  EXPECT_EQ(permission_kind("microphone"), PermissionKind::microphone);
  // Case, an empty name and a trailing space all count.
  for (std::string_view bad : {"Microphone", "screen", "", "view "}) EXPECT_FALSE(permission_kind(bad)) << bad;
}

TEST(PermissionKind, SettingOneFlagEnablesExactlyThatKind) {
  for (PermissionKind kind : kAllPermissionKinds) {
    kova::v1::Permissions p;
    set_flag(p, kind, true);
    EXPECT_EQ(enabled(p), std::vector{kind}) << raw_value(kind);
    set_flag(p, kind, false);
    EXPECT_TRUE(enabled(p).empty());
  }
}

}  // namespace
}  // namespace kova_host_kit
