// QUIC over loopback between two of our connections (`Quic...`, and the
// links over our endpoints, `QuicLink_Ours...`), beside a bare pair of the
// QUIC stack's connections with the same TLS configurations and transport
// settings and nothing of ours above them (`QuicLink_RefBare...`): host-to-
// viewer datagrams of the largest payload per second, and one 64 MiB stream.
// The bare pair runs both connections on one thread; ours get one worker
// too, so that both sides have the same CPU to spend, and the process keeps
// to one core (see pin_to_first_core). Each pair of ours runs
// on one strand, as a viewer's connection, link and session do. The bare
// pair uses its sockets as ours do: the same buffer sizes, batched receives,
// segmented sends where the kernel offers them, and ECN (each packet's mark
// read on receipt and handed to the stack, each packet sent with the mark
// the stack gives it).
//
// The bare stream pair also runs with work a host's stream does beside the
// stack (see the end of the file): its sockets watched by an epoll set, as
// those of any program on a reactor are, and then with a stream's copies as
// well (the sender's bytes staged in a send buffer until acknowledged, the
// receiver's copied out to a reader). Ours against those shows what is the
// connection's own.
//
// A stream pair is timed over whole transfers. A datagram pair is timed
// where the datagrams arrive, over the steady part of each round (see
// SteadyWindow), after an untimed round. Each side runs many times on fresh
// connections, its repetitions shuffled among the other side's, and the
// figures to compare are the medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sched.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "datagram_counter.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_connection.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/datagram_buffers.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_net/tls/tls.hpp"

namespace {

using namespace kova_net;
using Clock = std::chrono::steady_clock;
using Awaitable = boost::asio::awaitable<void>;

constexpr std::size_t kDatagramsPerRound = 20'000;
constexpr std::size_t kStreamBytes = 64u << 20;
// Each stream benchmark runs this many times on fresh connections, its
// repetitions shuffled among the other's, as the datagram pairs do: a single
// run of either swings by a third from one minute to the next on a shared
// machine. Compare the medians.
constexpr int kStreamRepetitions = 7;
// A round ends once the receiver has heard nothing for this long.
constexpr auto kQuiet = std::chrono::milliseconds(20);

struct Identities {
  std::shared_ptr<kova_trust::DeviceIdentity> host;
  std::shared_ptr<kova_trust::DeviceIdentity> viewer;
};

Identities identities() {
  kova_trust::MemorySecretStore a, b;
  return {*kova_trust::load_identity_key(a), *kova_trust::load_identity_key(b)};
}

kova_net::tls::PinnedIdentity pin(const kova_trust::DeviceIdentity& id) {
  return kova_net::tls::PinnedIdentity::KovaId{"host", {id.key_digest()}};
}

// --- ours ---------------------------------------------------------------------------

struct OursPair {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create(kova_rt::RuntimeConfig{.workers = 1});
  std::unique_ptr<UdpIo> server_io, client_io;
  std::shared_ptr<quic::Driver> server, client;
  kova_rt::Strand strand = rt->make_strand();

  OursPair() {
    auto ids = identities();
    boost::asio::io_context& reactor = rt->executor().context();
    const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
    server_io = std::move(*bind_socket(std::span(&any, 1), &reactor));
    client_io = std::move(*bind_socket(std::span(&any, 1), &reactor));
    const TransportConfig transport = build_quic_transport_config(1200, false);
    auto server_config = *quic::new_endpoint_config(tls::server_config(*ids.host), transport);
    auto client_config = *quic::new_client_config(tls::client_config(*ids.viewer, pin(*ids.host)), transport);
    rt->block_on(strand, [&]() -> Awaitable {
      auto conn = quic::Connection::connect(client_config, client_io->local_addr(), server_io->local_addr(),
                                            rt->clock().now());
      client = quic::Driver::start(strand, rt->clock(), *client_io, std::move(*conn));
      std::array<std::uint8_t, 2048> buf;
      RecvSlot slot;
      for (;;) {
        slot = RecvSlot{};
        slot.buf = buf;
        if (server_io->try_recv(std::span(&slot, 1))) break;
        co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(1));
      }
      std::span<const std::uint8_t> first(buf.data(), slot.len);
      auto accepted =
          quic::Connection::accept(server_config, server_io->local_addr(), slot.src, first, rt->clock().now());
      server = quic::Driver::start(strand, rt->clock(), *server_io, std::move(*accepted));
      server->deliver(first, slot.src);
      (void)co_await client->established();
      (void)co_await server->established();
    }());
  }

