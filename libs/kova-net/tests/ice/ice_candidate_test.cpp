// Candidate foundations and priorities, ICE credentials, the relay-only
// setting and the making of a new agent.
#include <gtest/gtest.h>

#include "kova_net/ice_candidate.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using testing::addr;

TEST(IceCandidate, FoundationsAndPriorities) {
  struct Case {
    CandidateKind kind;
    const char* addr;
    std::uint32_t network_id;
    const char* foundation;
    std::uint32_t priority;
  };
  // The middle 16 bits of the priority fall as the network id rises. For IPv4 they start at
  // 0x7FFF, so id 1 gives 0x7FFE and id 1000 gives 32767 - 1000 = 31767 = 0x7C17; IPv6 starts at
  // 0xFFFF. The top byte depends on the kind: 0x7E, 0x78 or 0x64. The foundation stays the same
  // across ports and network ids.
  const Case cases[] = {
      {CandidateKind::Host, "10.0.0.2:5000", 0, "f8641b16", 0x7E7FFFFF},
      {CandidateKind::Host, "10.0.0.2:6000", 1, "f8641b16", 0x7E7FFEFF},
      {CandidateKind::Host, "[2001:db8::1]:5000", 1, "1d8708e1", 0x7EFFFEFF},
      // Network ids above 1000 all count as 1000.
      {CandidateKind::Host, "10.0.0.2:5000", 1000, "f8641b16", 0x7E7C17FF},
      {CandidateKind::Host, "10.0.0.2:5000", 40000, "f8641b16", 0x7E7C17FF},
      {CandidateKind::Mapped, "203.0.113.9:5000", 0, "7566da87", 0x787FFFFF},
      // The port is not part of the foundation.
      {CandidateKind::ServerReflexive, "198.51.100.7:1", 0, "5d1574ae", 0x647FFFFF},
      {CandidateKind::ServerReflexive, "198.51.100.7:65535", 0, "5d1574ae", 0x647FFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto cand = IceCandidate::new_local(c.kind, addr(c.addr), c.network_id);
    EXPECT_EQ(cand.foundation, c.foundation);
    EXPECT_EQ(cand.priority, c.priority);
    EXPECT_EQ(cand.addr, addr(c.addr));
    EXPECT_EQ(cand.kind, c.kind);
  }
}

TEST(IceCandidate, IPv6FlowAndScopeAreDropped) {
  SocketAddr a = addr("[fe80::1]:5000");
  // Both fields are set to non-zero values first, so the zeros expected below can only come from
  // new_local clearing them.
  a.flowinfo = 7;
  a.scope_id = 3;
  auto c = IceCandidate::new_local(CandidateKind::Host, a, 0);
  EXPECT_EQ(c.addr.flowinfo, 0u);
  EXPECT_EQ(c.addr.scope_id, 0u);
}

// Since 65 is 64 + 1, the low six bits simply count up from 2 while the top two bits vary: 2, 67,
// 132, 197. A generator that forgot to mask would therefore index past the 64 characters at the
// second byte.
class FixedCandidateSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 65 + 2);
    return true;
  }
};

class BrokenCandidateSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};

TEST(IceCredentials, DrawnFromTheLowSixBitsOfEachByte) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 65 + 2);
  auto c = generate_ice_credentials(bytes);
  ASSERT_EQ(c.ufrag.size(), 8u);
  ASSERT_EQ(c.pwd.size(), 24u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(c.ufrag[i], kIceCharAlphabet[bytes[i] & 63]);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(c.pwd[i], kIceCharAlphabet[bytes[8 + i] & 63]);
  EXPECT_EQ(c.ufrag.substr(0, 3), "CDE");  // 2, 67 & 63 = 3, 132 & 63 = 4

  FixedCandidateSource fixed;
  // Equality also shows that the bytes are drawn in one fill. A second fill for the password would
  // restart the pattern at index 2, where bytes[8] = 522 mod 256 = 10 is expected.
  EXPECT_EQ(*draw_ice_credentials(fixed), c);
  EXPECT_TRUE(valid_remote_credentials(c.ufrag, c.pwd));
}

