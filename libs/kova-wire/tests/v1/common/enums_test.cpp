// The kova.v1 enumerations: every value numbered without a gap, StreamKind's
// declaration order, and numbers outside a table kept through a round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "kova/v1/auth.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;
using kova_wire::Profile;

// Values 0 to count-1, each listed once, every name with the prefix, and
// nothing beyond.
template <class E>
void expect_enum(std::string_view full_name, std::string_view prefix, int count, std::string_view zero,
                 std::string_view last) {
  // Many enumerations go through this helper, so the trace is what tells which of them a failure
  // belongs to.
  SCOPED_TRACE(full_name);
  const kova_wire::EnumNames& names = kova_wire::enum_names<E>();
  EXPECT_EQ(names.full_name, full_name);
  // A wrong count ends this call alone, and the caller goes on to the next enumeration. It also
  // keeps the dereferences of begin() and rbegin() below away from an empty set.
  ASSERT_EQ(static_cast<int>(names.values.size()), count);
  std::set<int> numbers;
  for (const auto& v : names.values) {
    numbers.insert(v.number);
    EXPECT_TRUE(v.name.starts_with(prefix)) << v.name;
    // If two names shared a number, the lookup could return just one of them and the other row
    // would fail here.
    EXPECT_EQ(names.name_of(v.number), v.name);
  }
  // As many distinct numbers as the count, with 0 the smallest and count-1 the largest, leave no
  // room for a gap. For a count of 3 the set can only be 0, 1 and 2.
  EXPECT_EQ(static_cast<int>(numbers.size()), count);
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), count - 1);
  EXPECT_EQ(names.name_of(0), zero);
  // The last name is the one with the highest number, not the one declared last. For StreamKind
  // that is STREAM_KIND_EXTENSION with 8, although STREAM_KIND_TUNNEL ends the declaration.
  EXPECT_EQ(names.name_of(count - 1), last);
  // The nearest numbers outside the table, one on each side, must give an empty name instead of a
  // neighbouring entry.
  EXPECT_TRUE(names.name_of(count).empty());
  EXPECT_TRUE(names.name_of(-1).empty());
  // An enum value may hold a number without a listed name; asking for its name gives empty text
  // and does not fail.
  EXPECT_EQ(kova_wire::enum_name(kova_wire::enum_from_number<E>(count)), "");
  EXPECT_EQ(kova_wire::enum_number(E{}), 0);
}

