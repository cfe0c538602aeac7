// The LAN probe path on arbitrary datagrams: an answer goes out only for a
// datagram of at most 1200 bytes that decodes as a probe with our magic and
// a 16-byte nonce, and it echoes that nonce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova/lan/v1/lan.kova.hpp"
#include "kova_net/lan/lan_responder.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace {

class Source final : public kova_net::lan::LanSource, public kova_trust::Signer {
 public:
  Source() : key_(*kova_trust::crypto::P256SigningKey::generate()), spki_(kova_trust::crypto::p256_spki(key_.public_point())) {}
  std::optional<std::string> device_id() const override { return "123456789"; }
  std::vector<kova_net::IceCandidate> host_candidates() const override {
    return {kova_net::IceCandidate::new_local(kova_net::CandidateKind::Host,
                                              kova_net::SocketAddr::v4(192, 168, 1, 7, 4433), 0)};
  }
  std::optional<kova_net::IceCandidate> mapped_candidate() const override { return std::nullopt; }
  std::uint16_t quic_port() const override { return 4433; }
  const kova_trust::Signer& signer() const override { return *this; }
  std::string display_name() const override { return "fuzz"; }

  // A fixed signature keeps the fuzzer's time on the parser.
  std::expected<kova_trust::crypto::P256Signature, kova_trust::TrustError> sign(kova_trust::crypto::ByteView,
                                                                              kova_trust::crypto::ByteView) const override {
    return kova_trust::crypto::P256Signature{};
  }
  const kova_trust::Spki& spki() const override { return spki_; }

 private:
  kova_trust::crypto::P256SigningKey key_;
  kova_trust::Spki spki_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Source source;
  static std::int64_t tick = 0;
  static kova_net::lan::LanResponder responder(kova_net::Instant{});
  // Each input is 25 ms after the previous, so the window both fills and
  // rolls over.
  const auto now = kova_net::Instant{} + std::chrono::milliseconds(25 * ++tick);
  const auto from = kova_net::SocketAddr::v4(192, 168, 1, 50, 40000);
  auto reply = responder.on_datagram(now, from, std::span(data, size), source);
  if (!reply) return 0;
  if (size > kova_net::lan::kMaxProbeBytes) std::abort();
  auto probe = kova::lan::v1::LanProbe::decode(std::string_view(reinterpret_cast<const char*>(data), size),
                                               kova_wire::Profile::Preserving);
  auto r = kova::lan::v1::LanReply::decode(*reply, kova_wire::Profile::Strict);
  if (!probe || !r || probe->magic() != kova_net::lan::kLanMagic || r->nonce() != probe->nonce() ||
      r->nonce().size() != kova_net::lan::kLanNonceBytes || r->address() != "192.168.1.7:4433")
    std::abort();
  return 0;
}
