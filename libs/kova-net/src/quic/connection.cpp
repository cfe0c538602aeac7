#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "kova_net/quic/quic_connection.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/tls/tls_peer_key.hpp"
#include "kova_net/tls/verifier.hpp"
#include "os_sockaddr.hpp"
#include "quic/closing_state.hpp"
#include "quic/datagram_queue.hpp"
#include "quic/path_keeper.hpp"
#include "quic/stream_table.hpp"
#include "quic/tls_glue.hpp"

namespace kova_net::quic {
namespace {

using detail::Stream;
// AEAD tag of every 1-RTT packet (AES-GCM and ChaCha20-Poly1305 alike).
constexpr std::size_t kAeadTag = 16;
// The longest packet number a short header carries.
constexpr std::size_t kLongestPacketNumber = 4;
// Largest datagram frame payload we advertise; the receive queue bounds what
// is kept.
constexpr std::uint64_t kMaxDatagramFrame = 65'535;
// Without path-MTU discovery the QUIC stack's packets never outgrow 1200
// bytes, and its discovery probes start at 1232 (1280 less 48). Under this
// ceiling a discovery it starts has no size left to probe and ends at once.
constexpr std::size_t kPayloadBelowEveryProbe = NGTCP2_MAX_UDP_PAYLOAD_SIZE;

ngtcp2_tstamp ts(kova_rt::Instant t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
kova_rt::Instant instant(ngtcp2_tstamp t) {
  return kova_rt::Instant(std::chrono::duration_cast<kova_rt::Duration>(std::chrono::nanoseconds(t)));
}

void random_fill(std::uint8_t* out, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, out, n) != 0) std::abort();
}

std::size_t varint_len(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8; }

std::string transport_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string text;
  if (e.error_code >= 0x100 && e.error_code < 0x200) {
    const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(e.error_code - 0x100));
    text = std::string("TLS alert ") + (alert != nullptr ? alert : std::to_string(e.error_code - 0x100));
  } else {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "transport error 0x%llx", static_cast<unsigned long long>(e.error_code));
    text = buf;
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