  ~OursPair() {
    rt->block_on(strand, [&]() -> Awaitable {
      server->close(0, {});
      co_await server->stop_task();
      co_await client->stop_task();
    }());
  }
};

using kova_bench::count_datagrams;

void BM_QuicDatagrams(benchmark::State& state) {
  OursPair p;
  const std::size_t size = p.rt->block_on(p.strand, [](quic::Driver& d) -> boost::asio::awaitable<std::size_t> {
    co_return d.max_datagram_size();
  }(*p.server));
  std::atomic<std::size_t> got{0};
  std::atomic<std::int64_t> last{0};
  auto counter = kova_rt::spawn(p.strand, count_datagrams(p.client, &got, &last), "count");
  std::size_t received = 0;
  for (auto _ : state) {
    const std::size_t before = got.load();
    p.rt->block_on(p.strand, [&]() -> Awaitable {
      for (std::size_t i = 0; i < kDatagramsPerRound; ++i) {
        for (;;) {
          auto r = p.server->send_datagram(quic::Bytes(size, static_cast<std::uint8_t>(i)));
          if (r) break;
          co_await p.server->datagram_room(size);
        }
      }
      // Until the viewer has been quiet for a while.
      for (;;) {
        co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(1));
        const auto since = Clock::now().time_since_epoch().count() - last.load();
        if (since > std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count()) break;
      }
    }());
    received += got.load() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["datagram_bytes"] = static_cast<double>(size);
  state.counters["received_share"] =
      static_cast<double>(received) / static_cast<double>(kDatagramsPerRound * state.iterations());
  counter.abort();
}
BENCHMARK(BM_QuicDatagrams)->Name("QuicDatagrams")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_QuicStream(benchmark::State& state) {
  OursPair p;
  const quic::Bytes chunk(256 * 1024, 0x42);
  for (auto _ : state) {
    p.rt->block_on(p.strand, [&]() -> Awaitable {
      auto id = co_await p.server->open_stream(false, 0);
      auto writer = kova_rt::spawn(p.strand,
          [](std::shared_ptr<quic::Driver> d, quic::StreamId sid, const quic::Bytes* c) -> Awaitable {
            for (std::size_t sent = 0; sent < kStreamBytes; sent += c->size()) (void)co_await d->write_all(sid, *c);
            (void)d->finish(sid);
          }(p.server, *id, &chunk),
          "writer");
      auto in = co_await p.client->accept_stream(false);
      quic::Bytes buf(256 * 1024);
      std::size_t total = 0;
      for (;;) {
        auto r = co_await p.client->read(*in, buf);
        if (!r) break;
        total += r->bytes;
        if (r->fin) break;
      }
      if (total != kStreamBytes) std::abort();
      (void)co_await writer.join();
      p.client->release(*in);
      p.server->release(*id);
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes * state.iterations()));
}
BENCHMARK(BM_QuicStream)
    ->Name("QuicStream64MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kStreamRepetitions)
    ->DisplayAggregatesOnly(true);

// --- the link over our endpoints and path sockets ---------------------------------

struct LinkBenchPair {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create(kova_rt::RuntimeConfig{.workers = 1});
  std::shared_ptr<PathSocket> host_sock, viewer_sock;
  std::shared_ptr<quic::Endpoint> host, viewer;
  std::shared_ptr<QuicLink> host_link, viewer_link;
  kova_rt::Strand strand = rt->make_strand();

  LinkBenchPair() {
    auto ids = identities();
    boost::asio::io_context& reactor = rt->executor().context();
    const SocketAddr any = SocketAddr::v4(127, 0, 0, 1, 0);
    host_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    viewer_sock = PathSocket::create(std::move(*bind_socket(std::span(&any, 1), &reactor)), &rt->clock());
    const TransportConfig transport = build_quic_transport_config(1200, false);
    auto server_config = *quic::new_endpoint_config(tls::server_config(*ids.host), transport);
    auto client_config = *quic::new_client_config(tls::client_config(*ids.viewer, pin(*ids.host)), transport);
    host = quic::Endpoint::start(reactor, rt->clock(), host_sock, *quic::new_endpoint_settings(), server_config);
    viewer = quic::Endpoint::start(reactor, rt->clock(), viewer_sock, *quic::new_endpoint_settings(), server_config);
    rt->block_on(strand, [&]() -> Awaitable {
      auto client = *viewer->connect(client_config, host_sock->local(), {}, strand);
      auto in = co_await host->accept();
      auto server = *in->accept(nullptr, strand);
      (void)co_await client->established();
      (void)co_await server->established();
      host_link = QuicLink::create(server, host_sock, std::nullopt, RouteKind::DirectLan);
      viewer_link = QuicLink::create(client, viewer_sock, std::nullopt, RouteKind::DirectLan);
    }());
  }

  ~LinkBenchPair() {
    host->close(0, {});
    viewer->close(0, {});
    rt->block_on([&]() -> Awaitable {
      co_await kova_rt::sleep_for(rt->clock(), std::chrono::milliseconds(10));
      co_await host->shutdown();
      co_await viewer->shutdown();
    }());
  }
};

// The same payload size on both sides of the pair: the largest our link
// takes at the initial packet size.
constexpr std::size_t kLinkDatagram = 1158;
// Datagrams at the start of each round that are not timed (see SteadyWindow).
constexpr std::size_t kWarmup = 2'000;
// Each side of the pair runs this many times on a fresh connection, its
// repetitions shuffled among the other side's; compare the medians.
constexpr int kRepetitions = 15;
constexpr int kRounds = 3;

void QuicLink_OursDatagrams(benchmark::State& state) {
  LinkBenchPair p;
  std::size_t size = 0;
  kova_bench::SteadyWindow window(kWarmup);
  // The viewer takes its datagrams as a session does: through the link's
  // sink, as each is read out of its packet.
  p.rt->block_on(p.strand, [&]() -> Awaitable {
    size = p.host_link->max_datagram_size();
    p.viewer_link->set_datagram_sink([&](std::span<const std::uint8_t>) { window.on_datagram(); });
    co_return;
  }());
  if (size != kLinkDatagram) {
    state.SkipWithError("the link's datagram size differs from the bare pair's");
    return;
  }
  auto round = [&] {
    window.start_round();
    p.rt->block_on(p.strand, [&]() -> Awaitable {
      for (std::size_t i = 0; i < kDatagramsPerRound; ++i) {
        // Built as the media sender builds one, in a buffer the link gave back.
        quic::Bytes d = kova_rt::take_datagram_buffer(size);
        d.assign(size, static_cast<std::uint8_t>(i));
        for (;;) {
          auto r = p.host_link->send_datagram(std::move(d));
          if (r) break;
          // Blocked: the media sender would wait for room, as here.
          co_await p.host_link->connection()->datagram_room(size);
        }
      }
      for (;;) {
        co_await kova_rt::sleep_for(p.rt->clock(), std::chrono::milliseconds(1));
        const auto since = Clock::now().time_since_epoch().count() - window.last_ns();
        if (since > std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count()) break;
      }
    }());
  };
  // One round untimed: the congestion controller leaves its start-up.
  round();
  for (auto _ : state) {
    round();
    if (!window.finish_round(state)) break;
  }
  window.report(state, kDatagramsPerRound);
  state.counters["datagram_bytes"] = static_cast<double>(size);
  p.rt->block_on(p.strand, [&]() -> Awaitable {
    p.viewer_link->set_datagram_sink({});
    co_return;
  }());
}
BENCHMARK(QuicLink_OursDatagrams)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true);

// --- bare ---------------------------------------------------------------------------

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

struct BarePeer {
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path path{};
  kova_bench::SteadyWindow* window = nullptr;  // the receiving side's, while it counts
  std::uint64_t stream_bytes = 0;
  bool stream_fin = false;

  ~BarePeer() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
    if (fd >= 0) ::close(fd);
  }
};

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<BarePeer*>(ref->user_data)->conn; }

