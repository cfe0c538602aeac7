/*
 * Sets up and runs a relay leg whose data goes in UDP packets and whose control messages go over
 * one QUIC stream. connect_udp_relay resolves the address, then on a strand of its own connects,
 * opens the stream, binds, exports the two data keys and starts the leg. From then on
 * run_udp_relay_channel does the writing, fed by the leg, the relay's messages and a refresh
 * timer. Reading stays in a task of its own that fills an inbox, so a wait for a message can time
 * out without cutting a read short.
 */
#include "kova_net/relay/relay_udp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <openssl/crypto.h>
#include <sodium.h>
#include <boost/asio/use_awaitable.hpp>

#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/relay_packet.hpp"
#include "kova_net/relay/relay_url.hpp"
#include "kova_rt/interval.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace {

using Bytes = std::vector<std::uint8_t>;

RelayStreamError relay_stream_error(const quic::StreamError& e) {
  using K = quic::StreamError::Kind;
  // The last three kinds have no counterpart of their own and are reported as Closed.
  switch (e.kind) {
    case K::Reset: return RelayStreamError::Reset;
    case K::Stopped: return RelayStreamError::Stopped;
    case K::ConnectionLost: return RelayStreamError::ConnectionLost;
    case K::Finished:
    case K::Unknown:
    case K::WouldBlock: break;
  }
  return RelayStreamError::Closed;
}

// The control stream on the QUIC connection to the relay.
class QuicRelayStream final : public RelayStream {
 public:
  QuicRelayStream(std::shared_ptr<quic::Driver> conn, quic::StreamId id) : conn_(std::move(conn)), id_(id) {}
  // Closing the stream closes the whole connection, so letting go of the last reference to this
  // object ends it.
  ~QuicRelayStream() override { close(); }

  // Returns at least one byte or nullopt, which stands for an error as well as for an orderly end.
  // A read that brings neither bytes nor the end is repeated.
  boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> out) override {
    for (;;) {
      auto r = co_await conn_->read(id_, out);
      if (!r) co_return std::nullopt;
      // Tested before the end flag, so the last bytes are delivered even when they arrive together
      // with it.
      if (r->bytes > 0) co_return r->bytes;
      if (r->fin) co_return std::nullopt;
    }
  }
  boost::asio::awaitable<std::expected<void, RelayStreamError>> write_all(
      std::span<const std::uint8_t> data) override {
    auto r = co_await conn_->write_all(id_, data);
    if (!r) co_return std::unexpected(relay_stream_error(r.error()));
    co_return std::expected<void, RelayStreamError>{};
  }
  // From anywhere (the stream may go on any thread): the close runs on the
  // connection's strand.
  void close() override {
    // The channel task closes the stream and the destructor does so again; only the first call
    // gets through.
    if (closed_.exchange(true)) return;
    // The handler holds the driver and not this object, which may be in its destructor and gone
    // before the handler runs.
    boost::asio::post(conn_->strand(), [conn = conn_] { conn->close(0, {}); });
  }

 private:
  std::shared_ptr<quic::Driver> conn_;
  quic::StreamId id_;
  std::atomic<bool> closed_{false};
};

// Passes on each message and, as its last item, the nullopt that tells the receiver the stream has
// ended. It also stops when the receiver no longer takes items.
boost::asio::awaitable<void> control_reader(std::shared_ptr<RelayStream> stream,
                                            kova_rt::mpsc::Sender<std::optional<RelayControl>> tx) {
  RelayFrameReader reader;
  for (;;) {
    auto m = co_await read_relay_control(*stream, reader);
    // Noted before the move, so the test after sending does not rest on a moved-from value.
    const bool end = !m.has_value();
    if (!tx.try_send(std::move(m)) || end) co_return;
  }
}

// The relay address of the ticket's `udp` text and the host part of it.
boost::asio::awaitable<std::expected<std::pair<SocketAddr, std::string>, EndpointError>> resolve_udp(
    const std::string& udp, const boost::asio::any_io_executor& ex) {
  auto none = [] { return std::unexpected(relay_error("no UDP relay address")); };
  // The last colon, since an IPv6 host contains colons of its own. Its brackets are taken off
  // below, because the bare host goes to the resolver and may serve as the TLS server name.
  const auto colon = udp.rfind(':');
  if (colon == std::string::npos) co_return none();
  std::string host = udp.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (auto a = SocketAddr::parse(udp)) co_return std::pair{a->unmapped(), host};
  // A name: the system's resolver, on Asio's resolver thread.
  boost::asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  // The redirected error code turns a failed lookup into an ordinary return instead of an
  // exception.
  auto results = co_await resolver.async_resolve(host, udp.substr(colon + 1),
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || results.empty()) co_return none();
  // Only the first result is used. It goes through its text form, in which an IPv6 address needs
  // brackets to keep the port apart.
  const auto ep = results.begin()->endpoint();
  auto a = SocketAddr::parse(ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                                  : ep.address().to_string() + ":" + std::to_string(ep.port()));
  if (!a) co_return none();
  co_return std::pair{a->unmapped(), host};
}

}  // namespace