LinkError to_link_error(const ConnectionEnd& end) {
  switch (end.kind) {
    case ConnectionEnd::Kind::PeerApplication:
      return LinkError{LinkError::Closed{Bytes(end.reason.begin(), end.reason.end()),
                                         static_cast<std::uint32_t>(std::min<std::uint64_t>(end.code, 0xffff'ffffu)),
                                         true}};
    case ConnectionEnd::Kind::IdleTimeout:
      return LinkError{LinkError::IdleTimeout{}};
    case ConnectionEnd::Kind::LocalClose:
      return LinkError{LinkError::Closed{{}, 0, false}};
    case ConnectionEnd::Kind::Transport:
      break;
  }
  return LinkError{LinkError::Closed{Bytes(end.reason.begin(), end.reason.end()), 5, true}};
}

struct Connection::Impl {
  Impl(bool is_server, TransportConfig t, const SocketAddr& remote)
      : server(is_server),
        transport(t),
        paths(remote, std::chrono::duration_cast<std::chrono::nanoseconds>(t.idle_timeout)),
        dgrams(t.datagram_send_buffer, t.datagram_receive_buffer),
        stuck(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.idle_timeout).count())) {}

  bool server = false;
  std::shared_ptr<const ServerConfig> server_config;
  std::shared_ptr<const ClientConfig> client_config;
  TransportConfig transport;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  SocketAddr local_addr;
  std::string server_name;
  std::shared_ptr<ConnectionHost> host;

  // The units the connection holds beside the stack: the peer's paths (which
  // addresses proved themselves, and the mends of the stack's path
  // validation after the peer moved), the streams, the datagrams with their
  // pacing, and how the connection ends.
  detail::PathKeeper paths;
  detail::StreamTable streams;
  detail::DatagramQueue dgrams;
  detail::ClosingState closing;
  detail::StuckWatch stuck;
  Connection::DatagramSink datagram_sink;

  // The packet just written was not sent (dropped for its address's budget,
  // or the connection failed): the next write tries again.
  bool write_again = false;
  bool handshake_ok = false;  // ours completed and the peer was judged
  bool peer_refused = false;
  std::uint32_t wakes = 0;
  std::uint64_t sent_bytes = 0, received_bytes = 0;
  std::uint64_t yielding_sent_bytes = 0;
  std::uint64_t lost_datagrams = 0, lost_stream_packets_closed = 0;
  std::size_t since_pacing_update = 0;
  // Pacing holds back only what waits to be sent. When a burst ends with
  // nothing waiting, the deadline it adds would wake the connection for
  // nothing, a few microseconds after every burst: the next deadline
  // without it is read as the burst ends and stands until the connection
  // next reads, handles a deadline or writes.
  std::optional<ngtcp2_tstamp> unpaced_expiry;
  bool nothing_to_send() const { return dgrams.empty() && streams.nothing_ready(); }

  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
  }

  // --- what the connection asks the stack for its units --------------------
  SocketAddr stack_remote() const { return from_os_sockaddr(ngtcp2_conn_get_path(conn)->remote.addr); }
  // The remote address of the stack's path for a packet it wrote.
  SocketAddr path_remote(const ngtcp2_path& p) const {
    return p.remote.addrlen > 0 ? from_os_sockaddr(p.remote.addr) : stack_remote();
  }
  ngtcp2_tstamp pto() const { return ngtcp2_conn_get_pto(conn); }
  std::uint64_t in_flight() const {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    return cs.bytes_in_flight;
  }

  // Hands one datagram to the stack, as from the address the path keeper
  // says, and tells the keeper where the stack's path went.
  int read(std::span<const std::uint8_t> datagram, const SocketAddr& from, Ecn ecn, ngtcp2_tstamp t) {
    // The probe timeout matters only once the peer has moved.
    const detail::PathKeeper::Read plan = paths.before_read(from, datagram.size(), t, paths.moved() ? pto() : 0);
    sockaddr_storage remote_buf;
    ngtcp2_path path{};
    path.local = ps.path.local;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_buf);
    path.remote.addrlen = to_os_sockaddr(plan.as, &remote_buf);
    const ngtcp2_addr& current = ngtcp2_conn_get_path(conn)->remote;
    sockaddr_storage before;
    const ngtcp2_socklen before_len = current.addrlen;
    std::memcpy(&before, current.addr, before_len);
    ngtcp2_pkt_info pi{};
    pi.ecn = static_cast<std::uint8_t>(ecn);
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, datagram.data(), datagram.size(), t);
    const bool moved = current.addrlen != before_len || std::memcmp(current.addr, &before, before_len) != 0;
    if (moved || plan.kept_back) {
      const SocketAddr was = from_os_sockaddr(reinterpret_cast<const sockaddr*>(&before));
      paths.after_read(plan, was, moved ? stack_remote() : was, t);
    }
    return rv;
  }

  // --- callbacks ---------------------------------------------------------------
  static Impl& self(void* ud) { return *static_cast<Impl*>(ud); }

  static int on_recv_crypto(ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                            void* ud) {
    if (detail::feed_crypto_data(c, level, data, len) != 0) {
      self(ud).refine_refusal_alert();
      if (int err = ngtcp2_conn_get_tls_error(c); err != 0) return err;
      return NGTCP2_ERR_CRYPTO;
    }
    return 0;
  }

  // A certificate our verifier refused gets the alert of its reason.
  void refine_refusal_alert() {
    const kova_net::tls::CertVerifier* verifier =
        server ? &server_config->tls->verifier() : client_config->tls->verifier();
    if (verifier == nullptr) return;
    auto cert = kova_net::tls::peer_certificate(session);
    if (!cert) return;
    auto verdict = verifier->verify(*cert);
    if (verdict) return;
    ngtcp2_conn_set_tls_alert(conn, verdict.error() == kova_net::tls::CertRefusal::BadEncoding
                                        ? GNUTLS_A_DECODE_ERROR
                                        : GNUTLS_A_ACCESS_DENIED);
  }

  // GnuTLS calls the certificate hook only in some configurations, so the
  // peer is judged again here before anything is sent.
  static int on_handshake_completed(ngtcp2_conn* c, void* ud) {
    Impl& s = self(ud);
    auto cert = kova_net::tls::peer_certificate(s.session);
    bool ok = cert.has_value();
    if (!ok) ngtcp2_conn_set_tls_alert(c, GNUTLS_A_CERTIFICATE_REQUIRED);
    const kova_net::tls::CertVerifier* verifier =
        s.server ? &s.server_config->tls->verifier() : s.client_config->tls->verifier();
    if (ok && verifier != nullptr) {
      auto verdict = verifier->verify(*cert);
      if (!verdict) {
        ok = false;
        ngtcp2_conn_set_tls_alert(c, verdict.error() == kova_net::tls::CertRefusal::BadEncoding
                                         ? GNUTLS_A_DECODE_ERROR
                                         : GNUTLS_A_ACCESS_DENIED);
      }
    }
    if (ok && !kova_net::tls::negotiated_alpn(s.session)) {
      ok = false;
      ngtcp2_conn_set_tls_alert(c, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    }
    if (!ok) {
      s.peer_refused = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    s.handshake_ok = true;
    s.wakes |= kWakeHandshake | kWakeStreamCredit;
    if (s.server) s.send_new_token(s.now_hint);
    return 0;
  }

  // A token for the client's next connection from this address, so that it
  // need not go through a retry again. The probe frames below send one per
  // burst of datagrams; a token made for the same address within the last
  // second goes again rather than a fresh one each time (its lifetime is
  // counted in days).
  void send_new_token(ngtcp2_tstamp t) {
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn);
    const SocketAddr to = from_os_sockaddr(path->remote.addr);
    if (token_len == 0 || t - token_made >= kTokenReuse || !(token_for == to)) {
      const auto& key = server_config->token_key;
      const ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(token.data(), key.data(), key.size(),
                                                                  path->remote.addr, path->remote.addrlen, t);
      if (n <= 0) return;
      token_len = static_cast<std::size_t>(n);
      token_made = t;
      token_for = to;
    }
    (void)ngtcp2_conn_submit_new_token(conn, token.data(), token_len);
  }
  static constexpr ngtcp2_tstamp kTokenReuse = NGTCP2_SECONDS;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token{};
  std::size_t token_len = 0;
  ngtcp2_tstamp token_made = 0;
  SocketAddr token_for;
  std::uint64_t now_hint = 0;  // the time of the call in progress

  // The retransmittable frame the datagram queue asks for, so that the
  // stack's probe timer covers datagram-only flights (see DatagramQueue): a
  // frame each side sends anyway. A server sends a fresh address token (which
  // the client keeps for its next connection), a client one more
  // unidirectional stream for the server (MAX_STREAMS; the streams the server
  // may have open at once stay bounded by the configured count, see
  // refuse_excess_streams).
  void queue_probe_frame(ngtcp2_tstamp t) {
    if (server) {
      send_new_token(t);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  // Before each datagram packet; false when datagrams wait.
  bool datagram_may_go(ngtcp2_tstamp t) {
    const auto d = dgrams.before_datagram(flight());
    if (d.probe) queue_probe_frame(t);
    return d.go;
  }

  detail::DatagramQueue::Flight flight() const {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    return {cs.bytes_in_flight, cs.cwnd, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn),
            cs.loss_detection_timer != UINT64_MAX};
  }
  void settle_stuck() {
    if (const auto t = stuck.take_due()) stuck.look(flight(), handshake_ok, *t);
  }

  // Each stream the transport knows carries its Stream as user data (see
  // known()): the stream-data callbacks find it without a lookup.
  Stream* stream_of(StreamId id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<Stream*>(stream_user_data);
    return streams.find(id);
  }
  // Files a new stream. Its entry stays until the transport has closed the
  // stream (or the connection is over), so the pointer handed to the
  // transport never dangles while the transport may call back with it.
  void known(Stream st) {
    const StreamId id = st.id;
    if (Stream* added = streams.add(std::move(st))) ngtcp2_conn_set_stream_user_data(conn, id, added);
  }

  static int on_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void* sud) {
    Impl& s = self(ud);
    Stream* found = s.stream_of(id, sud);
    if (found == nullptr) return 0;
    Stream& st = *found;
    if (st.read_stopped) {
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    }
    st.deliver(std::span<const std::uint8_t>(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    s.wakes |= kWakeStreamsReadable;
    return 0;
  }

  // Drops what the transport handed us on a stream and nobody will read.
  // The transport returns the connection credit of bytes it never handed
  // us (out of order, or cut off by a reset); these are ours to return,
  // once, here. The stream's own credit no longer matters.
  void drop_unread(Stream& st) {
    const std::size_t unread = st.drop_unread();
    if (unread > 0 && !closing.over()) ngtcp2_conn_extend_max_offset(conn, unread);
  }

  // `n` bytes of stream `id` were read: their credit goes back as the
  // application reads, so a slow reader holds the sender back rather than
  // our memory growing.
  ReadResult read_done(Stream& st, StreamId id, std::size_t n) {
    if (!closing.over()) {
      if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
    }
    return ReadResult{n, st.read_to_end()};
  }

  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
    Impl& s = self(ud);
    Stream* found = s.stream_of(id, sud);
    if (found == nullptr) return 0;
    found->acknowledged(offset + len);
    s.wakes |= kWakeStreamsWritable;
    return 0;
  }

  // The peer's unidirectional streams open in the transport, and those that
  // went beyond the configured count (the credit a client's probe frames
  // add), to be stopped once the packet is read.
  void refuse_excess_streams() {
    for (const StreamId id : streams.take_excess()) (void)ngtcp2_conn_shutdown_stream_read(conn, id, 0);
  }

  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Impl& s = self(ud);
    Stream st;
    st.id = id;
    const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    st.has_send = bidi;
    if (!bidi && !s.streams.peer_uni_opened(id, s.transport.max_streams_uni)) {
      // Never handed out: its data is dropped and it is forgotten once closed.
      st.read_stopped = true;
      st.released = true;
      s.known(std::move(st));
      return 0;
    }
    s.known(std::move(st));
    s.streams.incoming(id, bidi);
    s.wakes |= kWakeIncomingStream;
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Impl& s = self(ud);
    s.lost_stream_packets_closed += ngtcp2_conn_get_stream_loss_count(c, id);
    if (Stream* found = s.streams.find(id)) {
      Stream& st = *found;
      st.closed = true;
      st.rfin = st.rfin || !st.reset;
      // Our sending half ended without our finish or reset: the peer asked
      // us to stop, and this is the first place its code shows.
      if (st.has_send && !st.write_done && !st.fin_sent && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
        st.stopped = code;
      }
    }
    // Stream credit goes back to the peer as its streams end.
    if (ngtcp2_conn_is_local_stream(c, id) == 0) {
      if (ngtcp2_is_bidi_stream(id) != 0) {
        ngtcp2_conn_extend_max_streams_bidi(c, 1);
      } else {
        s.streams.peer_uni_closed();
        ngtcp2_conn_extend_max_streams_uni(c, 1);
      }
    }
    if (const Stream* st = s.streams.find(id); st != nullptr && st->released) s.streams.erase(id);
    s.wakes |= kWakeStreamsReadable | kWakeStreamsWritable;
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    Impl& s = self(ud);
    if (Stream* st = s.streams.find(id)) {
      // A reset stream reads as reset, so nothing it received is read.
      st->reset = code;
      s.drop_unread(*st);
    }
    s.wakes |= kWakeStreamsReadable;
    return 0;
  }

  static int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Impl& s = self(ud);
    if (Stream* st = s.streams.find(id)) {
      st->flow_blocked = false;
      s.streams.schedule(*st);
    }
    s.wakes |= kWakeStreamsWritable;
    return 0;
  }

  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    self(ud).wakes |= kWakeStreamCredit;
    return 0;
  }

  static int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    Impl& s = self(ud);
    if (s.datagram_sink) {
      s.datagram_sink(std::span<const std::uint8_t>(data, len));
      return 0;
    }
    if (s.dgrams.received(std::span<const std::uint8_t>(data, len))) s.wakes |= kWakeDatagram;
    return 0;
  }

  static int on_lost_datagram(ngtcp2_conn*, uint64_t, void* ud) {
    ++self(ud).lost_datagrams;
    return 0;
  }

  static int on_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                                void* ud) {
    Impl& s = self(ud);
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS || path->remote.addrlen == 0) return 0;
    if (s.paths.validated(from_os_sockaddr(path->remote.addr), s.now_hint)) s.wakes |= kWakeRoute;
    return 0;
  }

  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Impl& s = self(ud);
    random_fill(cid->data, cidlen);
    cid->datalen = cidlen;
    s.issue(*cid, token);
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Impl& s = self(ud);
    if (s.host) s.host->retire_cid(std::span<const std::uint8_t>(cid->data, cid->datalen));
    return 0;
  }

  static int on_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
    Impl& s = self(ud);
    if (s.host) s.host->token_received(std::span<const std::uint8_t>(token->base, token->len));
    return 0;
  }

  // Registers a connection ID of ours and fills its reset token.
  void issue(const ngtcp2_cid& cid, std::uint8_t* token) {
    if (host) {
      host->issue_cid(std::span<const std::uint8_t>(cid.data, cid.datalen));
      host->reset_token(std::span<const std::uint8_t>(cid.data, cid.datalen),
                        std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    } else {
      random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  ngtcp2_callbacks callbacks() const {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = on_recv_crypto;
    cb.handshake_completed = on_handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    if (!server) cb.recv_new_token = on_new_token;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_local_streams_uni = on_extend_streams;
    cb.extend_max_stream_data = on_extend_stream_data;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.recv_datagram = on_recv_datagram;
    cb.lost_datagram = on_lost_datagram;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.path_validation = on_path_validation;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }

  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, kova_rt::Instant now) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts(now);
    settings.initial_rtt = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(transport.initial_rtt).count());
    settings.cc_algo = transport.congestion == CongestionControl::Cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
    // Discovery stays off on the wire, but never through the stack's own
    // switch: ngtcp2 0.12.1 restarts discovery without looking at it, and
    // asserts it is on, when a client comes back to the address it left
    // while its new one is being checked. The ceiling keeps that a no-op.
    settings.max_tx_udp_payload_size = transport.mtu_discovery ? transport.initial_mtu : kPayloadBelowEveryProbe;
    settings.no_pmtud = 0;
    settings.max_window = transport.receive_window;
    settings.max_stream_window = transport.stream_receive_window;
    if (transport.ack_frequency) {
      // The stack acknowledges once this many ack-eliciting packets are
      // unacknowledged; the request's threshold counts those it may leave.
      settings.ack_thresh = transport.ack_eliciting_threshold + 1;
    }

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = transport.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
    params.initial_max_stream_data_uni = transport.stream_receive_window;
    params.initial_max_data = transport.receive_window;
    params.initial_max_streams_bidi = transport.max_streams_bidi;
    params.initial_max_streams_uni = transport.max_streams_uni;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
    // A zero receive buffer means this side takes no datagrams at all.
    params.max_datagram_frame_size = transport.datagram_receive_buffer > 0 ? kMaxDatagramFrame : 0;
    params.active_connection_id_limit = 4;
    params.grease_quic_bit = 0;
    if (transport.ack_frequency) {
      params.max_ack_delay = static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(transport.max_ack_delay).count());
    }
  }

  std::expected<void, EndpointError> start_tls() {
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_SIGNAL | GNUTLS_NO_END_OF_EARLY_DATA |
                           GNUTLS_NO_TICKETS;
    if (int rc = gnutls_init(&session, flags); rc < 0) {
      session = nullptr;
      return std::unexpected(EndpointError{EndpointError::Tls{gnutls_strerror(rc)}});
    }
    std::expected<void, kova_net::tls::TlsError> configured;
    std::string priority;
    if (server) {
      configured = server_config->tls->configure(session);
      priority = server_config->tls->provider().priority(server_config->tls->verifier().supported_schemes());
    } else {
      configured = client_config->tls->configure(session, server_name);
      const auto* v = client_config->tls->verifier();
      const auto& provider = client_config->tls->provider();
      priority = provider.priority(v != nullptr ? v->supported_schemes() : provider.signature_schemes());
    }
    if (!configured) return std::unexpected(EndpointError{EndpointError::Tls{std::string(configured.error().message())}});
    // QUIC forbids the TLS 1.3 middlebox compatibility mode.
    priority += ":%DISABLE_TLS13_COMPAT_MODE";
    if (int rc = gnutls_priority_set_direct(session, priority.c_str(), nullptr); rc < 0) {
      return std::unexpected(EndpointError{EndpointError::Tls{gnutls_strerror(rc)}});
    }
    if (int rc = detail::configure_quic_session(session, server); rc < 0) {
      return std::unexpected(EndpointError{EndpointError::Tls{gnutls_strerror(rc)}});
    }
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session, &conn_ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(transport.keep_alive).count()));
    return {};
  }

  void set_path(const SocketAddr& remote) {
    ngtcp2_path_storage_zero(&ps);
    ps.path.local.addrlen = to_os_sockaddr(local_addr, &ps.local_addrbuf);
    ps.path.remote.addrlen = to_os_sockaddr(remote, &ps.remote_addrbuf);
  }

  // --- ending ---------------------------------------------------------------
  void end_with(ConnectionEnd e) {
    closing.end(std::move(e));
    dgrams.clear_out();
    streams.clear_schedule();
    wakes |= kWakeClosed | kWakeStreamsReadable | kWakeStreamsWritable | kWakeIncomingStream | kWakeDatagram |
             kWakeStreamCredit | kWakeHandshake;
  }

  void fail_locally(int liberr) {
    ngtcp2_connection_close_error& e = closing.owe_close();
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (liberr == NGTCP2_ERR_CRYPTO || (peer_refused && alert != 0) || (alert != 0 && liberr == NGTCP2_ERR_CALLBACK_FAILURE)) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
    }
    end_with(ConnectionEnd{ConnectionEnd::Kind::Transport, e.error_code, transport_text(e), false});
  }

  // What the stack's read of a datagram ended with, when not 0.
  void read_failed(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn, &e);
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        end_with(ConnectionEnd{ConnectionEnd::Kind::PeerApplication, e.error_code,
                               std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen), true});
      } else {
        end_with(ConnectionEnd{ConnectionEnd::Kind::Transport, e.error_code, transport_text(e), true});
      }
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end_with(ConnectionEnd{ConnectionEnd::Kind::Transport, 0, "connection dropped", false});
    } else if (rv != NGTCP2_ERR_RETRY && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
      // Whatever else the stack refused (a peer's malformed transport
      // parameters, a protocol violation) ends the connection with a close
      // that says so: the stack takes nothing more after it.
      fail_locally(rv);
    }
  }

  // --- writing ---------------------------------------------------------------
  // One call of write: the buffer, the time, where the datagram goes, and
  // the path and packet info the stack writes for it.
  struct Out {
    std::span<std::uint8_t> buf;
    kova_rt::Instant now;
    ngtcp2_tstamp t = 0;
    SocketAddr* to = nullptr;
    Ecn* ecn = nullptr;
    // Set up by write_packet before the stack sees it: zeroing its two
    // address buffers here as well would cost every packet twice.
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
  };

  // The next datagram: a copy the paths owe, else a packet of the stack's
  // (path checks and an acknowledgement owed alone first, then datagrams,
  // then streams, then whatever the stack has of its own).
  std::size_t write_packet(Out& o) {
    settle_stuck();
    unpaced_expiry.reset();
    if (o.ecn != nullptr) *o.ecn = Ecn::NotEct;
    // Each packet goes where the transport says: while a new path of the
    // peer is validated, its probes and the current path's packets differ.
    ngtcp2_path_storage_zero(&o.ps);
    if (closing.over()) return write_closing(o);
    if (const std::size_t n = paths.copy_due(o.t) ? paths.write_copy(o.buf, o.t, pto(), o.to, o.ecn) : 0; n > 0) {
      sent_bytes += n;
      return n;
    }
    if (paths.holding()) return 0;
    if (paths.ack_alone()) {
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), o.t);
      if (n != 0) {
        const std::size_t len = finish_packet(o, n);
        if (len > 0) {
          paths.acknowledged_alone(o.buf.first(len), path_remote(o.ps.path), static_cast<Ecn>(o.pi.ecn & 3), o.t,
                                   pto());
        }
        return len;
      }
      paths.ack_alone_done();
    }
    // The frame goes with the packet written below.
    if (dgrams.pause_uncovered() && in_flight() > 0) {
      queue_probe_frame(o.t);
      dgrams.probe_queued();
    }
    // Datagrams first: media waits for nobody.
    if (const auto n = write_datagrams(o)) return *n;
    if (const auto n = write_streams(o)) return *n;
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), o.t);
    const std::size_t len = finish_packet(o, n);
    // Past the handshake and without stream or datagram data, a client's
    // packet is padded to full size for a path response (or is a probe of
    // the path's size, which may as well go twice).
    if (!server && handshake_ok && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
      paths.padded(o.buf.first(len), path_remote(o.ps.path), static_cast<Ecn>(o.pi.ecn & 3));
    }
    return len;
  }

  // Once over: the close, one datagram per packet level, and again for a
  // peer that has not seen it.
  std::size_t write_closing(Out& o) {
    if (const ngtcp2_connection_close_error* e = closing.take_owed()) {
      const ngtcp2_ssize n =
          ngtcp2_conn_write_connection_close(conn, &o.ps.path, nullptr, o.buf.data(), o.buf.size(), e, o.t);
      if (n <= 0) return 0;
      closing.written(std::span<const std::uint8_t>(o.buf.data(), static_cast<std::size_t>(n)), o.t, pto());
    }
    const auto d = closing.next(o.buf.size());
    if (!d) return 0;
    const SocketAddr path = path_remote(o.ps.path);
    if (!paths.may_send(path, d->size())) {
      write_again = true;
      return 0;
    }
    std::copy(d->begin(), d->end(), o.buf.begin());
    sent_bytes += d->size();
    if (o.to != nullptr) *o.to = paths.destination(path);
    return d->size();
  }

  // A datagram packet, when one went out (or was dropped); none when the
  // queue is empty or held back.
  std::optional<std::size_t> write_datagrams(Out& o) {
    while (handshake_ok && !dgrams.empty()) {
      if (!datagram_may_go(o.t)) break;
      Bytes& d = dgrams.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), &accepted,
                                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, dgrams.front_id(), &v, 1, o.t);
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Larger than the peer takes; sizes are checked on entry, so only a
        // shrunken path gets here. Never reported as congestion.
        dgrams.drop_front();
        continue;
      }
      // In the packet now.
      if (accepted != 0) dgrams.sent_front();
      if (n != 0) return finish_packet(o, n);
      // Nothing written: the window or the pacer holds us back. The
      // datagram stays queued (never refused as congestion) and streams get
      // their turn.
      if (accepted == 0) break;
    }
    return std::nullopt;
  }

  // A stream packet, served by priority, when one went out (or was
  // dropped); none when no stream has anything to send.
  std::optional<std::size_t> write_streams(Out& o) {
    while (handshake_ok) {
      Stream* found = streams.next_ready();
      if (found == nullptr) break;
      Stream& st = *found;
      // A packet never holds more than a chunk, so two runs of bytes always fill it.
      std::span<const std::uint8_t> runs[2];
      bool all = false;
      const std::size_t nv = st.unsent(runs, all);
      ngtcp2_vec vecs[std::size(runs)];
      for (std::size_t i = 0; i < nv; ++i) {
        vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(runs[i].data()), runs[i].size()};
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (st.fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize consumed = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), &consumed,
                                                       flags, st.id, vecs, nv, o.t);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st.flow_blocked = true;
        streams.unschedule(st);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The transport answered the peer's STOP_SENDING with a reset of its
        // own; the code shows when the stream closes.
        if (!st.stopped) st.stopped = 0;
        st.write_done = true;
        wakes |= kWakeStreamsWritable;
        streams.unschedule(st);
        continue;
      }
      const bool held = dgrams.holding();
      if (consumed >= 0) {
        st.took(static_cast<std::uint64_t>(consumed), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        // A writer held by the unsent limit comes back while half of it
        // still waits, so the stream never runs dry for its turn.
        if (st.limit_blocked && st.unsent() <= st.unsent_limit.value_or(0) / 2) {
          st.limit_blocked = false;
          wakes |= kWakeStreamsWritable;
        }
        streams.rotate(st);
      }
      const bool yielding = st.yielding;
      const std::size_t len = finish_packet(o, n);
      if (yielding) yielding_sent_bytes += len;
      if (held && consumed > 0 && len > 0) dgrams.release_hold();
      return len;
    }
    return std::nullopt;
  }

  // What the stack's write of a packet returned: the datagram's length, 0
  // when nothing went (or the packet was dropped).
  std::size_t finish_packet(Out& o, ngtcp2_ssize n) {
    if (n == NGTCP2_ERR_NO_VIABLE_PATH && paths.check_failed(o.t)) return 0;
    if (n < 0) {
      fail_locally(static_cast<int>(n));
      write_again = true;  // the close goes next
      return 0;
    }
    if (n == 0) {
      // Pacing counts from when a burst ends; before the handshake the
      // initial RTT would hold the second flight back for nothing.
      if (since_pacing_update > 0 && ngtcp2_conn_get_handshake_completed(conn) != 0) {
        const ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(conn);
        ngtcp2_conn_update_pkt_tx_time(conn, o.t);
        if (nothing_to_send() && ngtcp2_conn_get_expiry(conn) < unpaced) unpaced_expiry = unpaced;
      }
      since_pacing_update = 0;
      stuck.look(flight(), handshake_ok, o.t);
      return 0;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    const Ecn mark = static_cast<Ecn>(o.pi.ecn & 3);
    // A queued frame went out in this packet, sent or not.
    if (dgrams.after_packet()) dgrams.hold_from(in_flight());
    const SocketAddr path = path_remote(o.ps.path);
    if (!paths.sent(o.buf.first(len), path, mark, o.t)) {
      // Past what the address may receive before it answers a check.
      write_again = true;
      return 0;
    }
    sent_bytes += len;
    since_pacing_update += len;
    if (o.ecn != nullptr) *o.ecn = mark;
    if (o.to != nullptr) *o.to = paths.destination(path);
    return len;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, EndpointError> Connection::connect(
    std::shared_ptr<const ClientConfig> config, SocketAddr local, SocketAddr remote, kova_rt::Instant now,
    std::string server_name, ConnectionOptions options) {
  auto impl = std::make_unique<Impl>(false, config->transport, remote);
  impl->host = std::move(options.host);
  impl->client_config = std::move(config);
  impl->local_addr = local;
  impl->server_name = std::move(server_name);
  impl->set_path(remote);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kConnectionIdLength;
  scid.datalen = kConnectionIdLength;
  random_fill(dcid.data, dcid.datalen);
  random_fill(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  impl->fill_settings(settings, params, now);
  if (!options.token.empty()) settings.token = ngtcp2_vec{options.token.data(), options.token.size()};
  const ngtcp2_callbacks cb = impl->callbacks();
  if (impl->host) impl->host->issue_cid(std::span<const std::uint8_t>(scid.data, scid.datalen));
  if (int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->ps.path, impl->client_config->version, &cb,
                                      &settings, &params, nullptr, impl.get());
      rv != 0) {
    impl->conn = nullptr;
    return std::unexpected(EndpointError{EndpointError::Tls{ngtcp2_strerror(rv)}});
  }
  if (auto tls = impl->start_tls(); !tls) return std::unexpected(tls.error());
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::expected<std::unique_ptr<Connection>, EndpointError> Connection::accept(
    std::shared_ptr<const ServerConfig> config, SocketAddr local, SocketAddr remote,
    std::span<const std::uint8_t> first, kova_rt::Instant now, ConnectionOptions options) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) {
    return std::unexpected(EndpointError{EndpointError::Io{"not a QUIC initial packet"}});
  }
  auto impl = std::make_unique<Impl>(true, config->transport, remote);
  impl->host = std::move(options.host);
  impl->server_config = std::move(config);
  impl->local_addr = local;
  impl->set_path(remote);

  ngtcp2_cid scid;
  scid.datalen = kConnectionIdLength;
  random_fill(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  impl->fill_settings(settings, params, now);
  if (options.original_dcid) {
    // The request answers our retry: its destination is the retry's source.
    ngtcp2_cid_init(&params.original_dcid, options.original_dcid->data(), options.original_dcid->size());
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  if (!options.token.empty()) settings.token = ngtcp2_vec{options.token.data(), options.token.size()};
  params.stateless_reset_token_present = 1;
  impl->issue(scid, params.stateless_reset_token);
  const ngtcp2_callbacks cb = impl->callbacks();
  if (int rv = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &impl->ps.path, hd.version, &cb, &settings,
                                      &params, nullptr, impl.get());
      rv != 0) {
    impl->conn = nullptr;
    return std::unexpected(EndpointError{EndpointError::Tls{ngtcp2_strerror(rv)}});
  }
  if (auto tls = impl->start_tls(); !tls) return std::unexpected(tls.error());
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::receive(std::span<const std::uint8_t> datagram, const SocketAddr& from, kova_rt::Instant now,
                         Ecn ecn) {
  Impl& s = *impl_;
  s.now_hint = ts(now);
  s.unpaced_expiry.reset();
  if (s.closing.over()) {
    // Answer a peer that has not seen our close yet.
    s.closing.peer_packet();
    return;
  }
  s.received_bytes += datagram.size();
  const int rv = s.read(datagram, from, ecn, ts(now));
  if (s.streams.has_excess()) s.refuse_excess_streams();
  if (rv == 0) {
    s.stuck.look_later(ts(now));
    return;
  }
  s.read_failed(rv);
}

std::size_t Connection::write(std::span<std::uint8_t> out, kova_rt::Instant now, SocketAddr* to, Ecn* ecn) {
  Impl& s = *impl_;
  // A packet that was not sent makes way for the next (a connection that
  // failed writes its close); a few in a row, and the rest waits for the
  // next call.
  Impl::Out o;
  o.buf = out;
  o.now = now;
  o.t = ts(now);
  o.to = to;
  o.ecn = ecn;
  for (int again = 0; again < 4; ++again) {
    o.pi = {};
    const std::size_t n = s.write_packet(o);
    if (!std::exchange(s.write_again, false)) return n;
  }
  return 0;
}

std::optional<kova_rt::Instant> Connection::deadline() const {
  Impl& s = *impl_;
  if (s.closing.over()) {
    if (s.closing.has_more()) return kova_rt::Instant{};
    if (s.closing.closing_until() != 0) return instant(s.closing.closing_until());
    return std::nullopt;
  }
  const ngtcp2_tstamp copy = s.paths.copy_deadline();
  if (s.paths.holding()) return instant(std::min(s.paths.failed_check_deadline(), copy));
  s.settle_stuck();
  const ngtcp2_tstamp next =
      s.unpaced_expiry && s.nothing_to_send() ? *s.unpaced_expiry : ngtcp2_conn_get_expiry(s.conn);
  const ngtcp2_tstamp e = std::min({next, s.stuck.deadline(), copy});
  if (e == UINT64_MAX) return std::nullopt;
  return instant(e);
}

void Connection::handle_due(kova_rt::Instant now) {
  Impl& s = *impl_;
  if (s.closing.over()) return;
  s.settle_stuck();
  const ngtcp2_tstamp due = s.paths.holding() ? s.paths.failed_check_deadline()
                                               : std::min(ngtcp2_conn_get_expiry(s.conn), s.stuck.deadline());
  if (due <= ts(now)) handle_deadline(now);
}

void Connection::handle_deadline(kova_rt::Instant now) {
  Impl& s = *impl_;
  s.unpaced_expiry.reset();
  if (s.closing.over()) return;
  if (s.paths.holding()) {
    if (ts(now) >= s.paths.failed_check_deadline()) s.fail_locally(NGTCP2_ERR_NO_VIABLE_PATH);
    return;
  }
  s.settle_stuck();
  if (s.stuck.stuck() && ts(now) >= s.stuck.deadline()) {
    s.stuck.look(s.flight(), s.handshake_ok, ts(now));
    if (s.stuck.stuck()) {
      ngtcp2_connection_close_error_set_transport_error(&s.closing.owe_close(), NGTCP2_NO_ERROR, nullptr, 0);
      s.end_with(ConnectionEnd{ConnectionEnd::Kind::IdleTimeout, 0, "idle timeout", false});
      return;
    }
  }
  const int rv = ngtcp2_conn_handle_expiry(s.conn, ts(now));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    s.end_with(ConnectionEnd{ConnectionEnd::Kind::IdleTimeout, 0, "idle timeout", false});
  } else if (rv != 0) {
    s.fail_locally(rv);
  }
}

SocketAddr Connection::remote() const { return impl_->paths.remote(impl_->stack_remote()); }
SocketAddr Connection::validated_remote() const { return impl_->paths.validated_remote(); }
std::size_t Connection::max_udp_payload() const {
  return std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn), impl_->transport.initial_mtu);
}
std::uint32_t Connection::take_wakes() { return std::exchange(impl_->wakes, 0); }
bool Connection::is_established() const { return impl_->handshake_ok && !impl_->closing.over(); }
const std::optional<ConnectionEnd>& Connection::end() const { return impl_->closing.ended(); }
bool Connection::is_done(kova_rt::Instant now) const { return impl_->closing.done(ts(now)); }
bool Connection::is_server() const { return impl_->server; }