// The counts include the value numbered 0, so a count of 7 for Platform means numbers 0 to 6.
// Appending a value to an enumeration means raising its count and changing its last name here.
TEST(EnumsWire, EveryEnumerationHasItsValues) {
  expect_enum<Platform>("kova.v1.Platform", "PLATFORM_", 7, "PLATFORM_UNSPECIFIED", "PLATFORM_WEB");
  expect_enum<StreamKind>("kova.v1.StreamKind", "STREAM_KIND_", 9, "STREAM_KIND_UNSPECIFIED",
                          "STREAM_KIND_EXTENSION");
  expect_enum<SessionPurpose>("kova.v1.SessionPurpose", "SESSION_PURPOSE_", 6, "SESSION_PURPOSE_UNSPECIFIED",
                              "SESSION_PURPOSE_COMPANION");
  expect_enum<Feature>("kova.v1.Feature", "FEATURE_", 49, "FEATURE_UNSPECIFIED", "FEATURE_SESSIONS");
  expect_enum<Codec>("kova.v1.Codec", "CODEC_", 5, "CODEC_UNSPECIFIED", "CODEC_VP9");
  expect_enum<Chroma>("kova.v1.Chroma", "CHROMA_", 3, "CHROMA_UNSPECIFIED", "CHROMA_444");
  expect_enum<AuthMethod>("kova.v1.AuthMethod", "AUTH_METHOD_", 6, "AUTH_METHOD_UNSPECIFIED",
                          "AUTH_METHOD_ORG_POLICY");
  expect_enum<GrantScope>("kova.v1.GrantScope", "GRANT_SCOPE_", 3, "GRANT_SCOPE_UNSPECIFIED",
                          "GRANT_SCOPE_MACHINE");
  // The value numbered 0 is not called unspecified everywhere; here it is AUTH_FAILURE_NONE, so
  // its name is passed in instead of being built from the prefix.
  expect_enum<AuthFailure>("kova.v1.AuthFailure", "AUTH_FAILURE_", 9, "AUTH_FAILURE_NONE", "AUTH_FAILURE_BUSY");
  expect_enum<AudioPlayoutMode>("kova.v1.AudioPlayoutMode", "AUDIO_PLAYOUT_MODE_", 4,
                                "AUDIO_PLAYOUT_MODE_UNSPECIFIED", "AUDIO_PLAYOUT_MODE_RESILIENT");
  expect_enum<QualityPreset>("kova.v1.QualityPreset", "QUALITY_PRESET_", 4, "QUALITY_PRESET_UNSPECIFIED",
                             "QUALITY_PRESET_BEST");
  expect_enum<PathCandidateKind>("kova.v1.PathCandidateKind", "PATH_CANDIDATE_KIND_", 6,
                                 "PATH_CANDIDATE_KIND_UNSPECIFIED", "PATH_CANDIDATE_KIND_RELAY");
  expect_enum<CloseReason>("kova.v1.CloseReason", "CLOSE_REASON_", 11, "CLOSE_REASON_NORMAL",
                           "CLOSE_REASON_INTERNAL");
  expect_enum<NoticeLevel>("kova.v1.NoticeLevel", "NOTICE_LEVEL_", 4, "NOTICE_LEVEL_UNSPECIFIED",
                           "NOTICE_LEVEL_ERROR");
  expect_enum<ColorSpace>("kova.v1.ColorSpace", "COLOR_SPACE_", 5, "COLOR_SPACE_UNSPECIFIED",
                          "COLOR_SPACE_BT2020_PQ");
  // The prefix does not follow from the type name: FileErrorCode uses FILE_ERROR_, without the
  // word code.
  expect_enum<FileErrorCode>("kova.v1.FileErrorCode", "FILE_ERROR_", 11, "FILE_ERROR_UNSPECIFIED",
                             "FILE_ERROR_STALLED");
  expect_enum<PowerAction>("kova.v1.PowerAction", "POWER_ACTION_", 6, "POWER_ACTION_UNSPECIFIED",
                           "POWER_ACTION_SECURE_ATTENTION");
  expect_enum<ElevationProgress>("kova.v1.ElevationProgress", "ELEVATION_PROGRESS_", 5,
                                 "ELEVATION_PROGRESS_IDLE", "ELEVATION_PROGRESS_FAILED");
  expect_enum<TextFieldKind>("kova.v1.TextFieldKind", "TEXT_FIELD_KIND_", 8, "TEXT_FIELD_KIND_NONE",
                             "TEXT_FIELD_KIND_TERMINAL");
  expect_enum<ScrollUnit>("kova.v1.ScrollUnit", "SCROLL_UNIT_", 3, "SCROLL_UNIT_PIXEL", "SCROLL_UNIT_PAGE");
  expect_enum<GesturePhase>("kova.v1.GesturePhase", "GESTURE_PHASE_", 6, "GESTURE_PHASE_NONE",
                            "GESTURE_PHASE_MOMENTUM");
  expect_enum<TileCompression>("kova.v1.TileCompression", "TILE_COMPRESSION_", 5, "TILE_COMPRESSION_RAW",
                               "TILE_COMPRESSION_PREDICTED");
  expect_enum<AvSyncPreference>("kova.v1.AvSyncPreference", "AV_SYNC_PREFERENCE_", 3, "AV_SYNC_PREFERENCE_AUTO",
                                "AV_SYNC_PREFERENCE_MEDIA");
  expect_enum<AvSyncMode>("kova.v1.AvSyncMode", "AV_SYNC_MODE_", 3, "AV_SYNC_MODE_UNSPECIFIED",
                          "AV_SYNC_MODE_MEDIA");
  expect_enum<AvSyncState>("kova.v1.AvSyncState", "AV_SYNC_STATE_", 5, "AV_SYNC_STATE_UNSPECIFIED",
                           "AV_SYNC_STATE_DEGRADED");
  expect_enum<SessionTargetKind>("kova.v1.SessionTargetKind", "SESSION_TARGET_KIND_", 4,
                                 "SESSION_TARGET_KIND_UNSPECIFIED", "SESSION_TARGET_KIND_VIRTUAL");
}

