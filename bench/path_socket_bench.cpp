// Datagrams of 1,200 bytes per second on loopback: through the PathSocket on
// a direct route and on a relayed route (sealed and opened), beside a bare
// sendmmsg/recvmmsg loop of the same sizes and batches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_rt/broadcast.hpp"

namespace {

using namespace kova_net;

constexpr std::size_t kSize = 1200;
constexpr std::size_t kBatch = 32;

// Port 0 lets the kernel pick a free port, so two of these sockets can live side by side; the
// callers read the real address back through local().
std::shared_ptr<PathSocket> loopback_socket() {
  SocketAddr a = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket(std::span(&a, 1), nullptr);
  if (!io) std::abort();
  return PathSocket::create(std::move(*io));
}

PathTable::Registration reg(PathSocket& s) {
  auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  return s.table().register_conn(std::move(tx), true);
}

struct Receiver {
  std::vector<std::vector<std::uint8_t>> bufs{kBatch, std::vector<std::uint8_t>(2048)};
  std::vector<RecvSlot> slots{kBatch};
  // Receives until `want` datagrams came or the socket is empty.
  std::size_t drain(PathSocket& s, std::size_t want) {
    // The result can exceed `want`, because one poll may fill up to 32 slots: with `want` 1, a
    // poll that yields 3 returns 3. `empty` adds up over the whole call and is not reset by a
    // successful poll, so the fourth poll that fails or yields nothing ends the loop even when
    // datagrams are missing.
    std::size_t got = 0;
    int empty = 0;
    while (got < want && empty < 4) {
      for (std::size_t i = 0; i < kBatch; ++i) slots[i].buf = bufs[i];
      auto r = s.poll_recv(slots);
      std::size_t n = r ? *r : 0;
      if (n == 0) ++empty;
      got += n;
    }
    return got;
  }
};

void run(benchmark::State& state, bool relayed) {
  auto a = loopback_socket();
  auto b = loopback_socket();
  auto ra = reg(*a);
  auto rb = reg(*b);
  // These eight bytes must match those copied into the payload at offset 1: b learns them for rb,
  // and they stand where a QUIC short header carries its connection ID.
  std::vector<std::uint8_t> cid(8, 0x5A);
  b->table().learn_cid(rb.id, cid);
  Receiver recv;
  // 0xC0 sets the two top bits, which mark a QUIC long header; the timed payload starts with 0x40,
  // a short header.
  std::vector<std::uint8_t> first(kSize, 0xC0);
  if (relayed) {
    std::array<std::uint8_t, 32> k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    // The two legs mirror each other: the keys swap places, each leg points at the other's socket,
    // and both take the same last argument. No separate relay process stands between them, so the
    // figure holds the cost of sealing and opening but no extra hop.
    a->table().attach_relay_leg(ra.id, std::make_shared<UdpRelayLeg>(k1, k2, b->local(), 7), std::nullopt);
    b->table().attach_relay_leg(rb.id, std::make_shared<UdpRelayLeg>(k2, k1, a->local(), 7), std::nullopt);
    // b's first relayed QUIC packet routes a's connection over the relay.
    b->table().send(rb.id, PathAddr::relay(), first, Ecn::NotEct);
  } else {
    a->table().add_remote(ra.id, b->local());
    b->table().add_remote(rb.id, a->local());
    b->send_to(a->local(), first);
  }
  // This also takes the setup datagram off a's socket before timing. SkipWithError does not return
  // from the function; it makes the loop below run no iterations.
  if (recv.drain(*a, 1) != 1) state.SkipWithError("route not set up");

  std::vector<std::uint8_t> payload(kSize, 0x11);
  payload[0] = 0x40;
  std::memcpy(payload.data() + 1, cid.data(), cid.size());
  std::vector<Transmit> batch(kBatch, Transmit{ra.alias, payload, Ecn::Ect0});
  std::size_t total = 0;
  for (auto _ : state) {
    auto sent = a->try_send_batch(batch);
    benchmark::DoNotOptimize(sent);
    // Counts what arrived, not what was sent, so a lost datagram lowers the rate. A full batch
    // adds 32 items, or 38,400 payload bytes; what sealing adds is not counted.
    total += recv.drain(*b, kBatch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kSize));
}

void BM_PathSocket_Direct(benchmark::State& state) { run(state, false); }
void BM_PathSocket_Relayed(benchmark::State& state) { run(state, true); }

int raw_socket(sockaddr_in& bound) {
  // Non-blocking, so that an empty socket makes recvmmsg return -1 at once and the receive loop
  // can count it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

// The same traffic with nothing between the loop and the kernel.
void BM_PathSocket_RawUdp(benchmark::State& state) {
  sockaddr_in sa{}, sb{};
  int a = raw_socket(sa);
  int b = raw_socket(sb);
  std::vector<std::uint8_t> payload(kSize, 0x11);
  std::array<iovec, kBatch> siov{};
  std::array<mmsghdr, kBatch> smsg{};
  // Built once, since sendmmsg writes back only msg_len. All 32 messages share one payload and one
  // destination, which must outlive the loop.
  for (std::size_t i = 0; i < kBatch; ++i) {
    siov[i] = iovec{payload.data(), payload.size()};
    smsg[i].msg_hdr.msg_name = &sb;
    smsg[i].msg_hdr.msg_namelen = sizeof sb;
    smsg[i].msg_hdr.msg_iov = &siov[i];
    smsg[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(2048));
  std::array<iovec, kBatch> riov{};
  std::array<mmsghdr, kBatch> rmsg{};
  std::array<sockaddr_storage, kBatch> from{};
  std::size_t total = 0;
  for (auto _ : state) {
    int sent = ::sendmmsg(a, smsg.data(), kBatch, 0);
    benchmark::DoNotOptimize(sent);
    std::size_t got = 0;
    // The same limit of four as in Receiver::drain, to keep the two receive loops alike.
    int empty = 0;
    while (got < kBatch && empty < 4) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        riov[i] = iovec{bufs[i].data(), bufs[i].size()};
        // recvmmsg overwrites header fields such as msg_namelen, so each header is rebuilt before
        // every call.
        rmsg[i].msg_hdr = msghdr{};
        rmsg[i].msg_hdr.msg_name = &from[i];
        rmsg[i].msg_hdr.msg_namelen = sizeof from[i];
        rmsg[i].msg_hdr.msg_iov = &riov[i];
        rmsg[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(b, rmsg.data(), kBatch, 0, nullptr);
      if (n <= 0) {
        ++empty;
        continue;
      }
      got += static_cast<std::size_t>(n);
    }
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kSize));
  ::close(a);
  ::close(b);
}

BENCHMARK(BM_PathSocket_RawUdp);
BENCHMARK(BM_PathSocket_Direct);
BENCHMARK(BM_PathSocket_Relayed);

}  // namespace
