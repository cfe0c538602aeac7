#include "kova_net/portmap/port_map.hpp"

#include "kova_net/host_addrs.hpp"
#include "kova_net/ice_candidate.hpp"

namespace kova_net {

std::string_view error_text(PortMapError e) noexcept {
  switch (e) {
    case PortMapError::NoGateway: return "no gateway found";
    case PortMapError::Timeout: return "gateway did not answer";
    case PortMapError::Refused: return "gateway refused the mapping";
    case PortMapError::Unsupported: return "gateway does not speak the protocol";
    case PortMapError::Io: return "socket error";
  }
  return "socket error";
}

boost::asio::awaitable<void> run_upnp_mapping(std::weak_ptr<MappingTarget> endpoint,
                                              std::shared_ptr<PortMapperFactory> factory, std::uint16_t quic_port,
                                              std::uint16_t lan_port) {
  auto quic = factory->create(quic_port);
  if (!quic) co_return;
  // Only kept so the probe port stays mapped; its address is not read.
  auto lan = lan_port != 0 ? factory->create(lan_port) : nullptr;

  auto external = quic->external();
  // A value that came before the receiver existed counts as a change too.
  bool pending = external.get().has_value();
  for (;;) {
    if (!pending && !(co_await external.changed())) co_return;
    pending = false;
    auto state = endpoint.lock();
    if (!state) co_return;
    const auto addr = external.get();
    // An absent address changes nothing: the last mapped candidate stays.
    if (!addr) continue;
    state->local_addrs().set_mapped(IceCandidate::new_local(CandidateKind::Mapped, *addr, 0));
    const std::pair<std::string_view, std::string> fields[] = {{"result", "mapped"}, {"via", std::string(kPortMapVia)}};
    state->event(kPortMapEvent, fields);
  }
}

}  // namespace kova_net
