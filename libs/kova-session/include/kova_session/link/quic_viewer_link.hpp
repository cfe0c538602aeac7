// The viewer link of the daemon: a network link (QUIC, direct or relayed)
// seen through the operations the handshake and the session use.
#pragma once

#include <memory>

#include "kova_net/link.hpp"
#include "kova_session/link/viewer_link.hpp"

namespace kova_session {

// Wraps `link`; the wrapper holds a reference to it.
std::shared_ptr<ViewerLink> viewer_link_over(std::shared_ptr<kova_net::Link> link);

}  // namespace kova_session