// --- streams -------------------------------------------------------------------

std::expected<StreamId, StreamError> Connection::open_stream(bool bidi, std::int32_t priority) {
  Impl& s = *impl_;
  if (s.closing.over()) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
  if (!s.handshake_ok) return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  StreamId id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(s.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  if (rv != 0) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
  Stream st;
  st.id = id;
  st.priority = priority;
  st.has_recv = bidi;
  s.known(std::move(st));
  return id;
}

std::optional<StreamId> Connection::accept_stream(bool bidi) { return impl_->streams.accept(bidi); }

std::expected<std::size_t, StreamError> Connection::stream_write(StreamId id, std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  Stream* found = s.streams.find(id);
  if (found == nullptr || !found->has_send) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = *found;
  if (st.stopped) return std::unexpected(StreamError{StreamError::Kind::Stopped, *st.stopped});
  if (st.write_done || st.fin_requested) return std::unexpected(StreamError{StreamError::Kind::Finished});
  if (s.closing.over()) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
  if (st.closed) return std::unexpected(StreamError{StreamError::Kind::Finished});
  // The connection's send window bounds what all its streams hold
  // unacknowledged together.
  const std::uint64_t all_held = s.streams.held();
  const std::uint64_t window_room = all_held >= s.transport.send_window ? 0 : s.transport.send_window - all_held;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({st.room(), window_room, data.size()}));
  if (take == 0 && !data.empty()) {
    if (st.unsent_limit && st.unsent() >= *st.unsent_limit) st.limit_blocked = true;
    return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  }
  st.append(data.first(take));
  s.streams.schedule(st);
  return take;
}

