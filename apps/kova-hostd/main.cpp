// kova-hostd: the host service daemon.
//
// The daemon's start-up is not built yet; for now the program answers --help
// and --version and refuses anything else as a usage error.
#include <cstdio>
#include <string_view>

#include "kova_rt/log.hpp"

namespace {

constexpr std::string_view kVersion = "0.1.0";

// The text is printed as it stands and nothing is parsed from it. An option listed here only gains
// a meaning once the loop in main compares for it.
constexpr std::string_view kHelp =
    "The unprivileged host service runtime (host.md §2)\n"
    "\n"
    "Usage: kova-hostd [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --dev                          Development: per-user data dir, children as this user, unsigned frontends allowed\n"
    "      --config <CONFIG>              Settings file (default: <data-dir>/host.toml)\n"
    "      --data-dir <DATA_DIR>\n"
    "      --signal-url <SIGNAL_URL>\n"
    "      --local-api <LOCAL_API>        kova.local.v1 socket\n"
    "      --ipc <IPC>                    Internal agent/worker socket\n"
    "      --spawn-children               Start and supervise kova-agent and kova-worker for this user (implied by --dev)\n"
    "      --fake-agent                   Agents use the synthetic platform (no capture permission needed)\n"
    "      --trust-launchd-agents         Accept GUI agents started by launchd (LaunchAgent) without a launch capability\n"
    "      --bin-dir <BIN_DIR>            Where kova-agent/kova-worker live (default: next to this executable)\n"
    "      --write-launchd <WRITE_LAUNCHD>  Write the launchd job plists into this directory and exit (install script)\n"
    "      --log-dir <LOG_DIR>            Log directory written into the plists\n"
    "      --service-uid <SERVICE_UID>    The `_kova` service uid the broker plist allows\n"
    "      --server-ca <SERVER_CA>        Extra trusted root certificate(s), PEM, for a self-hosted or development Kova server\n"
    "      --no-lan                       Do not advertise on the LAN (mDNS, unicast probe responder)\n"
    "      --synthetic-display            With --fake-agent: the synthetic display is encoded with VideoToolbox (no Screen Recording needed)\n"
    "      --log-to-data-dir              Append this process's and its children's output to `<data-dir>/logs/host.log` (the launch agent inside Kova Host.app, whose plist cannot name a path in the user's home folder)\n"
    "  -h, --help                         Print help\n"
    "  -V, --version                      Print version\n";

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are looked at, so logging is set up on each path below, --help and
  // --version included.
  kova_rt::log::init_from_env();
  // Starts at 1 to skip the program name. Words that match nothing are passed over, so `--dev
  // --help` still prints the help, and of --help and --version the one that comes first wins. With
  // no match, or no arguments, control falls through to the usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      // A string_view carries its own length, so the precision bounds what is printed; printf
      // expects it as an int, hence the cast.
      std::printf("kova-hostd %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    }
  }
  // Goes to stderr with exit status 2, so a script can tell a refused run from --help and
  // --version, which write to stdout and return 0.
  std::fprintf(stderr, "kova-hostd: the daemon run is not available in this build yet\n\nUsage: kova-hostd [OPTIONS]\n\nFor more information, try '--help'.\n");
  return 2;
}
