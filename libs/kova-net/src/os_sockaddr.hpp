// Our `SocketAddr` to and from the operating system's socket addresses, in
// one place: the UDP sockets, the QUIC connections and the endpoint's
// stateless packets all hand ngtcp2 or the kernel the same bytes, so a
// token minted over one path checks against the bytes of the next.
#pragma once

#include <sys/socket.h>

#include "kova_net/socket_addr.hpp"

namespace kova_net {

// Writes `a` as a sockaddr_in (IPv4) or sockaddr_in6 (IPv6, with its flow
// information and scope) into `out`, which has room for a sockaddr_in6 (a
// sockaddr_storage or ngtcp2's address union); returns the length written.
socklen_t to_os_sockaddr(const SocketAddr& a, void* out);

// The address in `in`, an AF_INET6 or AF_INET socket address (any other
// family reads as IPv4).
SocketAddr from_os_sockaddr(const sockaddr* in);

}  // namespace kova_net
