/*
 * Runs two loopback servers for tests: a TLS WebSocket relay between a host and a UDP peer, and an
 * HTTP CONNECT proxy with a chosen behaviour. Host packets pass from ws_conn through the frame
 * reader straight to the UDP socket; peer datagrams enter at on_peer and join control answers,
 * pongs and closes in one queue, which ws_writer drains to the host. Each server keeps its State
 * in a shared_ptr that its tasks hold too, with a mutex over what tests read while tasks run. The
 * destructors end the tasks first and close the acceptor afterwards. The relay takes its
 * certificate and key from make_test_pki, so that call comes first.
 */
#include "fake_ws_relay.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "socket_pump.hpp"

namespace kova_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using kova_net::RelayControl;

namespace {

// Makes an awaited operation store its error in ec instead of throwing. Each completion overwrites
// ec, so it has to be checked before the next await that uses it.
auto tok(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension is freed here; -1 appends it at the end.
void add_ext(X509* issuer, X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// Returns a certificate that still lacks issuer, extensions and signature; the caller adds these
// and frees it.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour ago to one day ahead, so a small clock difference does not make it "not
  // yet valid".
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
  // p points into the BIO's own memory, so the text is copied out before BIO_free.
  const long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

// Builds a self-signed CA and a leaf signed by it. The CA must be complete first, since the leaf
// copies its subject name and key identifier. The CA's private key is freed here and not returned,
// so no further leaf can be issued from the result.
TestPki make_test_pki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Kova Test Relay CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the names and extensions, so it comes after the last add_ext; a later
  // change would invalidate it.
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
  // With no cipher given the key is written unencrypted, so the TLS context can load it without a
  // password callback.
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
// close (its status code), after which nothing more is written; or frames
// made already (the peer's packets of one read).
struct WsOut {
  enum class Kind : std::uint8_t { Binary, Pong, Close, Frames };
  Kind kind = Kind::Binary;
  Bytes bytes;
};

}  // namespace

// Shared by the accept loop, the connections, the UDP pump's callback and the test's thread. The
// mutex m guards received, target, connections, peer and out; script and ssl are set up before the
// first task starts.
struct FakeWsRelay::State {
  kova_rt::Runtime& rt;
  FakeWsRelayScript script;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  // The socket facing the peer: read by a pump, written by the connection
  // that reads the host's packets, right after it read them.
  std::shared_ptr<SocketPump> peer_pump;
  mutable std::mutex m;
  std::vector<RelayControl> received;
  std::string target;
  std::size_t connections = 0;
  // Source of the latest datagram seen from the peer. Until one has arrived there is no
  // destination, and the host's packets are dropped.
  std::optional<kova_net::SocketAddr> peer;
  // Set once a WebSocket handshake is done; while empty, peer datagrams and send_binary messages
  // are dropped.
  std::optional<kova_rt::mpsc::Sender<WsOut>> out;  // to the connected host
  // Optional because the constructor builds it later, on a strand. The tasks hold this State by
  // shared_ptr, which is why the destructor shuts them down explicitly instead of relying on the
  // last reference going away.
  std::optional<kova_rt::TaskSet> tasks;

  explicit State(kova_rt::Runtime& r)
      : rt(r), acceptor(r.executor()) {}
};

namespace {

Bytes control_msg(const RelayControl& m) { return kova_net::encode_relay_control_plain(m, 0x00); }

// Of the answer's fields just the channel comes from the script; rate, allocation and side are the
// same for each connection.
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
  // 0x80 marks the frame as final, so a binary message (op 0x2) starts with 0x82.
  out.push_back(static_cast<std::uint8_t>(0x80 | op));
  const std::size_t n = payload.size();
  // The length takes the shortest of three forms: 125 is the single byte 125; 300 is 126, 0x01,
  // 0x2C; 65536 is 127 followed by eight bytes, high byte first.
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

// Sole writer on the TLS stream once the handshake is over. It waits for one item, then takes
// whatever else is queued without waiting, so a burst leaves in one write. It ends after a close,
// on a write error, or when the queue is closed and empty.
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
      if (item->kind == WsOut::Kind::Frames) {
        frames.insert(frames.end(), item->bytes.begin(), item->bytes.end());
      } else {
        append_frame(frames, item->kind == WsOut::Kind::Pong ? 0xA : 0x2, item->bytes);
      }
      // Emptied so that the loop stops when try_recv finds nothing; otherwise the moved-from item
      // would be framed again.
      item.reset();
      // A soft limit, tested after an item was added whole: a write may exceed 64 KiB by up to one
      // item. The rest waits for the next round.
      if (frames.size() >= 64 * 1024) break;
      if (auto next = rx.try_recv()) item = std::move(*next);
    }
    boost::system::error_code ec;
    co_await asio::async_write(ws->next_layer(), asio::buffer(frames), tok(ec));
    if (ec) co_return;
  }
}

