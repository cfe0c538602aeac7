// The platform factory: every macOS facility the daemon and the agents call,
// made once and injected. This build makes the Linux stand-ins; tests make
// the scripted fakes of tests/support/platform_fakes instead.
#pragma once

#include <filesystem>
#include <memory>

#include "kova_host_macos/admin_authority.hpp"
#include "kova_host_macos/code_signing.hpp"
#include "kova_host_macos/console.hpp"
#include "kova_host_macos/peer_credentials.hpp"
#include "kova_host_macos/qos.hpp"

namespace kova_host_macos {

struct PlatformOptions {
  // Where logind keeps its session files.
  std::filesystem::path sessions_dir = "/run/systemd/sessions";
  // With no console session of logind's (CI, a headless machine), the
  // process's own login session stands in as the console (development mode).
  bool own_session_stands_in = false;
};

struct Platform {
  std::shared_ptr<PeerCredentials> peer_credentials;
  std::shared_ptr<CodeSigning> code_signing;
  std::shared_ptr<SystemConsole> console;
  std::shared_ptr<Qos> qos;
  std::shared_ptr<AdminAuthority> admin;
};

// The platform objects of this build.
[[nodiscard]] Platform make_platform(const PlatformOptions& options = {});

// Each stand-in on its own, for code that needs only one.
[[nodiscard]] std::shared_ptr<PeerCredentials> make_peer_credentials();
[[nodiscard]] std::shared_ptr<CodeSigning> make_code_signing(std::shared_ptr<PeerCredentials> credentials);
[[nodiscard]] std::shared_ptr<SystemConsole> make_console(const PlatformOptions& options);
[[nodiscard]] std::shared_ptr<Qos> make_qos();
// Names the calling thread, the process's main thread, "main" where a thread's
// name is its own. Call once, early in main.
void name_main_thread();

}  // namespace kova_host_macos