std::string_view text(RelayStreamError e) {
  switch (e) {
    case RelayStreamError::Closed: return "relay control stream closed";
    case RelayStreamError::Reset: return "relay control stream reset";
    case RelayStreamError::Stopped: return "relay control stream stopped";
    case RelayStreamError::ConnectionLost: return "relay connection lost";
  }
  return "relay control stream closed";
}

// Returns the next message, or nullopt once the stream has ended or its content cannot be read.
// The same reader must be passed for the whole life of the stream, as it keeps the bytes that came
// after the last frame.
boost::asio::awaitable<std::optional<RelayControl>> read_relay_control(RelayStream& stream, RelayFrameReader& reader) {
  std::array<std::uint8_t, kRelayControlReadChunk> buf;
  for (;;) {
    // Asked before reading: one read can bring several frames, and waiting for more bytes while a
    // whole frame is buffered could hang.
    auto frame = reader.next_frame();
    if (!frame) co_return std::nullopt;
    if (frame->has_value()) {
      auto m = decode_relay_control(**frame);
      // The framing was fine but the message was not; marking the reader keeps later calls from
      // going on with the next frame.
      if (!m) reader.set_failed();
      co_return m;
    }
    auto n = co_await stream.read(buf);
    if (!n) co_return std::nullopt;
    reader.append(std::span(buf.data(), *n));
  }
}

RelayControlInbox start_control_reader(std::shared_ptr<RelayStream> stream, const boost::asio::any_io_executor& ex) {
  // Unbounded, so the reader does not wait for its consumer. The inbox owns the receiver and the
  // task together.
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<std::optional<RelayControl>>();
  auto task = kova_rt::spawn(ex, control_reader(std::move(stream), std::move(tx)), "relay-control-read");
  return RelayControlInbox(std::move(rx), std::move(task));
}

