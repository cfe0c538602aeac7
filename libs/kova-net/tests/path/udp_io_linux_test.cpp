// The real socket on loopback, and the system-call layer scripted.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <deque>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/broadcast.hpp"
#include "linux/udp_io_linux_impl.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using testing::Bytes;

std::unique_ptr<UdpIo> bind_loopback(const char* a) {
  SocketAddr addr = *SocketAddr::parse(a);
  auto io = bind_socket(std::span(&addr, 1), nullptr);
  EXPECT_TRUE(io) << (io ? "" : io.error().text());
  return io ? std::move(*io) : nullptr;
}

// Receives until `n` datagrams came or a bounded number of empty polls.
std::vector<testing::Received> drain(PathSocket& s, std::size_t n) {
  std::vector<testing::Received> out;
  std::vector<Bytes> bufs(64, Bytes(2048));
  std::vector<RecvSlot> slots(64);
  for (int spins = 0; out.size() < n && spins < 100000; ++spins) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i] = RecvSlot{};
      slots[i].buf = bufs[i];
    }
    auto r = s.poll_recv(slots);
    if (!r) break;
    for (std::size_t i = 0; i < *r; ++i)
      out.push_back({slots[i].src, Bytes(bufs[i].begin(), bufs[i].begin() + slots[i].len), slots[i].ecn});
  }
  return out;
}

TEST(UdpIoLinux, LoopbackRoundTripWithEcnAndSegmentation) {
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    auto a = PathSocket::create(bind_loopback(any));
    auto b = PathSocket::create(bind_loopback(any));
    ASSERT_NE(a->local().port, 0);
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    auto reg = a->table().register_conn(std::move(tx), true);
    a->table().add_remote(reg.id, b->local());
    // b speaks first, which routes a's connection directly to b.
    Bytes hello = testing::long_header(Bytes(8, 1), Bytes(8, 2), 1200);
    ASSERT_TRUE(b->try_send(Transmit{a->local(), hello, Ecn::Ect0}));
    auto got = drain(*a, 1);
    ASSERT_EQ(got.size(), 1u) << any;
    EXPECT_EQ(got[0].src, reg.alias);
    EXPECT_EQ(got[0].ecn, Ecn::Ect0) << any;

    // A run of equal datagrams (one segmented send where offered) plus a
    // short tail, with a CE mark, through the alias.
    std::vector<Bytes> payloads;
    for (int i = 0; i < 20; ++i) payloads.push_back(Bytes(1200, static_cast<std::uint8_t>(0x40 + i)));
    payloads.push_back(Bytes(500, 0x7F));
    std::vector<Transmit> batch;
    for (auto& p : payloads) batch.push_back(Transmit{reg.alias, p, Ecn::Ce});
    auto sent = a->try_send_batch(batch);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, batch.size());
    got = drain(*b, payloads.size());
    ASSERT_EQ(got.size(), payloads.size()) << any;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, payloads[i]) << i;
      EXPECT_EQ(got[i].ecn, Ecn::Ce) << i;
      EXPECT_EQ(got[i].src.unmapped(), a->local().unmapped());
    }
  }
}

// A burst of 1,500 full-size datagrams sent while nobody reads all waits in
// the receiver's socket: the kernel's default buffer would keep some 90 and
// drop the rest (what took the last few percent of a QUIC datagram flood).
TEST(UdpIoLinux, ReceiveBufferHoldsABurstWhileTheReaderIsBusy) {
  auto rx = bind_loopback("127.0.0.1:0");
  auto tx = bind_loopback("127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  constexpr std::size_t kBurst = 1500;
  const Bytes payload(1200, 0x5A);
  std::size_t sent = 0;
  for (int spins = 0; sent < kBurst && spins < 100000; ++spins) {
    std::vector<Transmit> batch(std::min<std::size_t>(kBurst - sent, 64), Transmit{rx->local_addr(), payload});
    auto r = tx->try_send(batch);
    if (r) sent += *r;
  }
  ASSERT_EQ(sent, kBurst);
  std::size_t got = 0;
  std::vector<Bytes> bufs(64, Bytes(2048));
  std::vector<RecvSlot> slots(64);
  for (;;) {
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = RecvSlot{.buf = bufs[i]};
    auto r = rx->try_recv(slots);
    if (!r) break;  // nothing left: the socket never waits
    got += *r;
  }
  EXPECT_EQ(got, kBurst);
}

TEST(UdpIoLinux, BindFailures) {
  auto none = bind_socket({}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "could not resolve to any addresses");
  auto first = bind_loopback("127.0.0.1:0");
  SocketAddr taken = first->local_addr();
  auto clash = bind_socket(std::span(&taken, 1), nullptr);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "Address already in use");
}