std::expected<void, StreamError> Connection::stream_finish(StreamId id) {
  Impl& s = *impl_;
  Stream* found = s.streams.find(id);
  if (found == nullptr || !found->has_send) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = *found;
  if (st.write_done || st.fin_requested) return std::unexpected(StreamError{StreamError::Kind::Finished});
  if (st.stopped) return std::unexpected(StreamError{StreamError::Kind::Stopped, *st.stopped});
  st.fin_requested = true;
  s.streams.schedule(st);
  return {};
}

bool Connection::stream_settled(StreamId id) const {
  const Impl& s = *impl_;
  if (s.closing.over()) return true;
  const Stream* st = s.streams.find(id);
  if (st == nullptr || !st->has_send) return true;
  // Reset by us (write_done without a fin) or stopped by the peer: nothing
  // more will be acknowledged.
  if (st->closed || st->stopped || (st->write_done && !st->fin_requested)) return true;
  return st->acked >= st->buffered_end;
}

void Connection::stream_reset(StreamId id, std::uint64_t code) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr || !st->has_send) return;
  if (st->write_done || st->fin_sent || st->closed) return;
  s.streams.unschedule(*st);
  st->drop_send();
  if (!s.closing.over()) ngtcp2_conn_shutdown_stream_write(s.conn, id, code);
}

