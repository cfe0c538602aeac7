// What a session tells its viewer about the host, and what the network start
// asks of the machine: whether it is a virtual machine, the console user's
// account name, the interfaces' hardware addresses and the system version.
#include "kova_host/run/host_facts.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "kova_session/handshake/handshake.hpp"

namespace kova_host::netstart {

// True for a clean exit whose output, trimmed of white space, is exactly "1". "1\n" passes; "0\n",
// "11", empty output and a failed exit all mean no virtual machine.
bool vm_answer(bool exited_ok, std::string_view output) {
  if (!exited_ok) return false;
  const auto first = output.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  const auto last = output.find_last_not_of(" \t\r\n\v\f");
  return output.substr(first, last - first + 1) == "1";
}

// Blocks until the program has ended, so run() calls it through spawn_blocking. A program that
// cannot be started counts as a plain no.
bool probe_virtual_machine(const std::filesystem::path& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made on descriptor 1 does not, so the program keeps
  // just its standard output.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes writable char pointers, so the arguments live in named strings that outlast
  // the call.
  std::string prog = program.string(), n = "-n", key = "kern.hv_vmm_present";
  char* argv[] = {prog.data(), n.data(), key.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }
  std::string output;
  char buf[256];
  // The read ends when no write end is open, which is why this process has closed its own copy
  // before the loop.
  for (;;) {
    const ssize_t n_read = ::read(out[0], buf, sizeof buf);
    if (n_read < 0 && errno == EINTR) continue;
    if (n_read <= 0) break;
    // Output past the limit is still read, only not kept; otherwise the program could block on a
    // full pipe and never exit.
    if (output.size() < 4096) output.append(buf, static_cast<std::size_t>(n_read));
  }
  ::close(out[0]);
  int status = 0;
  // Collects the child so it does not stay a zombie, and waits again when a signal interrupts.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return vm_answer(WIFEXITED(status) && WEXITSTATUS(status) == 0, output);
}

std::optional<std::string> account_name(std::uint32_t uid) {
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
  // tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  // pw_name points into `buffer`, which ends with this function, so the name is copied.
  return std::string(found->pw_name);
}

std::vector<std::string> mac_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // The link-layer entries of the interfaces (AF_PACKET on this system).
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // Keeps six-byte hardware addresses, the only length the format below can print.
    if (link->sll_halen != 6) continue;
    const std::span<const unsigned char> mac(link->sll_addr, 6);
    if (std::all_of(mac.begin(), mac.end(), [](unsigned char b) { return b == 0; })) continue;
    out.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]));
  }
  ::freeifaddrs(list);
  // Several interfaces can share one address, as a VLAN does with its parent; it is listed once,
  // and sorting makes the result independent of the interfaces' order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string os_version() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return fmt::format("{} {}", u.sysname, u.release);
}

// Reads the machine anew at each call; only the host name is fixed by the caller. An account that
// cannot be found leaves the user name empty instead of failing.
kova_session::SessionHostFacts host_facts(const std::string& host_name, std::uint32_t console_uid) {
  kova_session::SessionHostFacts facts;
  facts.hostname = host_name;
  facts.os_version = os_version();
  facts.os_username = account_name(console_uid).value_or(std::string{});
  facts.mac_addresses = mac_addresses();
  return facts;
}

}  // namespace kova_host::netstart