// Client frames from the TLS stream: masked, whole messages or fragments of
// one, control frames between them. Payloads are unmasked where they were
// read, eight bytes at a time, and handed out as views.
class WsFrameReader {
 public:
  struct Frame {
    std::uint8_t op = 0;  // of the message for a reassembled one
    std::span<std::uint8_t> payload;  // valid until the next call
  };
  // Reads until at least one message or control frame is complete; false
  // at the end of the stream or on a framing error.
  asio::awaitable<bool> next(beast::ssl_stream<tcp::socket>& tls, std::vector<Frame>& out) {
    // Ends the life of the views from the previous call, both those into buf_ and those into
    // assembled_.
    out.clear();
    assembled_.clear();
    // What the last call handed out is done with: the unread rest moves to
    // the front.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      if (!parse(out)) co_return false;
      if (!out.empty()) co_return true;
      // No frame has been handed out yet in this call, so no view points into the buffer and the
      // partial frame can move to the front.
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Leaves at least one chunk of room for the read. The resize may reallocate, which is why it
      // happens while out is empty.
      if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
      boost::system::error_code ec;
      const std::size_t n = co_await tls.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), tok(ec));
      end_ += n;
      // Bytes that arrive together with an error are still parsed; the loop ends at a read that
      // brings none.
      if (ec && n == 0) co_return false;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Limits a single frame as well as a message joined from fragments, and so bounds how far buf_
  // can grow.
  static constexpr std::uint64_t kMaxMessage = 1 << 20;

  // The 4-byte key is laid out twice to cover a 64-bit word. Data and key are both loaded with
  // memcpy, so the result does not depend on byte order. For n = 11, one word covers bytes 0 to 7
  // and the tail loop uses key[0], key[1] and key[2]; the phase holds because 8 is a multiple of
  // 4.
  static void unmask(std::uint8_t* d, std::size_t n, const std::array<std::uint8_t, 4>& key) {
    std::array<std::uint8_t, 8> pattern{};
    for (std::size_t j = 0; j < pattern.size(); ++j) pattern[j] = key[j & 3];
    std::uint64_t k8 = 0;
    std::memcpy(&k8, pattern.data(), sizeof k8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, d + i, sizeof v);
      v ^= k8;
      std::memcpy(d + i, &v, sizeof v);
    }
    for (; i < n; ++i) d[i] ^= key[i & 3];
  }

  // Takes every complete frame; false on a framing error.
  bool parse(std::vector<Frame>& out) {
    for (;;) {
      std::uint8_t* p = buf_.data() + begin_;
      const std::size_t avail = end_ - begin_;
      // True with nothing added means "read more". begin_ has not moved, so the same header is
      // parsed again when more bytes are there.
      if (avail < 2) return true;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t op = p[0] & 0x0F;
      if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0) return false;  // no extensions; clients mask
      std::uint64_t len = p[1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (avail < 4) return true;
        // Big-endian: 0x01, 0x2C gives 300.
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      // Tested before the sum below: a 64-bit length near the maximum would wrap head + 4 + len
      // and pass for a short frame.
      if (len > kMaxMessage) return false;
      // A payload is unmasked just when it is complete and begin_ then moves past it; unmasking a
      // partial one would flip its bytes back on the next pass.
      if (avail < head + 4 + len) return true;
      std::array<std::uint8_t, 4> key{};
      std::memcpy(key.data(), p + head, key.size());
      const std::span<std::uint8_t> payload(p + head + 4, static_cast<std::size_t>(len));
      unmask(payload.data(), payload.size(), key);
      begin_ += head + 4 + static_cast<std::size_t>(len);
      if (op >= 0x8) {  // control: never fragmented, may come between fragments
        if (!fin || len > 125) return false;
        out.push_back(Frame{op, payload});
        continue;
      }
      if (op != 0) {
        // A new data message may not start while another is unfinished; likewise, a continuation
        // below needs an unfinished one.
        if (fragmented_) return false;
        // Continuation frames carry opcode 0, so the first fragment's opcode is kept for the whole
        // message.
        message_op_ = op;
        if (fin) {
          out.push_back(Frame{op, payload});
          continue;
        }
        // Fragments are copied out because the bytes in buf_ are moved or overwritten before the
        // rest arrives.
        message_.assign(payload.begin(), payload.end());
      } else {
        if (!fragmented_) return false;
        message_.insert(message_.end(), payload.begin(), payload.end());
        if (message_.size() > kMaxMessage) return false;
      }
      fragmented_ = !fin;
      if (fin) {
        // Several messages can complete in one call. A deque keeps its elements in place on
        // push_back, so earlier views stay valid.
        assembled_.push_back(std::move(message_));
        message_.clear();
        out.push_back(Frame{message_op_, assembled_.back()});
      }
    }
  }

  Bytes buf_;
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
  bool fragmented_ = false;
  std::uint8_t message_op_ = 0;
  Bytes message_;
  std::deque<Bytes> assembled_;  // messages reassembled in this call
};

