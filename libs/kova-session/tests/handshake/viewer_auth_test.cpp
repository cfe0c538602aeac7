// The authentication steps, with OPAQUE logins made by the viewer-side client
// of the trust library (registration and KE1/KE3 use its fast test stretch).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_credential_store.hpp"
#include "kova_session/handshake/viewer_auth.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using testing::kViewAudio;

using kova::v1::AuthFailure;
using kova::v1::AuthReply;
using Bytes = std::vector<std::uint8_t>;
using testing::FakeCredentialStore;

// Stands for the host's key wherever one is needed: it feeds the account context in registration,
// in the fixture's store and in the client's finish. These must agree, or a right secret would not
// open its envelope.
const Bytes kHostSpki(91, 0x33);
const Bytes kViewerKey(91, 0x55);
// Wall-clock seconds for grant expiry, TOTP checks and device trust. Lockout times come from at()
// instead, so a test can move one clock while the other stands still.
constexpr std::uint64_t kWall = 1'700'000'000;
// The flags are positional, so a permission added to the struct needs another true here or this
// stops meaning everything.
const Permissions kAll{true, true, true, true, true, true, true, true, true, true, true};

// Takes seconds as a double so that tests can use fractions such as at(103.5). The 100 hour offset
// keeps at(0) far from the clock's zero, so looking back an hour from it still gives a time after
// zero.
MonoInstant at(double s) {
  return MonoInstant{} + std::chrono::hours(100) +
         std::chrono::duration_cast<MonoDuration>(std::chrono::duration<double>(s));
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Makes the host's stored record for a secret without running a registration exchange. The stretch
// and the account context must be the same as those opaque_start hands to client_finish, or logins
// with the right secret would fail.
kova_trust::OpaqueRecord register_secret(std::string_view secret) {
  auto record = kova_trust::opaque_server_core(bytes_of(secret), kova_trust::crypto::account_context(kHostSpki),
                                               kova_trust::system_random_source(), kova_trust::identity_stretch);
  EXPECT_TRUE(record);
  return *record;
}

AuthReply method_reply(AuthMethod m) {
  AuthReply r;
  r.set_method(m);
  return r;
}
// With false the reply still carries the cancel field but asks for nothing. The table below
// expects that to be refused as an unexpected step, not taken as a cancellation.
AuthReply cancel(bool value = true) {
  AuthReply r;
  r.set_cancel(value);
  return r;
}
AuthReply totp(std::string code, bool trust = false) {
  AuthReply r;
  r.mutable_second_factor()->set_totp_code(std::move(code));
  r.mutable_second_factor()->set_trust_device(trust);
  return r;
}
// The length is not checked here, so tests can also send a KE3 that is too short.
AuthReply opaque_finish(const Bytes& ke3) {
  AuthReply r;
  r.mutable_opaque_finish()->set_ke3(std::string(ke3.begin(), ke3.end()));
  return r;
}

// What an outcome amounts to, for comparing against a table.
struct Seen {
  Seen() = default;
  // Left non-explicit so that table rows and return statements can write {"Continue"} or {"Fail",
  // failure, retry, reason}. Parts left out mean no failure, no wait and no reason.
  Seen(std::string k, AuthFailure f = AuthFailure::AUTH_FAILURE_NONE, std::uint32_t retry = 0, std::string r = {})
      : kind(std::move(k)), failure(f), retry_after_s(retry), reason(std::move(r)) {}
  std::string kind;  // Continue, NeedApproval, Authenticated, Fail, Nothing
  AuthFailure failure = AuthFailure::AUTH_FAILURE_NONE;
  std::uint32_t retry_after_s = 0;
  std::string reason;
  bool operator==(const Seen&) const = default;
};

// For answers that admit nobody; the permissions and the remember flag keep their defaults.
ApprovalAnswer answer(ApprovalAnswer::Kind kind) {
  ApprovalAnswer a;
  a.kind = kind;
  return a;
}

// Flattens an outcome into plain values and checks, on the way, rules that hold for its kind.
// Every test that goes through here therefore also checks those rules.
Seen seen(const AuthOutcome& o) {
  return std::visit(
      [](const auto& v) -> Seen {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, outcome::Continue>) {
          // A Continue with a result is a refusal the viewer may follow with another step. Without
          // a result it is an ordinary prompt, and then no refusal text may be set. A wrong TOTP
          // code below the limit is of the second sort: its prompt carries a wrong flag, so it
          // shows here as a plain Continue.
          if (v.prompt.has_result()) {
            return {"Continue", v.prompt.result().failure(), v.prompt.result().retry_after_s(), v.refusal};
          }
          EXPECT_TRUE(v.refusal.empty());
          return {"Continue"};
        } else if constexpr (std::is_same_v<T, outcome::NeedApproval>) {
          return {"NeedApproval"};
        } else if constexpr (std::is_same_v<T, outcome::Authenticated>) {
          return {"Authenticated"};
        } else if constexpr (std::is_same_v<T, outcome::Fail>) {
          // A failure must not claim success or name any permissions, whatever its cause.
          EXPECT_FALSE(v.prompt.result().ok());
          EXPECT_FALSE(v.prompt.result().has_granted());
          return {"Fail", v.prompt.result().failure(), v.prompt.result().retry_after_s(), v.reason};
        } else {
          return {"Nothing"};
        }
      },
      o);
}

// Holds the services that a test's login states share: credentials, lockout counts and trusted
// devices. GoogleTest builds a new fixture for each test, so none of this leaks between tests. The
// members are public because lambdas in the test bodies reach them through a ViewerAuthTest
// reference, which protected access would not allow from a derived class.
class ViewerAuthTest : public ::testing::Test {
 public:
  ViewerAuthTest() : creds_(std::make_shared<FakeCredentialStore>(kova_trust::crypto::account_context(kHostSpki))) {}

  // Builds a state at the start of the exchange, with no grant. States made in one test share the
  // same lockout and credentials, so failures in one can lock another. A test that replaces
  // lockout_ must do so before it calls this.
  AuthState make_state(const Bytes& viewer_key = kViewerKey) {
    AuthState s;
    s.display_name = "Ada's laptop";
    // Mixed into the OPAQUE context on both sides, which ties a login to one link. A test changes
    // these bytes to play a different link.
    s.exporter_binding = Bytes(32, 0x77);
    // Organisation policy is left out on purpose: the table below relies on its being refused as
    // not admitted.
    s.offered_methods = {AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
                         AuthMethod::AUTH_METHOD_ONE_TIME_CODE, AuthMethod::AUTH_METHOD_APPROVAL};
    s.viewer_key = viewer_key;
    s.account_binding = {0, 0, 1, 245};
    s.host_key = kHostSpki;
    s.wall_clock_s = kWall;
    s.purpose = 1;
    s.approval_timeout = std::chrono::seconds(30);
    s.services = {creds_, lockout_, trusted_, nullptr};
    return s;
  }

