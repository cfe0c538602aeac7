/*
 * Checks a peer's encoded public key against a pinned expectation, and renders that expectation as
 * text. Both functions visit the same variant with one lambda per alternative, so a new
 * alternative does not compile until each of them handles it.
 */
#include "kova_net/tls/pinned_identity.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kova_net::tls {
namespace {

// Two digits per byte, zero padded: 10 becomes 0a, so the text is exactly twice as long as the
// input.
std::string hex(crypto::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

template <class... F>
struct PinVisitor : F... {
  using F::operator()...;
};
template <class... F>
PinVisitor(F...) -> PinVisitor<F...>;

}  // namespace

bool PinnedIdentity::matches(crypto::ByteView spki) const {
  // spki_p256_point checks the length, the P-256 header and the 0x04 byte.
  if (!crypto::spki_p256_point(spki)) return false;
  return std::visit(PinVisitor{
                        [&](const Fingerprint& f) { return crypto::key_fingerprint(spki) == f.bytes; },
                        [&](const KovaId& k) {
                          // An empty pin list puts no limit on the key; the id is not compared
                          // here.
                          if (k.pins.empty()) return true;
                          const auto digest = crypto::key_digest(spki);
                          return std::find(k.pins.begin(), k.pins.end(), digest) != k.pins.end();
                        },
                        [](const AnyCertified&) { return true; },
                    },
                    value_);
}

std::string to_string(const PinnedIdentity& pin) {
  return std::visit(PinVisitor{
                        [](const PinnedIdentity::Fingerprint& f) { return fmt::format("Fingerprint({})", hex(f.bytes)); },
                        [](const PinnedIdentity::KovaId& k) {
                          std::vector<std::string> pins;
                          for (const auto& p : k.pins) pins.push_back(hex(p));
                          // Doubled braces print as single ones, and {:?} quotes and escapes the
                          // id: KovaId { id: "a", pins: [0aff] }.
                          return fmt::format("KovaId {{ id: {:?}, pins: [{}] }}", k.id, fmt::join(pins, ", "));
                        },
                        [](const PinnedIdentity::AnyCertified&) { return std::string("AnyCertified"); },
                    },
                    pin.value());
}

}  // namespace kova_net::tls
