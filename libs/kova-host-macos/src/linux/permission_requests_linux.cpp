// The Linux stand-in of the permission port and the pane opener.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova_host_macos/permission_requests.hpp"
#include "kova_rt/log.hpp"

// Reports each permission as already granted, and shows a settings pane by running an external
// opener program with the pane's URL as its single argument. The opener's path is looked up again
// on each open, so a program installed or removed between two calls is noticed. The open call
// starts the child and blocks until it ends, and system failures come back as text instead of
// exceptions.
extern char** environ;

namespace kova_host_macos::permission_requests {
namespace {

constexpr kova_rt::log::Logger kOpenerLog("kova_host_macos::permission_requests");

// The system error's text as the agent words such errors elsewhere.
std::string opener_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

class LinuxPermissions final : public RequestPort {
 public:
  bool screen_capture_preflight() override { return true; }
  bool request_screen_capture() override { return true; }
  bool accessibility_trusted(bool) override { return true; }
  MicrophoneStatus microphone_status() override { return MicrophoneStatus::Authorized; }
  void request_microphone() override {}
};

// The program's path: as given when it names a folder, else the first
// executable of that name on PATH; empty when there is none.
std::string find_program(const std::string& program) {
  // A name with a slash skips the PATH search. Otherwise an empty PATH entry means the current
  // folder: "/a::/b" tries /a, then ".", then /b, and the entry without a colon after it is the
  // last.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

class SpawnOpener final : public PaneOpener {
 public:
  explicit SpawnOpener(std::string program) : program_(std::move(program)) {}

  std::expected<void, std::string> open(std::string_view url) override {
    const std::string path = find_program(program_);
    if (path.empty()) {
      // A missing opener counts as success, so the caller gets no error and the log line is the
      // one trace of it.
      kOpenerLog.info("no opener installed, the pane stays closed", kova_rt::log::kv("opener", program_));
      return {};
    }
    const std::string arg(url);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number directly, while waitpid below reports through errno.
    // Waiting reaps the child so that no zombie stays, and a wait cut short by a signal is taken
    // up again.
    if (rc != 0) return std::unexpected(opener_error_text(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(opener_error_text(errno));
    }
    return {};
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<RequestPort> make_request_port() { return std::make_shared<LinuxPermissions>(); }

std::shared_ptr<PaneOpener> make_pane_opener(std::string program) { return std::make_shared<SpawnOpener>(std::move(program)); }

}  // namespace kova_host_macos::permission_requests