  // A viewer's OPAQUE login: KE1, the host's answer, and the KE3 that the
  // client can make from it (none when the secret did not open the envelope).
  struct Opaque {
    AuthOutcome start;
    std::optional<Bytes> ke3;
  };
  // Plays the viewer up to the point where KE3 would be sent, and leaves the sending to the
  // caller. That gap lets tests interleave two logins, send a KE3 on the wrong link or drop the
  // exchange. The state s has already moved on when this returns.
  Opaque opaque_start(AuthState& s, std::string_view secret, AuthMethod kind = AuthMethod::AUTH_METHOD_PASSWORD,
                      MonoInstant now = at(0), std::uint32_t suite = 1) {
    auto client = kova_trust::opaque::client_start(bytes_of(secret), kova_trust::system_random_source());
    AuthReply r;
    r.mutable_opaque_init()->set_secret(kind);
    r.mutable_opaque_init()->set_ke1(std::string(client->ke1.begin(), client->ke1.end()));
    r.mutable_opaque_init()->set_suite(suite);
    Opaque out{run_viewer_auth(s, r, now), std::nullopt};
    const auto* c = std::get_if<outcome::Continue>(&out.start);
    // The host refused the start, so there is no KE2 to finish with and ke3 stays empty.
    if (!c || !c->prompt.has_opaque_start()) return out;
    // The client must derive the same digest as the host. The link binding, both keys, the purpose
    // and the kind of secret all go in, so a change to any one of them on one side only makes the
    // login fail.
    const auto context = kova_trust::crypto::auth_digest(s.exporter_binding, kHostSpki, s.viewer_key,
                                                         static_cast<std::uint32_t>(s.purpose),
                                                         static_cast<std::uint32_t>(kova_wire::enum_number(kind)));
    const std::string& ke2 = c->prompt.opaque_start().ke2();
    auto finished = kova_trust::opaque::client_finish(
        *client, bytes_of(secret), bytes_of(ke2),
        kova_trust::opaque::Identities::of(kova_trust::crypto::account_context(kHostSpki)), context,
        kova_trust::identity_stretch);
    // The client finds out here that its secret is wrong: client_finish gives nothing, and the
    // empty ke3 tells the caller so.
    if (finished) out.ke3 = Bytes(finished->ke3.begin(), finished->ke3.end());
    return out;
  }

  // A full password attempt; a wrong secret sends a made-up KE3.
  AuthOutcome password_attempt(AuthState& s, std::string_view secret, MonoInstant now,
                               AuthMethod kind = AuthMethod::AUTH_METHOD_PASSWORD) {
    // Both messages are sent at the same instant, so a lock that shows at the start and one caused
    // by the finish are reported against the same time.
    Opaque o = opaque_start(s, secret, kind, now);
    // Returns early only when the start ended the exchange, as a lockout does. A start refused
    // with a Continue still goes on to send a KE3, so tests of such refusals must call
    // opaque_start themselves.
    if (!std::holds_alternative<outcome::Continue>(o.start)) return std::move(o.start);
    return run_viewer_auth(s, opaque_finish(o.ke3.value_or(Bytes(64, 0))), now);
  }

  std::shared_ptr<FakeCredentialStore> creds_;
  std::shared_ptr<kova_trust::Lockout> lockout_ = std::make_shared<kova_trust::Lockout>();
  std::shared_ptr<kova_trust::TrustedDevices> trusted_ = std::make_shared<kova_trust::TrustedDevices>();
};

TEST_F(ViewerAuthTest, FullOpaqueLoginsWithThePasswordAndTheOneTimeCode) {
  creds_->password = register_secret("correct horse");
  creds_->one_time_code = register_secret("483920");
  // What a password or code login may give when nobody is at the host. The purpose set below then
  // cuts it down.
  creds_->unattended = Permissions{.view = true, .control = true, .files = true};

  AuthState s = make_state();
  s.purpose = 2;  // files only
  Opaque wrong = opaque_start(s, "wrong horse");
  EXPECT_FALSE(wrong.ke3);  // the viewer learns it from KE2 alone
  EXPECT_EQ(seen(run_viewer_auth(s, opaque_finish(Bytes(64, 1)), at(1))).failure,
            AuthFailure::AUTH_FAILURE_WRONG_SECRET);

  // The same state is used again: a wrong secret below the limit puts the exchange back where a
  // new login can start.
  Opaque right = opaque_start(s, "correct horse", AuthMethod::AUTH_METHOD_PASSWORD, at(2));
  ASSERT_TRUE(right.ke3);
  auto done = run_viewer_auth(s, opaque_finish(*right.ke3), at(2));
  ASSERT_TRUE(std::holds_alternative<outcome::Authenticated>(done));
  const AuthSuccess& success = std::get<outcome::Authenticated>(done).success;
  EXPECT_EQ(success.method, AuthMethod::AUTH_METHOD_PASSWORD);
  // View, control and files are allowed unattended, purpose 2 allows files, and what both allow is
  // files alone.
  EXPECT_EQ(success.granted, Permissions{.files = true});  // unattended limited by the ceiling
  EXPECT_FALSE(success.grant_id);
  EXPECT_TRUE(std::holds_alternative<StepDone>(s.step));

  // A KE3 made for another link's binding fails.
  AuthState other = make_state();
  Opaque o = opaque_start(other, "correct horse");
  ASSERT_TRUE(o.ke3);
  AuthState third = make_state();
  third.exporter_binding = Bytes(32, 0x78);
  (void)opaque_start(third, "correct horse");
  // The third viewer has its own KE2 outstanding, so the step itself is the expected one and the
  // KE3 is what fails. Without that start the answer would be an unexpected step with a policy
  // failure.
  EXPECT_EQ(seen(run_viewer_auth(third, opaque_finish(*o.ke3), at(3))).failure,
            AuthFailure::AUTH_FAILURE_WRONG_SECRET);

  // A one-time code serves once.
  AuthState first = make_state();
  EXPECT_EQ(seen(password_attempt(first, "483920", at(4), AuthMethod::AUTH_METHOD_ONE_TIME_CODE)).kind,
            "Authenticated");
  // The successful login took the code out of the store. The next viewer still gets a KE2 but can
  // only end with a wrong secret.
  EXPECT_FALSE(creds_->one_time_code);
  AuthState second = make_state(Bytes(91, 0x66));
  EXPECT_EQ(seen(password_attempt(second, "483920", at(5), AuthMethod::AUTH_METHOD_ONE_TIME_CODE)).failure,
            AuthFailure::AUTH_FAILURE_WRONG_SECRET);
}

