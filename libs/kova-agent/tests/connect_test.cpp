#include "kova_agent/connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kova_test/rt.hpp"

namespace kova_host::agent {
namespace {

TEST(ConnectTest, PathChecks) {
  EXPECT_EQ(check_socket_path(std::string("a\0b", 3)).error(), "paths must not contain interior null bytes");
  EXPECT_EQ(check_socket_path(std::string(104, 'a')).error(), "path must be shorter than SUN_LEN");
  EXPECT_TRUE(check_socket_path(std::string(103, 'a')).has_value());
}

TEST(ConnectTest, TrustedPeers) {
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
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_EQ(kova_rt::testing::run(*rt, connect_error(path)), "");
  ::close(listener);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_host::agent