void Connection::stream_stop(StreamId id, std::uint64_t code) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr || !st->has_recv) return;
  if (st->read_stopped || st->fin_read) return;
  st->read_stopped = true;
  // What was received but not read still counts against the window, also
  // on a stream the transport has already closed (all of it received).
  s.drop_unread(*st);
  if (!s.closing.over() && !st->closed) ngtcp2_conn_shutdown_stream_read(s.conn, id, code);
}

std::expected<ReadResult, StreamError> Connection::stream_read(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  Stream* found = s.streams.find(id);
  if (found == nullptr || !found->has_recv) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = *found;
  if (st.reset) return std::unexpected(StreamError{StreamError::Kind::Reset, *st.reset});
  if (st.rbuf.size() == st.rhead) {
    if (st.rfin) {
      st.fin_read = true;
      return ReadResult{0, true};
    }
    if (s.closing.over()) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
    return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  }
  return s.read_done(st, id, st.read(out));
}

void Connection::lend_read_buffer(StreamId id, std::span<std::uint8_t> out) {
  if (Stream* st = impl_->streams.find(id)) st->lend(out);
}

std::optional<ReadResult> Connection::take_lent(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr) return std::nullopt;
  const std::optional<std::size_t> n = st->take_lent(out);
  if (!n || *n == 0) return std::nullopt;
  return s.read_done(*st, id, *n);
}

