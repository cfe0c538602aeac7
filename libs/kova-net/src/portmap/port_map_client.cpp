/*
 * Keeps one local UDP port mapped on the gateway and publishes the external address through a
 * watch channel. A background coroutine tries PCP, NAT-PMP and UPnP in turn, sleeps until renewal
 * after a success and backs off after a round in which all fail. PCP and NAT-PMP share one UDP
 * link and a common resend routine, while UPnP runs its blocking call on a separate thread. The
 * link has to be open before a request is exchanged, because the exchange dereferences both link
 * and gateway. The state is shared between the mapper object and the coroutine.
 */
#include "kova_net/portmap/port_map_client.hpp"

#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "kova_net/udp_io.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/random.hpp"
#include "kova_rt/executor.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace {

constexpr kova_rt::log::Logger kPortMapClientLog("kova_net::gather");

enum class Proto : std::uint8_t { Pcp, NatPmp, Upnp };

struct Mapping {
  SocketAddr external;
  std::uint32_t lifetime_s = 0;  // 0: no expiry
};
using MapAttempt = std::expected<Mapping, PortMapError>;

// The default route's gateway, read from the routing table by libnatpmp; no
// packet is sent.
std::optional<IpAddr> default_gateway() {
  natpmp_t n{};
  // The two zeros leave the gateway unforced, which makes the library look it up.
  if (initnatpmp(&n, 0, 0) < 0) return std::nullopt;
  // The library hands the address over in network order; after ntohl, 0xC0A80101 splits into
  // 192.168.1.1.
  const std::uint32_t host = ntohl(n.gateway);
  closenatpmp(&n);
  if (host == 0) return std::nullopt;
  return IpAddr::v4(host >> 24, host >> 16 & 0xFF, host >> 8 & 0xFF, host & 0xFF);
}

