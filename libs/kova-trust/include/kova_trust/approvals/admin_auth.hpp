// The administrator authorization check: does a proof sent by the app show
// that an administrator of the Mac approved a guarded change (settings, the
// host password)?
//
// The app obtains the operating system's right "system.preferences" and sends
// the authorization's 32-byte external form; the daemon checks it here before
// the local API issues an administrator capability. The check is stateless.
// On macOS it asks Authorization Services without user interaction; the Linux
// stand-in accepts no proof at all (the local API lets root through without
// one), so guarded changes fail closed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kova_trust {

// Length of the external form of an authorization.
inline constexpr std::size_t kAdminProofSize = 32;
// The right a proof must carry.
inline constexpr std::string_view kAdminRight = "system.preferences";

class AdminAuthorizer {
 public:
  virtual ~AdminAuthorizer() = default;

  // The platform's check for this build (stateless; shared by the daemon).
  static std::shared_ptr<AdminAuthorizer> create();

  // Each entry point: true when `proof` carries the administrator right.
  // `uid` is the requesting client's user id (the platform check may ignore
  // it). Safe on any thread; never prompts, never logs.

  // For a settings change.
  virtual bool authorize_settings(std::span<const std::uint8_t> proof, std::uint32_t uid) const = 0;
  // For writing a secret (the host password).
  virtual bool authorize_secret(std::span<const std::uint8_t> proof, std::uint32_t uid) const = 0;
  // When the local API finishes an administrator proof.
  virtual bool authorize_admin(std::span<const std::uint8_t> proof, std::uint32_t uid) const = 0;
};

// The platform check of one proof: false for any proof that is not exactly
// kAdminProofSize bytes (without asking the system), else the system's
// verdict. The Linux stand-in answers false for every proof.
bool verify_admin_proof(std::span<const std::uint8_t> proof);

}  // namespace kova_trust
