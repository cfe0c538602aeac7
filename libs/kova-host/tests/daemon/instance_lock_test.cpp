#include "kova_host/instance_lock.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "host_test_util.hpp"

namespace kova_host {
namespace {

// A bound Unix socket at `path`, listening or not; closed with the object.
struct BoundSocket {
  int fd = -1;
  BoundSocket(const std::filesystem::path& path, bool listening) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    if (listening) EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~BoundSocket() { ::close(fd); }
};

// Locks are per open file, so a second take in this same process shows
// what a second daemon meets.
TEST(InstanceLock, SecondTakeIsRefusedUntilTheFirstGoes) {
  kova_host::testing::TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  std::ostringstream pid;
  pid << std::ifstream(dir.path() / kInstanceLockName).rdbuf();
  EXPECT_EQ(pid.str(), std::to_string(::getpid()) + "\n");

  auto second = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "another kova-hostd is running on " + dir.path().string() + " (pid " + std::to_string(::getpid()) + ")");

  *first = InstanceLock();  // released
  auto third = InstanceLock::acquire(dir.path());
  EXPECT_TRUE(third.has_value());

  auto nowhere = InstanceLock::acquire(dir.path() / "missing");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), (dir.path() / "missing" / kInstanceLockName).string() + ": No such file or directory");
}

TEST(InstanceLock, OnlyAListeningSocketIsInUse) {
  kova_host::testing::TempDir dir;
  const auto live = dir.path() / "live.sock";
  const auto stale = dir.path() / "stale.sock";
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "x";
  BoundSocket listening(live, true);
  { BoundSocket gone(stale, false); }  // its file stays behind
  EXPECT_TRUE(socket_in_use(live));
  EXPECT_FALSE(socket_in_use(stale));
  EXPECT_FALSE(socket_in_use(plain));
  EXPECT_FALSE(socket_in_use(dir.path() / "none.sock"));
}

}  // namespace
}  // namespace kova_host