// The source address the kernel picks towards `gw` (a connected UDP socket
// sends nothing).
std::optional<IpAddr> local_ip_toward(const SocketAddr& gw) {
  // The socket below is IPv4, so an IPv6 gateway has no answer here.
  if (gw.ip.v6) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(gw.port);
  std::copy_n(gw.ip.bytes.begin(), 4, reinterpret_cast<std::uint8_t*>(&to.sin_addr));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  std::optional<IpAddr> out;
  // connect fixes the route and with it the source address, which getsockname then reads back.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&me.sin_addr);
    out = IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Everything one mapping needs across renewals. The coroutine holds a shared pointer to it, so it
// lives until both the mapper and the coroutine have let go.
struct GatewayPortMapper::State {
  State(boost::asio::io_context& c, kova_rt::Clock& k, std::uint16_t p, PortMapOptions o)
      : ctx(c), clock(k), port(p), opt(std::move(o)), ch(kova_rt::watch::channel<std::optional<SocketAddr>>(std::nullopt)) {
    // The first eight nonce bytes come from one random number, low byte first, and the rest from
    // the second.
    const std::uint64_t a = random_u64(), b = random_u64();
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>((i < 8 ? a >> (8 * i) : b >> (8 * (i - 8))));
  }

  boost::asio::io_context& ctx;
  kova_rt::Clock& clock;
  const std::uint16_t port;
  const PortMapOptions opt;
  // Starts out as nullopt, so a receiver can tell that nothing has been mapped yet.
  std::pair<kova_rt::watch::Sender<std::optional<SocketAddr>>, kova_rt::watch::Receiver<std::optional<SocketAddr>>> ch;

  std::shared_ptr<UdpIo> link;
  std::optional<SocketAddr> gw;
  IpAddr local_ip;
  std::shared_ptr<kova_rt::Notify> readable = std::make_shared<kova_rt::Notify>();
  std::optional<portmap::EpochMark> epoch;
  // Which protocol the stored epoch belongs to; epochs are compared only within one protocol.
  std::optional<Proto> epoch_of;
  portmap::PcpNonce nonce{};  // one per mapping, so renewals update it
  // The address published last. It also feeds the port and address suggested in the next request.
  std::optional<SocketAddr> last;

  // Opens the gateway socket on first use and returns at once when it exists. A failure leaves
  // link empty, so the next attempt tries again, but a gateway already found is kept and not
  // looked up twice.
  bool open_link() {
    if (link) return true;
    if (!gw) {
      // A configured gateway, with its own port, wins over the routing table.
      if (opt.gateway) {
        gw = opt.gateway;
      } else if (auto ip = default_gateway()) {
        gw = SocketAddr{.ip = *ip, .port = portmap::kGatewayPort};
      } else {
        return false;
      }
    }
    auto ip = local_ip_toward(*gw);
    if (!ip) return false;
    // Port 0 lets the system choose a free source port. Binding to the exact local address matters
    // because PCP also sends that address inside the request.
    const SocketAddr bind{.ip = *ip, .port = 0};
    auto io = bind_socket(std::span(&bind, 1), &ctx);
    if (!io) return false;
    local_ip = *ip;
    link = std::move(*io);
    return true;
  }

  // Records the gateway's epoch and logs when it does not fit the time passed since the previous
  // one. The result of the attempt does not depend on it.
  void note_epoch(Proto p, std::uint32_t e) {
    const Instant now = clock.now();
    // Without the reset, switching from NAT-PMP to PCP would compare two unrelated counters and
    // could report a restart.
    if (epoch_of != p) epoch.reset();
    if (portmap::epoch_lost(epoch, e, now))
      kPortMapClientLog.debug("gateway restarted", kova_rt::log::kv("port", port));
    epoch = portmap::EpochMark{e, now};
    epoch_of = p;
  }

  // Sends `request` up to `opt.sends` times with doubling waits and returns
  // the first datagram from the gateway that `accept` takes.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange(
      const std::vector<std::uint8_t>& request, const std::function<bool(std::span<const std::uint8_t>)>& accept) {
    // The four spare bytes let an oversized datagram show a length above the PCP limit, so the
    // parser rejects it instead of accepting a cut-off copy.
    std::vector<std::uint8_t> buf(portmap::kPcpMaxSize + 4);
    auto timeout = opt.first_timeout;
    // With a first timeout of 250 ms and three sends, the waits are 250, 500 and 1000 ms, so a
    // silent gateway costs 1750 ms.
    for (std::uint32_t i = 0; i < opt.sends; ++i) {
      const Transmit t{.dest = *gw, .bytes = request, .ecn = Ecn::NotEct};
      (void)link->try_send(std::span(&t, 1));
      const Instant deadline = clock.now() + timeout;
      for (;;) {
        // Errors other than an empty queue (an ICMP refusal) are taken and
        // skipped; the bound keeps a failing socket from spinning.
        for (int n = 0; n < 64; ++n) {
          RecvSlot s{.buf = buf, .len = 0, .src = {}, .ecn = std::nullopt};
          auto got = link->try_recv(std::span(&s, 1));
          if (!got) {
            // The queue is drained, so go on to the deadline check and the wait.
            if (got.error().kind == IoErrorKind::WouldBlock) break;
            continue;
          }
          const std::span<const std::uint8_t> d(buf.data(), s.len);
          // A datagram from another source, or one that accept turns down, is dropped and reading
          // goes on. A late answer to an earlier send is still taken, since all sends carry the
          // same bytes.
          if (s.src.unmapped() == *gw && accept(d)) co_return std::vector<std::uint8_t>(d.begin(), d.end());
        }
        // Checked after reading, so an answer that is already queued when the time runs out still
        // gets its turn.
        if (clock.now() >= deadline) break;
        // The callback holds its own reference to the notifier, so it stays valid even if it fires
        // after this state is gone.
        link->wait_readable([r = readable] { r->notify_one(); });
        (void)co_await kova_rt::select(readable->on_notified(), kova_rt::on_deadline(clock, deadline));
      }
      timeout *= 2;
    }
    co_return std::nullopt;
  }

  // Asking for the port held before gives a renewal, or a gateway that lost its table, the chance
  // to keep the external address unchanged.
  std::uint16_t suggested_port() const { return last ? last->port : port; }

  // Makes one PCP attempt: a single request both creates and renews the mapping, since the nonce
  // stays the same.
  boost::asio::awaitable<MapAttempt> pcp() {
    if (!open_link()) co_return std::unexpected(PortMapError::NoGateway);
    portmap::PcpMapRequest req{.nonce = nonce,
                               .client = local_ip,
                               .internal_port = port,
                               .suggested_port = suggested_port(),
                               .suggested_ip = last ? std::optional(last->ip) : std::nullopt,
                               .lifetime_s = opt.lifetime_s};
    auto bytes = co_await exchange(portmap::encode_pcp_map(req), [&](std::span<const std::uint8_t> d) {
      auto r = portmap::parse_pcp_map_response(d);
      if (!r) return false;
      // Taken before the nonce test, because a version error in NAT-PMP form carries no nonce to
      // compare.
      if (r->result == static_cast<std::uint8_t>(portmap::PcpResult::UnsuppVersion)) return true;
      return r->nonce == nonce && r->protocol == portmap::kProtocolUdp && r->internal_port == port;
    });
    if (!bytes) co_return std::unexpected(PortMapError::Timeout);
    // Dereferenced without a check because accept has already parsed these same bytes
    // successfully.
    const auto r = *portmap::parse_pcp_map_response(*bytes);
    // Has to come before the epoch is noted, as the parser does not read an epoch from a NAT-PMP
    // style answer.
    if (r.result == static_cast<std::uint8_t>(portmap::PcpResult::UnsuppVersion))
      co_return std::unexpected(PortMapError::Unsupported);
    note_epoch(Proto::Pcp, r.epoch);
    // Success also needs a usable IPv4 address, a port and a lifetime. A zero lifetime must not
    // pass, because Mapping uses 0 for no expiry.
    if (r.result != 0 || r.external_ip.v6 || r.external_ip.is_unspecified() || r.external_port == 0 ||
        r.lifetime_s == 0)
      co_return std::unexpected(PortMapError::Refused);
    co_return Mapping{SocketAddr{.ip = r.external_ip, .port = r.external_port}, r.lifetime_s};
  }

  // Needs two exchanges: the first asks for the external address, the second for the port, because
  // the mapping answer carries no address.
  boost::asio::awaitable<MapAttempt> natpmp() {
    if (!open_link()) co_return std::unexpected(PortMapError::NoGateway);
    auto addr_bytes = co_await exchange(portmap::encode_natpmp_address_request(), [](std::span<const std::uint8_t> d) {
      auto r = portmap::parse_natpmp_response(d);
      return r && r->op == portmap::kNatPmpOpAddress;
    });
    if (!addr_bytes) co_return std::unexpected(PortMapError::Timeout);
    const auto a = *portmap::parse_natpmp_response(*addr_bytes);
    note_epoch(Proto::NatPmp, a.epoch);
    // Result 1 is NAT-PMP's code for an unsupported version, kept apart from a refusal.
    if (a.result == 1) co_return std::unexpected(PortMapError::Unsupported);
    if (a.result != 0 || a.external_ip.is_unspecified()) co_return std::unexpected(PortMapError::Refused);

    auto map_bytes = co_await exchange(portmap::encode_natpmp_map_udp(port, suggested_port(), opt.lifetime_s),
                                       [&](std::span<const std::uint8_t> d) {
                                         // An error answer may be too short to hold a port, so the
                                         // port is compared only when the result is 0.
                                         auto r = portmap::parse_natpmp_response(d);
                                         return r && r->op == portmap::kNatPmpOpMapUdp &&
                                                (r->result != 0 || r->internal_port == port);
                                       });
    if (!map_bytes) co_return std::unexpected(PortMapError::Timeout);
    const auto m = *portmap::parse_natpmp_response(*map_bytes);
    note_epoch(Proto::NatPmp, m.epoch);
    if (m.result != 0 || m.external_port == 0 || m.lifetime_s == 0) co_return std::unexpected(PortMapError::Refused);
    co_return Mapping{SocketAddr{.ip = a.external_ip, .port = m.external_port}, m.lifetime_s};
  }

  // Runs the gateway's blocking call on its own thread and awaits the answer over a oneshot
  // channel, which keeps the event loop free. The thread captures a shared gateway and copies of
  // the numbers, not this state.
  boost::asio::awaitable<MapAttempt> upnp() {
    if (!opt.upnp) co_return std::unexpected(PortMapError::NoGateway);
    auto [tx, rx] = kova_rt::oneshot::channel<std::expected<SocketAddr, PortMapError>>();
    // The IGD's HTTP calls block; the thread ends with its call even when
    // nobody waits for the answer any more.
    // A renewal asks for the external port it holds, which may not be the
    // local one after a conflict with another host.
    std::thread([g = opt.upnp, p = port, ext = suggested_port(), life = opt.lifetime_s, tx = std::move(tx)]() mutable {
      (void)tx.send(g->map(p, ext, life));
    }).detach();
    auto got = co_await rx.recv();
    // An empty channel result is an I/O error, whereas an error sent by the gateway is passed on
    // unchanged in the next line.
    if (!got) co_return std::unexpected(PortMapError::Io);
    if (!*got) co_return std::unexpected(got->error());
    // Renewed like a lease of the asked lifetime, also when the IGD only
    // took a permanent one.
    co_return Mapping{**got, opt.lifetime_s};
  }

  boost::asio::awaitable<MapAttempt> attempt(Proto p) {
    switch (p) {
      case Proto::Pcp: co_return co_await pcp();
      case Proto::NatPmp: co_return co_await natpmp();
      case Proto::Upnp: co_return co_await upnp();
    }
    co_return std::unexpected(PortMapError::Unsupported);
  }

  bool enabled(Proto p) const {
    switch (p) {
      case Proto::Pcp: return opt.pcp;
      case Proto::NatPmp: return opt.natpmp;
      case Proto::Upnp: return opt.upnp != nullptr;
    }
    return false;
  }

  // Sends only when the address differs, so an ordinary renewal does not wake receivers. A failed
  // round does not come here, and they keep seeing the last address.
  void publish(const SocketAddr& external) {
    if (last == external) return;
    last = external;
    ch.first.send(external);
  }
};

