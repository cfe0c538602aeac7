/*
 * Checks how an approval prompt becomes a decision and how that decision is held against the
 * prompt again. make_decision builds an ApprovalDecision from a PendingApproval, a boot id and the
 * user's choice; match_decision then reports whether run, request, session or console epoch
 * differs, and granted_permissions cuts the result down to the prompt's maximum. Apart from the
 * permissions_within table, the tests start from pending() and repeat its values in their
 * expectations, so the two have to change together.
 */
#include "kova_wire/local/approval.hpp"

#include <gtest/gtest.h>

namespace kova_wire::local {
namespace {

using kova::local::v1::ApprovalDecision;
using kova::local::v1::PendingApproval;
using kova::v1::Permissions;

const std::string kBoot(16, 'b');

Permissions flags(bool view, bool control, bool clipboard) {
  Permissions p;
  p.set_view(view);
  p.set_control(control);
  p.set_clipboard(clipboard);
  return p;
}

// maximum lacks control, and tests below ask for it and expect it to be dropped. session is a
// nested message that can be absent, whereas a decision names its session in a plain string.
PendingApproval pending() {
  PendingApproval p;
  p.set_request(std::string(32, 'r'));
  p.mutable_session()->set_session(std::string(16, 's'));
  p.set_maximum(flags(true, false, true));
  p.set_console_epoch(9);
  p.set_expires_monotonic_us(5'000'000);
  return p;
}

TEST(LocalApprovalDecision, AppFormsTheDecisionFromThePrompt) {
  const PendingApproval p = pending();
  // control is not in maximum: it is not asked for.
  const ApprovalDecision accept = make_decision(p, kBoot, true, flags(true, true, false), true);
  EXPECT_EQ(accept.daemon_boot_id(), kBoot);
  EXPECT_EQ(accept.request(), p.request());
  EXPECT_EQ(accept.session(), std::string(16, 's'));
  EXPECT_EQ(accept.console_epoch(), 9u);
  EXPECT_TRUE(accept.accept());
  ASSERT_TRUE(accept.has_permissions());
  EXPECT_EQ(accept.permissions(), flags(true, false, false));
  EXPECT_TRUE(accept.remember_user_scoped_device());

  // A refusal drops the permissions and the remember flag although both are passed in, but it
  // still names the prompt and so can be matched to it.
  const ApprovalDecision refuse = make_decision(p, kBoot, false, flags(true, true, true), true);
  EXPECT_FALSE(refuse.accept());
  EXPECT_FALSE(refuse.has_permissions());
  EXPECT_FALSE(refuse.remember_user_scoped_device());
  EXPECT_EQ(match_decision(refuse, kBoot, p), DecisionMatch::Matches);
}

TEST(LocalApprovalDecision, BindsToTheRequestOnScreen) {
  const PendingApproval head = pending();
  PendingApproval without_session = head;
  without_session.clear_session();

  // Starts from a decision that matches head and lets the row change one field, so a mismatch can
  // be traced to that field.
  const auto decision = [&](auto change) {
    ApprovalDecision d = make_decision(head, kBoot, true, Permissions{}, false);
    change(d);
    return d;
  };
  const struct {
    const char* name;
    ApprovalDecision decision;
    // This is a reference, so head and without_session must outlive the table.
    const PendingApproval& head;
    DecisionMatch expected;
  } table[] = {
      {"all fields match", decision([](auto&) {}), head, DecisionMatch::Matches},
      {"15-byte boot id", decision([](auto& d) { d.set_daemon_boot_id(std::string(15, 'b')); }),
       head, DecisionMatch::OtherRun},
      {"previous run", decision([](auto& d) { d.set_daemon_boot_id(std::string(16, 'a')); }), head,
       DecisionMatch::OtherRun},
      {"31-byte request", decision([](auto& d) { d.set_request(std::string(31, 'r')); }), head,
       DecisionMatch::OtherRequest},
      {"another request", decision([](auto& d) { d.set_request(std::string(32, 'q')); }), head,
       DecisionMatch::OtherRequest},
      {"another session", decision([](auto& d) { d.set_session(std::string(16, 't')); }), head,
       DecisionMatch::OtherSession},
      {"session named where the head has none", decision([](auto&) {}), without_session,
       DecisionMatch::OtherSession},
      {"empty session where the head has none", decision([](auto& d) { d.set_session(""); }),
       without_session, DecisionMatch::Matches},
      {"old console epoch", decision([](auto& d) { d.set_console_epoch(8); }), head,
       DecisionMatch::OtherEpoch},
  };
  for (const auto& row : table) {
    EXPECT_EQ(match_decision(row.decision, kBoot, row.head), row.expected) << row.name;
  }
}

TEST(LocalApprovalDecision, GrantsOnlyWhatMaximumAllows) {
  const PendingApproval p = pending();
  ApprovalDecision d = make_decision(p, kBoot, true, Permissions{}, false);
  d.set_permissions(flags(true, true, true));  // a client that ignores maximum
  EXPECT_EQ(granted_permissions(d, p), flags(true, false, true));

  d.clear_permissions();  // an accept without permissions admits with none
  EXPECT_EQ(granted_permissions(d, p), Permissions{});

  // Permissions are set again so that the refusal alone explains the empty result.
  d.set_permissions(flags(true, true, true));
  d.set_accept(false);
  EXPECT_EQ(granted_permissions(d, p), Permissions{});
}

TEST(LocalApprovalDecision, PermissionsWithin) {
  // Every wanted flag must be held: wanting nothing passes, equal sets pass, and one missing flag
  // fails.
  const struct {
    Permissions wanted;
    Permissions held;
    bool within;
  } table[] = {
      {Permissions{}, flags(true, true, true), true},
      {flags(true, false, false), flags(true, true, false), true},
      {flags(true, true, false), flags(true, true, false), true},
      {flags(false, false, true), flags(true, true, false), false},
      {flags(true, false, false), Permissions{}, false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(permissions_within(row.wanted, row.held), row.within);
  }
}

TEST(LocalApprovalDecision, TimeLeft) {
  const PendingApproval p = pending();
  EXPECT_EQ(time_left_us(p, 1'000'000), 4'000'000u);
  // At the deadline nothing is left, and 4'000'000 microseconds after it the result stays 0
  // instead of wrapping to a huge unsigned number.
  EXPECT_EQ(time_left_us(p, 5'000'000), 0u);
  EXPECT_EQ(time_left_us(p, 9'000'000), 0u);
}

}  // namespace
}  // namespace kova_wire::local