TransportConfig relay_control_transport() {
  TransportConfig t;
  // The keep-alive of 25 s fits twice into these 60 s, so a quiet control connection survives the
  // loss of one.
  t.idle_timeout = std::chrono::milliseconds(60'000);
  t.keep_alive = std::chrono::seconds(25);
  t.mtu_discovery = false;
  // With discovery off and the minimum equal to the start, packets stay at 1200 bytes, the
  // datagram size that each QUIC path has to carry.
  t.initial_mtu = 1200;
  t.min_mtu = 1200;
  t.congestion = CongestionControl::Cubic;
  // Ten packets of 1200 bytes.
  t.initial_window = 12'000;
  t.max_streams_bidi = 100;
  t.max_streams_uni = 0;
  t.initial_rtt = std::chrono::milliseconds(333);
  t.stream_receive_window = 1'250'000;
  // The largest number a QUIC variable-length integer can hold, so in effect the stream window
  // above is what limits the peer.
  t.receive_window = (std::uint64_t{1} << 62) - 1;
  t.send_window = 10'000'000;
  t.crypto_buffer = 16'384;
  t.datagram_receive_buffer = 1'250'000;
  t.datagram_send_buffer = 1'048'576;
  t.packet_reorder_threshold = 3;
  // Three packets, and below it 9/8 of the round-trip time, are the loss detection thresholds that
  // the QUIC recovery standard recommends.
  t.time_threshold_num = 9;
  t.time_threshold_den = 8;
  t.persistent_congestion_threshold = 3;
  t.fair_stream_sharing = true;
  t.spin_bit = true;
  t.send_segmentation_offload = true;
  t.ack_frequency = false;
  return t;
}

// Lays out the allocation, the low byte of the side and the direction, 18 bytes for a 16-byte
// allocation. The relay has to use the same bytes, as the exporter gives another key for any other
// context.
std::vector<std::uint8_t> relay_key_context(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                            std::uint8_t direction) {
  Bytes c(allocation.begin(), allocation.end());
  c.push_back(static_cast<std::uint8_t>(side & 0xFF));
  c.push_back(direction);
  return c;
}

boost::asio::awaitable<std::expected<UdpBindResult, EndpointError>> udp_relay_bind(
    RelayStream& stream, RelayControlInbox& inbox, std::span<const std::uint8_t> ticket, kova_rt::Clock& clock) {
  auto frame = encode_relay_control(make_relay_bind(ticket));
  if (!frame) co_return std::unexpected(relay_error(frame.error().message()));
  auto w = co_await stream.write_all(*frame);
  if (!w) co_return std::unexpected(relay_error(std::string(text(w.error()))));
  bool peer_ready = false;
  for (;;) {
    // The time limit starts anew on each pass, so it bounds the wait for one message and not the
    // bind as a whole.
    auto got = co_await kova_rt::select(inbox.rx.on_recv(), kova_rt::on_timeout(clock, kRelayBindWait));
    if (got.index() == 1) co_return std::unexpected(relay_error("relay bind timed out"));
    auto& item = std::get<0>(got);
    // Two layers: an empty outer item means that the channel is closed, an empty inner one is the
    // reader's mark for the end of the stream.
    if (!item || !item->has_value()) co_return std::unexpected(relay_error("relay closed the control stream"));
    const RelayControl& m = **item;
    // The peer can be ready before our own answer arrives. This is remembered and becomes the
    // first value of the leg's peer_ready, since the message would otherwise be lost.
    if (m.has_peer_ready()) {
      peer_ready = true;
      continue;
    }
    // Anything but a valid bound message ends the attempt here, the relay's own error text
    // included.
    auto b = check_relay_bound(m);
    if (!b) co_return std::unexpected(b.error());
    co_return UdpBindResult{std::move(*b), peer_ready};
  }
}

// Serves the leg until its control channel ends, a message cannot be encoded or written, the
// stream ends, or the relay sends an error. Each of these ways out leads to the close at the
// bottom.
boost::asio::awaitable<void> run_udp_relay_channel(UdpChannelState st, kova_rt::Clock& clock) {
  kova_rt::Interval refresh(clock, kRelayRefreshPeriod, kova_rt::MissedTickPolicy::Delay);
  (void)co_await refresh.tick();  // the immediate first tick
  // Refers to st in this coroutine's frame. Each call is awaited on the spot, so just one write is
  // under way at a time and frames cannot mix on the stream.
  auto write = [&](const RelayControl& m) -> boost::asio::awaitable<bool> {
    auto frame = encode_relay_control(m);
    if (!frame) co_return false;
    auto r = co_await st.stream->write_all(*frame);
    co_return r.has_value();
  };
  for (;;) {
    // Polled from a random source on each pass: none can starve the others.
    auto ev = co_await kova_rt::select_from(randombytes_uniform(3), st.control.on_recv(), st.inbox.rx.on_recv(),
                                            refresh.on_tick());
    if (ev.index() == 0) {
      auto& m = std::get<0>(ev);
      // An empty item means that no more control messages will come from the leg. One queued
      // earlier, such as the destructor's close, is written like any other.
      if (!m) break;
      const bool written = co_await write(*m);
      if (!written) break;
    } else if (ev.index() == 1) {
      auto& item = std::get<1>(ev);
      if (!item || !item->has_value()) break;
      const RelayControl& m = **item;
      if (m.has_peer_ready()) {
        st.peer_ready.send(true);
      } else if (m.has_error() || m.msg_case() == RelayControl::MsgCase::kNotSet) {
        break;
      }
    } else {
      // The same counter that RelayLeg::send_refresh draws on, so timed and requested refreshes
      // never repeat a number.
      const std::uint64_t c = st.counter->fetch_add(1);
      const bool written = co_await write(relay_control_refresh(st.allocation, st.side, st.channel, c));
      if (!written) break;
    }
  }
  st.stream->close();
}

std::shared_ptr<RelayLeg> start_udp_leg(std::shared_ptr<RelayStream> stream, RelayControlInbox inbox,
                                        UdpBindResult bound, std::shared_ptr<UdpRelayLeg> data,
                                        const RelayContext& ctx) {
  // Starts with what the bind already learned, so a peer that was ready early is seen at once.
  auto [ready_tx, ready_rx] = kova_rt::watch::channel(bound.peer_ready);
  auto [control_tx, control_rx] = kova_rt::mpsc::unbounded_channel<RelayControl>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  // Allocation, side and channel are copied here, before the binding is moved into the leg below;
  // the other way round the task would get an emptied allocation.
  UdpChannelState st{std::move(stream),    std::move(inbox),  bound.binding.allocation, bound.binding.side,
                     bound.binding.channel, counter,          std::move(control_rx),    std::move(ready_tx)};
  auto leg = std::make_shared<RelayLeg>(RelayLeg::Udp{std::move(data)}, std::move(bound.binding), std::move(ready_rx),
                                        std::move(control_tx), std::move(counter), ctx.executor, *ctx.clock);
  // The task gets the channel ends and the stream but no reference to the leg, so it does not keep
  // the leg alive. The leg holds the handle, which its destructor needs to end the task.
  leg->task = kova_rt::spawn(ctx.executor, run_udp_relay_channel(std::move(st), *ctx.clock), "relay-udp-leg");
  return leg;
}

namespace {

// The leg's connection, control stream and bind, on the connection's strand
// (`ctx.executor`), where the leg's tasks run too.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>> connect_udp_relay_on(
    std::pair<SocketAddr, std::string> addr, std::string server_name, std::vector<std::uint8_t> ticket,
    RelayContext ctx, kova_rt::Strand strand) {
  auto config = quic::new_client_config(ctx.udp_tls, relay_control_transport());
  if (!config) co_return std::unexpected(config.error());
  auto conn = ctx.endpoint->connect(*config, addr.first, server_name, strand);
  if (!conn) co_return std::unexpected(relay_error(conn.error().text()));
  std::shared_ptr<quic::Driver> driver = *conn;
  // Whatever fails from here closes the connection as the stream goes.
  auto up = co_await driver->established();
  if (!up) {
    // No stream object exists yet whose destructor would close the connection, so it is done by
    // hand, as after a failed open_stream below.
    driver->close(0, {});
    co_return std::unexpected(relay_error(up.error().text()));
  }
  auto id = co_await driver->open_stream(true, 0);
  if (!id) {
    driver->close(0, {});
    co_return std::unexpected(relay_error(id.error().text()));
  }
  auto stream = std::make_shared<QuicRelayStream>(driver, *id);
  // Started before the bind is sent, so the relay's answer finds a reader already waiting.
  auto inbox = start_control_reader(stream, ctx.executor);
  auto bound = co_await udp_relay_bind(*stream, inbox, ticket, *ctx.clock);
  if (!bound) co_return std::unexpected(bound.error());

  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kRelayDataExporterLabel.data()),
                               kRelayDataExporterLabel.size());
  std::array<std::uint8_t, 32> send_key{}, recv_key{};
  // Direction 0 gives the key we send with, 1 the one we receive with, so the two ways never share
  // a context. The allocation and side are known only after the bind, which is why the keys come
  // this late.
  const bool ok =
      driver->export_keying_material(label, relay_key_context(bound->binding.allocation, bound->binding.side, 0),
                                     send_key) &&
      driver->export_keying_material(label, relay_key_context(bound->binding.allocation, bound->binding.side, 1),
                                     recv_key);
  if (!ok) co_return std::unexpected(relay_error("exporter failed"));
  // Data packets go to the same address as the QUIC connection.
  auto data = std::make_shared<UdpRelayLeg>(send_key, recv_key, addr.first, bound->binding.channel);
  // The constructor above has worked both keys into its own HMAC states, so these copies are no
  // longer needed and are wiped.
  OPENSSL_cleanse(send_key.data(), send_key.size());
  OPENSSL_cleanse(recv_key.data(), recv_key.size());
  co_return start_udp_leg(std::move(stream), std::move(inbox), std::move(*bound), std::move(data), ctx);
}

}  // namespace

