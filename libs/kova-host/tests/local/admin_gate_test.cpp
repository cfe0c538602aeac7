// The administrator gate: challenges, proofs and single-use capabilities.
#include <gtest/gtest.h>

#include "kova_host/local/admin.hpp"
#include "kova_rt/clock.hpp"
#include "kova_trust/approvals/admin_auth.hpp"
#include "kova_trust/crypto/random.hpp"

namespace {

using kova_host::local::AdminGate;
using kova_host_api::server::LocalPeer;
using kova_wire::local::HandlerError;
namespace lv1 = ::kova::local::v1;
using namespace std::chrono_literals;

// Stands in for the authority the gate asks about a proof. The settings and secret checks refuse
// whatever they are given, so a gate that asked the wrong one would never open.
class ScriptedAuthority final : public kova_trust::AdminAuthorizer {
 public:
  bool authorize_settings(std::span<const std::uint8_t>, std::uint32_t) const override { return false; }
  bool authorize_secret(std::span<const std::uint8_t>, std::uint32_t) const override { return false; }
  bool authorize_admin(std::span<const std::uint8_t> proof, std::uint32_t) const override {
    ++asked;
    // The count goes up before the verdict, so refusals are counted too. The default 32-byte proof
    // of finish_request has to match this size, or the accepted cases would fail.
    return accept && proof.size() == kova_trust::kAdminProofSize;
  }
  bool accept = true;
  // Mutable because authorize_admin is const yet has to count its calls.
  mutable int asked = 0;
};

class AdminGateTest : public ::testing::Test {
 protected:
  // The pid defaults to 100, so peer(501, 101) is the same user in a different process.
  static LocalPeer peer(std::uint32_t uid, std::int32_t pid = 100) { return LocalPeer{"app", "TEAM", uid, pid, 1}; }
  static lv1::BeginAdmin begin_request(std::string method = "update_settings", std::string digest = std::string(32, 'd')) {
    lv1::BeginAdmin b;
    b.set_method(std::move(method));
    b.set_operation_sha256(std::move(digest));
    return b;
  }
  static lv1::FinishAdmin finish_request(std::string nonce, std::string proof = std::string(32, 'p')) {
    lv1::FinishAdmin f;
    f.set_nonce(std::move(nonce));
    f.set_os_authorization_proof(std::move(proof));
    return f;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the empty
  // string goes on to the caller, whose own checks then fail as well.
  std::string nonce_for(const LocalPeer& p, std::string method = "update_settings") {
    auto c = gate.begin(p, begin_request(std::move(method)));
    EXPECT_TRUE(c);
    return c ? c->nonce() : std::string();
  }
  // Runs begin and finish as the same peer without moving the clock. For a user other than root,
  // authority->accept must be true at this point.
  std::string token_for(const LocalPeer& p, std::string method = "update_settings") {
    auto c = gate.finish(p, finish_request(nonce_for(p, std::move(method))));
    EXPECT_TRUE(c);
    return c ? c->token() : std::string();
  }

  // The clock and the authority come before the gate because members are initialised in
  // declaration order and the gate is built from both.
  kova_rt::ManualClock clock;
  std::shared_ptr<ScriptedAuthority> authority = std::make_shared<ScriptedAuthority>();
  AdminGate gate{authority, clock, kova_trust::os_random_source()};
};

TEST_F(AdminGateTest, Begin) {
  auto c = gate.begin(peer(501), begin_request("write_secret"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce().size(), 32u);
  EXPECT_EQ(c->operation_sha256(), std::string(32, 'd'));
  EXPECT_EQ(c->expires_in_s(), 60u);
  EXPECT_EQ(gate.begin(peer(501), begin_request("delete_everything")).error(), HandlerError::UnknownAdminOperation);
  EXPECT_EQ(gate.begin(peer(501), begin_request("update_settings", std::string(31, 'd'))).error(),
            HandlerError::UnknownAdminOperation);
}

TEST_F(AdminGateTest, SixteenOpenChallengesPerUser) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(gate.begin(peer(501), begin_request())) << i;
  EXPECT_EQ(gate.begin(peer(501), begin_request()).error(), HandlerError::UnknownAdminOperation);
  // Another user (the Mac's administrator) is still served.
  EXPECT_TRUE(gate.begin(peer(502), begin_request()));
  // Exactly the 60 s a challenge lasts, so a challenge is already expired at its limit, not just
  // after it.
  clock.advance(60s);  // the first sixteen expire
  EXPECT_TRUE(gate.begin(peer(501), begin_request()));
}

TEST_F(AdminGateTest, FinishRefusals) {
  const struct {
    const char* what;
    LocalPeer finisher;
    std::string proof;
    kova_rt::Duration wait;
    bool accept;
  } cases[] = {
      {"another process of the user", peer(501, 101), std::string(32, 'p'), 0s, true},
      {"another user", peer(502), std::string(32, 'p'), 0s, true},
      {"61 s later", peer(501), std::string(32, 'p'), 61s, true},
      {"proof rejected", peer(501), std::string(32, 'p'), 0s, false},
      {"proof over 16384 bytes", peer(501), std::string(16385, 'p'), 0s, true},
  };
  // Each row departs in one respect from a finish that would succeed. The challenge is begun by
  // peer(501) with pid 100, so a different finisher is the mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    authority->accept = c.accept;
    const auto nonce = nonce_for(peer(501));
    clock.advance(c.wait);
    EXPECT_EQ(gate.finish(c.finisher, finish_request(nonce, c.proof)).error(), HandlerError::AdminAuthorizationFailed);
    // The nonce was good for that one attempt.
    authority->accept = true;
    // This retry has the right peer and a proof the authority would accept. In the rows without a
    // wait, the spent nonce is the one reason left to refuse it.
    EXPECT_EQ(gate.finish(peer(501), finish_request(nonce)).error(), HandlerError::AdminAuthorizationFailed);
  }
  // A nonce that was never issued gets the same error as the rows above, so the answer does not
  // tell which check failed.
  EXPECT_EQ(gate.finish(peer(501), finish_request(std::string(32, 'x'))).error(),
            HandlerError::AdminAuthorizationFailed);
}

TEST_F(AdminGateTest, RootNeedsNoProofOthersDo) {
  // With the authority refusing, root could not pass if the gate asked it. The count of 0 below
  // confirms that it was not asked.
  authority->accept = false;
  auto root = gate.finish(peer(0), finish_request(nonce_for(peer(0)), ""));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->token().size(), 32u);
  EXPECT_EQ(root->expires_in_s(), 60u);
  EXPECT_EQ(authority->asked, 0);
  authority->accept = true;
  EXPECT_TRUE(gate.finish(peer(501), finish_request(nonce_for(peer(501)))));
  EXPECT_EQ(authority->asked, 1);
}

