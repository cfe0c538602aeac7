/*
 * Answers PCP and NAT-PMP requests from a loopback UDP socket, on the thread that calls serve().
 * Each queued datagram goes to answer(), which tells the protocol by the first byte (2 for PCP, 0
 * for NAT-PMP), notes the request in `requests` and builds the reply from `config`. The clock
 * enters through epoch(), which both protocols report, so a test can simulate a reboot with
 * restart().
 */
#include "kova_test/fake_nat_gateway.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kova_test {

namespace {

// Both protocols are big-endian on the wire. The readers below do not check bounds, so answer()
// compares the datagram's size before it uses them.
void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xFFFF);
}
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t i) {
  return std::uint32_t{get16(b, i)} << 16 | get16(b, i + 2);
}

}  // namespace

FakeNatGateway::FakeNatGateway(kova_rt::Clock& clock, Config c) : config(c), clock_(clock), started_(clock.now()) {
  // Non-blocking, so that serve() returns once the queue is empty instead of waiting for another
  // request.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake gateway: cannot bind");
  addr_ = kova_net::SocketAddr::v4(127, 0, 0, 1, ntohs(a.sin_port));
}

FakeNatGateway::~FakeNatGateway() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t FakeNatGateway::epoch() const {
  // Thirty seconds after construction this gives 5030, and thirty seconds after a restart 30. A
  // client takes such a step back as the sign that the gateway lost its mappings.
  return epoch_base_ +
         static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count());
}

void FakeNatGateway::restart(std::uint16_t external_port) {
  started_ = clock_.now();
  epoch_base_ = 0;
  config.external_port = external_port;
}

std::size_t FakeNatGateway::serve() {
  std::size_t n = 0;
  for (;;) {
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The usual way out: the queue is empty and the call would block.
    if (got < 0) return n;
    ++n;
    buf.resize(static_cast<std::size_t>(got));
    // Runs before the drop check, so a dropped request still shows up in `requests`.
    auto reply = answer(buf);
    if (drops_ > 0) {
      --drops_;
      continue;
    }
    if (!reply.empty())
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::vector<std::uint8_t> FakeNatGateway::answer(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> o;
  if (b.size() >= 2 && b[0] == 2) {
    // PCP
    Request r;
    r.kind = Request::Kind::PcpMap;
    if (!config.pcp) {
      // A NAT-PMP-only gateway: version 0, the opcode with its top bit,
      // result 1 (unsupported version), the epoch.
      requests.push_back(r);
      o = {0, static_cast<std::uint8_t>(128 + b[1]), 0, 1};
      put32(o, epoch());
      return o;
    }
    // A MAP request is the 24-byte PCP header and 36 bytes of opcode data. Other PCP requests
    // return here without being recorded, though serve() counts them.
    if (b.size() != 60 || b[1] != 1) return {};
    std::copy_n(b.begin() + 24, 12, r.nonce.begin());
    r.internal_port = get16(b, 40);
    r.suggested_port = get16(b, 42);
    r.lifetime = get32(b, 4);
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(b.begin() + 8, 16, ip.begin());
    r.client = kova_net::IpAddr::v6_from(ip).unmapped();
    requests.push_back(r);
    o = {2, 0x81, 0, 0};
    // The client gets what it asked for up to the limit: 7200 against a maximum of 3600 grants
    // 3600, and 0, which deletes a mapping, stays 0.
    put32(o, std::min(r.lifetime, config.max_lifetime));
    put32(o, epoch());
    // Reserved bytes that fill the response header up to 24, where the echoed nonce must start.
    o.insert(o.end(), 12, 0);
    o.insert(o.end(), r.nonce.begin(), r.nonce.end());
    // The protocol number of UDP, whatever the request named.
    o.push_back(17);
    o.insert(o.end(), 3, 0);
    put16(o, r.internal_port);
    put16(o, config.external_port ? config.external_port : r.internal_port);
    // Ten zero bytes and two of 0xFF make the external address IPv4-mapped, so config.external has
    // to be an IPv4 address.
    o.insert(o.end(), 10, 0);
    o.push_back(0xFF);
    o.push_back(0xFF);
    o.insert(o.end(), config.external.bytes.begin(), config.external.bytes.begin() + 4);
    return o;
  }
  if (b.size() >= 2 && b[0] == 0) {
    if (b[1] == 0 && b.size() == 2) {
      Request r;
      r.kind = Request::Kind::NatPmpAddress;
      requests.push_back(r);
      // Checked after the recording, so a test sees the attempt even when NAT-PMP is off.
      if (!config.natpmp) return {};
      o = {0, 128, 0, 0};
      put32(o, epoch());
      o.insert(o.end(), config.external.bytes.begin(), config.external.bytes.begin() + 4);
      return o;
    }
    if (b[1] == 1 && b.size() == 12) {
      Request r;
      r.kind = Request::Kind::NatPmpMap;
      r.internal_port = get16(b, 4);
      r.suggested_port = get16(b, 6);
      r.lifetime = get32(b, 8);
      requests.push_back(r);
      if (!config.natpmp) return {};
      o = {0, 129, 0, 0};
      put32(o, epoch());
      put16(o, r.internal_port);
      put16(o, config.external_port ? config.external_port : r.internal_port);
      // NAT-PMP puts the lifetime last, where PCP has it ahead of the epoch.
      put32(o, std::min(r.lifetime, config.max_lifetime));
      return o;
    }
  }
  requests.push_back({});
  return {};
}

}  // namespace kova_test
