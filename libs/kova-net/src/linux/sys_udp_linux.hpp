// The thin layer of socket calls under UdpIoLinux: each returns the value and
// errno, so tests can script EAGAIN, EMSGSIZE, short batches and a kernel
// without UDP segmentation offload.
#pragma once

#include <sys/socket.h>

namespace kova_net {

struct SysResult {
  long value = 0;
  int err = 0;  // errno when value < 0
};

class SysUdp {
 public:
  virtual ~SysUdp() = default;
  virtual SysResult socket(int domain, int type, int protocol) = 0;
  virtual SysResult bind(int fd, const sockaddr* addr, socklen_t len) = 0;
  virtual SysResult setsockopt(int fd, int level, int name, const void* value, socklen_t len) = 0;
  virtual SysResult getsockopt(int fd, int level, int name, void* value, socklen_t* len) = 0;
  virtual SysResult getsockname(int fd, sockaddr* addr, socklen_t* len) = 0;
  virtual SysResult sendmmsg(int fd, mmsghdr* msgs, unsigned n) = 0;
  virtual SysResult recvmmsg(int fd, mmsghdr* msgs, unsigned n) = 0;
  virtual SysResult close(int fd) = 0;
};

SysUdp& real_sys_udp();

}  // namespace kova_net
