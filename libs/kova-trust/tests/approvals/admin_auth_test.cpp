#include "kova_trust/approvals/admin_auth.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kova_test/fake_admin_auth.hpp"

namespace kova_trust {
namespace {

// The stand-in never accepts a proof, whatever its length and at every entry
// point; only root, which needs none, gets through the local API.
TEST(AdminAuth, LinuxStandInAcceptsNoProof) {
  const auto authorizer = AdminAuthorizer::create();
  for (std::size_t size : {0u, 31u, 32u, 33u, 16384u}) {
    const std::vector<std::uint8_t> proof(size, 0x5a);
    EXPECT_FALSE(verify_admin_proof(proof)) << size;
    for (std::uint32_t uid : {0u, 501u}) {
      EXPECT_FALSE(authorizer->authorize_settings(proof, uid)) << size;
      EXPECT_FALSE(authorizer->authorize_secret(proof, uid)) << size;
      EXPECT_FALSE(authorizer->authorize_admin(proof, uid)) << size;
    }
  }
}

TEST(AdminAuth, FakeAcceptsListedProofsRepeatedly) {
  kova_test::FakeAdminAuthorizer fake;
  const std::vector<std::uint8_t> good(32, 0x01);
  const std::vector<std::uint8_t> other(32, 0x02);
  fake.accept(good);
  EXPECT_TRUE(fake.authorize_admin(good, 501));
  EXPECT_TRUE(fake.authorize_admin(good, 501));  // a proof is not spent by checking it
  EXPECT_FALSE(fake.authorize_admin(other, 501));
  EXPECT_FALSE(fake.authorize_settings(std::vector<std::uint8_t>(31, 0x01), 501));
  ASSERT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls()[3].entry, "settings");
}

}  // namespace
}  // namespace kova_trust
