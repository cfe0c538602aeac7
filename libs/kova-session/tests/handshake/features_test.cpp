/*
 * Tests the feature part of the session handshake together with the channel binding, session id
 * and host hello built around it. Offered features enter as a list of messages, negotiate_features
 * checks and filters them into a FeatureMap, and intersect_features then narrows a host map by
 * what the peer offered. The same host list feeds the hello test, which expects that map sent
 * whole. Fakes stand in for the TLS exporter and the random source so that failure paths can be
 * driven on demand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_session/handshake/features.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_session {
namespace {

using kova::v1::AuthMethod;
using kova::v1::FeatureVersion;

// Takes the raw number so that tests can build ids such as -5 or 1000 as easily as known ones.
FeatureVersion fv(std::int32_t feature, std::uint32_t version) {
  FeatureVersion out;
  out.set_feature(kova_wire::enum_from_number<kova::v1::Feature>(feature));
  out.set_version(version);
  return out;
}

TEST(NegotiateFeatures, ListLimitsAndDuplicates) {
  std::vector<FeatureVersion> list;
  // Ids run from 1000 to 1127 without repeats, so 128 entries sit exactly on the limit and pass.
  for (int i = 0; i < 128; ++i) list.push_back(fv(1000 + i, 1));
  EXPECT_TRUE(negotiate_features(list));
  // 129 entries are refused before any duplicate is looked for.
  list.push_back(fv(1000, 1));
  EXPECT_EQ(negotiate_features(list).error(), ErrorKind::protocol("more than 128 features offered"));

  // Only the id decides: versions 1 and 2 of feature 1 still clash. The 0 and -5 pairs show that
  // duplicates are refused even for ids that would be dropped if offered once.
  const std::vector<std::vector<FeatureVersion>> duplicates = {
      {fv(1, 1), fv(1, 2)}, {fv(0, 0), fv(0, 0)}, {fv(-5, 1), fv(-5, 1)}};
  for (const auto& d : duplicates) {
    EXPECT_EQ(negotiate_features(d).error(), ErrorKind::protocol("duplicate feature id"));
  }
}

TEST(NegotiateFeatures, DropsUnknownIdsAndZeroVersionsSilently) {
  // Ids 0, 49 and -1 fall out by id and feature 2 by its zero version, which leaves 48 and 1.
  auto map = negotiate_features(std::vector{fv(0, 1), fv(49, 1), fv(-1, 1), fv(2, 0), fv(48, 3), fv(1, 1)});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (FeatureMap{{1, 1}, {48, 3}}));
  EXPECT_TRUE(has_feature(*map, 48));
  // A map built by hand can hold version 0, which negotiation would have dropped, and it must
  // still count as absent.
  EXPECT_FALSE(has_feature(FeatureMap{{48, 0}}, 48));
}

TEST(IntersectFeatures, LowerVersionAndNeverSessionTargets) {
  auto host = *negotiate_features(host_feature_list(false, false));
  struct Case {
    std::int32_t feature;
    std::uint32_t offered;
    std::optional<std::uint32_t> negotiated;
  };
  // The host has feature 36 at version 2, so an offer of 3 yields 2 and an offer of 1 yields 1.
  // Features 43, 19 and 45 are not in the host list with both switches off.
  const Case cases[] = {
      {36, 3, 2}, {36, 1, 1}, {1, 7, 1}, {43, 1, std::nullopt}, {19, 1, std::nullopt}, {45, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    const FeatureMap result = intersect_features(host, {{c.feature, c.offered}});
    if (c.negotiated) {
      EXPECT_EQ(result, (FeatureMap{{c.feature, *c.negotiated}}));
    } else {
      EXPECT_TRUE(result.empty());
    }
  }
  // Session targets never get through, even from a host that offers them.
  EXPECT_TRUE(intersect_features({{43, 1}}, {{43, 1}}).empty());
}

TEST(HostFeatures, ListAndSwitches) {
  auto plain = *negotiate_features(host_feature_list(false, false));
  EXPECT_EQ(plain.size(), 26u);
  EXPECT_EQ(plain.at(36), 2u);
  for (int never : {19, 20, 21, 22, 24, 29, 31, 32, 35, 37, 43, 45, 46}) EXPECT_FALSE(plain.contains(never)) << never;
  auto both = *negotiate_features(host_feature_list(true, true));
  // The two switches together add 45 and 46 to the plain 26.
  EXPECT_EQ(both.size(), 28u);
  EXPECT_EQ(both.at(45), 1u);
  EXPECT_EQ(both.at(46), 1u);
  // The second switch alone does not bring in 45.
  EXPECT_FALSE(negotiate_features(host_feature_list(false, true))->contains(45));
}

class FakeExporter final : public KeyingExporter {
 public:
  std::optional<LinkFailure> fail;
  std::string label;
  // Starts nonzero so that a later 0 proves the export ran with an empty context.
  std::size_t context_size = 99;
  std::expected<void, LinkFailure> export_keying_material(std::span<std::uint8_t> out, std::string_view l,
                                                          std::span<const std::uint8_t> context) override {
    label = l;
    context_size = context.size();
    // Label and context size are recorded before this point, so they are updated on failing calls
    // too.
    if (fail) return std::unexpected(*fail);
    // Each byte equals its index, which is why byte 31 of the binding is expected to be 31.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return {};
  }
};

TEST(ChannelBinding, ExportsWithTheLabelAndReportsFailures) {
  FakeExporter link;
  auto binding = export_channel_binding(link);
  ASSERT_TRUE(binding);
  EXPECT_EQ((*binding)[31], 31);
  EXPECT_EQ(link.label, "EXPORTER-kova-v1");
  EXPECT_EQ(link.context_size, 0u);
  link.fail = LinkFailure::Unsupported;
  EXPECT_EQ(export_channel_binding(link).error().message(), "internal: TLS exporter: not supported by the link");
}

class FailingRandom final : public kova_trust::RandomSource {
 public:
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t>) override {
    return std::unexpected(kova_trust::RandomFailure{});
  }
};

TEST(SessionId, FreshOrInternalError) {
  auto a = new_session_id(kova_trust::system_random_source());
  auto b = new_session_id(kova_trust::system_random_source());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  FailingRandom failing;
  EXPECT_EQ(new_session_id(failing).error(), ErrorKind::internal("key store: system random failed"));
}

TEST(HostHello, CarriesTheHostListNotTheIntersection) {
  const auto host = *negotiate_features(host_feature_list(false, false));
  // Only three bytes are given, yet the hello must carry all 16.
  const SessionId id{1, 2, 3};
  const std::vector<AuthMethod> offered = {AuthMethod::AUTH_METHOD_APPROVAL};
  const std::vector<std::uint8_t> cert = {9, 9};
  auto message = build_host_hello(cert, id, offered, host);
  ASSERT_TRUE(message.has_hello());
  EXPECT_FALSE(message.has_scope());
  const auto& hello = message.hello();
  EXPECT_EQ(hello.app_version(), "0.1.0");
  EXPECT_EQ(hello.platform(), kova::v1::Platform::PLATFORM_MACOS);
  EXPECT_EQ(hello.opaque_suite(), 1u);
  EXPECT_EQ(hello.session_id().size(), 16u);
  EXPECT_EQ(hello.device_cert(), "\x09\x09");
  EXPECT_EQ(hello.auth_methods(), offered);
  ASSERT_EQ(hello.features_size(), host.size());
  // Id 1 at the front and 48 at the back pin the order of the sent list.
  EXPECT_EQ(kova_wire::enum_number(hello.features().front().feature()), 1);
  EXPECT_EQ(kova_wire::enum_number(hello.features().back().feature()), 48);
}

}  // namespace
}  // namespace kova_session