// Resolves on the caller's executor and does the rest in a task on a new strand, whose result it
// waits for.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>> connect_udp_relay(
    std::string udp, std::string ws, std::vector<std::uint8_t> ticket, RelayContext ctx) {
  auto addr = co_await resolve_udp(udp, ctx.executor);
  if (!addr) co_return std::unexpected(addr.error());
  // The certificate name comes from the WebSocket URL where that has a host; the host part of the
  // UDP address is only the fallback.
  std::string server_name = relay_url_host(ws).value_or(addr->second);
  // The leg's own strand: its connection and its tasks share it.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(ctx.executor, boost::asio::execution::context));
  // The cast above is unchecked, so the caller's executor has to belong to an io_context.
  const kova_rt::Strand strand = kova_rt::make_strand(io);
  // Set before ctx is moved into the task, so that the control reader and the leg's own task are
  // spawned on this strand too.
  ctx.executor = strand;
  auto task = kova_rt::spawn(
      strand, connect_udp_relay_on(std::move(*addr), std::move(server_name), std::move(ticket), std::move(ctx), strand),
      "relay-udp-connect");
  struct AbortOnExit {
    // The inner task was spawned separately and would run on if this coroutine were dropped while
    // waiting, as when the WebSocket attempt wins the race. The destructor aborts it on each way
    // out.
    kova_rt::JoinHandle<std::expected<std::shared_ptr<RelayLeg>, EndpointError>>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{task};
  auto joined = co_await task.join();
  // A failed join is the task's own failure; the error of the connection attempt sits one layer
  // deeper and is returned below.
  if (!joined) co_return std::unexpected(relay_error(std::string(kova_rt::to_string(joined.error()))));
  co_return std::move(*joined);
}

}  // namespace kova_net