int bare_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void* ud) {
  auto* p = static_cast<BarePeer*>(ud);
  if (p->window != nullptr) p->window->on_datagram();
  return 0;
}

int bare_recv_stream(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t*, size_t len, void* ud,
                     void*) {
  auto* p = static_cast<BarePeer*>(ud);
  p->stream_bytes += len;
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) p->stream_fin = true;
  ngtcp2_conn_extend_max_stream_offset(c, id, len);
  ngtcp2_conn_extend_max_offset(c, len);
  return 0;
}

// The socket buffers our own sockets ask for: a burst that comes while the
// thread is busy elsewhere waits instead of being dropped.
constexpr int kBareSocketBuffer = 4 << 20;

int bind_loopback(sockaddr_in& out) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  for (int opt : {SO_RCVBUFFORCE, SO_RCVBUF})
    if (::setsockopt(fd, SOL_SOCKET, opt, &kBareSocketBuffer, sizeof kBareSocketBuffer) == 0) break;
  for (int opt : {SO_SNDBUFFORCE, SO_SNDBUF})
    if (::setsockopt(fd, SOL_SOCKET, opt, &kBareSocketBuffer, sizeof kBareSocketBuffer) == 0) break;
  out = {};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&out), sizeof(out));
  socklen_t len = sizeof(out);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len);
  return fd;
}