// Runs one table over the whole exchange. Each row prepares a state, feeds it replies in order and
// compares the last outcome, so the earlier replies only bring the state to the step under test.
TEST_F(ViewerAuthTest, OnlyThePathsOfTheExchangeAuthenticate) {
  creds_->password = register_secret("pw");
  creds_->totp_code = "123456";
  struct Case {
    const char* name;
    std::function<void(ViewerAuthTest&, AuthState&)> setup;
    std::vector<std::function<AuthOutcome(ViewerAuthTest&, AuthState&)>> replies;  // the last outcome counts
    Seen expected;
  };
  using Step = std::function<AuthOutcome(ViewerAuthTest&, AuthState&)>;
  const auto send = [](AuthReply r) -> Step {
    return [r](ViewerAuthTest&, AuthState& s) { return run_viewer_auth(s, r, at(0)); };
  };
  // Counts as one step of a row but sends both OPAQUE messages. If the first ends the exchange,
  // its outcome is the step's outcome.
  const auto login = [](std::string secret) -> Step {
    return [secret](ViewerAuthTest& t, AuthState& s) { return t.password_attempt(s, secret, at(0)); };
  };
  // Needed for rows where the host refuses the start but lets the viewer go on. The full login
  // would then send a KE3 with no exchange open, and its unexpected step would hide the refusal
  // the row is about.
  const auto login_start = [](std::string secret) -> Step {
    return [secret](ViewerAuthTest& t, AuthState& s) { return std::move(t.opaque_start(s, secret).start); };
  };
  // The host user's answer does not come from the viewer, so it enters through its own function
  // and not as a reply.
  const auto approve = [](ApprovalAnswer a) -> Step {
    return [a](ViewerAuthTest&, AuthState& s) { return approval_outcome_text(s, a); };
  };
  const auto grant = [](std::optional<std::uint64_t> expiry) {
    return [expiry](ViewerAuthTest&, AuthState& s) { s.grant = GrantSnapshot{kAll, expiry}; };
  };
  // Changes the store that all rows share, which is why the loop below sets the code again before
  // each row.
  const auto no_totp = [](ViewerAuthTest& t, AuthState&) { t.creds_->totp_code.reset(); };
  const auto none = [](ViewerAuthTest&, AuthState&) {};
  const ApprovalAnswer accepted{ApprovalAnswer::Kind::Accepted, kAll, false};
  const Seen ok{"Authenticated"};
  // A reply that does not fit the current step ends the exchange. The policy helper below has the
  // same failure code but the kind Continue, so the kind is what tells a viewer whether it may try
  // again.
  const Seen unexpected_step{"Fail", AuthFailure::AUTH_FAILURE_POLICY, 0, "unexpected authentication step"};
  const Seen cancelled{"Fail", AuthFailure::AUTH_FAILURE_DENIED, 0, "viewer cancelled"};
  // A refused step the viewer may follow with another, and why.
  const auto policy = [](std::string why) { return Seen{"Continue", AuthFailure::AUTH_FAILURE_POLICY, 0, std::move(why)}; };
  const auto revoked = [](std::string why) { return Seen{"Continue", AuthFailure::AUTH_FAILURE_REVOKED, 0, std::move(why)}; };
  // The method is configured but not offered, which is how the host can say that no password is
  // set instead of that its access mode admits none.
  const auto password_unset = [](ViewerAuthTest&, AuthState& s) {
    s.configured_methods = {AuthMethod::AUTH_METHOD_PASSWORD, AuthMethod::AUTH_METHOD_APPROVAL};
    s.offered_methods = {AuthMethod::AUTH_METHOD_APPROVAL};
  };

  // Rows come in pairs that differ in one thing. A grant that expires at kWall + 1 still works,
  // while one that expires at kWall has already expired, so the expiry second itself is outside
  // the grant. A password login stops at the second factor only while the store has a TOTP code. A
  // second approval request is ignored while the first is waiting, but a cancel is not.
  const Case cases[] = {
      {"grant, no TOTP", [&](auto& t, auto& s) { grant(std::nullopt)(t, s), no_totp(t, s); },
       {send(method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT))}, ok},
      {"grant then TOTP", grant(kWall + 1), {send(method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT)), send(totp("123456"))},
       ok},
      {"grant asks for TOTP", grant(std::nullopt), {send(method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT))}, {"Continue"}},
      {"expired grant", grant(kWall), {send(method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT))},
       revoked("the device grant has expired")},
      {"no grant", none, {send(method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT))},
       revoked("the host holds no device grant for this viewer's key")},
      {"password and TOTP", none, {login("pw"), send(totp("123456"))}, ok},
      {"password, no TOTP", no_totp, {login("pw")}, ok},
      {"password, TOTP wrong", none, {login("pw"), send(totp("654321"))}, {"Continue"}},
      {"password, then cancel at TOTP", none, {login("pw"), send(cancel())}, cancelled},
      {"password, then another login at TOTP", none, {login("pw"), login("pw")}, unexpected_step},
      {"wrong password", none, {login("nope")},
       {"Continue", AuthFailure::AUTH_FAILURE_WRONG_SECRET, 0, "wrong password"}},
      {"approval accepted", none, {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), approve(accepted)}, ok},
      {"approval ignores replies", none,
       {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)),
        approve(accepted)},
       ok},
      {"approval cancelled", none, {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), send(cancel())}, cancelled},
      {"approval denied", none,
       {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), approve(answer(ApprovalAnswer::Kind::Denied))},
       {"Fail", AuthFailure::AUTH_FAILURE_DENIED, 0, "denied"}},
      {"no one there", none,
       {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), approve(answer(ApprovalAnswer::Kind::NoOneThere))},
       {"Fail", AuthFailure::AUTH_FAILURE_NO_ONE_THERE, 0, "no one at the host"}},
      {"approval timed out", none,
       {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), approve(answer(ApprovalAnswer::Kind::TimedOut))},
       {"Fail", AuthFailure::AUTH_FAILURE_TIMEOUT, 0, "approval timed out"}},
      {"host busy", none, {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL)), approve(answer(ApprovalAnswer::Kind::Busy))},
       {"Fail", AuthFailure::AUTH_FAILURE_BUSY, 0, "host busy"}},
      {"answer without a request", none, {approve(accepted)}, {"Nothing"}},
      {"password as a method", none, {send(method_reply(AuthMethod::AUTH_METHOD_PASSWORD))},
       policy("a password login starts with its OPAQUE exchange, not with a choice of method")},
      {"method 9", none, {send(method_reply(kova_wire::enum_from_number<AuthMethod>(9)))},
       policy("the viewer named no sign-in method the host knows")},
      {"org policy", none, {send(method_reply(AuthMethod::AUTH_METHOD_ORG_POLICY))},
       policy("the host's access mode admits no organisation policy")},
      {"approval not offered", [](auto&, AuthState& s) { s.offered_methods = {AuthMethod::AUTH_METHOD_PASSWORD}; },
       {send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL))}, policy("the host's access mode admits no approval")},
      {"password the access mode admits and the host has not set", password_unset, {login_start("pw")},
       policy("the host has no password set")},
      {"password the access mode does not admit", [](auto&, AuthState& s) { s.offered_methods = {}; },
       {login_start("pw")}, policy("the host's access mode admits no password")},
      {"cancel false", none, {send(cancel(false))}, unexpected_step},
      {"empty reply", none, {send(AuthReply{})}, unexpected_step},
      {"finish without start", none, {send(opaque_finish(Bytes(64, 0)))}, unexpected_step},
      {"TOTP without first factor", none, {send(totp("123456"))}, unexpected_step},
      {"cancel at start", none, {send(cancel())}, cancelled},
      {"after done", none, {send(cancel()), send(method_reply(AuthMethod::AUTH_METHOD_APPROVAL))}, {"Nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows use the same viewer key, so without a new lockout the failures of one row would count
    // in the next. It is replaced before make_state, which hands it to the state.
    lockout_ = std::make_shared<kova_trust::Lockout>();
    creds_->totp_code = "123456";
    AuthState s = make_state();
    c.setup(*this, s);
    std::optional<AuthOutcome> last;
    for (const auto& reply : c.replies) last = reply(*this, s);
    // Each row has at least one reply, so there is an outcome to read. A new row must keep to
    // that.
    const Seen got = seen(*last);
    // The fields are compared one by one so that a failing row shows which of them differs.
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.failure, c.expected.failure);
    EXPECT_EQ(got.retry_after_s, c.expected.retry_after_s);
    EXPECT_EQ(got.reason, c.expected.reason);
  }
}

