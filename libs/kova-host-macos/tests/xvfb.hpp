// An Xvfb of the test's own: started on a free display number (the server
// picks it and writes it to a pipe), no TCP listener, ended by its PID when
// the fixture goes, also when the test fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kova_test {

class Xvfb {
 public:
  // `screen` as Xvfb takes it: "WxHxD".
  explicit Xvfb(const std::string& screen = "640x480x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Everything the child needs is made here: between fork() and exec it
    // only touches descriptors.
    const std::string fd = std::to_string(fds[1]);
    const char* const argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                                screen.c_str(), "+extension", "RANDR", "-noreset", nullptr};
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      ::fcntl(fds[1], F_SETFD, 0);  // the server writes its number here
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp("Xvfb", const_cast<char* const*>(argv));
      _exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    number.pop_back();
    name_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace kova_test