namespace {

// Loops without an exit of its own and ends when the task is aborted.
boost::asio::awaitable<void> run_mapper(std::shared_ptr<GatewayPortMapper::State> s) {
  std::optional<Proto> current;
  auto backoff = s->opt.retry;
  for (;;) {
    // The protocol that worked last is asked first; the others follow in
    // the order PCP, NAT-PMP, UPnP.
    std::vector<Proto> order;
    // If NAT-PMP worked last, the order becomes NAT-PMP, PCP, UPnP.
    if (current) order.push_back(*current);
    for (Proto p : {Proto::Pcp, Proto::NatPmp, Proto::Upnp})
      if (p != current) order.push_back(p);

    std::optional<Mapping> got;
    for (Proto p : order) {
      // Skipped protocols leave no log entry; with none enabled, the round counts as failed and
      // backs off.
      if (!s->enabled(p)) continue;
      auto r = co_await s->attempt(p);
      if (r) {
        got = *r;
        current = p;
        break;
      }
      kPortMapClientLog.debug("port mapping failed", kova_rt::log::kv("port", s->port),
                              kova_rt::log::kv("error", error_text(r.error())));
    }
    if (got) {
      // A success clears the backoff, so the next failure starts again from the shortest pause.
      backoff = s->opt.retry;
      s->publish(got->external);
      // Renewed at half its lifetime; a mapping without expiry is checked
      // again after the longest retry pause.
      const auto renew = got->lifetime_s == 0 ? s->opt.retry_cap
                                              : std::chrono::seconds(std::max<std::uint32_t>(got->lifetime_s / 2, 1));
      // A lifetime of 7200 seconds renews after 3600. A lifetime of 1 would halve to 0, so it is
      // raised to 1 to keep the loop from spinning.
      co_await kova_rt::sleep_for(s->clock, renew);
    } else {
      // The next round goes back to the default order.
      current.reset();
      co_await kova_rt::sleep_for(s->clock, backoff);
      // With a retry of 30 seconds and a cap of 100, the pauses run 30, 60, 100, 100.
      backoff = std::min(backoff * 2, s->opt.retry_cap);
    }
  }
}

}  // namespace

// The coroutine is spawned here, so mapping starts with construction. It gets its own reference to
// the state, not a pointer to this object.
GatewayPortMapper::GatewayPortMapper(boost::asio::io_context& ctx, kova_rt::Clock& clock, std::uint16_t local_port,
                                     PortMapOptions options)
    : state_(std::make_shared<State>(ctx, clock, local_port, std::move(options))),
      task_(kova_rt::spawn(kova_rt::executor_of(ctx), run_mapper(state_), "portmap")) {}

// Stops renewals; no request to delete the mapping is sent, so it remains until the gateway drops
// it.
GatewayPortMapper::~GatewayPortMapper() { task_.abort(); }

kova_rt::watch::Receiver<std::optional<SocketAddr>> GatewayPortMapper::external() { return state_->ch.second; }

std::unique_ptr<PortMapper> GatewayPortMapperFactory::create(std::uint16_t local_port) {
  // Port 0 names no bound socket, so callers get a null mapper and have to check for it.
  if (local_port == 0) return nullptr;
  return std::make_unique<GatewayPortMapper>(ctx_, clock_, local_port, options_);
}

}  // namespace kova_net
