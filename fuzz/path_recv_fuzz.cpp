// The path socket's receive classifier on arbitrary datagrams from a few
// sources: registered, relay, unknown and alias-range addresses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_rt/broadcast.hpp"

namespace {

using namespace kova_net;

// Hands out one scripted datagram in one read, followed by a copy cut
// short by `cut` bytes (a burst from one source), then nothing.
class OneShotIo final : public UdpIo {
 public:
  SocketAddr local_addr() const override { return SocketAddr::v4(127, 0, 0, 1, 4433); }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> b) override { return b.size(); }
  // Clears pending before filling the slots, so one arming delivers at most one burst and later
  // reads report WouldBlock. With 100 bytes of data, a cut of 9 and two large slots, the lengths
  // are 100 and 91.
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    if (!pending || slots.empty()) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
    pending = false;
    std::size_t n = std::min(data.size(), slots[0].buf.size());
    if (n) std::memcpy(slots[0].buf.data(), data.data(), n);
    slots[0].len = n;
    slots[0].src = src;
    slots[0].ecn = Ecn::Ect0;
    // A cut larger than n would make n - cut wrap around, so only the first datagram is delivered
    // then; a cut equal to n still gives an empty second one.
    if (slots.size() < 2 || cut > n) return 1;
    const std::size_t m = std::min(n - cut, slots[1].buf.size());
    if (m) std::memcpy(slots[1].buf.data(), data.data(), m);
    slots[1].len = m;
    slots[1].src = src;
    slots[1].ecn = Ecn::Ect0;
    return 2;
  }
  void wait_writable(std::function<void()> f) override { f(); }
  void wait_readable(std::function<void()> f) override { f(); }
  bool pending = false;
  std::vector<std::uint8_t> data;
  std::size_t cut = 0;
  SocketAddr src;
};

class Sink final : public PacketSink {
 public:
  // Takes packets whose first byte is odd and declines the rest, so the input decides how an offer
  // ends.
  bool offer(Instant, const PathAddr&, std::span<const std::uint8_t> b) override { return !b.empty() && (b[0] & 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto io_owned = std::make_unique<OneShotIo>();
  // The raw pointer is taken before the move, so that the datagram can be scripted after the
  // connections are set up.
  OneShotIo* io = io_owned.get();
  auto sock = PathSocket::create(std::move(io_owned));
  auto& t = sock->table();
  const SocketAddr peer = SocketAddr::v4(127, 0, 0, 2, 5000);
  const SocketAddr relay = SocketAddr::v4(127, 0, 0, 3, 3478);
  // Holds the receivers until the function returns, so that the channels keep a receiver during
  // the reads.
  std::vector<kova_rt::broadcast::Receiver<LinkEvent>> keep;
  ConnId ids[2];
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    keep.push_back(std::move(rx));
    ids[i] = t.register_conn(std::move(tx), (data[0] >> (4 + i)) & 1).id;
    // Both connections get the same remote address, so that address alone does not tell them
    // apart.
    t.add_remote(ids[i], peer);
  }
  std::uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  t.learn_cid(ids[0], cid);
  std::array<std::uint8_t, 32> key{};
  t.attach_relay_leg(ids[1], std::make_shared<UdpRelayLeg>(key, key, relay, 0x0102), std::nullopt);
  auto sink = std::make_shared<Sink>();
  t.set_sink(ids[0], sink);
  t.add_sink(sink);

  const SocketAddr sources[4] = {peer, relay, SocketAddr::v4(127, 0, 0, 9, 1), SocketAddr::v4(240, 0, 0, 1, 9)};
  io->src = sources[data[0] & 3];
  io->data.assign(data + 1, data + size);
  // A first byte of 0x45 picks sources[1], the relay, and a cut of 1 + 8 = 9.
  io->cut = ((data[0] & 4) ? 1 : 0) + ((data[0] & 64) ? 8 : 0);
  io->pending = true;
  std::vector<std::uint8_t> bufs[2] = {std::vector<std::uint8_t>(2048), std::vector<std::uint8_t>(64)};
  RecvSlot slots[2];
  slots[0].buf = bufs[0];
  slots[1].buf = bufs[1];
  (void)sock->poll_recv(slots);
  (void)sock->poll_recv(slots);  // pending copies
  // An 8-bit value shifted right by 7 is 0 or 1, so the index stays within ids.
  if ((data[0] & 8) && size > 1) (void)sock->push_relayed(ids[data[0] >> 7], std::span(data + 1, size - 1));
  (void)sock->poll_recv(slots);
  return 0;
}
