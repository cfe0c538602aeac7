#include "kova_net/relay/relay_ws.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include <array>
#include <cstring>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/relay/relay_url.hpp"
#include "kova_net/tls/stream.hpp"
#include "kova_rt/interval.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace {

namespace asio = boost::asio;

// A leg holds at most this many bytes of queued packets in one coalesced
// write (about two TLS records).
constexpr std::size_t kWsBatchBytes = 32 * 1024;
// Batches the leg writes in a row before it yields its strand.
constexpr unsigned kWsStraightBatches = 4;
// How often a reader held back by a full relayed queue looks whether its
// WebSocket is still open.
constexpr auto kWsRoomRecheck = std::chrono::milliseconds(250);
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using WsStream = websocket::stream<tls::TlsStream>;
using Outcome = std::expected<std::shared_ptr<RelayLeg>, EndpointError>;

auto ec_token(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One received message: binary or not, and its bytes; nothing at the end of
// the stream; the WebSocket's error text otherwise.
struct Received {
  bool binary = false;
  Bytes bytes;
};
using ReadItem = std::expected<std::optional<Received>, std::string>;

// Where the reader hands a bound leg's packets: straight into the path
// socket's relayed queue. Set on the leg's strand once the bind is done;
// until then every message goes to the bind's wait.
struct WsDelivery {
  std::shared_ptr<PathSocket> socket;
  ConnId conn = 0;
  bool bound = false;
};

// Hands one received packet to the path socket. A full queue holds the
// reader back (and through TCP the relay) until the endpoint has made room;
// false when the WebSocket closed meanwhile.
asio::awaitable<bool> deliver_ws_packet(const WsStream& ws, const WsDelivery& to, std::span<const std::uint8_t> packet,
                                        kova_rt::Clock& clock) {
  // The common case, room in the queue, needs no wake-up.
  if (to.socket->push_relayed(to.conn, packet)) co_return true;
  const auto room = std::make_shared<kova_rt::Notify>();
  for (;;) {
    if (to.socket->push_relayed(to.conn, packet, [room] { room->notify_one(); })) co_return true;
    // The wake comes from the endpoint's receive path; the timeout only lets
    // a reader whose endpoint is gone notice that the leg closed.
    (void)co_await kova_rt::select(room->on_notified(), kova_rt::on_timeout(clock, kWsRoomRecheck));
    if (!ws.is_open()) co_return false;
  }
}

asio::awaitable<void> ws_reader(std::shared_ptr<WsStream> ws, kova_rt::mpsc::Sender<ReadItem> tx,
                                std::shared_ptr<WsDelivery> delivery, kova_rt::Clock& clock) {
  boost::beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    co_await ws->async_read(buf, ec_token(ec));
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      (void)tx.try_send(ReadItem(std::nullopt));
      co_return;
    }
    if (ec) {
      (void)tx.try_send(std::unexpected(ec.message()));
      co_return;
    }
    const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
    const std::span<const std::uint8_t> bytes(p, buf.size());
    if (delivery->bound && ws->got_binary() && !bytes.empty() && bytes[0] == kWsPacketType) {
      // Straight in when there is room; the wait only when the queue is full.
      bool open = delivery->socket->push_relayed(delivery->conn, bytes.subspan(1));
      if (!open) open = co_await deliver_ws_packet(*ws, *delivery, bytes.subspan(1), clock);
      buf.consume(buf.size());
      if (!open) co_return;
      continue;
    }
    Received r{ws->got_binary(), Bytes(bytes.begin(), bytes.end())};
    buf.consume(buf.size());
    if (!tx.try_send(ReadItem(std::move(r)))) co_return;
  }
}

struct WsLegState {
  std::shared_ptr<WsStream> ws;
  kova_rt::mpsc::Receiver<ReadItem> incoming;
  kova_rt::JoinHandle<void> reader;
  kova_rt::mpsc::Receiver<Bytes> packets;
  kova_rt::mpsc::Receiver<RelayControl> control;
  std::vector<std::uint8_t> allocation;
  std::uint32_t side = 0;
  std::uint16_t channel = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  kova_rt::watch::Sender<bool> peer_ready;
  std::shared_ptr<PathSocket> socket;
  std::shared_ptr<WsDelivery> delivery;
  // The sending end of `packets`, where framed packets' buffers go back;
  // weak, so that the queue still closes when the leg's owners let go.
  std::weak_ptr<WsPacketQueue> queue;
};

// Masking keys for the leg's packet frames, drawn from the system's random
// source a block at a time rather than once per frame.
class MaskKeys {
 public:
  std::array<std::uint8_t, 4> next() {
    if (pos_ == pool_.size()) {
      randombytes_buf(pool_.data(), pool_.size());
      pos_ = 0;
    }
    std::array<std::uint8_t, 4> key{};
    std::memcpy(key.data(), pool_.data() + pos_, key.size());
    pos_ += key.size();
    return key;
  }

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t pos_ = pool_.size();
};

