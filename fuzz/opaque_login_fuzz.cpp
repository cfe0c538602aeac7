// The OPAQUE login step reads the viewer's KE1 and KE3 as they arrive: any
// bytes must give a KE2 or a refusal, and a KE3 that was not computed from the
// password must never be accepted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kova_trust/opaque/opaque.hpp"

namespace {

const std::vector<std::uint8_t> kSpki(91, 0x42);
const std::vector<std::uint8_t> kContext(45, 0x17);

const kova_trust::OpaqueRecord& record() {
  static const kova_trust::OpaqueRecord r = [] {
    const std::vector<std::uint8_t> password{'f', 'u', 'z', 'z'};
    return *kova_trust::opaque_server_core(password, kova_trust::crypto::account_context(kSpki),
                                           kova_trust::system_random_source(), kova_trust::identity_stretch);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto ids = kova_trust::crypto::account_context(kSpki);
  const std::span<const std::uint8_t> ke1 = input.first(std::min<std::size_t>(size, 96));
  const std::span<const std::uint8_t> ke3 = input.subspan(ke1.size());
  for (const bool real : {true, false}) {
    auto start = kova_trust::opaque_server_login(real ? std::optional(record()) : std::nullopt, ke1, ids, kContext);
    if (!start) continue;
    if (kova_trust::opaque_server_finish(start->state, ke3)) __builtin_trap();
  }
  return 0;
}
