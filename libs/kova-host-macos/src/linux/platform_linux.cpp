// The platform factory of this build: the Linux stand-ins.
#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

Platform make_platform(const PlatformOptions& options) {
  Platform p;
  p.peer_credentials = make_peer_credentials();
  p.code_signing = make_code_signing(p.peer_credentials);
  p.console = make_console(options);
  p.qos = make_qos();
  p.admin = kova_trust::AdminAuthorizer::create();
  return p;
}

}  // namespace kova_host_macos