TEST_F(AdminGateTest, CapabilitiesAreSpentByTheFirstRequestThatShowsThem) {
  const std::string digest(32, 'd');
  const struct {
    const char* what;
    LocalPeer spender;
    const char* method;
    std::string digest;
    kova_rt::Duration wait;
    bool opens;
  } cases[] = {
      {"the request it was made for", peer(501), "update_settings", digest, 0s, true},
      {"a write_secret capability on update_settings", peer(501), "write_secret", digest, 0s, false},
      {"a changed request", peer(501), "update_settings", std::string(32, 'e'), 0s, false},
      {"another process", peer(501, 101), "update_settings", digest, 0s, false},
      {"after 60 s", peer(501), "update_settings", digest, 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The token is made for update_settings and the 'd' digest in each row, and the row says how
    // it is presented. The second row therefore shows it for write_secret.
    const auto token = token_for(peer(501));
    clock.advance(c.wait);
    EXPECT_EQ(gate.consume(c.spender, token, c.method, c.digest), c.opens);
    // The second try matches the token in peer, method and digest, so a mismatched first try must
    // have used it up just as a good one does.
    EXPECT_FALSE(gate.consume(peer(501), token, "update_settings", digest));  // gone either way
  }
  EXPECT_FALSE(gate.consume(peer(501), std::string(32, 't'), "update_settings", digest));
}

}  // namespace
