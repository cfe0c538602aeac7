// A PathSocket over a FakeUdpIo, with helpers to build packets and drain the
// receive path.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "fakes/fake_udp_io.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_rt/broadcast.hpp"

namespace kova_net::testing {

using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced unchecked, so `s` must be a well-formed address.
inline SocketAddr addr(const char* s) { return *SocketAddr::parse(s); }

// A long-header QUIC packet with the given connection IDs, padded to `size`.
inline Bytes long_header(const Bytes& dcid, const Bytes& scid, std::size_t size = 1200) {
  // Each ID length must fit in one byte. With two 8-byte IDs the header takes 1 + 4 + 1 + 8 + 1 +
  // 8 = 23 bytes; `size` is a minimum and never truncates.
  Bytes b{0xC0, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())};
  b.insert(b.end(), dcid.begin(), dcid.end());
  b.push_back(static_cast<std::uint8_t>(scid.size()));
  b.insert(b.end(), scid.begin(), scid.end());
  if (b.size() < size) b.resize(size, 0xEE);
  return b;
}

// A short header carries no ID length: the ID starts at byte 1 and runs straight into the 0x11
// padding.
inline Bytes short_header(const Bytes& dcid, std::size_t size = 100) {
  Bytes b{0x40};
  b.insert(b.end(), dcid.begin(), dcid.end());
  if (b.size() < size) b.resize(size, 0x11);
  return b;
}

// A STUN Binding request (class bits 0).
inline Bytes stun_request() {
  // Bytes 4 to 7 are the STUN magic cookie; the resize adds a 12-byte transaction ID, completing
  // the 20-byte header with no attributes.
  Bytes b{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  b.resize(20, 0x07);
  return b;
}

struct Received {
  SocketAddr src;
  Bytes bytes;
  std::optional<Ecn> ecn;
};

class RecordingSink final : public PacketSink {
 public:
  explicit RecordingSink(bool consume) : consume_(consume) {}
  bool offer(Instant, const PathAddr& src, std::span<const std::uint8_t> bytes) override {
    // Copied because the span only borrows the bytes, and recorded even when the sink declines
    // them.
    seen.push_back({src, Bytes(bytes.begin(), bytes.end())});
    return consume_;
  }
  std::vector<std::pair<PathAddr, Bytes>> seen;

 private:
  bool consume_;
};

struct PathFixture {
  explicit PathFixture(SocketAddr local = addr("10.0.0.1:4433"), FakeNet* net = nullptr) {
    auto u = std::make_unique<FakeUdpIo>(local, net);
    // Taken before the move hands ownership to the socket, so `io` must not be used once the
    // socket is destroyed.
    io = u.get();
    sock = PathSocket::create(std::move(u));
  }

  PathTable::Registration reg(bool viewer_dials = true) {
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    // Kept in registration order: receivers[0] belongs to the first reg() call.
    receivers.push_back(std::move(rx));
    return sock->table().register_conn(std::move(tx), viewer_dials);
  }

  // Polls once, so datagrams beyond `nslots` wait for a later call.
  std::vector<Received> recv(std::size_t nslots = 8, std::size_t slot_size = 2048) {
    std::vector<Bytes> bufs(nslots, Bytes(slot_size));
    std::vector<RecvSlot> slots(nslots);
    for (std::size_t i = 0; i < nslots; ++i) slots[i].buf = bufs[i];
    auto r = sock->poll_recv(slots);
    EXPECT_TRUE(r);
    std::vector<Received> out;
    // EXPECT_TRUE does not stop the test, so `r` is checked again before each dereference; a
    // failed poll returns an empty vector.
    for (std::size_t i = 0; r && i < *r; ++i)
      out.push_back({slots[i].src, Bytes(bufs[i].begin(), bufs[i].begin() + slots[i].len), slots[i].ecn});
    return out;
  }

  FakeUdpIo* io;
  std::shared_ptr<PathSocket> sock;
  std::vector<kova_rt::broadcast::Receiver<LinkEvent>> receivers;
};

}  // namespace kova_net::testing