void settings_of(const TransportConfig& t, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.cc_algo = t.congestion == CongestionControl::Cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = t.initial_mtu;
  s.no_pmtud = 1;
  s.max_window = t.receive_window;
  s.max_stream_window = t.stream_receive_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
}

// The stream's copies of the bare pair that has them; none for the others.
struct BareCopies;
BareCopies* bare_copies = nullptr;
int bare_recv_stream_copied(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                            size_t len, void* ud, void* sud);
int bare_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void*);

ngtcp2_callbacks bare_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = bare_recv_stream;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = bare_recv_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (bare_copies != nullptr) {
    cb.recv_stream_data = bare_recv_stream_copied;
    cb.acked_stream_data_offset = bare_acked;
  }
  return cb;
}

// Receives everything waiting on the peer's socket, in batches of 32.
void bare_recv(BarePeer& p) {
  constexpr std::size_t kRecvBatch = 32;
  std::array<std::array<std::uint8_t, 2048>, kRecvBatch> bufs;
  std::array<sockaddr_in, kRecvBatch> from;
  std::array<iovec, kRecvBatch> iov;
  std::array<mmsghdr, kRecvBatch> msgs;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kRecvBatch> ctl;
  for (;;) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctl[i].size();
    }
    const int got = ::recvmmsg(p.fd, msgs.data(), kRecvBatch, 0, nullptr);
    if (got <= 0) return;
    const std::uint64_t ts = now_ns();
    for (int i = 0; i < got; ++i) {
      ngtcp2_path path = p.path;
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from[i]);
      path.remote.addrlen = msgs[i].msg_hdr.msg_namelen;
      ngtcp2_pkt_info pi{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) pi.ecn = *CMSG_DATA(c) & 3;
      }
      ngtcp2_conn_read_pkt(p.conn, &path, &pi, bufs[i].data(), msgs[i].msg_len, ts);
    }
    if (static_cast<std::size_t>(got) < kRecvBatch) return;
  }
}

