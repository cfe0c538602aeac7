/*
 * Converts SocketAddr to and from the kernel's layout: ports and flow information change byte
 * order, address bytes are copied as they are, and going through local structs with memcpy spares
 * the caller's buffer any alignment demand.
 */
#include "os_sockaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kova_net {

socklen_t to_os_sockaddr(const SocketAddr& a, void* out) {
  // Clears the larger size even for IPv4, so the bytes after a sockaddr_in are zero rather than
  // leftovers.
  std::memset(out, 0, sizeof(sockaddr_in6));
  if (a.ip.v6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(a.port);
    s.sin6_flowinfo = htonl(a.flowinfo);
    s.sin6_scope_id = a.scope_id;
    std::memcpy(&s.sin6_addr, a.ip.bytes.data(), 16);
    std::memcpy(out, &s, sizeof s);
    return sizeof(sockaddr_in6);
  }
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.bytes.data(), 4);
  std::memcpy(out, &s, sizeof s);
  return sizeof(sockaddr_in);
}

SocketAddr from_os_sockaddr(const sockaddr* in) {
  SocketAddr a;
  if (in->sa_family == AF_INET6) {
    sockaddr_in6 s;
    std::memcpy(&s, in, sizeof s);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &s.sin6_addr, 16);
    a.port = ntohs(s.sin6_port);
    a.flowinfo = ntohl(s.sin6_flowinfo);
    a.scope_id = s.sin6_scope_id;
  } else {
    // Flow information and scope keep their defaults here, as IPv4 has neither.
    sockaddr_in s;
    std::memcpy(&s, in, sizeof s);
    std::memcpy(a.ip.bytes.data(), &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
  }
  return a;
}

}  // namespace kova_net
