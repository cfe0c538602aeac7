// Internal: UdpIoLinux over an injectable system-call layer (for tests).
#pragma once

#include <memory>
#include <span>

#include "kova_net/path/udp_io_linux.hpp"
#include "sys_udp_linux.hpp"

namespace kova_net {

inline constexpr unsigned kMaxBatchMessages = 64;   // messages per sendmmsg/recvmmsg
inline constexpr unsigned kMaxBatchTransmits = 256;  // datagrams per try_send call
inline constexpr unsigned kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65000;
// Socket receive and send buffers asked for (the kernel doubles them for its
// bookkeeping): a receive buffer this size holds some 1,800 full-size
// datagrams.
inline constexpr int kUdpSocketBuffer = 4 << 20;

std::expected<std::unique_ptr<UdpIo>, IoError> bind_socket_with(SysUdp& sys, std::span<const SocketAddr> resolved,
                                                               boost::asio::io_context* reactor);

// True while the socket still uses segmentation offload (it is switched off
// for good after the kernel refuses a segmented send).
bool udp_io_linux_gso_enabled(const UdpIo& io);

}  // namespace kova_net