struct BarePacket {
  iovec bytes;
  std::uint8_t ecn;  // the mark the stack gave the packet
};

// Hands packets to the socket: a run of packets of one size and one mark
// (the last may be shorter) goes as one segmented send, as our sockets do
// where the kernel offers it.
void bare_send(BarePeer& p, std::span<const BarePacket> packets) {
  constexpr std::size_t kMax = 16;
  constexpr std::size_t kCtl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));
  std::array<mmsghdr, kMax> msgs{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kCtl>, kMax> ctl{};
  std::array<iovec, kMax> iov;
  std::size_t m = 0;
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t seg = packets[i].bytes.iov_len;
    const std::uint8_t ecn = packets[i].ecn;
    std::size_t j = i + 1;
    while (j < packets.size() && packets[j].bytes.iov_len <= seg && packets[j].ecn == ecn) {
      const bool shorter = packets[j].bytes.iov_len < seg;
      ++j;
      if (shorter) break;
    }
    for (std::size_t k = i; k < j; ++k) iov[k] = packets[k].bytes;
    msghdr& h = msgs[m].msg_hdr;
    h.msg_name = &p.remote;
    h.msg_namelen = sizeof(p.remote);
    h.msg_iov = &iov[i];
    h.msg_iovlen = j - i;
    h.msg_control = ctl[m].data();
    h.msg_controllen = ctl[m].size();
    std::size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    if (ecn != 0) {
      const int tos = ecn;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_TOS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
      used += CMSG_SPACE(sizeof(int));
      c = CMSG_NXTHDR(&h, c);
    }
    if (j - i > 1) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto s16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
      used += CMSG_SPACE(sizeof(std::uint16_t));
    }
    h.msg_controllen = used;
    if (used == 0) h.msg_control = nullptr;
    ++m;
    i = j;
  }
  // A full socket loses the packets, as the network would.
  if (m > 0) ::sendmmsg(p.fd, msgs.data(), static_cast<unsigned>(m), 0);
}

// Writes what the connection has, with `produce` offered first (datagram or
// stream data), in batches of 16.
template <class Produce>
void bare_write(BarePeer& p, Produce produce) {
  std::array<std::array<std::uint8_t, 1500>, 16> bufs;
  std::array<BarePacket, 16> packets{};
  for (;;) {
    std::size_t n = 0;
    const std::uint64_t ts = now_ns();
    while (n < bufs.size()) {
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize len = produce(p, &pi, bufs[n].data(), bufs[n].size(), ts);
      if (len <= 0) len = ngtcp2_conn_write_pkt(p.conn, nullptr, &pi, bufs[n].data(), bufs[n].size(), ts);
      if (len <= 0) break;
      packets[n] = BarePacket{iovec{bufs[n].data(), static_cast<size_t>(len)}, static_cast<std::uint8_t>(pi.ecn)};
      ++n;
    }
    bare_send(p, std::span(packets.data(), n));
    if (n < bufs.size()) {
      if (ngtcp2_conn_get_handshake_completed(p.conn) != 0) ngtcp2_conn_update_pkt_tx_time(p.conn, now_ns());
      return;
    }
  }
}

void bare_expire(BarePeer& p) {
  if (ngtcp2_conn_get_expiry(p.conn) <= now_ns()) ngtcp2_conn_handle_expiry(p.conn, now_ns());
}

void bare_wait(BarePeer& a, BarePeer& b) {
  const std::uint64_t next = std::min(ngtcp2_conn_get_expiry(a.conn), ngtcp2_conn_get_expiry(b.conn));
  const std::uint64_t now = now_ns();
  const int timeout_ms = next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((next - now) / 1'000'000, 10));
  pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
  ::poll(fds, 2, timeout_ms);
}

