#include "fake_ws_relay.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using kova_net::RelayControl;

namespace {

auto tok(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

void add_ext(X509* issuer, X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestPki make_test_pki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Kova Test Relay CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());
  X509* leaf = new_cert(leaf_key, "localhost", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  add_ext(ca, leaf, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(ca, leaf, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_ext(ca, leaf, NID_ext_key_usage, "serverAuth");
  add_ext(ca, leaf, NID_authority_key_identifier, "keyid");
  X509_sign(leaf, ca_key, EVP_sha256());
  TestPki pki;
  pki.ca_pem = pem_of(ca);
  pki.server_cert_pem = pem_of(leaf);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, leaf_key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  pki.server_key_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return pki;
}

// ---- relay --------------------------------------------------------------------

namespace {

// One frame for the host: a binary message, a pong (the ping's payload) or a
// close (its status code), after which nothing more is written.
struct WsOut {
  enum class Kind : std::uint8_t { Binary, Pong, Close };
  Kind kind = Kind::Binary;
  Bytes bytes;
};

}  // namespace

struct FakeWsRelay::State {
  kova_rt::Runtime& rt;
  FakeWsRelayScript script;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  asio::ip::udp::socket peer_sock;
  // The same socket for the forwarder's sends, so that they need not share
  // one socket object with the peer's receives on another thread.
  asio::ip::udp::socket send_sock;
  mutable std::mutex m;
  std::vector<RelayControl> received;
  std::string target;
  std::size_t connections = 0;
  std::optional<asio::ip::udp::endpoint> peer;
  std::optional<kova_rt::mpsc::Sender<WsOut>> out;  // to the connected host
  // Packets from the host on their way to the peer, sent in batches.
  std::optional<kova_rt::mpsc::Sender<Bytes>> forward;
  std::optional<kova_rt::TaskSet> tasks;
  // The peer's receive and the forwarder, off the connections' strand: they
  // touch no TLS stream, and run beside it as a relay's would.
  std::optional<kova_rt::TaskSet> udp_tasks;

  explicit State(kova_rt::Runtime& r)
      : rt(r), acceptor(r.executor()), peer_sock(r.executor()), send_sock(r.executor()) {}
};

namespace {

Bytes control_msg(const RelayControl& m) { return kova_net::encode_relay_control_plain(m, 0x00); }

RelayControl ws_bound(std::uint16_t channel) {
  kova::signal::v1::RelayBound b;
  b.set_channel(channel);
  b.set_max_kbps(5000);
  RelayControl m;
  m.set_bound(std::move(b));
  m.set_allocation(std::string(16, 'W'));
  m.set_side(1);
  return m;
}

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// After the handshake the relay speaks the WebSocket framing itself, right
// on the TLS stream, as a relay serving many hosts would: one read takes all
// the frames the stream has ready, and one write carries all the messages
// queued for the host. Beast is left to the handshake.

// Appends one server frame (unmasked, final) of opcode `op`.
void append_frame(Bytes& out, std::uint8_t op, std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<std::uint8_t>(0x80 | op));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

asio::awaitable<void> ws_writer(std::shared_ptr<WsStream> ws, kova_rt::mpsc::Receiver<WsOut> rx) {
  Bytes frames;
  for (bool closed = false; !closed;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    frames.clear();
    std::optional<WsOut> item(std::move(*m));
    while (item) {
      if (item->kind == WsOut::Kind::Close) {
        append_frame(frames, 0x8, item->bytes);
        closed = true;  // nothing may follow a close
        break;
      }
      append_frame(frames, item->kind == WsOut::Kind::Pong ? 0xA : 0x2, item->bytes);
      item.reset();
      if (frames.size() >= 64 * 1024) break;
      if (auto next = rx.try_recv()) item = std::move(*next);
    }
    boost::system::error_code ec;
    co_await asio::async_write(ws->next_layer(), asio::buffer(frames), tok(ec));
    if (ec) co_return;
  }
}

// Client frames from the TLS stream: masked, whole messages or fragments of
// one, control frames between them.
class WsFrameReader {
 public:
  struct Frame {
    std::uint8_t op = 0;  // of the message for a reassembled one
    Bytes payload;
  };
  // Reads until at least one message or control frame is complete; empty at
  // the end of the stream or on a framing error.
  asio::awaitable<std::vector<Frame>> next(beast::ssl_stream<tcp::socket>& tls) {
    std::vector<Frame> out;
    for (;;) {
      if (!parse(out)) co_return std::vector<Frame>{};
      if (!out.empty()) co_return out;
      if (buf_.size() - pos_ < kChunk) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      const std::size_t have = buf_.size();
      buf_.resize(have + kChunk);
      boost::system::error_code ec;
      const std::size_t n = co_await tls.async_read_some(asio::buffer(buf_.data() + have, kChunk), tok(ec));
      buf_.resize(have + n);
      if (ec && n == 0) co_return out;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::uint64_t kMaxMessage = 1 << 20;

  // Takes every complete frame; false on a framing error.
  bool parse(std::vector<Frame>& out) {
    for (;;) {
      const std::uint8_t* p = buf_.data() + pos_;
      const std::size_t avail = buf_.size() - pos_;
      if (avail < 2) return true;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t op = p[0] & 0x0F;
      if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0) return false;  // no extensions; clients mask
      std::uint64_t len = p[1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (avail < 4) return true;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (len > kMaxMessage) return false;
      if (avail < head + 4 + len) return true;
      const std::uint8_t* key = p + head;
      Bytes payload(p + head + 4, p + head + 4 + len);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
      pos_ += head + 4 + static_cast<std::size_t>(len);
      if (op >= 0x8) {  // control: never fragmented, may come between fragments
        if (!fin || len > 125) return false;
        out.push_back(Frame{op, std::move(payload)});
        continue;
      }
      if (op != 0) {
        if (fragmented_) return false;
        message_op_ = op;
        message_ = std::move(payload);
      } else {
        if (!fragmented_) return false;
        message_.insert(message_.end(), payload.begin(), payload.end());
        if (message_.size() > kMaxMessage) return false;
      }
      fragmented_ = !fin;
      if (fin) out.push_back(Frame{message_op_, std::move(message_)});
    }
  }

  Bytes buf_;
  std::size_t pos_ = 0;
  bool fragmented_ = false;
  std::uint8_t message_op_ = 0;
  Bytes message_;
};

asio::awaitable<void> ws_conn(std::shared_ptr<FakeWsRelay::State> s, tcp::socket sock) {
  auto ws = std::make_shared<WsStream>(std::move(sock), s->ssl);
  boost::system::error_code ec;
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tok(ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(ws->next_layer(), buf, req, tok(ec));
  if (ec) co_return;
  ws->set_option(websocket::stream_base::decorator([script = s->script](websocket::response_type& res) {
    if (!script.answer_protocol.empty()) res.set(http::field::sec_websocket_protocol, script.answer_protocol);
    if (!script.answer_extensions.empty()) res.set(http::field::sec_websocket_extensions, script.answer_extensions);
  }));
  co_await ws->async_accept(req, tok(ec));
  if (ec) co_return;
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<WsOut>();
  {
    std::lock_guard lock(s->m);
    s->target = std::string(req.target());
    ++s->connections;
    s->out = tx;
  }
  s->tasks->spawn(ws_writer(ws, std::move(rx)), "fake-ws-writer");
  auto send = [&](WsOut::Kind kind, Bytes bytes) { (void)tx.try_send(WsOut{kind, std::move(bytes)}); };
  bool bound = false;
  WsFrameReader reader;
  std::vector<Bytes> packets;
  for (bool open = true; open;) {
    auto frames = co_await reader.next(ws->next_layer());
    if (frames.empty()) break;
    packets.clear();
    for (auto& f : frames) {
      if (f.op == 0x8) {  // close: answered with the host's status, then the end
        const auto code = std::min<std::ptrdiff_t>(2, std::ssize(f.payload));
        send(WsOut::Kind::Close, Bytes(f.payload.begin(), f.payload.begin() + code));
        open = false;
        break;
      }
      if (f.op == 0x9) send(WsOut::Kind::Pong, std::move(f.payload));
      if (f.op != 0x1 && f.op != 0x2) continue;
      Bytes& msg = f.payload;
      if (msg.empty()) continue;
      if (msg[0] == 0x01) {
        packets.push_back(std::move(msg));
        continue;
      }
      auto m = kova_net::decode_relay_control(std::span(msg).subspan(1));
      if (!m) continue;
      {
        std::lock_guard lock(s->m);
        s->received.push_back(*m);
      }
      if (bound || !m->has_bind()) continue;
      bound = true;
      using A = FakeWsRelayScript::Answer;
      const auto& sc = s->script;
      if (sc.answer == A::PeerReadyFirst) {
        RelayControl r;
        r.set_peer_ready(kova::signal::v1::RelayPeerReady{});
        send(WsOut::Kind::Binary, control_msg(r));
      }
      if (sc.answer == A::Bound || sc.answer == A::PeerReadyFirst)
        send(WsOut::Kind::Binary, control_msg(ws_bound(sc.channel)));
      if (sc.answer == A::Error) {
        RelayControl e;
        kova::signal::v1::RelayError err;
        err.set_code(403);
        err.set_detail("denied");
        e.set_error(std::move(err));
        send(WsOut::Kind::Binary, control_msg(e));
      }
      if (sc.answer == A::BadControl) send(WsOut::Kind::Binary, Bytes{0x00, 0xFF});
      if (sc.answer == A::Close) send(WsOut::Kind::Close, Bytes{0x03, 0xE8});
    }
    if (!packets.empty()) {
      std::lock_guard lock(s->m);
      for (auto& p : packets)
        if (s->forward) (void)s->forward->try_send(std::move(p));
    }
  }
  // The writer sends what is queued (a close answer last) and ends with the
  // queue; the connection closes when it lets go of the stream.
  std::lock_guard lock(s->m);
  s->out.reset();
}

// Sends the host's packets (0x01 messages) to the peer, as many as are
// queued in one system call.
asio::awaitable<void> ws_forward(std::shared_ptr<FakeWsRelay::State> s, kova_rt::mpsc::Receiver<Bytes> rx) {
  constexpr std::size_t kBatch = 64;
  std::vector<Bytes> batch;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kBatch) {
      auto next = rx.try_recv();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    std::optional<asio::ip::udp::endpoint> to;
    {
      std::lock_guard lock(s->m);
      to = s->peer;
    }
    if (!to) continue;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      iov[i] = iovec{batch[i].data() + 1, batch[i].size() - 1};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = to->data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < batch.size()) {
      const int n = ::sendmmsg(s->send_sock.native_handle(), msgs.data() + done,
                               static_cast<unsigned>(batch.size() - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A full socket buffer: the rest one by one, waiting as needed.
      boost::system::error_code ignored;
      for (; done < batch.size(); ++done)
        s->send_sock.send_to(asio::buffer(batch[done].data() + 1, batch[done].size() - 1), *to, 0, ignored);
    }
  }
}

asio::awaitable<void> ws_accept(std::shared_ptr<FakeWsRelay::State> s) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await s->acceptor.async_accept(tok(ec));
    if (ec) co_return;
    // Small control and packet messages go out at once, as from a relay.
    sock.set_option(tcp::no_delay(true), ec);
    s->tasks->spawn(ws_conn(s, std::move(sock)), "fake-ws-conn");
  }
}

asio::awaitable<void> ws_peer(std::shared_ptr<FakeWsRelay::State> s) {
  Bytes buf(2048);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await s->peer_sock.async_receive_from(asio::buffer(buf.data() + 1, buf.size() - 1), from,
                                                                   tok(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    buf[0] = 0x01;
    std::lock_guard lock(s->m);
    s->peer = from;
    if (s->out)
      (void)s->out->try_send(
          WsOut{WsOut::Kind::Binary, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n + 1))});
  }
}

}  // namespace

FakeWsRelay::FakeWsRelay(kova_rt::Runtime& rt, const TestPki& pki, FakeWsRelayScript script)
    : s_(std::make_shared<State>(rt)) {
  s_->script = script;
  s_->ssl.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  s_->ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  s_->ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  s_->acceptor.open(tcp::v4());
  s_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s_->acceptor.listen();
  s_->peer_sock.open(asio::ip::udp::v4());
  s_->peer_sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // One strand for all of the relay's tasks: a connection's reader and its
  // writer share one TLS stream, which takes no concurrent calls.
  s_->tasks.emplace(asio::make_strand(rt.executor()), kova_rt::TaskSet::Results::Drop);
  s_->tasks->spawn(ws_accept(s_), "fake-ws-accept");
  s_->send_sock.assign(asio::ip::udp::v4(), ::dup(s_->peer_sock.native_handle()));
  s_->udp_tasks.emplace(rt.executor(), kova_rt::TaskSet::Results::Drop);
  s_->udp_tasks->spawn(ws_peer(s_), "fake-ws-peer");
  auto [fwd_tx, fwd_rx] = kova_rt::mpsc::unbounded_channel<Bytes>();
  s_->forward = std::move(fwd_tx);
  s_->udp_tasks->spawn(ws_forward(s_, std::move(fwd_rx)), "fake-ws-forward");
}

FakeWsRelay::~FakeWsRelay() {
  {
    std::lock_guard lock(s_->m);
    s_->forward.reset();
  }
  // The tasks end first: a socket is closed only once no task of another
  // thread works on it.
  s_->rt.block_on([](std::shared_ptr<State> s) -> asio::awaitable<void> {
    co_await s->tasks->shutdown();
    co_await s->udp_tasks->shutdown();
  }(s_));
  boost::system::error_code ec;
  s_->acceptor.close(ec);
  s_->peer_sock.close(ec);
  s_->send_sock.close(ec);
}

std::uint16_t FakeWsRelay::port() const { return s_->acceptor.local_endpoint().port(); }
kova_net::SocketAddr FakeWsRelay::peer_side_addr() const {
  return kova_net::SocketAddr::v4(127, 0, 0, 1, s_->peer_sock.local_endpoint().port());
}
std::vector<RelayControl> FakeWsRelay::received() const {
  std::lock_guard lock(s_->m);
  return s_->received;
}
std::string FakeWsRelay::last_target() const {
  std::lock_guard lock(s_->m);
  return s_->target;
}
std::size_t FakeWsRelay::connections() const {
  std::lock_guard lock(s_->m);
  return s_->connections;
}
void FakeWsRelay::send_binary(std::vector<std::uint8_t> msg) {
  std::lock_guard lock(s_->m);
  if (s_->out) (void)s_->out->try_send(WsOut{WsOut::Kind::Binary, std::move(msg)});
}

// ---- proxy --------------------------------------------------------------------

struct FakeConnectProxy::State {
  kova_rt::Runtime& rt;
  Mode mode;
  tcp::acceptor acceptor;
  mutable std::mutex m;
  std::string last;
  std::size_t requests = 0;
  std::optional<kova_rt::TaskSet> tasks;
  State(kova_rt::Runtime& r, Mode md) : rt(r), mode(md), acceptor(r.executor()) {}
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  Bytes buf(16384);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from->async_read_some(asio::buffer(buf), tok(ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), tok(ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> proxy_conn(std::shared_ptr<FakeConnectProxy::State> s, tcp::socket sock) {
  auto client = std::make_shared<tcp::socket>(std::move(sock));
  std::string head;
  boost::system::error_code ec;
  co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", tok(ec));
  if (ec) co_return;
  {
    std::lock_guard lock(s->m);
    s->last = head;
    ++s->requests;
  }
  using Mode = FakeConnectProxy::Mode;
  std::string reply;
  switch (s->mode) {
    case Mode::CloseEarly: co_return;
    case Mode::Refuse407: reply = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"; break;
    case Mode::Oversize: reply = "HTTP/1.1 200 OK\r\n" + std::string(9000, 'a'); break;
    case Mode::NoSpaceAfterCode: reply = "HTTP/1.1 200\r\n\r\n"; break;
    case Mode::Tunnel: reply = "HTTP/1.1 200 Connection established\r\n\r\n"; break;
  }
  if (s->mode == Mode::Tunnel) {
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string authority = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(s->rt.executor());
    auto results = co_await resolver.async_resolve(host, authority.substr(colon + 1), tok(ec));
    if (ec) co_return;
    auto upstream = std::make_shared<tcp::socket>(s->rt.executor());
    co_await asio::async_connect(*upstream, results, tok(ec));
    if (ec) co_return;
    co_await asio::async_write(*client, asio::buffer(reply), tok(ec));
    if (ec) co_return;
    s->tasks->spawn(pump(client, upstream), "fake-proxy-up");
    s->tasks->spawn(pump(upstream, client), "fake-proxy-down");
    co_return;
  }
  co_await asio::async_write(*client, asio::buffer(reply), tok(ec));
  if (s->mode == Mode::Oversize) {
    // Keeps the connection open: the client gives up by itself.
    std::uint8_t b = 0;
    (void)co_await client->async_read_some(asio::buffer(&b, 1), tok(ec));
  }
}

asio::awaitable<void> proxy_accept(std::shared_ptr<FakeConnectProxy::State> s) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await s->acceptor.async_accept(tok(ec));
    if (ec) co_return;
    s->tasks->spawn(proxy_conn(s, std::move(sock)), "fake-proxy-conn");
  }
}

}  // namespace

FakeConnectProxy::FakeConnectProxy(kova_rt::Runtime& rt, Mode mode) : s_(std::make_shared<State>(rt, mode)) {
  s_->acceptor.open(tcp::v4());
  s_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s_->acceptor.listen();
  s_->tasks.emplace(rt.executor(), kova_rt::TaskSet::Results::Drop);
  s_->tasks->spawn(proxy_accept(s_), "fake-proxy-accept");
}

FakeConnectProxy::~FakeConnectProxy() {
  // The accept ends before the acceptor closes: it runs on another thread.
  s_->rt.block_on([](std::shared_ptr<State> s) -> asio::awaitable<void> { co_await s->tasks->shutdown(); }(s_));
  boost::system::error_code ec;
  s_->acceptor.close(ec);
}

kova_net::SocketAddr FakeConnectProxy::addr() const {
  return kova_net::SocketAddr::v4(127, 0, 0, 1, s_->acceptor.local_endpoint().port());
}
std::string FakeConnectProxy::last_request() const {
  std::lock_guard lock(s_->m);
  return s_->last;
}
std::size_t FakeConnectProxy::requests() const {
  std::lock_guard lock(s_->m);
  return s_->requests;
}

}  // namespace kova_test
