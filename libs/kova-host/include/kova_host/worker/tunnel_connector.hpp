// The daemon's tunnel connections, counted against the descriptors that
// viewers' operations may use.
#pragma once

#include <memory>

#include "kova_session/streams/tunnel.hpp"

namespace kova_host::worker {

// Connects through `inner`, each connection first claiming its descriptor
// from the viewers' budget and leaving the tunnels' headroom free beside the
// reserve. Without one the tunnel is refused with "tunnel.unavailable" and
// nothing is opened.
std::shared_ptr<kova_session::TunnelConnector> descriptor_bound_tunnels(
    std::shared_ptr<kova_session::TunnelConnector> inner);

}  // namespace kova_host::worker
