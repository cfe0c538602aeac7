/*
 * Checks how the host learns who is at the other end of a socket, and what signature that process
 * carries. The Linux tests connect a socket pair inside the test process, so the peer is the test
 * itself and its own ids are the expected answer. The fake platform is scripted instead: the
 * socket leads to an audit token, and the token's pid leads to the signature.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>
#include <unistd.h>

#include "kova_host_macos/platform.hpp"
#include "kova_test/fake_macos_platform.hpp"

namespace kova_host_macos {
namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int a() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// Reads one number from a file under /proc/self. If the file cannot be opened, v keeps 0xFFFFFFFF,
// which is also what the kernel shows for a login uid or session that was never set.
std::uint32_t proc_self_u32(const char* name) {
  std::ifstream in(std::string("/proc/self/") + name);
  std::uint64_t v = 0xFFFF'FFFF;
  in >> v;
  return static_cast<std::uint32_t>(v);
}

TEST(PeerCredentials, TokenOfThisProcessFromProc) {
  SocketPair pair;
  const auto token = make_peer_credentials()->audit_token(pair.a());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->audit_uid(), proc_self_u32("loginuid"));
  EXPECT_EQ(token->euid(), ::geteuid());
  EXPECT_EQ(token->egid(), ::getegid());
  EXPECT_EQ(token->ruid(), ::getuid());
  EXPECT_EQ(token->rgid(), ::getgid());
  EXPECT_EQ(token->pid(), ::getpid());
  EXPECT_EQ(token->audit_session(), proc_self_u32("sessionid"));
  EXPECT_NE(token->pid_version(), 0u);  // the start time in ticks
}

TEST(PeerCredentials, NotASocketIsTheSystemsError) {
  const auto token = make_peer_credentials()->audit_token(-1);
  ASSERT_FALSE(token.has_value());
  // Equality covers the category as well as the number, so EBADF from another category would fail
  // here.
  EXPECT_EQ(token.error(), std::error_code(EBADF, std::system_category()));
}

// On Linux nothing is signed: no own team, and peers carry only their ids.
TEST(CodeSigning, LinuxReadsEverythingUnsigned) {
  const auto platform = make_platform();
  EXPECT_EQ(platform.code_signing->self_info(), SigningInfo{});
  EXPECT_EQ(own_team_identifier(*platform.code_signing), std::nullopt);
  SocketPair pair;
  const auto code = platform.code_signing->peer_code(pair.a());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->pid, ::getpid());
  EXPECT_EQ(code->uid, ::geteuid());
  EXPECT_EQ(code->signing_identifier, std::nullopt);
  EXPECT_EQ(code->team_identifier, std::nullopt);
  EXPECT_FALSE(platform.code_signing->peer_code(-1).has_value());
}

// The fake signs by pid; an invalid signature keeps its identifier but never
// its team.
TEST(CodeSigning, FakeSignsByPid) {
  kova_test::FakeMacosPlatform fake;
  SocketPair pair;
  AuditToken token;
  // The words are, in order: audit uid, euid, egid, ruid, rgid, pid, audit session, pid version.
  // Below, pid 77 finds the signature and 100005 comes back as the session.
  token.words = {501, 501, 20, 501, 20, 77, 100005, 9};
  fake.peer_credentials->script(pair.a(), token);
  fake.code_signing->sign(77, SigningInfo{"io.orvane.kova.agent", "TEAM1", true});
  auto code = fake.code_signing->peer_code(pair.a());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, (PeerCode{"io.orvane.kova.agent", "TEAM1", 501, 77, 100005}));
  // Signing the same pid again replaces its earlier signature.
  fake.code_signing->sign(77, SigningInfo{"io.orvane.kova.agent", "TEAM1", false});
  EXPECT_EQ(fake.code_signing->peer_code(pair.a())->team_identifier, std::nullopt);
  fake.code_signing->sign_self(SigningInfo{"io.orvane.kova.hostd", "TEAM1", true});
  EXPECT_EQ(own_team_identifier(*fake.code_signing), "TEAM1");
  // The fake reads the peer's token before it looks for a signature, so a credentials error must
  // come out of peer_code unchanged.
  fake.peer_credentials->fail(pair.a(), std::error_code(ENOTCONN, std::system_category()));
  EXPECT_EQ(fake.code_signing->peer_code(pair.a()).error().value(), ENOTCONN);
}

TEST(Qos, StandInCountsCalls) {
  const auto qos = make_qos();
  qos->raise_user_interactive();
  qos->raise_user_interactive();
  EXPECT_EQ(qos->calls(), 2u);
}

}  // namespace
}  // namespace kova_host_macos
