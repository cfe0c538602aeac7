/*
 * Grants one-time administrator rights in three steps: begin stores a challenge under a random
 * nonce, finish trades that nonce and a proof for a token, and consume spends the token on the
 * operation itself. The method, digest, uid and pid recorded by begin travel with the entry to the
 * end, so a token fits one operation asked for by one process. finish and consume take the entry
 * out before they judge it, so a failed attempt uses it up too. Challenges and capabilities have a
 * mutex each, and no call holds both at once.
 */
#include "kova_host/local/admin.hpp"

#include <algorithm>
#include <span>

#include "kova_trust/approvals/admin_auth.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_wire/local/operation_digest.hpp"

namespace kova_host::local {

namespace lv1 = ::kova::local::v1;
using kova_wire::local::HandlerError;

AdminGate::AdminGate(std::shared_ptr<kova_trust::AdminAuthorizer> authority, kova_rt::Clock& clock,
                     kova_trust::RandomSource& random)
    : authority_(std::move(authority)), clock_(clock), random_(random) {}

// Serves for nonces and tokens alike. The result is raw bytes, zeros included, so it must be
// handled by size and never as a C string.
std::string AdminGate::draw() {
  std::string bytes(kova_wire::local::kOperationDigestSize, '\0');
  kova_trust::fill_os_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), random_);
  return bytes;
}

std::expected<lv1::AdminChallenge, HandlerError> AdminGate::begin(const kova_host_api::server::LocalPeer& peer,
                                                                  const lv1::BeginAdmin& request) {
  const auto& method = request.method();
  if ((method != kova_wire::local::kUpdateSettingsMethod && method != kova_wire::local::kWriteSecretMethod) ||
      request.operation_sha256().size() != kova_wire::local::kOperationDigestSize) {
    return std::unexpected(HandlerError::UnknownAdminOperation);
  }
  std::string nonce = draw();
  const auto now = clock_.now();
  {
    std::lock_guard lock(challenges_mutex_);
    // Expired entries go before the count, so abandoned challenges free their places. An entry
    // whose expiry equals now is dropped, which matches the strict comparison in finish.
    std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expiry <= now; });
    // Counted per user: one user's open challenges never lock another out.
    const auto open = std::count_if(challenges_.begin(), challenges_.end(),
                                    [&](const auto& entry) { return entry.second.uid == peer.uid; });
    if (static_cast<std::size_t>(open) >= kMaxOpenChallengesPerUid) {
      return std::unexpected(HandlerError::UnknownAdminOperation);
    }
    challenges_.emplace(nonce, Pending{method, request.operation_sha256(), now + kAdminLifetime, peer.uid, peer.pid});
  }
  lv1::AdminChallenge challenge;
  challenge.set_nonce(std::move(nonce));
  challenge.set_operation_sha256(request.operation_sha256());
  challenge.set_expires_in_s(static_cast<std::uint32_t>(kAdminLifetime.count()));
  return challenge;
}

std::expected<lv1::AdminCapability, HandlerError> AdminGate::finish(const kova_host_api::server::LocalPeer& peer,
                                                                    const lv1::FinishAdmin& request) {
  Pending entry;
  {
    std::lock_guard lock(challenges_mutex_);
    auto it = challenges_.find(request.nonce());
    if (it == challenges_.end()) return std::unexpected(HandlerError::AdminAuthorizationFailed);
    // Taken out under the lock, so of two calls racing with the same nonce only one gets the
    // entry.
    entry = std::move(it->second);
    challenges_.erase(it);
  }
  const auto& proof = request.os_authorization_proof();
  // The cheap checks come first, and the authority is asked with no lock held. Uid 0 needs no
  // valid proof but must still match the process, the size limit and the expiry. For other users a
  // null authority means refusal.
  const bool proven =
      entry.uid == peer.uid && entry.pid == peer.pid && proof.size() <= kMaxAdminProof &&
      clock_.now() < entry.expiry &&
      (entry.uid == 0 ||
       (authority_ && authority_->authorize_admin(
                          std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()), peer.uid)));
  if (!proven) return std::unexpected(HandlerError::AdminAuthorizationFailed);
  std::string token = draw();
  {
    std::lock_guard lock(capabilities_mutex_);
    // The capability gets a full lifetime of its own, counted from the proof and not from the
    // challenge.
    entry.expiry = clock_.now() + kAdminLifetime;
    capabilities_.emplace(token, std::move(entry));
  }
  lv1::AdminCapability capability;
  capability.set_token(std::move(token));
  capability.set_expires_in_s(static_cast<std::uint32_t>(kAdminLifetime.count()));
  return capability;
}

bool AdminGate::consume(const kova_host_api::server::LocalPeer& peer, std::string_view token, std::string_view method,
                        std::string_view digest) {
  Pending entry;
  {
    std::lock_guard lock(capabilities_mutex_);
    auto it = capabilities_.find(std::string(token));
    if (it == capabilities_.end()) return false;
    entry = std::move(it->second);
    capabilities_.erase(it);
  }
  // The digest must equal the one given to begin, so a request altered after the challenge does
  // not pass.
  return entry.method == method && entry.uid == peer.uid && entry.pid == peer.pid &&
         entry.digest.size() == kova_wire::local::kOperationDigestSize && entry.digest == digest &&
         clock_.now() < entry.expiry;
}

}  // namespace kova_host::local