void Connection::reclaim_lent(StreamId id, std::span<std::uint8_t> out) {
  if (Stream* st = impl_->streams.find(id)) st->reclaim_lent(out);
}

void Connection::set_priority(StreamId id, std::int32_t priority) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr || st->closed) return;
  s.streams.unschedule(*st);
  st->priority = priority;
  s.streams.schedule(*st);
}

void Connection::stream_yield(StreamId id, std::optional<std::uint64_t> unsent_limit) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr || !st->has_send) return;
  st->yielding = true;
  st->unsent_limit = unsent_limit;
  if (st->limit_blocked && (!unsent_limit || st->unsent() < *unsent_limit)) {
    st->limit_blocked = false;
    s.wakes |= kWakeStreamsWritable;
  }
}

void Connection::release_stream(StreamId id) {
  Impl& s = *impl_;
  Stream* st = s.streams.find(id);
  if (st == nullptr) return;
  // Nobody reads it any more.
  stream_stop(id, 0);
  // Unsent or unacknowledged bytes and the end of the stream still need the
  // stream; it goes when the transport closes it.
  if (!st->closed && !s.closing.over()) {
    st->released = true;
    return;
  }
  s.streams.erase(id);
}

// --- datagrams -------------------------------------------------------------------

std::size_t Connection::max_datagram_size() const {
  const Impl& s = *impl_;
  if (!s.handshake_ok) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(s.conn);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // One short-header packet: first byte, destination connection ID, the
  // packet number at its longest, the AEAD tag; then the frame type and its
  // length. The stack lengthens the packet number once 128 packets are
  // unacknowledged: sized for the shortest, a full datagram then fit no
  // packet for as long as a stream kept the flight that large, and the
  // media waited behind it for a second and more.
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(s.conn);
  const std::size_t header = 1 + ngtcp2_conn_get_dcid(s.conn)->datalen + kLongestPacketNumber + kAeadTag;
  if (payload <= header + 3) return 0;
  std::size_t room = payload - header - 1;
  room -= varint_len(room);
  const std::uint64_t frame_limit = remote->max_datagram_frame_size;
  std::size_t by_peer = 0;
  if (frame_limit > 2) {
    by_peer = static_cast<std::size_t>(frame_limit - 1);
    by_peer -= varint_len(by_peer);
  }
  return std::min(room, by_peer);
}