// Numbers that peers on other platforms rely on; a slip in the middle of a
// long table would pass the check above.
TEST(EnumsWire, ValuesInTheMiddleKeepTheirNumbers) {
  // Swapping touch and pen, for example, would leave the count, the range and both end names
  // intact, so expect_enum would still pass.
  EXPECT_EQ(kova_wire::enum_number(Feature::FEATURE_TOUCH), 24);
  EXPECT_EQ(kova_wire::enum_number(Feature::FEATURE_PEN), 25);
  EXPECT_EQ(kova_wire::enum_number(Feature::FEATURE_SCREEN_CONTENT), 36);
  EXPECT_EQ(kova_wire::enum_number(Feature::FEATURE_EXTENSION_ENVELOPE), 39);
  EXPECT_EQ(kova_wire::enum_number(Feature::FEATURE_SESSION_TARGETS), 43);
  EXPECT_EQ(kova_wire::enum_number(PathCandidateKind::PATH_CANDIDATE_KIND_MAPPED), 2);
  EXPECT_EQ(kova_wire::enum_number(PathCandidateKind::PATH_CANDIDATE_KIND_SERVER_REFLEXIVE), 3);
  EXPECT_EQ(kova_wire::enum_number(CloseReason::CLOSE_REASON_IDLE), 7);
  EXPECT_EQ(kova_wire::enum_number(CloseReason::CLOSE_REASON_PROTOCOL_ERROR), 8);
  EXPECT_EQ(kova_wire::enum_number(AuthFailure::AUTH_FAILURE_LOCKED_OUT), 5);
  // This number shows up again in the packed list of UnlistedNumbersAreKept, where the password
  // method is written as 02.
  EXPECT_EQ(kova_wire::enum_number(AuthMethod::AUTH_METHOD_PASSWORD), 2);
  EXPECT_EQ(kova_wire::enum_number(AuthMethod::AUTH_METHOD_ONE_TIME_CODE), 3);
  EXPECT_EQ(kova_wire::enum_number(FileErrorCode::FILE_ERROR_HASH_MISMATCH), 7);
  EXPECT_EQ(kova_wire::enum_number(TextFieldKind::TEXT_FIELD_KIND_PASSWORD), 2);
}

TEST(EnumsWire, StreamKindIsDeclaredOutOfNumberOrder) {
  const auto& names = kova_wire::enum_names<StreamKind>();
  std::vector<std::pair<int, std::string_view>> declared;
  // The values table keeps declaration order, and copying it into a vector of pairs lets one
  // comparison cover numbers, names and their order.
  for (const auto& v : names.values) declared.emplace_back(v.number, v.name);
  // The order departs from the numbers at the end, where 8, 7 and 6 follow 5. Sorting this list
  // would make the test fail.
  const std::vector<std::pair<int, std::string_view>> expected = {
      {0, "STREAM_KIND_UNSPECIFIED"}, {1, "STREAM_KIND_CURSOR"},        {2, "STREAM_KIND_BLOB"},
      {3, "STREAM_KIND_FILES"},       {4, "STREAM_KIND_FILE_DATA"},     {5, "STREAM_KIND_TERMINAL"},
      {8, "STREAM_KIND_EXTENSION"},   {7, "STREAM_KIND_SCREEN_UPDATE"}, {6, "STREAM_KIND_TUNNEL"},
  };
  EXPECT_EQ(declared, expected);

  // The names table itself is in number order, and names lead back to values.
  std::vector<std::pair<int, std::string_view>> numbered;
  for (const auto& v : names.by_number) numbered.emplace_back(v.number, v.name);
  std::vector<std::pair<int, std::string_view>> sorted = expected;
  // Pairs sort by number first, and as no number repeats here, the names play no part in the
  // order. The copy is sorted so that the declared order in expected stays available for the loop
  // below.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(numbered, sorted);
  for (const auto& [number, name] : expected) {
    // A lookup that used the number as an index into the declared values would return
    // STREAM_KIND_EXTENSION for 6, because that entry stands seventh. Number 7 would hide the
    // mistake, as it happens to stand in its own place.
    EXPECT_EQ(names.name_of(number), name);
    EXPECT_EQ(kova_wire::enum_from_name<StreamKind>(name), static_cast<StreamKind>(number)) << name;
  }
  // An unknown name gives no value at all, so a caller can tell it from STREAM_KIND_UNSPECIFIED.
  // The match is exact: a lower-case spelling and an empty name are refused too.
  EXPECT_EQ(kova_wire::enum_from_name<StreamKind>("STREAM_KIND_NOPE"), std::nullopt);
  EXPECT_EQ(kova_wire::enum_from_name<StreamKind>("stream_kind_tunnel"), std::nullopt);
  EXPECT_EQ(kova_wire::enum_from_name<StreamKind>(""), std::nullopt);

  // On the wire every number keeps the value that bears it.
  const std::pair<std::string_view, StreamKind> cases[] = {
      {"08 06", StreamKind::STREAM_KIND_TUNNEL},
      {"08 07", StreamKind::STREAM_KIND_SCREEN_UPDATE},
      {"08 08", StreamKind::STREAM_KIND_EXTENSION},
  };
  // Tag 08 is field 1 as a varint, and the byte after it must select the kind by number, whatever
  // its place in the declaration.
  for (const auto& [wire, kind] : cases) {
    for (Profile p : kProfiles) {
      EXPECT_EQ(decoded<StreamOpen>(bytes(wire), p).kind(), kind) << wire;
    }
  }
}