// Appends one client frame: a whole binary message of the packet type byte
// and `packet`, masked with a fresh key.
void append_ws_packet_frame(Bytes& out, std::span<const std::uint8_t> packet, MaskKeys& keys) {
  const std::size_t len = packet.size() + 1;
  out.push_back(0x82);  // FIN, binary
  if (len < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.insert(out.end(), {0xFE, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  } else {
    out.push_back(0xFF);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (8 * i)));
  }
  const std::array<std::uint8_t, 4> key = keys.next();
  out.insert(out.end(), key.begin(), key.end());
  const std::size_t at = out.size();
  out.resize(at + len);
  std::uint8_t* d = out.data() + at;
  d[0] = kWsPacketType ^ key[0];
  // Byte i of the message takes key[i % 4]; the packet starts at byte 1,
  // and eight bytes at a time repeat the same pattern.
  std::array<std::uint8_t, 8> pattern{};
  for (std::size_t j = 0; j < pattern.size(); ++j) pattern[j] = key[(j + 1) & 3];
  std::uint64_t k8 = 0;
  std::memcpy(&k8, pattern.data(), sizeof k8);
  const std::size_t n = packet.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, packet.data() + i, sizeof v);
    v ^= k8;
    std::memcpy(d + 1 + i, &v, sizeof v);
  }
  for (; i < n; ++i) d[i + 1] = packet[i] ^ pattern[i & 7];
}

asio::awaitable<void> run_ws_relay_leg(WsLegState st, kova_rt::Clock& clock) {
  kova_rt::Interval refresh(clock, kRelayRefreshPeriod, kova_rt::MissedTickPolicy::Delay);
  (void)co_await refresh.tick();
  auto send = [&](const Bytes& msg) -> asio::awaitable<bool> {
    boost::system::error_code ec;
    st.ws->binary(true);
    co_await st.ws->async_write(asio::buffer(msg), ec_token(ec));
    co_return !ec;
  };
  // One message per packet, as the relay reads them. The packets queued
  // together are framed here in one buffer and sealed in as few TLS records
  // as fit, which the socket normally takes at once, right from this task;
  // only a full socket makes it wait. The frames are whole, so a control
  // frame the reader answers with goes between them, never into one.
  Bytes frames;
  MaskKeys keys;
  // Batches written without a wait in a row: after a few the task lets the
  // reader, which shares its strand, have a turn.
  unsigned straight = 0;
  auto send_packets = [&](Bytes first) -> asio::awaitable<bool> {
    frames.clear();
    {
      const std::shared_ptr<WsPacketQueue> queue = st.queue.lock();
      std::optional<Bytes> p(std::move(first));
      while (p) {
        append_ws_packet_frame(frames, *p, keys);
        if (queue) queue->recycle(std::move(*p));
        p.reset();
        if (frames.size() >= kWsBatchBytes) break;
        if (auto next = st.packets.try_recv()) p = std::move(*next);
      }
    }
    // A sender held back by the full queue may go on.
    st.socket->relay_room();
    tls::TlsStream& tls = st.ws->next_layer();
    auto now = tls.write_now(frames);
    if (!now) co_return false;
    if (*now && ++straight < kWsStraightBatches) co_return true;
    straight = 0;
    boost::system::error_code ec;
    if (*now) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } else {
      co_await tls.async_flush(ec_token(ec));
    }
    co_return !ec;
  };
  for (;;) {
    // The four sources are polled from a random one on each pass, so a
    // backlog of packets that never empties cannot starve the refresh or
    // the control queue.
    auto ev = co_await kova_rt::select_from(randombytes_uniform(4), st.packets.on_recv(), st.incoming.on_recv(),
                                            refresh.on_tick(), st.control.on_recv());
    bool ok = true;
    if (ev.index() == 0) {
      auto& p = std::get<0>(ev);
      if (!p) break;
      ok = co_await send_packets(std::move(*p));
    } else if (ev.index() == 1) {
      auto& item = std::get<1>(ev);
      if (!item) break;
      ReadItem& ri = *item;
      if (!ri || !ri->has_value()) break;
      const Received& r = **ri;
      auto m = read_ws_relay_message(r.binary, r.bytes);
      if (auto* pkt = std::get_if<WsRelayMessage::Packet>(&m.value)) {
        // Read before the leg started; later ones go straight to the socket.
        std::shared_ptr<WsDelivery> to = st.delivery;
        if (!co_await deliver_ws_packet(*st.ws, *to, pkt->bytes, clock)) break;
      } else if (auto* c = std::get_if<WsRelayMessage::Control>(&m.value)) {
        if (c->message.has_error()) break;
        if (c->message.has_peer_ready()) st.peer_ready.send(true);
      }
    } else if (ev.index() == 2) {
      const std::uint64_t c = st.counter->fetch_add(1);
      ok = co_await send(encode_relay_control_plain(relay_control_refresh(st.allocation, st.side, st.channel, c),
                                                    kWsControlType));
    } else {
      auto& m = std::get<3>(ev);
      if (!m) break;
      ok = co_await send(encode_relay_control_plain(*m, kWsControlType));
    }
    if (!ok) break;
  }
  // Senders held back by the full queue find it closed and drop instead.
  st.packets.close();
  st.socket->relay_room();
  // A dropped leg queues its close just before its packet queue closes, and
  // the select may see the closed queue first: what control is still queued
  // goes out before the WebSocket closes.
  for (bool ok = true; ok;) {
    auto m = st.control.try_recv();
    if (!m) break;
    ok = co_await send(encode_relay_control_plain(*m, kWsControlType));
  }
  // The close handshake starts from our side; the reader sees its answer.
  boost::system::error_code ec;
  co_await st.ws->async_close(websocket::close_code::normal, ec_token(ec));
  // The reader ends with the socket; it shares this task's strand.
  st.ws->next_layer().next_layer().close(ec);
}