std::expected<void, DatagramError> Connection::send_datagram(Bytes&& datagram) {
  Impl& s = *impl_;
  if (s.closing.over()) return std::unexpected(DatagramError{DatagramError::ConnectionLost{}});
  const std::size_t max = max_datagram_size();
  if (max == 0) return std::unexpected(DatagramError{DatagramError::Unsupported{}});
  if (datagram.size() > max) return std::unexpected(DatagramError{DatagramError::TooLarge{datagram.size(), max}});
  if (!s.dgrams.push(std::move(datagram))) return std::unexpected(DatagramError{DatagramError::Blocked{}});
  return {};
}

std::size_t Connection::datagram_send_free() const { return impl_->dgrams.send_free(); }

bool Connection::datagrams_pending() const { return !impl_->dgrams.empty(); }
void Connection::drop_unsent_datagrams() { impl_->dgrams.drop_unsent(); }

void Connection::set_datagram_sink(DatagramSink sink) {
  Impl& s = *impl_;
  s.datagram_sink = std::move(sink);
  if (!s.datagram_sink) return;
  while (auto d = s.dgrams.take()) s.datagram_sink(*d);
}

std::optional<Bytes> Connection::read_datagram() { return impl_->dgrams.take(); }

// --- the rest ----------------------------------------------------------------------