TEST_F(ViewerAuthTest, OpaqueStartRefusalsAndAbandonment) {
  creds_->password = register_secret("pw");
  {
    AuthState s = make_state();
    EXPECT_EQ(seen(opaque_start(s, "pw", AuthMethod::AUTH_METHOD_PASSWORD, at(0), 2).start).failure,
              AuthFailure::AUTH_FAILURE_POLICY);
    // A refused suite leaves the state where it was, and the same state can be tried again below.
    EXPECT_TRUE(std::holds_alternative<StepStart>(s.step));
    // Approval is an offered method but not a secret, so it cannot be named as the secret of an
    // OPAQUE login.
    EXPECT_EQ(seen(opaque_start(s, "pw", AuthMethod::AUTH_METHOD_APPROVAL).start).failure,
              AuthFailure::AUTH_FAILURE_POLICY);
    // A malformed KE1 ends the exchange and is not counted.
    AuthReply bad;
    // The method and the suite are valid here, which leaves KE1 as the only thing wrong with the
    // message.
    bad.mutable_opaque_init()->set_secret(AuthMethod::AUTH_METHOD_PASSWORD);
    bad.mutable_opaque_init()->set_ke1("short");
    bad.mutable_opaque_init()->set_suite(1);
    const Seen got = seen(run_viewer_auth(s, bad, at(0)));
    EXPECT_EQ(got.kind, "Fail");
    EXPECT_EQ(got.reason, "malformed OPAQUE KE1");
  }
  {
    // A one-time code while none is set still gets a KE2; the finish fails.
    AuthState s = make_state();
    s.offered_methods.push_back(AuthMethod::AUTH_METHOD_ONE_TIME_CODE);
    Opaque o = opaque_start(s, "000000", AuthMethod::AUTH_METHOD_ONE_TIME_CODE);
    // The viewer cannot tell from the reply that no code is set: it gets a KE2 of the usual suite
    // and merely fails to open it.
    ASSERT_TRUE(std::get<outcome::Continue>(o.start).prompt.has_opaque_start());
    EXPECT_EQ(std::get<outcome::Continue>(o.start).prompt.opaque_start().suite(), 1u);
    EXPECT_FALSE(o.ke3);
    // A KE3 of 63 bytes is a wrong secret.
    EXPECT_EQ(seen(run_viewer_auth(s, opaque_finish(Bytes(63, 0)), at(0))).failure,
              AuthFailure::AUTH_FAILURE_WRONG_SECRET);
  }
  {
    // Anything else while KE3 is due ends the exchange.
    AuthState s = make_state();
    (void)opaque_start(s, "pw");
    // Approval is offered and would be accepted at the start. It is refused here because only a
    // KE3 may follow a KE2.
    const Seen got = seen(run_viewer_auth(s, method_reply(AuthMethod::AUTH_METHOD_APPROVAL), at(0)));
    EXPECT_EQ(got.kind, "Fail");
    EXPECT_EQ(got.failure, AuthFailure::AUTH_FAILURE_POLICY);
    EXPECT_EQ(got.reason, "OPAQUE exchange abandoned");
    EXPECT_TRUE(std::holds_alternative<StepDone>(s.step));
  }
}