// Numbers that a table does not list read as unrecognised values that keep
// their number, are written back unchanged and equal only the same number.
TEST(EnumsWire, UnlistedNumbersAreKept) {
  {
    ViewerHello hello;
    // Platform lists 0 to 6, so 7 is the first number past PLATFORM_WEB.
    hello.set_platform(kova_wire::enum_from_number<Platform>(7));
    expect_wire(hello, "18 07");
    EXPECT_FALSE(kova_wire::enum_is_listed(hello.platform()));
    ViewerHello web;
    web.set_platform(Platform::PLATFORM_WEB);
    // Falling back to the nearest listed value would turn 7 into PLATFORM_WEB and make the two
    // messages equal.
    EXPECT_FALSE(hello == web);
  }
  {
    ViewerHello hello;
    hello.set_platform(kova_wire::enum_from_number<Platform>(-1));
    // Enum numbers are signed and sign-extended like other 32-bit integers, so -1 takes ten bytes
    // after the tag.
    expect_wire(hello, "18 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(kova_wire::enum_number(hello.platform()), -1);
  }
  {
    FeatureVersion fv;
    // Feature has 49 values, numbered 0 to 48, so 49 is just outside; it is written as 0x31.
    fv.set_feature(kova_wire::enum_from_number<Feature>(49));
    expect_wire(fv, "08 31");
    // Even the strict profile accepts an unlisted number, so a peer that knows more features does
    // not make decoding fail.
    FeatureVersion same = decoded<FeatureVersion>(bytes("08 31"), Profile::Strict);
    EXPECT_TRUE(same == fv);
    // Equal messages must hash alike, and that has to hold for unlisted numbers too.
    EXPECT_EQ(same.hash(), fv.hash());
  }
  {
    // Unlisted values keep their place inside a packed list.
    HostHello host;
    // The unlisted value stands between two listed ones, so dropping it or moving it aside would
    // change the bytes.
    host.set_auth_methods({AuthMethod::AUTH_METHOD_PASSWORD, kova_wire::enum_from_number<AuthMethod>(-2),
                           AuthMethod::AUTH_METHOD_APPROVAL});
    // The length 0c is 12: one byte for 2, ten for the sign-extended -2 and one for 1.
    expect_wire(host, "4a 0c 02 fe ff ff ff ff ff ff ff ff 01 01");
  }
}

TEST(EnumsWire, ZeroIsTheDefaultAndIsNeverWritten) {
  // These zeros carry a meaning of their own, so a message nobody has filled in already reads as a
  // normal goodbye or as no failure. Giving 0 to another value would change what absent fields
  // mean.
  EXPECT_EQ(Goodbye{}.reason(), CloseReason::CLOSE_REASON_NORMAL);
  EXPECT_EQ(AuthResult{}.failure(), AuthFailure::AUTH_FAILURE_NONE);
  EXPECT_EQ(SessionSettings{}.av_sync(), AvSyncPreference::AV_SYNC_PREFERENCE_AUTO);
  for (Profile p : kProfiles) {
    // A field missing from the input reads the same as one that was not set locally, in both
    // profiles.
    EXPECT_EQ(decoded<Goodbye>("", p).reason(), CloseReason::CLOSE_REASON_NORMAL);
  }

  Goodbye normal;
  // Setting the zero explicitly leaves no mark on the wire, so a receiver cannot tell a chosen
  // CLOSE_REASON_NORMAL from an untouched field.
  normal.set_reason(CloseReason::CLOSE_REASON_NORMAL);
  expect_wire(normal, "");
  AuthResult none;
  none.set_failure(AuthFailure::AUTH_FAILURE_NONE);
  expect_wire(none, "");
  // A zero on the wire is still read, and overwrites an earlier value.
  kova_test::expect_reads_as("08 07 08 00", Goodbye{}, "");
}

}  // namespace
}  // namespace kova::v1