// TCP to the relay, directly or through the proxy's tunnel.
asio::awaitable<std::expected<tcp::socket, EndpointError>> open_tcp(const RelayTarget& target,
                                                                    const RelayContext& ctx,
                                                                    const asio::any_io_executor& strand) {
  tcp::socket sock(strand);
  boost::system::error_code ec;
  if (ctx.proxy) {
    const auto ip = asio::ip::make_address(ctx.proxy->ip.to_string(), ec);
    if (ec) co_return std::unexpected(relay_error(ec.message()));
    co_await sock.async_connect(tcp::endpoint(ip, ctx.proxy->port), ec_token(ec));
    if (ec) co_return std::unexpected(relay_error(ec.message()));
    const std::string req = connect_request(target);
    co_await asio::async_write(sock, asio::buffer(req), ec_token(ec));
    if (ec) co_return std::unexpected(relay_error(ec.message()));
    // One byte at a time, so the TLS bytes after the reply stay unread.
    ConnectReplyReader reader;
    for (;;) {
      std::uint8_t b = 0;
      const std::size_t n = co_await sock.async_read_some(asio::buffer(&b, 1), ec_token(ec));
      if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(ConnectReplyReader::closed());
      if (ec) co_return std::unexpected(relay_error(ec.message()));
      if (auto r = reader.push(b)) {
        if (!*r) co_return std::unexpected(r->error());
        break;
      }
    }
  } else {
    tcp::resolver resolver(strand);
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port), ec_token(ec));
    if (ec) co_return std::unexpected(relay_error(ec.message()));
    if (results.empty()) co_return std::unexpected(relay_error("could not resolve to any address"));
    co_await asio::async_connect(sock, results, ec_token(ec));
    if (ec) co_return std::unexpected(relay_error(ec.message()));
  }
  sock.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  co_return std::move(sock);
}

}  // namespace

WsRelayMessage read_ws_relay_message(bool binary, std::span<const std::uint8_t> bytes) {
  if (!binary || bytes.empty()) return {WsRelayMessage::Ignored{}};
  if (bytes[0] == kWsPacketType) return {WsRelayMessage::Packet{bytes.subspan(1)}};
  if (bytes[0] != kWsControlType) return {WsRelayMessage::Ignored{}};
  auto m = decode_relay_control(bytes.subspan(1));
  if (!m) return {WsRelayMessage::BadControl{}};
  return {WsRelayMessage::Control{std::move(*m)}};
}

