// The daemon's tunnel connections, counted against the descriptors that
// viewers' operations may use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kova_session/streams/tunnel.hpp"

namespace kova_host::worker {

// Connects through `inner`, each connection first claiming its descriptor
// from the viewers' budget and leaving the tunnels' headroom free beside the
// reserve. Without one the tunnel is refused with "tunnel.unavailable" and
// nothing is opened. Each session's connector (for_session) also leaves free
// as many more as that session's tunnels hold for each other viewer the host
// admits (`viewers`, asked at each connect), so that no session takes more
// than its fair share of what is spare.
std::shared_ptr<kova_session::TunnelConnector> descriptor_bound_tunnels(
    std::shared_ptr<kova_session::TunnelConnector> inner, std::function<std::uint32_t()> viewers);

}  // namespace kova_host::worker
