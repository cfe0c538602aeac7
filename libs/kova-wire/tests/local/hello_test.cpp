/*
 * Covers the hello exchange that settles what a connection may use. The client's hello offers
 * features with versions, negotiate_features reduces them to what the daemon supports, and
 * hello_result returns that agreed list next to the daemon's full offer. Capabilities are separate
 * from features and follow from two role flags. feature_on then reads the result on the client
 * side.
 */
#include "kova_wire/local/hello.hpp"

#include <gtest/gtest.h>

namespace kova_wire::local {
namespace {

using kova::local::v1::LocalCapability;
using kova::local::v1::LocalFeature;
using kova::local::v1::LocalFeatureVersion;
using kova::local::v1::LocalHello;

LocalFeatureVersion fv(LocalFeature f, std::uint32_t v) {
  LocalFeatureVersion out;
  out.set_feature(f);
  out.set_version(v);
  return out;
}

constexpr auto CHAT = LocalFeature::LOCAL_FEATURE_CHAT;
constexpr auto SESSIONS = LocalFeature::LOCAL_FEATURE_SESSIONS;
constexpr auto ACCOUNT = LocalFeature::LOCAL_FEATURE_ACCOUNT;
constexpr auto BROKER = LocalFeature::LOCAL_FEATURE_BROKER_TARGETS;
constexpr auto ENVELOPE = LocalFeature::LOCAL_FEATURE_EXTENSION_ENVELOPE;

TEST(LocalHello, Negotiation) {
  using List = std::vector<LocalFeatureVersion>;
  // The agreed version is the lower of the two sides: CHAT 5 against 1 gives 1, ACCOUNT 7 against
  // 2 gives 2, and ACCOUNT 1 stays 1. Order and duplicates come from the offer, so the result is
  // no set.
  const struct {
    const char* name;
    List offer;
    List agreed;
  } table[] = {
      {"app offer", {fv(CHAT, 1), fv(SESSIONS, 1), fv(ACCOUNT, 2)},
       {fv(CHAT, 1), fv(SESSIONS, 1), fv(ACCOUNT, 2)}},
      {"newer version is lowered", {fv(CHAT, 5)}, {fv(CHAT, 1)}},
      {"version 0 is dropped", {fv(CHAT, 0)}, {}},
      {"features the daemon lacks", {fv(ENVELOPE, 1), fv(LocalFeature::LOCAL_FEATURE_UNSPECIFIED, 1),
                                     fv(static_cast<LocalFeature>(99), 1)}, {}},
      {"duplicates stay, client order", {fv(ACCOUNT, 1), fv(BROKER, 3), fv(ACCOUNT, 7)},
       {fv(ACCOUNT, 1), fv(BROKER, 1), fv(ACCOUNT, 2)}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(negotiate_features(row.offer), row.agreed) << row.name;
  }

  // Only the first 32 entries are looked at.
  std::vector<LocalFeatureVersion> forty(31, fv(ENVELOPE, 1));
  // CHAT is entry 32, the last one read, and SESSIONS is entry 33, so a limit that is off by one
  // in either direction changes the result.
  forty.push_back(fv(CHAT, 1));
  forty.push_back(fv(SESSIONS, 1));
  forty.resize(40, fv(ACCOUNT, 2));
  EXPECT_EQ(negotiate_features(forty), (std::vector{fv(CHAT, 1)}));
}

// The first flag adds the approval, revoke and OS permission capabilities, the second adds ADMIN.
// The lists are compared in order, so ADMIN has to stay last.
TEST(LocalHello, CapabilitiesFollowTheRoles) {
  using C = LocalCapability;
  using List = std::vector<LocalCapability>;
  EXPECT_EQ(capabilities_for(false, false),
            (List{C::LOCAL_CAPABILITY_STATUS, C::LOCAL_CAPABILITY_SETTINGS_READ}));
  EXPECT_EQ(capabilities_for(false, true),
            (List{C::LOCAL_CAPABILITY_STATUS, C::LOCAL_CAPABILITY_SETTINGS_READ,
                  C::LOCAL_CAPABILITY_ADMIN}));
  EXPECT_EQ(capabilities_for(true, true),
            (List{C::LOCAL_CAPABILITY_STATUS, C::LOCAL_CAPABILITY_SETTINGS_READ,
                  C::LOCAL_CAPABILITY_APPROVAL_UI, C::LOCAL_CAPABILITY_SESSION_REVOKE,
                  C::LOCAL_CAPABILITY_OS_PERMISSION_REQUEST, C::LOCAL_CAPABILITY_ADMIN}));
}

TEST(LocalHello, ExchangeBetweenAppAndDaemon) {
  const LocalHello hello = app_hello("2.4.1");
  EXPECT_EQ(hello.major_(), 1u);
  EXPECT_EQ(hello.client_version(), "KovaHost/2.4.1");
  // An empty version still gives a complete client string, with 0 in its place.
  EXPECT_EQ(app_hello("").client_version(), "KovaHost/0");
  EXPECT_TRUE(hello.extensions().empty());

  LocalHello offer = hello;
  // Adds a feature the daemon lacks, so that the agreed list must differ from what was offered.
  offer.add_features(fv(ENVELOPE, 1));
  const auto result = hello_result(offer, std::string(16, 'b'), false, false);
  EXPECT_EQ(result.major_(), 1u);
  EXPECT_EQ(result.minor_(), 0u);
  EXPECT_EQ(result.daemon_boot_id(), std::string(16, 'b'));
  EXPECT_EQ(result.features(), (std::vector{fv(CHAT, 1), fv(SESSIONS, 1), fv(ACCOUNT, 2)}));
  // The daemon's offer does not depend on the client: BROKER is listed here although it is not
  // among the agreed features.
  EXPECT_EQ(result.offered_features(),
            (std::vector{fv(BROKER, 1), fv(CHAT, 1), fv(SESSIONS, 1), fv(ACCOUNT, 2)}));
  EXPECT_TRUE(result.extensions().empty());
  EXPECT_TRUE(result.offered_extensions().empty());

  EXPECT_TRUE(feature_on(result, CHAT));
  EXPECT_TRUE(feature_on(result, SESSIONS));
  EXPECT_FALSE(feature_on(result, ENVELOPE));
  auto zero = result;
  // An entry with version 0 counts as off, so looking for the feature number alone would not be
  // enough.
  zero.set_features({fv(CHAT, 0)});
  EXPECT_FALSE(feature_on(zero, CHAT));
}

}  // namespace
}  // namespace kova_wire::local