ngtcp2_ssize nothing(BarePeer&, ngtcp2_pkt_info*, uint8_t*, size_t, std::uint64_t) { return 0; }

struct BarePair {
  BarePeer server, client;

  BarePair() {
    auto ids = identities();
    const TransportConfig t = build_quic_transport_config(1200, false);
    server_tls = tls::server_config(*ids.host);
    client_tls = tls::client_config(*ids.viewer, pin(*ids.host));
    server.fd = bind_loopback(server.local);
    client.fd = bind_loopback(client.local);
    server.remote = client.local;
    client.remote = server.local;
    for (BarePeer* p : {&server, &client}) {
      p->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p->local);
      p->path.local.addrlen = sizeof(p->local);
      p->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p->remote);
      p->path.remote.addrlen = sizeof(p->remote);
    }
    // Client.
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = quic::kConnectionIdLength;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_transport_params tp;
    settings_of(t, s, tp);
    auto cb = bare_callbacks(false);
    ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &client.path, NGTCP2_PROTO_VER_V1, &cb, &s, &tp, nullptr,
                           &client);
    start_tls(client, false);
    bare_write(client, nothing);
    // Server, from the client's first Initial.
    std::array<std::uint8_t, 2048> buf;
    ssize_t n = -1;
    while (n <= 0) n = ::recv(server.fd, buf.data(), buf.size(), 0);
    ngtcp2_pkt_hd hd;
    ngtcp2_accept(&hd, buf.data(), static_cast<size_t>(n));
    settings_of(t, s, tp);
    tp.original_dcid = hd.dcid;
    ngtcp2_cid sscid;
    sscid.datalen = quic::kConnectionIdLength;
    gnutls_rnd(GNUTLS_RND_NONCE, sscid.data, sscid.datalen);
    cb = bare_callbacks(true);
    ngtcp2_conn_server_new(&server.conn, &hd.scid, &sscid, &server.path, hd.version, &cb, &s, &tp, nullptr, &server);
    start_tls(server, true);
    ngtcp2_pkt_info pi{};
    ngtcp2_conn_read_pkt(server.conn, &server.path, &pi, buf.data(), static_cast<size_t>(n), now_ns());
    while (ngtcp2_conn_get_handshake_completed(server.conn) == 0 ||
           ngtcp2_conn_get_handshake_completed(client.conn) == 0) {
      step(nothing);
    }
  }

  template <class Produce>
  void step(Produce produce) {
    bare_recv(server);
    bare_recv(client);
    bare_expire(server);
    bare_expire(client);
    bare_write(server, produce);
    bare_write(client, nothing);
    bare_wait(server, client);
  }

  void start_tls(BarePeer& p, bool is_server) {
    gnutls_init(&p.session, (is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_SIGNAL |
                                GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
    std::string priority;
    if (is_server) {
      (void)server_tls->configure(p.session);
      priority = server_tls->provider().priority(server_tls->verifier().supported_schemes());
      ngtcp2_crypto_gnutls_configure_server_session(p.session);
    } else {
      (void)client_tls->configure(p.session, empty_name);
      priority = client_tls->provider().priority(client_tls->verifier()->supported_schemes());
      ngtcp2_crypto_gnutls_configure_client_session(p.session);
    }
    priority += ":%DISABLE_TLS13_COMPAT_MODE";
    gnutls_priority_set_direct(p.session, priority.c_str(), nullptr);
    p.ref.get_conn = get_conn;
    p.ref.user_data = &p;
    gnutls_session_set_ptr(p.session, &p.ref);
    ngtcp2_conn_set_tls_native_handle(p.conn, p.session);
  }

  std::shared_ptr<const kova_net::tls::TlsServerConfig> server_tls;
  std::shared_ptr<const kova_net::tls::TlsClientConfig> client_tls;
  std::string empty_name;
};

void QuicLink_RefBareDatagrams(benchmark::State& state) {
  BarePair p;
  std::vector<std::uint8_t> payload(kLinkDatagram, 0x33);
  kova_bench::SteadyWindow window(kWarmup);
  p.client.window = &window;
  std::uint64_t dgram_id = 0;
  auto round = [&] {
    window.start_round();
    std::size_t sent = 0;
    auto produce = [&](BarePeer& peer, ngtcp2_pkt_info* pi, uint8_t* out, size_t cap, std::uint64_t ts) -> ngtcp2_ssize {
      if (sent >= kDatagramsPerRound) return 0;
      ngtcp2_vec v{payload.data(), payload.size()};
      int accepted = 0;
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(peer.conn, nullptr, pi, out, cap, &accepted,
                                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, dgram_id, &v, 1, ts);
      if (accepted != 0) {
        ++sent;
        ++dgram_id;
      }
      return n;
    };
    while (sent < kDatagramsPerRound) p.step(produce);
    const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count();
    while (Clock::now().time_since_epoch().count() - window.last_ns() < quiet) p.step(nothing);
  };
  round();
  for (auto _ : state) {
    round();
    if (!window.finish_round(state)) break;
  }
  window.report(state, kDatagramsPerRound);
  state.counters["datagram_bytes"] = static_cast<double>(payload.size());
  p.client.window = nullptr;
}
BENCHMARK(QuicLink_RefBareDatagrams)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true);

