/*
 * Checks when a viewer whose earlier approvals are on record may join without authenticating
 * again, and what such a join hands to the rest of the handshake. The admission cases start from
 * context(), which offers approval and password under a view-and-audio ceiling, and change one
 * condition at a time. Stored records and the console check go into check_join_admission, whose
 * variant answer is NoMatch, NotCovered or Admitted. The other two tests cover the conditions for
 * a session handle and the result built for an admitted viewer.
 */
#include <gtest/gtest.h>

#include "kova_session/handshake/join_admission.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using testing::kViewAudio;

using Bytes = std::vector<std::uint8_t>;

// Gives the same answer whatever four bytes it is asked about, so a test can flip present between
// two calls and change nothing else.
class FakeConsole final : public ConsoleCheck {
 public:
  bool present = true;
  bool console_check(std::span<const std::uint8_t, 4>) const override { return present; }
};

// First field of the records below. It ties a record to a method, and the record counts only while
// that method is among offered_methods.
constexpr std::uint32_t kApproval = 1, kPassword = 2, kGrant = 4;
const Permissions kViewControl{.view = true, .control = true};

JoinContext context() {
  JoinContext c;
  c.ceiling = kViewAudio;
  c.offered_methods = {AuthMethod::AUTH_METHOD_APPROVAL, AuthMethod::AUTH_METHOD_PASSWORD};
  c.wall_clock_s = 1000;
  return c;
}

TEST(JoinSessionHandle, OnlyWithSessionsNegotiatedSixteenBytesAndAKey) {
  const Bytes handle(16, 1), key(91, 2);
  EXPECT_TRUE(join_session_handle(handle, {{48, 1}}, key));
  EXPECT_FALSE(join_session_handle(Bytes(15, 1), {{48, 1}}, key));
  EXPECT_FALSE(join_session_handle(Bytes(17, 1), {{48, 1}}, key));
  EXPECT_FALSE(join_session_handle(handle, {{48, 1}}, {}));
  // A pair with value 0 counts the same as having no pair at all, which the next line checks.
  EXPECT_FALSE(join_session_handle(handle, {{48, 0}}, key));
  EXPECT_FALSE(join_session_handle(handle, {}, key));
}

TEST(CheckJoinAdmission, MatchingCoverageAndConsole) {
  FakeConsole console;
  const Permissions with_audio{.view = true, .control = true, .audio = true};
  EXPECT_TRUE(std::holds_alternative<join::NoMatch>(check_join_admission(std::nullopt, context(), console)));

  // Records covering view and control do not admit a view-and-audio viewer.
  auto partial = check_join_admission(std::vector<GrantRecord>{{kApproval, kViewControl, kViewControl}}, context(),
                                      console);
  ASSERT_TRUE(std::holds_alternative<join::NotCovered>(partial));
  EXPECT_EQ(std::get<join::NotCovered>(partial).covered, kViewControl);

  // With audio added they do, granting only the ceiling's flags of the union.
  auto full = check_join_admission(
      std::vector<GrantRecord>{{kPassword, kViewControl, kViewControl}, {kApproval, with_audio, Permissions{.view = true}}},
      context(), console);
  // The second fields together hold view, control and audio, which covers the ceiling. The third
  // fields together hold view and control, and cutting those to the ceiling leaves view.
  ASSERT_TRUE(std::holds_alternative<join::Admitted>(full));
  EXPECT_EQ(std::get<join::Admitted>(full).granted, Permissions{.view = true});
  EXPECT_EQ(std::get<join::Admitted>(full).method, AuthMethod::AUTH_METHOD_APPROVAL);

  // A password record stops matching once password login is not offered.
  JoinContext no_password = context();
  no_password.offered_methods = {AuthMethod::AUTH_METHOD_APPROVAL};
  EXPECT_TRUE(std::holds_alternative<join::NoMatch>(
      check_join_admission(std::vector<GrantRecord>{{kPassword, with_audio, with_audio}}, no_password, console)));

  // A device-grant record matches only while the grant is valid.
  JoinContext grant = context();
  grant.offered_methods.push_back(AuthMethod::AUTH_METHOD_DEVICE_GRANT);
  const std::vector<GrantRecord> grant_record{{kGrant, with_audio, with_audio}};
  // Offering the method is not enough: the context holds no grant yet.
  EXPECT_TRUE(std::holds_alternative<join::NoMatch>(check_join_admission(grant_record, grant, console)));
  // The clock stands at 1000, so a grant ending at 1000 is already over, while 1001 below still
  // counts.
  grant.grant = GrantSnapshot{with_audio, 1000};
  EXPECT_TRUE(std::holds_alternative<join::NoMatch>(check_join_admission(grant_record, grant, console)));
  grant.grant = GrantSnapshot{with_audio, 1001};
  EXPECT_TRUE(std::holds_alternative<join::Admitted>(check_join_admission(grant_record, grant, console)));

  // Nobody (or somebody else) at the console: authenticate as usual.
  console.present = false;
  // Same record and grant as the admitted case just above, so the console answer alone turns it
  // down.
  EXPECT_TRUE(std::holds_alternative<join::NoMatch>(check_join_admission(grant_record, grant, console)));
}

TEST(JoinAdmissionResult, CarriesNoGrantAndInheritsEverything) {
  // The prompt already carries an ok result, and both the empty grant id and store_grant being
  // false show that joining creates no new device grant.
  auto r = join_admission_result(kViewAudio, AuthMethod::AUTH_METHOD_PASSWORD);
  EXPECT_TRUE(r.prompt.result().ok());
  EXPECT_TRUE(r.prompt.result().grant_id().empty());
  EXPECT_EQ(r.prompt.result().grant_scope(), kova::v1::GrantScope::GRANT_SCOPE_UNSPECIFIED);
  EXPECT_EQ(r.success.inherited, kViewAudio);
  EXPECT_FALSE(r.success.store_grant);
}

}  // namespace
}  // namespace kova_session