// Scripted system calls: sendmmsg answers come from a queue.
class ScriptedSys final : public SysUdp {
 public:
  std::deque<SysResult> send_answers;
  std::vector<std::vector<std::size_t>> iov_counts;  // per call, per message
  SysResult socket(int, int, int) override { return {42, 0}; }
  SysResult bind(int, const sockaddr*, socklen_t) override { return {0, 0}; }
  SysResult setsockopt(int, int, int, const void*, socklen_t) override { return {0, 0}; }
  SysResult getsockopt(int, int, int, void*, socklen_t*) override { return {0, 0}; }
  SysResult getsockname(int, sockaddr* a, socklen_t* l) override {
    auto* s = reinterpret_cast<sockaddr_in*>(a);
    *s = sockaddr_in{};
    s->sin_family = AF_INET;
    s->sin_port = htons(4433);
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *l = sizeof(sockaddr_in);
    return {0, 0};
  }
  SysResult sendmmsg(int, mmsghdr* m, unsigned n) override {
    std::vector<std::size_t> counts;
    for (unsigned i = 0; i < n; ++i) counts.push_back(m[i].msg_hdr.msg_iovlen);
    iov_counts.push_back(counts);
    SysResult r = send_answers.front();
    send_answers.pop_front();
    return r;
  }
  SysResult recvmmsg(int, mmsghdr*, unsigned) override { return {-1, EAGAIN}; }
  SysResult close(int) override { return {0, 0}; }
};

TEST(UdpIoLinux, SegmentationFallsBackWhenTheKernelRefusesIt) {
  ScriptedSys sys;
  SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
  auto io = bind_socket_with(sys, std::span(&any, 1), nullptr);
  ASSERT_TRUE(io);
  ASSERT_TRUE(udp_io_linux_gso_enabled(**io));
  Bytes p(1200, 1);
  SocketAddr dest = SocketAddr::v4(127, 0, 0, 1, 9000);
  SocketAddr other = SocketAddr::v4(127, 0, 0, 1, 9001);
  std::vector<Transmit> batch(4, Transmit{dest, p, Ecn::NotEct});
  batch.push_back(Transmit{other, p, Ecn::NotEct});

  sys.send_answers = {{-1, EIO}, {5, 0}};
  auto r = (*io)->try_send(batch);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);
  ASSERT_EQ(sys.iov_counts.size(), 2u);
  EXPECT_EQ(sys.iov_counts[0], (std::vector<std::size_t>{4, 1}));  // segmented run, then the other peer
  EXPECT_EQ(sys.iov_counts[1], (std::vector<std::size_t>{1, 1, 1, 1, 1}));
  EXPECT_FALSE(udp_io_linux_gso_enabled(**io));

  // A short batch reports how many datagrams went; errors keep their kind.
  sys.send_answers = {{2, 0}, {-1, EAGAIN}, {-1, EMSGSIZE}, {-1, EPIPE}};
  r = (*io)->try_send(batch);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ((*io)->try_send(batch).error().kind, IoErrorKind::WouldBlock);
  EXPECT_EQ((*io)->try_send(batch).error().kind, IoErrorKind::MessageTooLarge);
  EXPECT_EQ((*io)->try_send(batch).error().kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace kova_net