// Serves one host: TLS handshake, HTTP upgrade, then the frame loop until a close, the end of the
// stream or a framing error. A failure before the loop ends the connection uncounted.
asio::awaitable<void> ws_conn(std::shared_ptr<FakeWsRelay::State> s, tcp::socket sock) {
  auto ws = std::make_shared<WsStream>(std::move(sock), s->ssl);
  boost::system::error_code ec;
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tok(ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The upgrade request is read here rather than by Beast's accept, so that its target can be
  // recorded.
  co_await http::async_read(ws->next_layer(), buf, req, tok(ec));
  if (ec) co_return;
  // Must be set before async_accept, which builds the response it decorates. An empty script
  // string adds no header.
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
  // The result is ignored because the writer may already have ended; the message is then lost, as
  // on a dead connection.
  auto send = [&](WsOut::Kind kind, Bytes bytes) { (void)tx.try_send(WsOut{kind, std::move(bytes)}); };
  // The scripted answer goes to the first bind of a connection; later binds are recorded but not
  // answered.
  bool bound = false;
  WsFrameReader reader;
  std::vector<WsFrameReader::Frame> frames;
  // The host's packets of one read, forwarded together once it is parsed.
  std::vector<kova_net::Transmit> packets;
  for (bool open = true; open;) {
    if (!co_await reader.next(ws->next_layer(), frames)) break;
    packets.clear();
    // Read once per batch, so all packets of one read go to the same peer address, even if on_peer
    // stores a new one meanwhile.
    std::optional<kova_net::SocketAddr> to;
    {
      std::lock_guard lock(s->m);
      to = s->peer;
    }
    for (auto& f : frames) {
      if (f.op == 0x8) {  // close: answered with the host's status, then the end
        // Echoes just the two status bytes, without the reason text: 0x03 0xE8 "bye" is answered
        // with 0x03 0xE8, and an empty close with an empty one.
        const auto code = std::min<std::ptrdiff_t>(2, std::ssize(f.payload));
        send(WsOut::Kind::Close, Bytes(f.payload.begin(), f.payload.begin() + code));
        open = false;
        break;
      }
      if (f.op == 0x9) send(WsOut::Kind::Pong, Bytes(f.payload.begin(), f.payload.end()));
      if (f.op != 0x1 && f.op != 0x2) continue;
      const std::span<const std::uint8_t> msg = f.payload;
      if (msg.empty()) continue;
      if (msg[0] == 0x01) {
        // The packet is a view into the reader's memory without its 0x01 byte, so it has to be
        // sent before the next reader.next call.
        if (to) packets.push_back(kova_net::Transmit{*to, msg.subspan(1)});
        continue;
      }
      // Any first byte other than 0x01 is taken as control; a message that does not decode is
      // skipped and the connection stays open.
      auto m = kova_net::decode_relay_control(msg.subspan(1));
      if (!m) continue;
      {
        std::lock_guard lock(s->m);
        s->received.push_back(*m);
      }
      if (bound || !m->has_bind()) continue;
      bound = true;
      using A = FakeWsRelayScript::Answer;
      const auto& sc = s->script;
      // The queue keeps order, so the host sees peer_ready before bound in this case.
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
      // 0x03E8 is 1000, the normal closure status. The writer stops after it, while this loop goes
      // on reading until the host closes.
      if (sc.answer == A::Close) send(WsOut::Kind::Close, Bytes{0x03, 0xE8});
    }
    // Also reached after a close, so packets that came ahead of it in the same read are still
    // forwarded.
    send_all(s->peer_pump->io(), packets);
  }
  // The writer sends what is queued (a close answer last) and ends with the
  // queue; the connection closes when it lets go of the stream.
  std::lock_guard lock(s->m);
  s->out.reset();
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

// What the peer sends goes to the host as 0x01 messages, the datagrams of
// one read framed together and written at once.
void on_peer(FakeWsRelay::State& s, std::span<kova_net::RecvSlot> got) {
  // A copy of the sender is taken under the lock, so framing and queueing run without it. The span
  // must not be empty, because back() is read.
  std::optional<kova_rt::mpsc::Sender<WsOut>> out;
  {
    std::lock_guard lock(s.m);
    s.peer = got.back().src;
    out = s.out;
  }
  // The peer's address is stored by now, so a peer may announce itself before the host connects,
  // though its datagram is lost.
  if (!out) return;
  Bytes frames;
  for (const kova_net::RecvSlot& slot : got) {
    // Counts the 0x01 byte too: a 100-byte datagram becomes 0x82, 101, 0x01 and the data; one of
    // 1200 bytes has the length bytes 126, 0x04, 0xB1. A UDP payload over IPv4 is at most 65507
    // bytes, so the 64-bit form is not needed.
    const std::size_t n = slot.len + 1;
    frames.push_back(0x82);
    if (n < 126) {
      frames.push_back(static_cast<std::uint8_t>(n));
    } else {
      frames.insert(frames.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    frames.push_back(0x01);
    frames.insert(frames.end(), slot.buf.begin(), slot.buf.begin() + static_cast<std::ptrdiff_t>(slot.len));
  }
  (void)out->try_send(WsOut{WsOut::Kind::Frames, std::move(frames)});
}

}  // namespace

FakeWsRelay::FakeWsRelay(kova_rt::Runtime& rt, const TestPki& pki, FakeWsRelayScript script)
    : s_(std::make_shared<State>(rt)) {
  s_->script = script;
  s_->ssl.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  s_->ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  s_->ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  s_->acceptor.open(tcp::v4());
  // Port 0 lets the system choose a free one, which port() reports. Listening starts before the
  // constructor returns, so a test can connect right away.
  s_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s_->acceptor.listen();
  const kova_net::SocketAddr lo = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
  auto peer_io = kova_net::bind_socket(std::span(&lo, 1), &rt.executor().context());
  if (!peer_io) throw std::runtime_error("fake WebSocket relay: no UDP socket: " + peer_io.error().text());
  // The State owns the pump and the pump owns this callback; a shared_ptr here would be a cycle
  // that keeps both alive.
  std::weak_ptr<State> weak = s_;
  s_->peer_pump = std::make_shared<SocketPump>(std::move(*peer_io), [weak](std::span<kova_net::RecvSlot> got) {
    if (auto s = weak.lock()) on_peer(*s, got);
  });
  // One strand for all of the relay's tasks: a connection's reader and its
  // writer share one TLS stream, which takes no concurrent calls.
  s_->tasks.emplace(asio::make_strand(rt.executor()), kova_rt::TaskSet::Results::Drop);
  s_->tasks->spawn(ws_accept(s_), "fake-ws-accept");
  s_->peer_pump->start();
}

FakeWsRelay::~FakeWsRelay() {
  // The tasks end before the acceptor closes: the accept runs on another
  // thread.
  s_->rt.block_on([](std::shared_ptr<State> s) -> asio::awaitable<void> {
    // The State comes in as a parameter, which the coroutine frame copies; a capture would live
    // just as long as the lambda object. The tasks end before the pump is reset because
    // connections send through it.
    co_await s->tasks->shutdown();
    // A readiness on its way finds the pump gone.
    s->peer_pump.reset();
    co_return;
  }(s_));
  boost::system::error_code ec;
  s_->acceptor.close(ec);
}

std::uint16_t FakeWsRelay::port() const { return s_->acceptor.local_endpoint().port(); }
// Where a test's peer sends its datagrams; the host's packets come from this address as well.
kova_net::SocketAddr FakeWsRelay::peer_side_addr() const {
  return s_->peer_pump->io().local_addr();
}
std::vector<RelayControl> FakeWsRelay::received() const {
  std::lock_guard lock(s_->m);
  return s_->received;
}
std::string FakeWsRelay::last_target() const {
  std::lock_guard lock(s_->m);
  return s_->target;
}
// Counts finished WebSocket handshakes, not accepted TCP connections.
std::size_t FakeWsRelay::connections() const {
  std::lock_guard lock(s_->m);
  return s_->connections;
}
// The bytes become the payload unchanged, so the caller supplies the leading type byte. Without a
// connected host the message is dropped silently.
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

// Copies one direction of a tunnel. At the end of input it shuts down just the sending side of the
// target, so the opposite direction can still finish. Each pump holds both sockets, which close
// when the second one ends.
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
    // Recorded before the mode is looked at, so refused and early-closed requests count too.
    s->last = head;
    ++s->requests;
  }
  using Mode = FakeConnectProxy::Mode;
  std::string reply;
  switch (s->mode) {
    // Drops the last reference to the client socket, which closes it without an answer.
    case Mode::CloseEarly: co_return;
    case Mode::Refuse407: reply = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"; break;
    // The header block has no closing blank line, so a client waiting for its end keeps reading
    // through the 9000 bytes.
    case Mode::Oversize: reply = "HTTP/1.1 200 OK\r\n" + std::string(9000, 'a'); break;
    case Mode::NoSpaceAfterCode: reply = "HTTP/1.1 200\r\n\r\n"; break;
    case Mode::Tunnel: reply = "HTTP/1.1 200 Connection established\r\n\r\n"; break;
  }
  if (s->mode == Mode::Tunnel) {
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = head.find(' ');
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so the authority is the 13
    // characters from 8.
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string authority = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
    // splits into "[::1]" and "443", and the brackets come off before resolving.
    const auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(s->rt.executor());
    auto results = co_await resolver.async_resolve(host, authority.substr(colon + 1), tok(ec));
    if (ec) co_return;
    auto upstream = std::make_shared<tcp::socket>(s->rt.executor());
    co_await asio::async_connect(*upstream, results, tok(ec));
    if (ec) co_return;
    // Success is reported once the upstream is connected; if resolving or connecting fails, the
    // client sees a close with no reply. The pumps start after this write, so no upstream byte can
    // precede the reply.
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

// Each client gets its own task, so a held-open connection does not block the next accept.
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
// Counts request heads received up to their blank line; a client that leaves earlier is not
// counted.
std::size_t FakeConnectProxy::requests() const {
  std::lock_guard lock(s_->m);
  return s_->requests;
}

}  // namespace kova_test