TEST(IceCredentials, FailWithoutTheSystemRandomSource) {
  BrokenCandidateSource broken;
  auto c = draw_ice_credentials(broken);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), RandomError::Unavailable);
  const IceCandidate host = IceCandidate::new_local(CandidateKind::Host, addr("10.0.0.2:5000"), 0);
  // The candidate and both flags are acceptable, so the failed random source alone makes new_agent
  // return no agent.
  EXPECT_FALSE(ice::new_agent(std::span(&host, 1), false, false, broken));
}

TEST(IceCredentials, RemoteValuesAreCheckedForLengthAndAlphabet) {
  const std::string pwd22(22, 'a');
  struct Case {
    std::string ufrag, pwd;
    bool ok;
  };
  // Accepted lengths are 4 to 256 for the ufrag and 22 to 256 for the password, both ends
  // included. The last two rows differ only in the final password character, which pins the
  // refusal on '-' and not on the length.
  const Case cases[] = {
      {"abcd", pwd22, true},
      {"abc", pwd22, false},
      {std::string(256, 'u'), std::string(256, 'p'), true},
      {std::string(257, 'u'), pwd22, false},
      {"abcd", std::string(21, 'a'), false},
      {"abcd", std::string(257, 'a'), false},
      {"ab=d", pwd22, false},
      {"ab+/", pwd22.substr(0, 21) + "-", false},
      {"ab+/", pwd22.substr(0, 21) + "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ufrag + " " + c.pwd);
    EXPECT_EQ(valid_remote_credentials(c.ufrag, c.pwd), c.ok);
  }
}

// The value is compared as text, not read as a number or a word: "00" and "no" both turn the
// setting on.
TEST(IceAgentSetup, RelayOnlySetting) {
  EXPECT_FALSE(ice::relay_only_setting(nullptr));
  EXPECT_FALSE(ice::relay_only_setting(""));
  EXPECT_FALSE(ice::relay_only_setting("0"));
  EXPECT_TRUE(ice::relay_only_setting("1"));
  EXPECT_TRUE(ice::relay_only_setting("00"));
  EXPECT_TRUE(ice::relay_only_setting("no"));
}

TEST(IceAgentSetup, NewAgentTakesTheFirst32LocalsUnlessRelayOnly) {
  std::vector<IceCandidate> locals;
  for (std::uint8_t i = 0; i < 40; ++i)
    locals.push_back(IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(10, 0, 0, i, 5000), i));
  FixedCandidateSource fixed;
  auto agent = ice::new_agent(locals, false, false, fixed);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->local_candidates().size(), 32u);
  EXPECT_EQ(agent->local_candidates().back().addr, locals[31].addr);
  EXPECT_EQ(agent->role(), IceRole::Controlled);
  EXPECT_EQ(agent->local_credentials().pwd.size(), 24u);

  // The same 40 candidates go in, but with the third argument true none of them is kept.
  auto relay_only = ice::new_agent(locals, false, true, fixed);
  ASSERT_TRUE(relay_only);
  EXPECT_TRUE(relay_only->local_candidates().empty());
}

TEST(IceAgentSetup, SettingsKeepTheirFloors) {
  using namespace std::chrono_literals;
  IceAgentSettings s;
  s.pacing = 1ms;
  s.initial_rto = 10ms;
  // max_rto is below even the raised initial_rto here; after clamping the two are equal, so the
  // upper bound does not fall under the starting value.
  s.max_rto = 50ms;
  auto c = s.clamped();
  EXPECT_EQ(c.pacing, 5ms);
  EXPECT_EQ(c.initial_rto, 100ms);
  EXPECT_EQ(c.max_rto, 100ms);
  auto d = IceAgentSettings{}.clamped();
  EXPECT_EQ(d.pacing, 50ms);
  EXPECT_EQ(d.initial_rto, 500ms);
  EXPECT_EQ(d.max_rto, 2500ms);
}

}  // namespace
}  // namespace kova_net
