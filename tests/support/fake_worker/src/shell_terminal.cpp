// A terminal as kova-worker opens one: a shell on a pseudo-terminal, its
// output sent as TerminalData, the daemon's data typed into it, resizes
// applied, and TerminalExit with the shell's status when it ends. A Close
// hangs the shell up.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kova/v1/terminal.kova.hpp"
#include "kova_test/child_env.hpp"
#include "kova_test/fake_worker.hpp"

namespace kova_test {

namespace {

namespace w = kova_wire::compact::worker;

bool send_terminal_frame(int fd, const w::TerminalFrame& frame) {
  std::vector<std::uint8_t> out;
  w::encode_terminal_frame_into(out, frame);
  return write_frame(fd, out);
}

// The shell's status as a process exit status reads.
std::int32_t exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

void serve_shell_terminal(int fd, const w::TerminalRequest& request, const std::vector<std::uint8_t>& ready,
                          const std::vector<std::uint8_t>& refused) {
  kova::v1::TerminalOpen open;
  if (auto decoded = kova::v1::TerminalOpen::decode(
          std::string_view(reinterpret_cast<const char*>(request.open.data()), request.open.size()),
          kova_wire::Profile::Preserving)) {
    open = std::move(*decoded);
  }
  winsize size{};
  size.ws_row = static_cast<unsigned short>(open.size().rows() != 0 ? open.size().rows() : 24);
  size.ws_col = static_cast<unsigned short>(open.size().cols() != 0 ? open.size().cols() : 80);
  // Only an absolute program path is run; anything else gets the plain shell.
  std::string shell = open.shell();
  if (shell.empty() || shell.front() != '/' || ::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
  // The shell's environment is made before the fork: the child of this
  // threaded process may not allocate (see child_env.hpp).
  ChildEnv::Vars vars;
  for (const auto& [key, value] : open.env()) vars[std::string(key)] = std::string(value);
  const ChildEnv env(vars, {});
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    (void)::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  if (child == 0) {
    const char* argv[] = {shell.c_str(), nullptr};
    ::execve(shell.c_str(), const_cast<char* const*>(argv), env.envp());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  bool alive = ::send(fd, ready.data(), ready.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ready.size());
  bool daemon_open = alive;
  std::vector<std::uint8_t> buf(16'384);
  // Until the shell's output has ended (it exited, or was hung up).
  while (alive) {
    pollfd p[2] = {{master, POLLIN, 0}, {daemon_open ? fd : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;
      if (daemon_open && !send_terminal_frame(fd, w::TerminalFrame(w::TerminalData{{buf.begin(), buf.begin() + n}}))) {
        daemon_open = false;
        ::kill(child, SIGHUP);
      }
    }
    if (daemon_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto f = read_frame(fd);
      auto frame = f ? w::decode_terminal_frame(*f) : std::unexpected(kova_wire::compact::DecodeError::Malformed);
      if (!frame) {
        // The daemon went away: the shell goes too.
        daemon_open = false;
        ::kill(child, SIGHUP);
      } else if (auto* d = std::get_if<w::TerminalData>(&*frame)) {
        for (std::size_t at = 0; at < d->bytes.size();) {
          const ssize_t n = ::write(master, d->bytes.data() + at, d->bytes.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      } else if (auto* r = std::get_if<w::TerminalResize>(&*frame)) {
        winsize ws{};
        ws.ws_row = r->first;
        ws.ws_col = r->second;
        ::ioctl(master, TIOCSWINSZ, &ws);
      } else if (std::holds_alternative<w::TerminalClose>(*frame)) {
        ::kill(child, SIGHUP);
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  if (daemon_open) send_terminal_frame(fd, w::TerminalFrame(w::TerminalExit{exit_status(status)}));
  ::close(fd);
}

}  // namespace kova_test