void BM_QuicBareStream(benchmark::State& state) {
  BarePair p;
  const std::vector<std::uint8_t> chunk(kStreamBytes, 0x42);
  for (auto _ : state) {
    std::int64_t id = -1;
    ngtcp2_conn_open_uni_stream(p.server.conn, &id, nullptr);
    std::uint64_t offset = 0;
    p.client.stream_bytes = 0;
    p.client.stream_fin = false;
    auto produce = [&](BarePeer& peer, ngtcp2_pkt_info* pi, uint8_t* out, size_t cap, std::uint64_t ts) -> ngtcp2_ssize {
      if (offset >= kStreamBytes) return 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(chunk.data()) + offset, kStreamBytes - offset};
      ngtcp2_ssize consumed = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(peer.conn, nullptr, pi, out, cap, &consumed,
                                                       NGTCP2_WRITE_STREAM_FLAG_FIN, id, &v, 1, ts);
      if (consumed > 0) offset += static_cast<std::uint64_t>(consumed);
      return n < 0 ? 0 : n;
    };
    while (!p.client.stream_fin) p.step(produce);
    if (p.client.stream_bytes != kStreamBytes) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes * state.iterations()));
}
BENCHMARK(BM_QuicBareStream)
    ->Name("QuicBareStream64MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kStreamRepetitions)
    ->DisplayAggregatesOnly(true);

// --- the bare stream pair with a host's work beside the stack ---------------------

// The sender copies its bytes into a send buffer of a stream's size (1 MiB,
// in writes of 256 KiB, as ours are written) and sends from there, reusing
// what the peer has acknowledged; the receiver copies what arrives into a
// reader's buffer.
struct BareCopies {
  static constexpr std::size_t kBuffer = 1u << 20, kWrite = 256u * 1024;
  std::vector<std::uint8_t> staged = std::vector<std::uint8_t>(kBuffer);
  std::vector<std::uint8_t> reader = std::vector<std::uint8_t>(kWrite);
  std::uint64_t read = 0;   // bytes copied to the reader
  std::uint64_t acked = 0;  // the sender's stream, acknowledged below this
};

int bare_recv_stream_copied(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                            size_t len, void* ud, void* sud) {
  BareCopies& k = *bare_copies;
  for (std::size_t done = 0; done < len;) {
    const std::size_t at = (k.read + done) % k.reader.size();
    const std::size_t n = std::min(len - done, k.reader.size() - at);
    std::memcpy(k.reader.data() + at, data + done, n);
    done += n;
  }
  k.read += len;
  return bare_recv_stream(c, flags, id, offset, data, len, ud, sud);
}

int bare_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void*) {
  bare_copies->acked = std::max<std::uint64_t>(bare_copies->acked, offset + len);
  return 0;
}

