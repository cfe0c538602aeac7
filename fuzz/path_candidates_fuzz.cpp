// A viewer's control message read as the session reads it, and its path
// candidates taken the way the daemon hands them to the connection attempt.
// A candidate that is kept is one the attempt may check: a UDP address with
// a port, neither unspecified nor multicast, of a known kind, whose text
// reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova/v1/viewer_message.kova.hpp"
#include "kova_host/run/netstart.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_net/attempt/attempt.hpp"
#include "kova_net/attempt/upgrade.hpp"
#include "kova_net/ice/ice_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = kova::v1::ViewerMessage::decode(bytes, kova_wire::Profile::Strict);
  if (!message || !message->has_candidates()) return 0;
  const auto upgrade = kova_host::netstart::remote_upgrade(message->candidates());
  if (upgrade.candidates.size() != message->candidates().candidates().size()) std::abort();
  if (upgrade.credentials) (void)kova_net::valid_remote_credentials(upgrade.credentials->ufrag, upgrade.credentials->pwd);
  for (const auto& wire : upgrade.candidates) {
    const auto c = kova_net::attempt::candidate_from_wire(wire);
    if (!c) continue;
    if (wire.tcp() || c->foundation.size() > 32 || c->addr.port == 0 || c->addr.ip.is_unspecified()) std::abort();
    if (c->addr.ip.v6 ? c->addr.ip.bytes[0] == 0xff : (c->addr.ip.bytes[0] & 0xf0) == 0xe0) std::abort();
    if (static_cast<int>(c->kind) < 0 || static_cast<int>(c->kind) > 4) std::abort();
    const auto again = kova_net::SocketAddr::parse(c->addr.to_string());
    if (!again || !(again->ip == c->addr.ip) || again->port != c->addr.port) std::abort();
  }
  return 0;
}