asio::awaitable<Outcome> connect_relay(std::string url, std::vector<std::uint8_t> ticket, RelayContext ctx,
                                       ConnId conn) {
  auto target = parse_relay_url(url);
  if (!target) co_return std::unexpected(target.error());
  // Checked before any connection: the host goes into the proxy request.
  if (auto name = check_server_name(target->host); !name) co_return std::unexpected(name.error());

  // Every operation on the connection, the TLS layer's own included, runs on
  // one strand: the reader and the leg task share the WebSocket.
  const asio::any_io_executor strand = asio::make_strand(ctx.executor);
  auto sock = co_await open_tcp(*target, ctx, strand);
  if (!sock) co_return std::unexpected(sock.error());
  auto session = ctx.ws_tls->new_session(target->host);
  if (!session) co_return std::unexpected(relay_error(std::string(session.error().message())));
  auto ws = std::make_shared<WsStream>(tls::TlsStream(std::move(*sock), std::move(*session)));
  boost::system::error_code ec;
  co_await ws->next_layer().async_handshake(ec_token(ec));
  if (ec) co_return std::unexpected(relay_error(ec.message()));
  boost::beast::websocket::response_type answer;
  co_await ws->async_handshake(answer, std::string(relay_url_authority(url)), relay_url_target(url), ec_token(ec));
  if (ec) co_return std::unexpected(relay_error(ec.message()));
  // No subprotocol and no extension is offered, so none may be picked
  // (Beast checks neither, and would take up an unoffered compression).
  if (answer.find(boost::beast::http::field::sec_websocket_protocol) != answer.end())
    co_return std::unexpected(relay_error("relay chose a subprotocol that was not offered"));
  if (answer.find(boost::beast::http::field::sec_websocket_extensions) != answer.end())
    co_return std::unexpected(relay_error("relay chose an extension that was not offered"));

  ws->binary(true);
  const Bytes bind = encode_relay_control_plain(make_relay_bind(ticket), kWsControlType);
  co_await ws->async_write(asio::buffer(bind), ec_token(ec));
  if (ec) co_return std::unexpected(relay_error(ec.message()));

  auto [in_tx, in_rx] = kova_rt::mpsc::unbounded_channel<ReadItem>();
  auto delivery = std::make_shared<WsDelivery>(WsDelivery{ctx.socket, conn, false});
  auto reader = kova_rt::spawn(strand, ws_reader(ws, std::move(in_tx), delivery, *ctx.clock), "relay-ws-read");
  // A failed bind closes the socket, which ends the reader's pending read.
  struct CloseOnExit {
    std::shared_ptr<WsStream> ws;
    asio::any_io_executor strand;
    ~CloseOnExit() {
      if (!ws) return;
      asio::post(strand, [w = std::move(ws)] {
        boost::system::error_code ignored;
        w->next_layer().next_layer().close(ignored);
      });
    }
  } guard{ws, strand};

  bool peer_ready = false;
  std::optional<RelayBinding> binding;
  while (!binding) {
    auto got = co_await kova_rt::select(in_rx.on_recv(), kova_rt::on_timeout(*ctx.clock, kRelayBindWait));
    if (got.index() == 1) co_return std::unexpected(relay_error("relay bind timed out"));
    auto& item = std::get<0>(got);
    if (!item) co_return std::unexpected(relay_error("relay closed"));
    ReadItem& ri = *item;
    if (!ri) co_return std::unexpected(relay_error(ri.error()));
    if (!ri->has_value()) co_return std::unexpected(relay_error("relay closed"));
    const Received& r = **ri;
    auto m = read_ws_relay_message(r.binary, r.bytes);
    if (std::holds_alternative<WsRelayMessage::BadControl>(m.value)) co_return std::unexpected(relay_error("bad control"));
    auto* c = std::get_if<WsRelayMessage::Control>(&m.value);
    if (!c) continue;  // not control: wait again
    if (c->message.has_peer_ready()) {
      peer_ready = true;
      continue;
    }
    auto b = check_relay_bound(c->message);
    if (!b) co_return std::unexpected(b.error());
    binding = std::move(*b);
  }

  auto [pkt_tx, pkt_rx] = kova_rt::mpsc::channel<Bytes>(kWsLegQueueCapacity);
  auto [control_tx, control_rx] = kova_rt::mpsc::unbounded_channel<RelayControl>();
  auto [ready_tx, ready_rx] = kova_rt::watch::channel(peer_ready);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto queue = std::make_shared<WsPacketQueue>(std::move(pkt_tx));
  WsLegState st{ws,
                std::move(in_rx),
                std::move(reader),
                std::move(pkt_rx),
                std::move(control_rx),
                binding->allocation,
                binding->side,
                binding->channel,
                counter,
                std::move(ready_tx),
                ctx.socket,
                delivery,
                queue};
  auto leg = std::make_shared<RelayLeg>(RelayLeg::WebSocket{url, std::move(queue)},
                                        std::move(*binding), std::move(ready_rx), std::move(control_tx),
                                        std::move(counter), ctx.executor, *ctx.clock);
  guard.ws.reset();
  // From the leg's strand, where the reader runs: packets it reads from now
  // on go straight to the socket.
  leg->task = kova_rt::spawn(
      strand,
      [](WsLegState st, kova_rt::Clock& clock) -> asio::awaitable<void> {
        st.delivery->bound = true;
        co_await run_ws_relay_leg(std::move(st), clock);
      }(std::move(st), *ctx.clock),
      "relay-ws-leg");
  co_return leg;
}

}  // namespace kova_net
