// The administrator gate of the local API: a change guarded by an
// administrator (the settings, the host password) is announced with the
// digest of the exact request (begin), proven with the operating system's
// authorization (finish), and then carries a single-use capability that
// only that request, from that process, within a minute, can spend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_api/server.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_trust {
class AdminAuthorizer;
class RandomSource;
}  // namespace kova_trust

namespace kova_host::local {

inline constexpr std::chrono::seconds kAdminLifetime{60};
// Unexpired challenges one user may have open.
inline constexpr std::size_t kMaxOpenChallengesPerUid = 16;
inline constexpr std::size_t kMaxAdminProof = 16384;

class AdminGate {
 public:
  // `clock` and `random` must outlive the gate.
  AdminGate(std::shared_ptr<kova_trust::AdminAuthorizer> authority, kova_rt::Clock& clock,
            kova_trust::RandomSource& random);

  // A challenge for `method` on the request whose digest is
  // `operation_sha256`; unknown_admin_operation for another method, a digest
  // that is not 32 bytes, or a user with 16 challenges open.
  std::expected<::kova::local::v1::AdminChallenge, kova_wire::local::HandlerError> begin(
      const kova_host_api::server::LocalPeer& peer, const ::kova::local::v1::BeginAdmin& request);

  // The capability for a challenge of this very process, proven in time (a
  // root client needs no proof); admin_authorization_failed otherwise. A
  // nonce is good for one attempt.
  std::expected<::kova::local::v1::AdminCapability, kova_wire::local::HandlerError> finish(
      const kova_host_api::server::LocalPeer& peer, const ::kova::local::v1::FinishAdmin& request);

  // Spends `token`: true when it was issued to this process for `method` on
  // a request with `digest`, and has not expired. Gone either way.
  bool consume(const kova_host_api::server::LocalPeer& peer, std::string_view token, std::string_view method,
               std::string_view digest);

 private:
  struct Pending {
    std::string method;
    std::string digest;
    kova_rt::Instant expiry{};
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
  };
  std::string draw();

  std::shared_ptr<kova_trust::AdminAuthorizer> authority_;
  kova_rt::Clock& clock_;
  kova_trust::RandomSource& random_;
  std::mutex challenges_mutex_;
  std::map<std::string, Pending> challenges_;
  std::mutex capabilities_mutex_;
  std::map<std::string, Pending> capabilities_;
};

}  // namespace kova_host::local
