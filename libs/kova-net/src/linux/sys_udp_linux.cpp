/*
 * Forwards each SysUdp call to the real system call and pairs its result with errno.
 */
#include "sys_udp_linux.hpp"

#include <unistd.h>

#include <cerrno>

namespace kova_net {
namespace {

// The call has just run as the argument, so errno is still its own. Success stores 0, because
// errno may hold an older failure.
SysResult wrap(long v) { return v < 0 ? SysResult{v, errno} : SysResult{v, 0}; }

class RealSysUdp final : public SysUdp {
 public:
  SysResult socket(int d, int t, int p) override { return wrap(::socket(d, t, p)); }
  SysResult bind(int fd, const sockaddr* a, socklen_t l) override { return wrap(::bind(fd, a, l)); }
  SysResult setsockopt(int fd, int lv, int n, const void* v, socklen_t l) override {
    return wrap(::setsockopt(fd, lv, n, v, l));
  }
  SysResult getsockopt(int fd, int lv, int n, void* v, socklen_t* l) override {
    return wrap(::getsockopt(fd, lv, n, v, l));
  }
  SysResult getsockname(int fd, sockaddr* a, socklen_t* l) override { return wrap(::getsockname(fd, a, l)); }
  // No flags are passed, so whether this blocks depends on the descriptor, which bind_socket_with
  // opens non-blocking.
  SysResult sendmmsg(int fd, mmsghdr* m, unsigned n) override { return wrap(::sendmmsg(fd, m, n, 0)); }
  SysResult recvmmsg(int fd, mmsghdr* m, unsigned n) override { return wrap(::recvmmsg(fd, m, n, 0, nullptr)); }
  SysResult close(int fd) override { return wrap(::close(fd)); }
};

}  // namespace

SysUdp& real_sys_udp() {
  static RealSysUdp sys;
  return sys;
}

}  // namespace kova_net
