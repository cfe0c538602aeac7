/*
 * Generates a throwaway certificate chain, then plays the server side of the signalling handshake
 * over TLS and WebSocket with one coroutine per accepted connection. All coroutines run on a
 * single `io_context` thread, so the live stream and its outbox need no lock, while the record and
 * the next script are shared with the test's thread under a mutex. Each connection copies its
 * script once, exchanges the handshake messages with direct writes, and from the answer to Prove
 * onwards sends everything through the outbox. Calls that touch the connection are posted to the
 * server's thread and return before they take effect.
 */
#include "kova_test/fake_signal_server.hpp"

#include <array>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// --- the test CA and its leaf ---------------------------------------------

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// A null `issuer` makes the certificate name itself as issuer, so `issuer_key` must then be `key`
// itself. `san` is read only when `ca` is false and may be null otherwise. The caller owns the
// returned certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid; it ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // `X509_add_ext` stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Given a null output pointer, `i2d_X509` allocates the buffer itself, which is why it is copied
// and then released with `OPENSSL_free`.
std::vector<std::uint8_t> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::vector<std::uint8_t> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

// Puts the body's length in front of it as a varint, low seven bits first. A body of 300 bytes
// gets the prefix 0xAC 0x02: 300 | 0x80 cut to one byte is 0xAC, and 300 >> 7 is 2. An empty body
// gives a single zero byte.
std::string frame_of(const spb::SignalToClient& msg) {
  const std::string body = msg.encode(kova_wire::Profile::Strict);
  std::string out;
  std::uint64_t n = body.size();
  while (n >= 0x80) {
    out += static_cast<char>(n | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out + body;
}

// The bytes of top-level field `number` (length-delimited) of `body`.
std::optional<std::string> raw_field(std::string_view body, std::uint32_t number) {
  std::size_t pos = 0;
  const auto varint = [&](std::uint64_t& v) {
    v = 0;
    // Ten groups of seven bits are enough for 64 bits. A varint that is longer, or cut off by the
    // end of the body, returns false.
    for (int i = 0; i < 10 && pos < body.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(body[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (pos < body.size()) {
    std::uint64_t key = 0, v = 0;
    if (!varint(key)) return std::nullopt;
    // The low three bits are the wire type and the rest is the field number: key 0x12 is field 2,
    // length-delimited. The other types are only skipped, to reach the next key.
    switch (key & 7) {
      case 0:
        if (!varint(v)) return std::nullopt;
        break;
      case 1:
        // This may step past the end of the body; the loop condition then fails and the result is
        // nullopt.
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2:
        // `pos` never exceeds the body's size after a successful varint, so the subtraction cannot
        // wrap, and a length beyond the remaining bytes is refused before `substr`. The first
        // match wins.
        if (!varint(v) || v > body.size() - pos) return std::nullopt;
        if ((key >> 3) == number) return std::string(body.substr(pos, v));
        pos += v;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The body of one received frame (prefix dropped).
std::string_view unframe(std::string_view frame) {
  // Skips the prefix bytes that have the continuation bit, then one more for the last. The clamp
  // makes an empty or truncated frame yield an empty body instead of a `substr` exception. The
  // result is a view, so the frame must outlive it.
  std::size_t pos = 0;
  while (pos < frame.size() && (static_cast<std::uint8_t>(frame[pos]) & 0x80)) ++pos;
  return frame.substr(std::min(pos + 1, frame.size()));
}

// Big-endian, always four bytes: 32 becomes 00 00 00 20.
void put_u32(std::string& out, std::size_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

}  // namespace

struct FakeSignalServer::Impl {
  FakeSignalOptions options;
  // Must be declared before the acceptor, which is constructed from it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context tls{ssl::context::tls_server};
  // This and `loopback` are written only in the constructor, before the thread starts, so the
  // accessors read them without the lock.
  std::vector<std::uint8_t> ca;
  FakeSignalServer::Leaf loopback;
  std::thread thread;
  mutable std::mutex m;
  Record rec;
  FakeSignalOptions::Script next_script;  // under `m`
  // The registered connection and what waits to be written to it; touched
  // only on the server's thread.
  websocket::stream<ssl::stream<tcp::socket>>* live = nullptr;
  std::deque<std::pair<std::string, bool>> outbox;  // bytes, binary
  // True from the moment a drain is spawned until it finishes. It keeps a second drain from
  // starting and tells `serve` when its stream may be destroyed.
  bool writing = false;

  explicit Impl(FakeSignalOptions o) : options(std::move(o)), next_script(options.script) {
    EVP_PKEY* ca_key = new_key();
    X509* ca_cert = make_cert(ca_key, "Kova test CA", nullptr, ca_key, nullptr, true);
    EVP_PKEY* leaf_key = new_key();
    X509* leaf = make_cert(leaf_key, "localhost", ca_cert, ca_key,
                           options.wrong_certificate ? "DNS:other.invalid" : "DNS:localhost,IP:127.0.0.1,IP:::1",
                           false);
    ca = der_of(ca_cert);
    EVP_PKEY* other_key = new_key();
    X509* other = make_cert(other_key, "loopback", ca_cert, ca_key, "IP:127.0.0.1", false);
    loopback.cert = der_of(other);
    loopback.pkcs8 = pkcs8_of(other_key);
    X509_free(other);
    EVP_PKEY_free(other_key);
    SSL_CTX* ctx = tls.native_handle();
    // The context takes its own references to the certificate and key, so both can be freed below.
    SSL_CTX_use_certificate(ctx, leaf);
    SSL_CTX_use_PrivateKey(ctx, leaf_key);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, options.max_version);
    // Matters only for TLS 1.2; TLS 1.3 does not negotiate this extension.
    if (options.disable_ems) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    // ALPN wire format: a length byte, 8, then the eight characters of the name. The terminating
    // NUL is left out through `sizeof(kAlpn) - 1`.
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
          unsigned char* sel = nullptr;
          // Runs only for clients that send ALPN. One that does not offer http/1.1 gets a fatal
          // alert; one without ALPN connects as usual.
          if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof(kAlpn) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    X509_free(leaf);
    X509_free(ca_cert);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);

    acceptor.open(tcp::v4());
    // Port 0 lets the system choose. Binding and listening finish inside the constructor, so
    // `port()` is valid and clients can connect as soon as it returns.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    // Spawned before the thread starts, because `run()` would return at once if it found no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Writes directly, past the outbox, so it is only for the handshake, before this stream becomes
  // `live`. The encoded frame is a local of the coroutine and so outlasts the write.
  asio::awaitable<void> send(websocket::stream<ssl::stream<tcp::socket>>& ws, const spb::SignalToClient& m) {
    const std::string f = frame_of(m);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(f), asio::use_awaitable);
  }

  // Writes go through one queue: Beast allows one write at a time.
  void post_frame(std::string frame, bool binary = true) {
    // Without a live connection the message is dropped, not kept for the next one.
    if (live == nullptr) return;
    outbox.emplace_back(std::move(frame), binary);
    // The running drain checks the queue again after each write and will pick this one up.
    if (writing) return;
    writing = true;
    asio::co_spawn(io, drain(), asio::detached);
  }

  // Sends queued messages one at a time, oldest first. Each is moved out of the queue first, so
  // its bytes stay in this coroutine while the write is pending. `live` is tested again on every
  // pass because `serve` may clear it during a write.
  asio::awaitable<void> drain() {
    while (live != nullptr && !outbox.empty()) {
      auto [f, binary] = std::move(outbox.front());
      outbox.pop_front();
      live->binary(binary);
      auto [ec, n] = co_await live->async_write(asio::buffer(f), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    // After a failed write or a closed connection, whatever is still queued is discarded.
    outbox.clear();
    writing = false;
  }

  // A read error or the client's close throws, which ends the handshake through the catch in
  // `serve`.
  asio::awaitable<std::string> read_frame(websocket::stream<ssl::stream<tcp::socket>>& ws) {
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    co_return beast::buffers_to_string(buf.cdata());
  }

  bool verify_proof(const std::string& register_bytes, const spb::Register& reg, const std::string& nonce,
                    const std::vector<std::uint8_t>& exporter, const std::string& signature) {
    const std::string origin = fmt::format("wss://127.0.0.1:{}", acceptor.local_endpoint().port());
    const auto digest = kova_trust::crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(register_bytes.data()), register_bytes.size()));
    std::string msg = "kova-signal-prove-v1";
    msg += '\0';
    put_u32(msg, origin.size());
    msg += origin;
    put_u32(msg, nonce.size());
    msg += nonce;
    put_u32(msg, 32);
    msg.append(reinterpret_cast<const char*>(digest.data()), 32);
    put_u32(msg, 32);
    msg.append(reinterpret_cast<const char*>(exporter.data()), 32);
    const std::string& key = reg.device_key();
    // 91 bytes is a P-256 public key in SubjectPublicKeyInfo DER: a 26-byte header and the 65-byte
    // uncompressed point, which is what the verifier is given. The size check also keeps
    // `subspan(26)` in range.
    if (key.size() != 91) return false;
    const auto bytes = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    return kova_trust::crypto::p256_verify(bytes(key).subspan(26), bytes(msg), bytes(signature));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    using Script = FakeSignalOptions::Script;
    Script script;
    {
      // The connection counts even if TLS never completes. The script is copied here, so a later
      // `set_script` does not affect this connection.
      std::lock_guard lock(m);
      ++rec.connections;
      script = next_script;
    }
    if (script == Script::DropInTls) {
      std::array<char, 64> hello{};
      // Waiting for the client's first bytes makes sure its handshake is under way before TCP
      // closes.
      co_await socket.async_read_some(asio::buffer(hello), asio::use_awaitable);
      socket.close();
      co_return;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
    try {
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
      // Must be set before `async_accept`, which sends the response that it decorates.
      ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
        if (!options.answer_protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, options.answer_protocol);
        if (!options.answer_extensions.empty())
          res.set(beast::http::field::sec_websocket_extensions, options.answer_extensions);
      }));
      co_await ws.async_accept(asio::use_awaitable);
      SSL* s = ws.next_layer().native_handle();
      std::vector<std::uint8_t> exporter(32);
      static constexpr std::string_view kLabel = "EXPORTER-kova-signal-v1";
      // The final 0 says that no context is used. In TLS 1.2 that gives a different value than an
      // empty context, so the client has to export the same way.
      SSL_export_keying_material(s, exporter.data(), 32, kLabel.data(), kLabel.size(), nullptr, 0, 0);
      {
        std::lock_guard lock(m);
        rec.exporter = exporter;
        rec.negotiated_version = SSL_get_version(s);
      }
      spb::SignalToClient first;
      switch (script) {
        case Script::ChallengeFirst:
          first.mutable_challenge()->set_nonce("n");
          break;
        case Script::ErrorFirst:
          first.set_error(options.error);
          break;
        case Script::MalformedFrame: {
          ws.binary(true);
          // The prefix announces five bytes but only one follows.
          const std::string junk("\x05\x08", 2);
          co_await ws.async_write(asio::buffer(junk), asio::use_awaitable);
          // Keeps the connection open until the client sends something or leaves; returning
          // straight away would destroy the stream and look like a drop.
          co_await read_frame(ws);
          co_return;
        }
        case Script::TextFrame:
          ws.text(true);
          co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
          co_await read_frame(ws);
          co_return;
        case Script::CloseAfterHandshake:
          co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
          co_return;
        case Script::DropAfterHandshake:
          beast::get_lowest_layer(ws).close();
          co_return;
        case Script::Silence: {
          // Holds the connection open without a word; stopping the `io_context` ends the wait
          // early.
          asio::steady_timer t(io, std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
          co_return;
        }
        // Scripts that deviate only at a later step start like Normal.
        default:
          first.set_server_info(options.server_info);
          break;
      }
      co_await send(ws, first);

      const std::string reg_frame = co_await read_frame(ws);
      const auto body = unframe(reg_frame);
      // The proof covers a hash of these exact bytes, so they are cut from the frame and not
      // re-encoded from the decoded message.
      const auto raw = raw_field(body, 2);
      auto envelope = spb::ClientToSignal::decode(body, kova_wire::Profile::Strict);
      {
        // Recorded before the checks below, so a test can also inspect a Register that the server
        // goes on to refuse.
        std::lock_guard lock(m);
        if (raw) rec.register_bytes = *raw;
        if (envelope && envelope->has_register_()) rec.reg = envelope->register_();
      }
      if (!envelope || !raw || envelope->id() != 1) co_return;

      if (options.offer_before_challenge) co_await send(ws, *options.offer_before_challenge);
      spb::SignalToClient reply;
      reply.set_id(1);
      std::string nonce(32, '\0');
      (void)kova_trust::crypto::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(nonce.data()), 32));
      switch (script) {
        case Script::ErrorOnRegister:
          reply.set_error(options.error);
          break;
        case Script::EmptyReplyToRegister:
          // Sends a reply that carries the id and nothing else.
          break;
        case Script::RegisteredForRegister:
          reply.mutable_registered();
          break;
        default:
          reply.mutable_challenge()->set_nonce(nonce);
      }
      co_await send(ws, reply);

      // Also reached after an error or an empty reply: the connection then stays open until the
      // client sends a frame or closes.
      const std::string prove_frame = co_await read_frame(ws);
      auto prove = spb::ClientToSignal::decode(unframe(prove_frame), kova_wire::Profile::Strict);
      if (!prove || prove->id() != 2 || !prove->has_prove()) co_return;
      const bool ok = verify_proof(*raw, envelope->register_(), nonce, exporter, prove->prove().signature());
      {
        std::lock_guard lock(m);
        rec.proof_verified = ok;
      }
      spb::SignalToClient answer;
      answer.set_id(2);
      // A bad proof takes precedence over the script.
      if (!ok) {
        answer.mutable_error()->set_code(1);
        answer.mutable_error()->set_detail("bad proof");
      } else if (script == Script::ErrorOnProve) {
        answer.set_error(options.error);
      } else if (script == Script::ChallengeForProve) {
        answer.mutable_challenge()->set_nonce("again");
      } else {
        answer.mutable_registered()->set_device_id("host-1");
        answer.mutable_registered()->set_features(options.registered_features);
      }
      // From here on every write goes through the outbox, so that messages
      // injected as soon as the client is registered are not lost.
      live = &ws;
      // Nothing suspends between setting `live` and this call, so no injected message can get
      // ahead of the answer.
      post_frame(frame_of(answer));
      {
        std::lock_guard lock(m);
        if (ok && script == Script::Normal) ++rec.registrations;
        rec.close_received = false;
        rec.close_code = 0;
      }
      // Noted when the close frame arrives: the read may end with a TLS
      // error instead of `closed` when the client drops TCP right after.
      ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        std::lock_guard lock(m);
        rec.close_received = true;
        rec.close_code = static_cast<std::uint16_t>(ws.reason().code);
      });
      if (options.stop_reading) {
        // Only this coroutine waits; the thread keeps running, so injected messages still go out.
        asio::steady_timer t(io, std::chrono::hours(1));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
        auto msg = spb::ClientToSignal::decode(unframe(beast::buffers_to_string(buf.cdata())), kova_wire::Profile::Strict);
        // A frame that does not decode is neither recorded nor answered, and the connection goes
        // on.
        if (!msg) continue;
        {
          std::lock_guard lock(m);
          rec.frames.push_back(*msg);
        }
        // Called on the server's thread after the lock is released, so the callback may itself
        // call `record()`.
        if (options.on_request) {
          if (auto r = options.on_request(*msg)) post_frame(frame_of(*r));
        }
      }
    } catch (const std::exception&) {
    }
    // A newer connection may have taken over `live`; its state must then be left alone. The early
    // returns above all happen before `live` is set, so they need no cleanup.
    if (live == &ws) {
      // Cleared before waiting, so that the drain stops after its current write.
      live = nullptr;
      // A drain still running holds a pointer to `ws`: wait for it to finish.
      while (writing) {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
};

FakeSignalServer::FakeSignalServer(FakeSignalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread must be joined before `impl_` goes away, since its handlers use it. Coroutines still
// suspended are not resumed.
FakeSignalServer::~FakeSignalServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeSignalServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeSignalServer::url() const { return fmt::format("wss://127.0.0.1:{}/signal", port()); }
std::vector<std::uint8_t> FakeSignalServer::ca_der() const { return impl_->ca; }
FakeSignalServer::Leaf FakeSignalServer::loopback_leaf() const { return impl_->loopback; }

// Encoded on the caller's thread, so `message` need not outlive the call. If no connection is live
// when the post runs, the message is lost without notice.
void FakeSignalServer::inject(const spb::SignalToClient& message) {
  asio::post(impl_->io, [impl = impl_.get(), frame = frame_of(message)]() mutable { impl->post_frame(std::move(frame)); });
}

void FakeSignalServer::inject_raw(std::string bytes, bool binary) {
  // No length prefix is added: the caller supplies the whole message and can therefore send
  // invalid frames.
  asio::post(impl_->io, [impl = impl_.get(), bytes = std::move(bytes), binary]() mutable {
    impl->post_frame(std::move(bytes), binary);
  });
}

void FakeSignalServer::set_script(FakeSignalOptions::Script script) {
  std::lock_guard lock(impl_->m);
  impl_->next_script = script;
}

void FakeSignalServer::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->live == nullptr) return;
    boost::system::error_code ignored;
    // The pending read in `serve` then fails, and its usual cleanup clears `live`.
    beast::get_lowest_layer(*impl->live).close(ignored);
  });
}

FakeSignalServer::Record FakeSignalServer::record() const {
  std::lock_guard lock(impl_->m);
  return impl_->rec;
}

}  // namespace kova_test
