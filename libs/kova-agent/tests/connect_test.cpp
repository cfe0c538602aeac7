/*
 * Checks how the agent reaches its service over a Unix-domain socket: which paths are accepted,
 * which peer uids are trusted, and what connect_service reports when the socket is absent,
 * listening, or held by a different user. The first two tests call plain predicates with fixed
 * values. The other two run the connect coroutine on a test runtime against real sockets in a
 * fresh directory under /tmp, and read its result through connect_error, where an empty string
 * means connected.
 */
#include "kova_agent/connect.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kova_test/rt.hpp"

namespace kova_agent {
namespace {

TEST(ConnectTest, PathChecks) {
  // The explicit length 3 keeps the null byte and the b after it; without it the string would end
  // before the null.
  EXPECT_EQ(check_socket_path(std::string("a\0b", 3)).error(), "paths must not contain interior null bytes");
  EXPECT_EQ(check_socket_path(std::string(104, 'a')).error(), "path must be shorter than SUN_LEN");
  EXPECT_TRUE(check_socket_path(std::string(103, 'a')).has_value());
}

TEST(ConnectTest, TrustedPeers) {
  // The peer's uid comes first. Root passes, and so does a peer equal to the second argument or,
  // when given, the third; 502 matches none of them.
  EXPECT_TRUE(peer_trusted(0, 501, std::nullopt));
  EXPECT_TRUE(peer_trusted(501, 501, std::nullopt));
  EXPECT_TRUE(peer_trusted(88, 501, 88));
  EXPECT_FALSE(peer_trusted(502, 501, std::nullopt));
  EXPECT_FALSE(peer_trusted(502, 501, 88));
}

// The connection's error text, or empty when it connected.
boost::asio::awaitable<std::string> connect_error(std::string path) {
  auto r = co_await connect_service(std::move(path));
  co_return r ? std::string() : r.error();
}

TEST(ConnectTest, ConnectsAndReportsTheSystemsErrors) {
  auto rt = kova_rt::testing::make_runtime();
  char tmpl[] = "/tmp/kova-agent-connect-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/ipc.sock";

  EXPECT_EQ(kova_rt::testing::run(*rt, connect_error(path)), "No such file or directory (os error 2)");

  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed, so the copied path stays null-terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Nobody calls accept here: the kernel completes the connection into the listen backlog, and
  // that is enough.
  EXPECT_EQ(kova_rt::testing::run(*rt, connect_error(path)), "");
  ::close(listener);
  std::filesystem::remove_all(dir);
}

// A service listening as another user, on a socket file owned by root: the
// agent (running as root here) must not trust it.
TEST(ConnectTest, RefusesAnUntrustedPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  char tmpl[] = "/tmp/kova-agent-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // mkdtemp gives the directory mode 0700, but the child creates its socket file in it as uid
  // 65534.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/ipc.sock";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user's service: listen, say so, wait to be told to end.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // This changes the file's owner only; the listening process, and so the peer uid, stays 65534.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto rt = kova_rt::testing::make_runtime();
  EXPECT_EQ(kova_rt::testing::run(*rt, connect_error(path)), "service peer uid 65534 is not trusted");
  // The same service on a file it owns is the file owner's: trusted.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(kova_rt::testing::run(*rt, connect_error(path)), "");
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 3 means the child could not change its user, 4 that bind or listen failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_agent
