// kova-hostd: the host service daemon. The process entry puts the process
// into a known state and hands over to the daemon main.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "hostd_main.hpp"
#include "kova_host_macos/platform.hpp"

namespace {

// Descriptors 0 to 2 that are closed are filled with /dev/null, so that no
// file the daemon opens later is taken for a standard stream.
void fill_standard_descriptors() {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = -1;
    if (null_fd >= 0) got = ::dup(null_fd);
    if (got < 0) got = ::open("/dev/null", O_RDWR);
    if (got < 0) std::abort();
    if (null_fd < 0) null_fd = got;
    // The lowest free descriptor is the one being filled; anything else means
    // a lower one was filled meanwhile, which the loop order rules out.
    if (got != fd) {
      if (::dup2(got, fd) < 0) std::abort();
    }
  }
}

// A service starts with a low soft limit on descriptors (256 under the
// service manager), and every viewer's streams, terminals and tunnels take
// some: the daemon takes what its hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  raise_descriptor_limit();
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fputs("kova-hostd: cannot ignore SIGPIPE\n", stderr);
    std::abort();
  }
  kova_host_macos::name_main_thread();
  const int code = kova_hostd::main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  std::fflush(stdout);
  return code;
}