Stats Connection::stats() const {
  const Impl& s = *impl_;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(s.conn, &cs);
  Stats out;
  out.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  out.cwnd = cs.cwnd;
  out.sent_bytes = s.sent_bytes;
  out.received_bytes = s.received_bytes;
  std::uint64_t lost = s.lost_datagrams + s.lost_stream_packets_closed;
  if (!s.closing.over()) {
    s.streams.each([&](const Stream& st) {
      if (!st.closed) lost += ngtcp2_conn_get_stream_loss_count(s.conn, st.id);
    });
  }
  out.lost_packets = lost;
  out.datagram_send_free = datagram_send_free();
  out.dropped_datagrams = s.dgrams.dropped();
  out.yielding_sent_bytes = s.yielding_sent_bytes;
  if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(s.conn)) {
    out.peer_max_ack_delay = std::chrono::nanoseconds(peer->max_ack_delay);
    out.peer_max_streams_bidi = peer->initial_max_streams_bidi;
  }
  return out;
}

bool Connection::export_keying_material(std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                                        std::span<std::uint8_t> out) const {
  if (!impl_->handshake_ok) return false;
  return kova_net::tls::export_keying_material(impl_->session, out, label, context).has_value();
}

std::optional<Bytes> Connection::peer_certificate() const { return kova_net::tls::peer_certificate(impl_->session); }

std::optional<std::string> Connection::alpn() const { return kova_net::tls::negotiated_alpn(impl_->session); }

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason, kova_rt::Instant) {
  Impl& s = *impl_;
  if (s.closing.over()) return;
  ngtcp2_connection_close_error& e = s.closing.owe_close();
  const auto kept = s.closing.keep_reason(reason);
  ngtcp2_connection_close_error_set_application_error(&e, code, kept.data(), kept.size());
  s.end_with(ConnectionEnd{ConnectionEnd::Kind::LocalClose, 0, {}, false});
}

std::optional<Bytes> peer_key(const Connection& conn) {
  auto cert = conn.peer_certificate();
  if (!cert) return std::nullopt;
  return kova_net::tls::peer_key_from_cert(*cert);
}

}  // namespace kova_net::quic