TEST_F(ViewerAuthTest, LockoutBoundariesOnAnExplicitClock) {
  creds_->password = register_secret("pw");
  // Four wrong passwords do not lock; the fifth locks for 300 s.
  AuthState s = make_state();
  // One state serves all four attempts, at 0 to 3 s, as each wrong password lets the viewer start
  // again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen(password_attempt(s, "no", at(i))).failure, AuthFailure::AUTH_FAILURE_WRONG_SECRET) << i;
  }
  Seen fifth = seen(password_attempt(s, "no", at(4)));
  EXPECT_EQ(fifth.kind, "Fail");
  EXPECT_EQ(fifth.failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
  EXPECT_EQ(fifth.retry_after_s, 300u);
  EXPECT_EQ(fifth.reason, "locked out");
  // Even the right password is refused during the lock, and not counted.
  AuthState again = make_state();
  // The fifth failure came at 4 s, so the lock runs to 304 s. At 103.5 s there are 200.5 s left,
  // which are reported as 200 whole seconds.
  Seen locked = seen(password_attempt(again, "pw", at(103.5)));
  EXPECT_EQ(locked.failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
  EXPECT_EQ(locked.retry_after_s, 200u);
  // After the lock, a right password passes, but does not shorten the next
  // lock: five more failures lock for 600 s.
  AuthState after = make_state();
  // Without a second factor the password alone completes the login, so the check at 305 s sees a
  // whole success, one second after the lock ends.
  creds_->totp_code.reset();
  EXPECT_EQ(seen(password_attempt(after, "pw", at(305))).kind, "Authenticated");
  Seen next;
  // Each attempt has a state of its own, so the count can only come from the shared lockout, under
  // the common viewer key. A viewer gains nothing by reconnecting.
  for (int i = 0; i < 5; ++i) {
    AuthState t = make_state();
    next = seen(password_attempt(t, "no", at(310 + i)));
  }
  EXPECT_EQ(next.failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
  EXPECT_EQ(next.retry_after_s, 600u);
}

TEST_F(ViewerAuthTest, FailuresOutsideTheWindowNeverLock) {
  creds_->password = register_secret("pw");
  // With failures 600 s apart, five never fall close enough together to lock the key. Eight are
  // also too few for the host-wide limit, so each one is answered as a plain wrong secret.
  for (int i = 0; i < 8; ++i) {
    AuthState s = make_state();
    EXPECT_EQ(seen(password_attempt(s, "no", at(600.0 * i))).failure, AuthFailure::AUTH_FAILURE_WRONG_SECRET) << i;
  }
}

TEST_F(ViewerAuthTest, HostWideLockSparesGrantHolders) {
  creds_->password = register_secret("pw");
  // Twenty grantless viewers fail once each within the hour; the twentieth is
  // still answered as a wrong secret.
  for (int i = 0; i < 20; ++i) {
    // A separate key for each viewer keeps every key at one failure, far below its own limit, so
    // only the host-wide count can grow.
    AuthState s = make_state(Bytes(91, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(seen(password_attempt(s, "no", at(i))).failure, AuthFailure::AUTH_FAILURE_WRONG_SECRET) << i;
  }
  AuthState grantless = make_state(Bytes(91, 0xee));
  const Seen refused = seen(password_attempt(grantless, "pw", at(30)));
  EXPECT_EQ(refused.failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
  // The twentieth failure came at 19 s and the lock lasts 3600 s from then. At 30 s, 11 s have
  // passed and 3589 remain.
  EXPECT_EQ(refused.retry_after_s, 3600u - 11u);
  // A viewer with a valid grant may still try its password.
  creds_->totp_code.reset();
  AuthState holder = make_state(Bytes(91, 0xef));
  // No expiry, so the grant is valid at any wall clock. The viewer signs in with its password
  // here; the grant only lifts the host-wide lock for it.
  holder.grant = GrantSnapshot{kAll, std::nullopt};
  EXPECT_EQ(seen(password_attempt(holder, "pw", at(31))).kind, "Authenticated");
  // An expired grant does not count as one.
  AuthState expired = make_state(Bytes(91, 0xf0));
  expired.grant = GrantSnapshot{kAll, kWall};
  // The grant ends at the state's own wall-clock second and so is no longer valid. The refusal
  // also shows that the success one second earlier did not lift the lock for others.
  EXPECT_EQ(seen(password_attempt(expired, "pw", at(32))).failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
}

TEST_F(ViewerAuthTest, WrongTotpCodesCountAndLock) {
  creds_->password = register_secret("pw");
  creds_->totp_code = "123456";
  AuthState s = make_state();
  // The password is right, so this is no failure. The state now waits for a code, and the lockout
  // count is still at zero.
  ASSERT_EQ(seen(password_attempt(s, "pw", at(0))).kind, "Continue");
  for (int i = 0; i < 4; ++i) {
    auto o = run_viewer_auth(s, totp("000000"), at(1 + i));
    ASSERT_TRUE(std::holds_alternative<outcome::Continue>(o)) << i;
    const auto& prompt = std::get<outcome::Continue>(o).prompt;
    // The viewer stays at the second factor and is asked again, with the offer to trust the device
    // repeated.
    EXPECT_TRUE(prompt.second_factor().wrong());
    EXPECT_TRUE(prompt.second_factor().can_trust_device());
  }
  // The code is checked at the state's wall clock, not the reply's time.
  EXPECT_EQ(creds_->last_totp_time, kWall);
  // Codes have the same limit as passwords: four wrong ones prompt again and the fifth locks for
  // 300 s and ends the exchange.
  const Seen fifth = seen(run_viewer_auth(s, totp("000000"), at(5)));
  EXPECT_EQ(fifth.failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);
  EXPECT_EQ(fifth.retry_after_s, 300u);
  EXPECT_TRUE(std::holds_alternative<StepDone>(s.step));
}

// Knowing the password buys no fresh guesses at the second factor: wrong
// codes keep counting across password logins, and only a whole success
// (password and code) clears them.
TEST_F(ViewerAuthTest, WrongTotpCodesCountAcrossPasswordLogins) {
  creds_->password = register_secret("pw");
  creds_->totp_code = "123456";
  int codes = 0;
  double t = 0;
  std::optional<Seen> locked;
  // A viewer holding a grant, whom the host-wide lock never stops.
  const auto holder = [&] {
    AuthState s = make_state();
    s.grant = GrantSnapshot{kAll, std::nullopt};
    return s;
  };
  // "Password, then four wrong codes", again and again, up to 40 codes.
  for (int round = 0; round < 10 && !locked; ++round) {
    AuthState s = holder();
    const Seen login = seen(password_attempt(s, "pw", at(t)));
    // A lock may show up as a refused login as well as at a code, so both are recorded.
    if (login.kind == "Fail") {
      locked = login;
      break;
    }
    ASSERT_EQ(login.kind, "Continue");
    for (int i = 0; i < 4 && !locked; ++i) {
      ++codes;
      t += 1;
      // The guesses run from 200001 upwards and never reach the right code.
      const Seen got = seen(run_viewer_auth(s, totp(std::to_string(200000 + codes)), at(t)));
      if (got.kind == "Fail") locked = got;
    }
  }
  ASSERT_TRUE(locked) << codes << " codes tried";
  EXPECT_EQ(codes, 5);
  EXPECT_EQ(*locked, (Seen{"Fail", AuthFailure::AUTH_FAILURE_LOCKED_OUT, 300, "locked out"}));
  AuthState refused = holder();
  EXPECT_EQ(seen(password_attempt(refused, "pw", at(t + 1))).failure, AuthFailure::AUTH_FAILURE_LOCKED_OUT);

  // After the lock: four wrong codes, then the right one. The success clears
  // them, so four more wrong codes in the next login do not lock.
  t += 400;
  // If the right code did not clear the count, the first wrong code of the second login would be
  // the fifth in a row and would lock.
  for (int login = 0; login < 2; ++login) {
    AuthState s = holder();
    ASSERT_EQ(seen(password_attempt(s, "pw", at(t))).kind, "Continue");
    for (int i = 0; i < 4; ++i) {
      t += 1;
      EXPECT_EQ(seen(run_viewer_auth(s, totp("000000"), at(t))).kind, "Continue") << login << " " << i;
    }
    if (login == 0) { EXPECT_EQ(seen(run_viewer_auth(s, totp("123456"), at(t))).kind, "Authenticated"); }
  }
}

// Wrong codes of sessions already at the second factor, each arriving while
// the one before is being checked: no more are checked than the limits allow.
TEST_F(ViewerAuthTest, TotpCodesSentAtOnceAreCountedBeforeTheyAreChecked) {
  creds_->totp_code = "123456";
  // The last field is how many codes may reach the store. The number of sessions must be larger,
  // or the row would show no limit at all.
  struct Case {
    const char* what;
    bool one_key;
    std::size_t sessions;
    int checked;
  };
  const Case cases[] = {
      {"one viewer key", true, 20, static_cast<int>(kova_trust::Lockout::kKeyFailureLimit)},
      {"a key per session", false, 63, static_cast<int>(kova_trust::Lockout::kHostFailureLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lockout_ = std::make_shared<kova_trust::Lockout>();
    std::vector<AuthState> states;
    for (std::size_t i = 0; i < c.sessions; ++i) {
      // One key for all sessions tests the limit per viewer key. Separate keys leave the host-wide
      // limit as the only one that can stop them.
      states.push_back(make_state(c.one_key ? kViewerKey : Bytes(91, static_cast<std::uint8_t>(i))));
      // Set directly, as if each session had already passed its password, so that no login adds to
      // the counts.
      states.back().step = StepAwaitingSecondFactor{AuthSuccess{}};
    }
    // The store's counter runs on from one case to the next, so each case is measured from here.
    const int before = creds_->totp_checks;
    // Nests the sessions: while the store is checking the code of session i, its hook sends the
    // code of session i + 1. A std::function is needed because the lambda calls itself by name. If
    // failures were recorded only after a check, all 20 sessions in the first case would see a
    // count of zero and all 20 codes would be checked.
    std::function<void(std::size_t)> send = [&](std::size_t i) {
      if (i == states.size()) return;
      bool passed_on = false;
      creds_->during_totp_check = [&, i] {
        passed_on = true;
        send(i + 1);
      };
      (void)run_viewer_auth(states[i], totp("000000"), at(1));
      // A session refused before its code was checked never triggers the hook, so the next one is
      // sent from here. The hook is dropped first because it refers to passed_on, which lives only
      // as long as this call.
      if (!passed_on) {
        creds_->during_totp_check = nullptr;
        send(i + 1);
      }
    };
    send(0);
    EXPECT_EQ(creds_->totp_checks - before, c.checked);
  }
}

// A one-time code is held from KE2 on: two viewers whose KE2 both went out
// before either sent KE3 cannot both use it. A login that ends without
// proving the code lets it go again.
TEST_F(ViewerAuthTest, AOneTimeCodeIsHeldFromKe2AndUsedOnce) {
  const AuthMethod otc = AuthMethod::AUTH_METHOD_ONE_TIME_CODE;
  creds_->one_time_code = register_secret("483920");
  AuthState a = make_state(Bytes(91, 1));
  AuthState b = make_state(Bytes(91, 2));
  // Both starts happen before either finish, so this order is what puts the two viewers in
  // competition for one code.
  Opaque first = opaque_start(a, "483920", otc, at(0));
  Opaque second = opaque_start(b, "483920", otc, at(0));
  int admitted = 0;
  // Pairs of pointers, so that each state goes on from its own start and is not copied.
  for (auto [s, o] : {std::pair{&a, &first}, std::pair{&b, &second}}) {
    // A login whose client could make no KE3 sends zeros instead and is expected not to be
    // admitted.
    const Seen got = seen(run_viewer_auth(*s, opaque_finish(o->ke3.value_or(Bytes(64, 0))), at(1)));
    admitted += got.kind == "Authenticated" ? 1 : 0;
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_FALSE(creds_->one_time_code);

  struct Ending {
    const char* what;
    std::function<void(ViewerAuthTest&, AuthState&)> end;
  };
  // Each row ends a login that holds the code without using it up. The last two get no reply from
  // the viewer: one is abandoned by a call, and the other has its state simply overwritten, which
  // must also let go of the code.
  const Ending endings[] = {
      {"wrong KE3", [](auto&, AuthState& s) { (void)run_viewer_auth(s, opaque_finish(Bytes(64, 0)), at(1)); }},
      {"cancel", [](auto&, AuthState& s) { (void)run_viewer_auth(s, cancel(), at(1)); }},
      {"another reply", [](auto&, AuthState& s) { (void)run_viewer_auth(s, method_reply(AuthMethod::AUTH_METHOD_APPROVAL), at(1)); }},
      {"abandoned", [](auto&, AuthState& s) { abandon_viewer_auth(s, at(1)); }},
      {"session gone", [](auto&, AuthState& s) { s = AuthState{}; }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    lockout_ = std::make_shared<kova_trust::Lockout>();
    // Each row needs a new code, as the login at its end uses the code up.
    creds_->one_time_code = register_secret("111111");
    AuthState holder = make_state(Bytes(91, 3));
    // A KE3 here proves that the client was given the real record, so the code is held when the
    // row ends the login.
    ASSERT_TRUE(opaque_start(holder, "111111", otc, at(0)).ke3);
    e.end(*this, holder);
    AuthState next = make_state(Bytes(91, 4));
    // Another viewer can use the code only if the first one let it go. The single failure in the
    // wrong KE3 row is too few to revoke it.
    EXPECT_EQ(seen(password_attempt(next, "111111", at(2), otc)).kind, "Authenticated");
  }
}

TEST_F(ViewerAuthTest, ThreeFailedOneTimeCodesRevokeTheCode) {
  creds_->one_time_code = register_secret("111111");
  for (int i = 0; i < 3; ++i) {
    // Three different viewer keys, so the failures are counted against the code and not against a
    // viewer. Guessing from new keys does not give more tries.
    AuthState s = make_state(Bytes(91, static_cast<std::uint8_t>(i)));
    (void)password_attempt(s, "222222", at(i), AuthMethod::AUTH_METHOD_ONE_TIME_CODE);
  }
  EXPECT_EQ(creds_->revocations, 1);
  EXPECT_FALSE(creds_->one_time_code);
}

TEST_F(ViewerAuthTest, TrustedDeviceSkipsTheSecondFactor) {
  creds_->password = register_secret("pw");
  creds_->totp_code = "123456";
  AuthState s = make_state();
  ASSERT_EQ(seen(password_attempt(s, "pw", at(0))).kind, "Continue");
  ASSERT_EQ(seen(run_viewer_auth(s, totp("123456", true), at(0))).kind, "Authenticated");
  AuthState later = make_state();
  // One second before the trust runs out, the password alone is enough. At the full period the
  // code is asked for again, so the end is exclusive, and the login in between did not extend it.
  // Trust follows the wall clock; the steady clock moves by only a second or so.
  later.wall_clock_s = kWall + kova_trust::kTrustedDeviceSeconds - 1;
  EXPECT_EQ(seen(password_attempt(later, "pw", at(1))).kind, "Authenticated");
  AuthState expired = make_state();
  expired.wall_clock_s = kWall + kova_trust::kTrustedDeviceSeconds;
  EXPECT_EQ(seen(password_attempt(expired, "pw", at(2))).kind, "Continue");

  // Without a viewer key nothing is remembered and trusting is not offered.
  AuthState keyless = make_state(Bytes{});
  auto first = password_attempt(keyless, "pw", at(3));
  EXPECT_FALSE(std::get<outcome::Continue>(first).prompt.second_factor().can_trust_device());
  // The reply asks for trust although it was not offered. The login succeeds and the request has
  // no effect.
  ASSERT_EQ(seen(run_viewer_auth(keyless, totp("123456", true), at(3))).kind, "Authenticated");
  EXPECT_FALSE(trusted_->is_trusted(Bytes{}, std::nullopt, kWall));
}

TEST_F(ViewerAuthTest, ApprovalRequestAndItsGrant) {
  AuthState s = make_state();
  // The direction marks, the line break and the outer blanks must all be gone from the label shown
  // to the person who approves.
  s.display_name = "  \u202eAda\u2066's Mac\n  ";
  // The first set is inherited by the viewer without asking. The second is already covered, so it
  // is left out of what the approver is asked for.
  s.join_admission = JoinSets{Permissions{.files = true}, Permissions{.view = true, .control = true}};
  auto o = run_viewer_auth(s, method_reply(AuthMethod::AUTH_METHOD_APPROVAL), at(0));
  ASSERT_TRUE(std::holds_alternative<outcome::NeedApproval>(o));
  const auto& need = std::get<outcome::NeedApproval>(o);
  EXPECT_EQ(need.prompt.awaiting_approval().timeout_s(), 30u);
  EXPECT_EQ(need.request.label, "Ada's Mac");
  EXPECT_TRUE(need.request.no_grant);
  EXPECT_FALSE(need.request.maximum.view);  // covered by the kova session
  EXPECT_TRUE(need.request.maximum.audio);
  EXPECT_NE(need.request.request_id, decltype(need.request.request_id){});

  // The result is the approver's answer joined with the inherited set: view and audio from the
  // answer, files from the inheritance. Control is in the covered set but was not in the answer,
  // so it is not granted.
  auto done = approval_outcome_text(s, {ApprovalAnswer::Kind::Accepted, Permissions{.view = true, .audio = true}, true});
  const AuthSuccess& success = std::get<outcome::Authenticated>(done).success;
  EXPECT_EQ(success.granted, (Permissions{.view = true, .files = true, .audio = true}));
  EXPECT_EQ(success.inherited, Permissions{.files = true});
  EXPECT_TRUE(success.store_grant);
  // The id is derived from the viewer's key, so a grant can only be remembered for a viewer that
  // has one.
  EXPECT_EQ(success.grant_id, kova_trust::crypto::grant_id(kViewerKey));
  const auto prompt = success_prompt(success);
  EXPECT_TRUE(prompt.result().ok());
  EXPECT_EQ(prompt.result().grant_scope(), kova::v1::GrantScope::GRANT_SCOPE_USER);

  // Remember without a viewer key: no grant id, nothing to store.
  AuthState keyless = make_state(Bytes{});
  (void)run_viewer_auth(keyless, method_reply(AuthMethod::AUTH_METHOD_APPROVAL), at(0));
  auto k = approval_outcome_text(keyless, {ApprovalAnswer::Kind::Accepted, kAll, true});
  EXPECT_FALSE(std::get<outcome::Authenticated>(k).success.store_grant);
  EXPECT_FALSE(std::get<outcome::Authenticated>(k).success.grant_id);
  // With nothing stored the prompt must not promise a lasting grant, so its scope stays
  // unspecified.
  EXPECT_EQ(success_prompt(std::get<outcome::Authenticated>(k).success).result().grant_scope(),
            kova::v1::GrantScope::GRANT_SCOPE_UNSPECIFIED);
}

TEST_F(ViewerAuthTest, PermissionsNeverExceedTheCeiling) {
  creds_->password = register_secret("pw");
  // No second factor, so the grant and the password each authenticate in one go.
  creds_->totp_code.reset();
  for (std::int32_t purpose : {0, 1, 2, 3, 4, 5, 9}) {
    for (bool view_only : {false, true}) {
      SCOPED_TRACE(::testing::Message() << purpose << " " << view_only);
      // The list contains 9, which is mapped to 0 here and in the states, so that value repeats
      // the row for purpose 0.
      const Permissions ceiling = purpose_ceiling(purpose > 5 ? 0 : purpose, view_only);
      std::vector<AuthOutcome> outcomes;
      // Offers everything from each source: the grant, the inherited set and, below, the
      // approver's answer. Whatever is missing from the result was therefore taken away by the
      // ceiling.
      const auto fresh = [&] {
        AuthState s = make_state();
        s.purpose = purpose > 5 ? 0 : purpose;
        s.view_only = view_only;
        s.grant = GrantSnapshot{kAll, std::nullopt};
        s.join_admission = JoinSets{kAll, Permissions{}};
        return s;
      };
      AuthState a = fresh();
      outcomes.push_back(run_viewer_auth(a, method_reply(AuthMethod::AUTH_METHOD_DEVICE_GRANT), at(0)));
      AuthState b = fresh();
      outcomes.push_back(password_attempt(b, "pw", at(0)));
      AuthState c = fresh();
      (void)run_viewer_auth(c, method_reply(AuthMethod::AUTH_METHOD_APPROVAL), at(0));
      outcomes.push_back(approval_outcome_text(c, {ApprovalAnswer::Kind::Accepted, kAll, true}));
      for (const auto& o : outcomes) {
        ASSERT_TRUE(std::holds_alternative<outcome::Authenticated>(o));
        // Equality checks both directions: nothing above the ceiling gets through and nothing
        // below it is lost. For purpose 0 the login succeeds with no permissions at all.
        EXPECT_EQ(std::get<outcome::Authenticated>(o).success.granted, ceiling);
      }
    }
  }
  // The loop compares against purpose_ceiling itself, so a few of its values are fixed here to
  // catch a change in that function.
  EXPECT_EQ(purpose_ceiling(1, true), kViewAudio);
  EXPECT_EQ(purpose_ceiling(5, false), (Permissions{.microphone = true, .terminal = true}));
  EXPECT_EQ(purpose_ceiling(0, false), Permissions{});
}

TEST(SanitizeDisplayName, Cases) {
  const std::string letters45(45, 'a');
  // The two leading spaces count towards the limit of 40 before they are trimmed, which leaves
  // room for 38 letters.
  const std::string spaced = "  " + std::string(40, 'b');
  std::string nbsp39, marks39;
  // With one character in front, 39 more fill the limit of 40 exactly. If each one counted,
  // nothing after them would survive. The cases below expect the text that follows to stay, so
  // dropped blanks and marks must not use up the limit.
  for (int i = 0; i < 39; ++i) {
    nbsp39 += "\u00a0";
    marks39 += "\u0301";
  }
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {letters45, std::string(40, 'a')},
      {spaced, std::string(38, 'b')},
      {"\u202e\u2066\u202e", ""},
      {"a\x01" "b\x7f" "c\u0085d\u200e\u200fe", "abcde"},
      {"x\u2010\u2029y", "x\u2010y"},  // dashes stay, a paragraph break goes
      // Invisible characters would make one name look like another.
      {"ad\u200bmin\u200c\u200d", "admin"},
      {"\ufeffroot\u2060", "root"},
      {"line\u2028two", "linetwo"},
      {"\u061cname\u00ad\u180e\u3164", "name"},
      {"tag\U000e0041\U000e007f", "tag"},
      {"caf\u00e9 \u263a\ufe0f", "caf\u00e9 \u263a\ufe0f"},  // letters, symbols and variation selectors stay
      {"\u3000name\u00a0", "name"},
      {"bad \xff byte", "bad \uFFFD byte"},
      // Blanks that are not white space would make a name look empty.
      {"\u2800\u2800", ""},
      {"\ufffc", ""},
      {"a\u2800b\ufffcc", "abc"},
      // A run of white space shows as one space; one no-break space stays.
      {"a\u00a0\u00a0\u00a0\u00a0b", "a b"},
      {"a \u00a0\u202f\u3000b", "a b"},
      {"Jean\u00a0Luc", "Jean\u00a0Luc"},
      {"\u00a0\u00a0\u00a0\u00a0", ""},
      // Many no-break spaces no longer push the letters out of the 40.
      {"x" + nbsp39 + "name", "x name"},
      // At most three combining marks stay on a character; a letter's own
      // marks and one that follows another letter stay.
      {"Z" + marks39, "Z\u0301\u0301\u0301"},
      {"Z" + marks39 + "a\u0301", "Z\u0301\u0301\u0301a\u0301"},
      {"Vie\u0323\u0302t", "Vie\u0323\u0302t"},
      {"\u0301\u0301\u0301\u0301\u0301x", "\u0301\u0301\u0301x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_display_name(c.in), c.out) << c.in;
}

TEST(OfferedAuthMethods, KeepsOnlyWhatCanWork) {
  FakeCredentialStore creds(kova_trust::crypto::account_context(kHostSpki));
  // Includes organisation policy and a number the enum does not name. Neither may ever come out in
  // the offers below.
  const std::vector<AuthMethod> configured = {
      AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD, AuthMethod::AUTH_METHOD_ONE_TIME_CODE,
      AuthMethod::AUTH_METHOD_ORG_POLICY,   AuthMethod::AUTH_METHOD_APPROVAL, kova_wire::enum_from_number<AuthMethod>(77)};
  // With no password and no code in the store, and the third argument false, approval is the one
  // method left, as it needs nothing set up.
  EXPECT_EQ(offered_auth_methods(configured, creds, false, kViewerKey),
            std::vector<AuthMethod>{AuthMethod::AUTH_METHOD_APPROVAL});
  // The flag is now true but the viewer has no key, so the device grant is still not offered.
  EXPECT_EQ(offered_auth_methods(configured, creds, true, Bytes{}),
            std::vector<AuthMethod>{AuthMethod::AUTH_METHOD_APPROVAL});
  creds.password = register_secret("pw");
  // With both the flag and a key the device grant appears, and the password appears once it is
  // set. The one-time code stays out because none is set. The order is that of the configured
  // list.
  EXPECT_EQ(offered_auth_methods(configured, creds, true, kViewerKey),
            (std::vector<AuthMethod>{AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
                                     AuthMethod::AUTH_METHOD_APPROVAL}));
}

}  // namespace
}  // namespace kova_session
