// The kernel's UDP socket as a `UdpIo` (Linux): recvmmsg/sendmmsg batches,
// ECN marks both ways, and UDP segmentation offload for runs of equal-size
// datagrams to one destination where the kernel offers it.
#pragma once

#include <memory>
#include <span>

#include "kova_net/udp_io.hpp"
#include "kova_net/socket_addr.hpp"

namespace boost::asio {
class io_context;
}

namespace kova_net {

// Binds a non-blocking UDP socket to the first of `resolved` that binds
// (an IPv6 socket is dual-stack), asks for ECN marks on receive, forbids
// fragmentation, probes for segmentation offload and registers it with
// `reactor` for the readiness waits. `reactor` must outlive the result; with
// null, the waits call back at once (callers poll). Fails with "could not
// resolve to any addresses" when `resolved` is empty.
[[nodiscard]] std::expected<std::unique_ptr<UdpIo>, IoError> bind_socket(std::span<const SocketAddr> resolved,
                                                                       boost::asio::io_context* reactor);

}  // namespace kova_net
