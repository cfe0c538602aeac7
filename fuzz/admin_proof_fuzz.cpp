// Local API requests of the administrator gate as a client sends them: a
// challenge is begun, answered with an operating-system proof, and the
// capability spent. The platform check behind it is the one of this build.
// Each record: a length byte, a flags byte (bit 0: answer with the latest
// challenge's nonce, bit 1: a minute passes first, bit 2: from another
// process, bit 3: from root), then a LocalRequest. No proof lets a user other
// than root in, and a capability is spent once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/local/admin.hpp"
#include "kova_rt/clock.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "kova_trust/approvals/admin_auth.hpp"
#include "kova_trust/crypto/random.hpp"

namespace {

// Distinct draws, so that nonces and tokens never collide by accident.
class CountingRandom final : public kova_trust::RandomSource {
 public:
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t> out) override {
    ++draws_;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(draws_ >> (8 * (i % 8)));
    return {};
  }

 private:
  std::uint64_t draws_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lv1 = kova::local::v1;
  kova_rt::ManualClock clock;
  CountingRandom random;
  kova_host::local::AdminGate gate(kova_trust::AdminAuthorizer::create(), clock, random);
  std::string nonce;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 2);
    const std::uint8_t flags = in[1];
    const std::string_view bytes(reinterpret_cast<const char*>(in.data() + 2), len);
    in = in.subspan(2 + len);
    if (flags & 2) clock.advance(std::chrono::seconds(61));
    kova_host_api::server::LocalPeer peer;
    peer.uid = (flags & 8) ? 0 : 501;
    peer.pid = (flags & 4) ? 4242 : 4241;
    auto request = lv1::LocalRequest::decode(bytes, kova_wire::Profile::Preserving);
    if (!request) continue;
    if (request->has_begin_admin()) {
      if (auto challenge = gate.begin(peer, request->begin_admin())) nonce = challenge->nonce();
    } else if (request->has_finish_admin()) {
      lv1::FinishAdmin finish = request->finish_admin();
      if (flags & 1) finish.set_nonce(nonce);
      const auto capability = gate.finish(peer, finish);
      if (!capability) continue;
      if (peer.uid != 0) std::abort();  // the stand-in accepts no proof
      const auto& token = capability->token();
      (void)gate.consume(peer, token, kova_wire::local::kUpdateSettingsMethod, std::string(32, '\0'));
      if (gate.consume(peer, token, kova_wire::local::kUpdateSettingsMethod, std::string(32, '\0'))) std::abort();
    }
  }
  // The platform check on its own: no proof of any length passes here.
  for (std::size_t n : {std::size_t{0}, kova_trust::kAdminProofSize, size})
    if (kova_trust::verify_admin_proof(std::span(data, std::min(size, n)))) std::abort();
  return 0;
}
