/*
 * Sends and receives UDP datagrams in batches over a non-blocking socket, using segmentation
 * offload where the kernel takes it. bind_socket_with opens and configures the socket and hands it
 * to a UdpIoLinux, which owns it from then on. try_send groups datagrams into messages in
 * per-thread arrays, passes them to sendmmsg and turns the accepted messages back into a datagram
 * count; try_recv fills the caller's slots from recvmmsg. Neither waits: on WouldBlock a caller
 * uses wait_writable or wait_readable and tries again. The offload flag is the only state the
 * sends change across threads.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "os_sockaddr.hpp"
#include "udp_io_linux_impl.hpp"

#ifndef UDP_SEGMENT
// Lets the code build with headers that lack the option; whether the running kernel knows it is
// asked at bind time.
#define UDP_SEGMENT 103
#endif

namespace kova_net {
namespace {

IoErrorKind kind_of(int err) {
  switch (err) {
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EINTR: return IoErrorKind::Interrupted;
    case EMSGSIZE: return IoErrorKind::MessageTooLarge;
    default: return IoErrorKind::Other;
  }
}

// Keeps the raw errno beside the kind, so codes that fall under Other can still be told apart.
IoError os_error(int err) { return IoError{kind_of(err), err, {}}; }

// Room for the two control messages a send may carry: the ECN mark as an int and the segment size
// as a 16-bit value.
constexpr std::size_t kCmsgLen = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));

// Per-thread message arrays: several threads may send at once, and the steady
// state must not allocate.
struct Scratch {
  std::array<mmsghdr, kMaxBatchMessages> msgs;
  // Indexed by datagram, not by message: one segmented message spans several entries.
  std::array<iovec, kMaxBatchTransmits> iov;
  std::array<sockaddr_storage, kMaxBatchMessages> addrs;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kCmsgLen>, kMaxBatchMessages> cmsgs;
  // Lets try_send translate the number of messages sendmmsg took into datagrams.
  std::array<unsigned, kMaxBatchMessages> counts;  // datagrams per message
};
thread_local Scratch tls_send_scratch;

// The receive headers point into the scratch itself, so they are set up
// once per thread; a receive sets only what the kernel overwrites.
struct RecvScratch : Scratch {
  // Each message gets exactly one buffer here, so iov[i] belongs to msgs[i], unlike on the send
  // side.
  RecvScratch() {
    for (std::size_t i = 0; i < kMaxBatchMessages; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &addrs[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = cmsgs[i].data();
    }
  }
};
thread_local RecvScratch tls_recv_scratch;

class UdpIoLinux final : public UdpIo {
 public:
  // Takes ownership of fd, while sys must outlive the object. Without a reactor no descriptor is
  // made and the wait calls run their callback at once.
  UdpIoLinux(int fd, SysUdp& sys, SocketAddr local, bool gso, boost::asio::io_context* reactor)
      : fd_(fd), sys_(sys), local_(local), v6_(local.is_v6()), gso_(gso) {
    if (reactor) desc_.emplace(*reactor, fd);
  }
  ~UdpIoLinux() override {
    if (desc_) {
      boost::system::error_code ec;
      // Pending waits end with operation_aborted. The release then takes the descriptor back from
      // asio without closing it, so it is closed exactly once, through sys_.
      desc_->cancel(ec);
      (void)desc_->release();
    }
    (void)sys_.close(fd_);
  }

  SocketAddr local_addr() const override { return local_; }

  // Returns how many datagrams from the front of the batch were taken, which may be fewer than
  // given; the caller must offer the rest again.
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    if (batch.empty()) return 0;
    for (;;) {
      // Relaxed order is enough because the flag guards no other data; a thread that reads an old
      // value just meets the refusal itself.
      bool gso = gso_.load(std::memory_order_relaxed);
      unsigned nmsgs = build_send(batch, gso);
      SysResult r = sys_.sendmmsg(fd_, tls_send_scratch.msgs.data(), nmsgs);
      if (r.value > 0) {
        std::size_t sent = 0;
        // If the messages hold 64 and 3 datagrams and the kernel takes only the first, the result
        // is 64.
        for (long i = 0; i < r.value; ++i) sent += tls_send_scratch.counts[static_cast<std::size_t>(i)];
        return sent;
      }
      // A kernel or device without segmentation offload refuses the first
      // segmented message; fall back to one datagram per message for good.
      if (gso && tls_send_scratch.counts[0] > 1 &&
          (r.err == EIO || r.err == EINVAL || r.err == EOPNOTSUPP || r.err == ENOPROTOOPT)) {
        // The flag is never set again, so the retry rebuilds the batch unsegmented and this branch
        // runs at most once per call.
        gso_.store(false, std::memory_order_relaxed);
        continue;
      }
      return std::unexpected(os_error(r.err));
    }
  }

  // Fills slots from the front and returns how many hold a datagram; the slots after that are
  // untouched.
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    RecvScratch& sc = tls_recv_scratch;
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(slots.size(), kMaxBatchMessages));
    if (n == 0) return 0;
    for (unsigned i = 0; i < n; ++i) {
      sc.iov[i] = iovec{slots[i].buf.data(), slots[i].buf.size()};
      msghdr& h = sc.msgs[i].msg_hdr;
      // The kernel overwrites both lengths with what it used, so the full sizes must be restored
      // before each receive.
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_controllen = kCmsgLen;
    }
    SysResult r = sys_.recvmmsg(fd_, sc.msgs.data(), n);
    if (r.value < 0) return std::unexpected(os_error(r.err));
    if (r.value == 0) return std::unexpected(IoError{IoErrorKind::WouldBlock, EAGAIN, {}});
    for (long j = 0; j < r.value; ++j) {
      auto i = static_cast<std::size_t>(j);
      RecvSlot& s = slots[i];
      msghdr& h = sc.msgs[i].msg_hdr;
      s.len = std::min<std::size_t>(sc.msgs[i].msg_len, s.buf.size());
      s.src = from_os_sockaddr(reinterpret_cast<const sockaddr*>(&sc.addrs[i]));
      // Slots are reused, so an old mark must not survive when the packet carries none.
      s.ecn.reset();
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        // Linux delivers the mark as IP_TOS although the option that asks for it is IP_RECVTOS. It
        // is a single byte, whereas the IPv6 class below is an int.
        if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
          std::uint8_t tos = 0;
          std::memcpy(&tos, CMSG_DATA(c), 1);
          // ECN is the low two bits of the field: 0xBA gives 2.
          s.ecn = static_cast<Ecn>(tos & 3);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
          int tclass = 0;
          std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
          s.ecn = static_cast<Ecn>(tclass & 3);
        }
      }
    }
    return static_cast<std::size_t>(r.value);
  }

  void wait_writable(std::function<void()> ready) override { wait(boost::asio::posix::descriptor_base::wait_write, std::move(ready)); }
  void wait_readable(std::function<void()> ready) override { wait(boost::asio::posix::descriptor_base::wait_read, std::move(ready)); }

  bool gso_enabled() const { return gso_.load(std::memory_order_relaxed); }

 private:
  // Each call waits for one event only. Without a reactor, ready runs inside this call, before
  // wait returns.
  void wait(boost::asio::posix::descriptor_base::wait_type type, std::function<void()> ready) {
    if (!desc_) {
      ready();
      return;
    }
    desc_->async_wait(type, [ready = std::move(ready)](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // the socket is gone
      ready();
    });
  }

  // Fills the per-thread message arrays; returns the message count.
  unsigned build_send(std::span<const Transmit> batch, bool gso) {
    // Each round puts batch[i, j) into one message. With offload on and the same destination and
    // mark, sizes 1200, 1200, 700, 1200 become two messages with counts 3 and 1: the 700 closes
    // the first, whose segment size is 1200.
    Scratch& sc = tls_send_scratch;
    std::size_t limit = std::min<std::size_t>(batch.size(), kMaxBatchTransmits);
    unsigned m = 0;
    std::size_t i = 0;
    // Whatever does not fit is left out and shows up as a smaller count from try_send. Without
    // offload each message holds one datagram, so the message limit is reached first.
    while (i < limit && m < kMaxBatchMessages) {
      const Transmit& first = batch[i];
      std::size_t seg = first.bytes.size();
      std::size_t j = i + 1;
      if (gso && seg > 0) {
        std::size_t total = seg;
        // The kernel cuts the joined payload every seg bytes, so a larger datagram would be split
        // and an empty one would vanish. Both start a message of their own.
        while (j < limit && j - i < kMaxGsoSegments && batch[j].ecn == first.ecn && batch[j].dest == first.dest &&
               batch[j].bytes.size() <= seg && batch[j].bytes.size() > 0 && total + batch[j].bytes.size() <= kMaxGsoBytes) {
          total += batch[j].bytes.size();
          bool shorter = batch[j].bytes.size() < seg;
          ++j;
          if (shorter) break;  // only the last segment may be short
        }
      }
      for (std::size_t k = i; k < j; ++k)
        sc.iov[k] = iovec{const_cast<std::uint8_t*>(batch[k].bytes.data()), batch[k].bytes.size()};
      msghdr& h = sc.msgs[m].msg_hdr;
      h = msghdr{};
      // An IPv6 socket reaches IPv4 destinations only through their mapped form.
      h.msg_namelen = to_os_sockaddr(v6_ ? first.dest.mapped() : first.dest, &sc.addrs[m]);
      h.msg_name = &sc.addrs[m];
      h.msg_iov = &sc.iov[i];
      h.msg_iovlen = j - i;
      std::uint8_t* ctl = sc.cmsgs[m].data();
      // CMSG_NXTHDR may read the length of the header it steps to, and leftovers from an earlier
      // send could make it return null.
      std::memset(ctl, 0, kCmsgLen);
      h.msg_control = ctl;
      // The full size is set while building so that the CMSG macros see room for both entries; it
      // is trimmed to the used part below.
      h.msg_controllen = kCmsgLen;
      std::size_t used = 0;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      if (first.ecn != Ecn::NotEct) {
        int v = static_cast<int>(first.ecn);
        // Follows the packet's real family, not the socket's: a mapped destination leaves as IPv4
        // and needs IP_TOS.
        bool v4 = !first.dest.ip.v6 || first.dest.ip.is_v4_mapped();
        c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &v, sizeof v);
        used += CMSG_SPACE(sizeof(int));
        c = CMSG_NXTHDR(&h, c);
      }
      if (j - i > 1) {
        // Fits in 16 bits, because a joined message never exceeds kMaxGsoBytes.
        std::uint16_t s = static_cast<std::uint16_t>(seg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
        used += CMSG_SPACE(sizeof(std::uint16_t));
      }
      h.msg_controllen = used;
      if (used == 0) h.msg_control = nullptr;
      sc.counts[m] = static_cast<unsigned>(j - i);
      ++m;
      i = j;
    }
    return m;
  }

  int fd_;
  SysUdp& sys_;
  SocketAddr local_;
  bool v6_;
  std::atomic<bool> gso_;
  // Empty when no reactor was given.
  std::optional<boost::asio::posix::stream_descriptor> desc_;
};

}  // namespace

// The cast is unchecked: io must come from bind_socket or bind_socket_with.
bool udp_io_linux_gso_enabled(const UdpIo& io) { return static_cast<const UdpIoLinux&>(io).gso_enabled(); }

// Tries the addresses in order and returns the first socket that binds. If none does, the caller
// gets the error of the last attempt.
std::expected<std::unique_ptr<UdpIo>, IoError> bind_socket_with(SysUdp& sys, std::span<const SocketAddr> resolved,
                                                               boost::asio::io_context* reactor) {
  if (resolved.empty()) return std::unexpected(IoError{IoErrorKind::Other, 0, "could not resolve to any addresses"});
  IoError last;
  for (const SocketAddr& addr : resolved) {
    bool v6 = addr.is_v6();
    SysResult s = sys.socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.value < 0) {
      last = os_error(s.err);
      continue;
    }
    int fd = static_cast<int>(s.value);
    // Every failure after the socket is open must go through here, or the descriptor would leak.
    auto fail = [&](int err) {
      (void)sys.close(fd);
      last = os_error(err);
    };
    int one = 1;
    int zero = 0;
    // Starts with value 0, so the first option is always tried; after one fails the remaining ones
    // are skipped and its error is kept.
    SysResult r{};
    if (v6) {
      // Switched off so that the one socket also carries IPv4 traffic as mapped addresses.
      r = sys.setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (r.value == 0) r = sys.setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
      // Sets don't-fragment and ignores the path MTU the kernel has learnt, so datagrams are not
      // fragmented on the way out.
      int pmtu = IPV6_PMTUDISC_PROBE;
      if (r.value == 0) r = sys.setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    }
    // IPv4 marks also arrive on a dual-stack socket's mapped traffic.
    if (r.value == 0) r = sys.setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    int pmtu4 = IP_PMTUDISC_PROBE;
    if (r.value == 0) r = sys.setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu4, sizeof pmtu4);
    if (r.value < 0) {
      fail(r.err);
      continue;
    }
    // Room for what arrives while the reading task is busy elsewhere: the
    // default (about 200 KiB, some 90 full-size datagrams once the kernel's
    // own overhead is counted) drops a burst whenever the receiving thread
    // is late for a moment. Best effort, and over the system's maximum
    // where the process may.
    for (int opt : {SO_RCVBUFFORCE, SO_RCVBUF})
      if (sys.setsockopt(fd, SOL_SOCKET, opt, &kUdpSocketBuffer, sizeof kUdpSocketBuffer).value == 0) break;
    // The forced form needs a privilege, the plain one is capped by the system limit. If both are
    // refused, the default stays and binding goes on.
    for (int opt : {SO_SNDBUFFORCE, SO_SNDBUF})
      if (sys.setsockopt(fd, SOL_SOCKET, opt, &kUdpSocketBuffer, sizeof kUdpSocketBuffer).value == 0) break;
    sockaddr_storage sa;
    socklen_t len = to_os_sockaddr(v6 ? addr.mapped() : addr, &sa);
    r = sys.bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
    if (r.value < 0) {
      fail(r.err);
      continue;
    }
    // Asks for the bound address because the kernel picks the port when port 0 was requested.
    len = sizeof sa;
    r = sys.getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r.value < 0) {
      fail(r.err);
      continue;
    }
    int seg = 0;
    socklen_t seglen = sizeof seg;
    // Success shows only that the kernel knows the option; a device may still refuse, which
    // try_send handles.
    bool gso = sys.getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seglen).value == 0;
    const SocketAddr bound = from_os_sockaddr(reinterpret_cast<const sockaddr*>(&sa));
    return std::unique_ptr<UdpIo>(new UdpIoLinux(fd, sys, bound, gso, reactor));
  }
  return std::unexpected(last);
}

std::expected<std::unique_ptr<UdpIo>, IoError> bind_socket(std::span<const SocketAddr> resolved,
                                                          boost::asio::io_context* reactor) {
  return bind_socket_with(real_sys_udp(), resolved, reactor);
}

}  // namespace kova_net