// `copies`: with the stream's copies. Either way the pair's sockets are in an
// epoll set, edge triggered, that nobody waits in: the kernel wakes the
// watcher for every datagram that arrives, as for any socket a reactor
// watches, while the pair goes on polling as the plain one does.
void bare_stream_at_work(benchmark::State& state, bool copies) {
  BareCopies k;
  if (copies) bare_copies = &k;
  {
    BarePair p;
    const int watcher = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {p.server.fd, p.client.fd}) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.fd = fd;
      ::epoll_ctl(watcher, EPOLL_CTL_ADD, fd, &ev);
    }
    const std::vector<std::uint8_t> source(kStreamBytes, 0x42);
    for (auto _ : state) {
      std::int64_t id = -1;
      ngtcp2_conn_open_uni_stream(p.server.conn, &id, nullptr);
      p.client.stream_bytes = 0;
      p.client.stream_fin = false;
      k.acked = 0;
      std::uint64_t sent = 0, taken = 0;
      auto produce = [&](BarePeer& peer, ngtcp2_pkt_info* pi, uint8_t* out, size_t cap, std::uint64_t ts) -> ngtcp2_ssize {
        if (sent >= kStreamBytes) return 0;
        ngtcp2_vec v{const_cast<std::uint8_t*>(source.data()) + sent, kStreamBytes - sent};
        if (copies) {
          while (taken < kStreamBytes && taken + BareCopies::kWrite <= k.acked + BareCopies::kBuffer) {
            std::memcpy(k.staged.data() + taken % BareCopies::kBuffer, source.data() + taken, BareCopies::kWrite);
            taken += BareCopies::kWrite;
          }
          if (sent >= taken) return 0;
          const std::size_t at = sent % BareCopies::kBuffer;
          v = ngtcp2_vec{k.staged.data() + at, std::min<std::size_t>(taken - sent, BareCopies::kBuffer - at)};
        }
        const std::uint32_t fin = sent + v.len == kStreamBytes ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(peer.conn, nullptr, pi, out, cap, &consumed, fin, id, &v, 1, ts);
        if (consumed > 0) sent += static_cast<std::uint64_t>(consumed);
        return n < 0 ? 0 : n;
      };
      while (!p.client.stream_fin) p.step(produce);
      if (p.client.stream_bytes != kStreamBytes) std::abort();
    }
    ::close(watcher);
  }
  bare_copies = nullptr;
  state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes * state.iterations()));
}

void BM_QuicBareStreamWatched(benchmark::State& state) { bare_stream_at_work(state, false); }
BENCHMARK(BM_QuicBareStreamWatched)
    ->Name("QuicBareStream64MiB_Watched")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kStreamRepetitions)
    ->DisplayAggregatesOnly(true);

void BM_QuicBareStreamWatchedCopies(benchmark::State& state) { bare_stream_at_work(state, true); }
BENCHMARK(BM_QuicBareStreamWatchedCopies)
    ->Name("QuicBareStream64MiB_WatchedCopies")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kStreamRepetitions)
    ->DisplayAggregatesOnly(true);

// Every thread of the process runs on the first core it may use. Each pair
// spends one core (ours a worker, the bare pair the main thread); left to
// the scheduler, each side's thread lands on a core of its own, and on a
// machine whose cores run at different speeds the ratio of the two would
// measure the cores rather than the code.
void pin_to_first_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  pin_to_first_core();
  return kova_bench::run_interleaved(argc, argv);
}
