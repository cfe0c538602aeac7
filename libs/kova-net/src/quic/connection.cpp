#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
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
#include "kova_rt/datagram_buffers.hpp"
#include "os_sockaddr.hpp"
#include "quic/path_keeper.hpp"
#include "quic/tls_glue.hpp"

namespace kova_net::quic {
namespace {

// Bytes one stream may hold that the peer has not acknowledged yet.
constexpr std::size_t kStreamSendBuffer = 1 << 20;
// Send buffers grow in chunks that never move: the QUIC stack keeps pointers
// into them until the bytes are acknowledged.
constexpr std::size_t kChunk = 64 * 1024;
// AEAD tag of every 1-RTT packet (AES-GCM and ChaCha20-Poly1305 alike).
constexpr std::size_t kAeadTag = 16;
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

struct Stream {
  StreamId id = 0;
  std::int32_t priority = 0;
  // send half
  std::deque<Bytes> chunks;
  std::uint64_t chunk_base = 0;    // stream offset of chunks.front()[0]
  std::uint64_t buffered_end = 0;  // offset after the last byte taken
  std::uint64_t sent = 0;          // offset of the next byte for the transport
  std::uint64_t acked = 0;         // offset below which the peer acknowledged all
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_done = false;  // finished or reset by us
  std::optional<std::uint64_t> stopped;  // the peer's STOP_SENDING code
  bool flow_blocked = false;
  bool queued = false;  // in the scheduler
  // receive half
  Bytes rbuf;
  std::size_t rhead = 0;
  // A waiting reader's buffer: while nothing is buffered, bytes that arrive
  // go there directly, the first `lent_filled` of it.
  std::span<std::uint8_t> lent;
  std::size_t lent_filled = 0;
  bool rfin = false;
  bool fin_read = false;
  std::optional<std::uint64_t> reset;
  bool read_stopped = false;
  bool has_recv = true;
  bool has_send = true;
  bool closed = false;  // gone from the transport
  bool released = false;  // its halves are gone; forget it once closed

  bool has_pending() const { return !write_done && !stopped && (sent < buffered_end || (fin_requested && !fin_sent)); }
};

struct Connection::Impl {
  bool server = false;
  std::shared_ptr<const ServerConfig> server_config;
  std::shared_ptr<const ClientConfig> client_config;
  TransportConfig transport;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  SocketAddr local_addr;
  SocketAddr remote_addr;
  // The peer's paths: which addresses proved themselves, and the mends of
  // the stack's path validation after the peer moved.
  std::optional<detail::PathKeeper> paths;
  // The packet just written was not sent (dropped for its address's budget,
  // or the connection failed): the next write tries again.
  bool write_again = false;
  std::string server_name;
  std::shared_ptr<ConnectionHost> host;

  bool handshake_ok = false;   // ours completed and the peer was judged
  bool peer_refused = false;
  std::optional<ConnectionEnd> ended;
  ngtcp2_connection_close_error pending_close{};
  bool close_pending = false;  // a CONNECTION_CLOSE still to write
  // The close, one datagram per packet level, kept to answer packets while
  // closing; the next one to write (all written when at the end).
  std::vector<Bytes> close_datagrams;
  std::size_t close_next = 0;
  // End of the closing period (three probe timeouts after the close went
  // out): until then a packet of the peer is answered with the close again,
  // so a peer that lost the first copy still learns why, rather than
  // meeting stateless resets and waiting out its idle timeout.
  ngtcp2_tstamp closing_until = 0;
  Bytes close_reason;
  bool close_resend = false;
  std::uint32_t wakes = 0;

  std::unordered_map<StreamId, Stream> streams;
  std::map<std::int32_t, std::deque<StreamId>, std::greater<>> ready;
  std::deque<StreamId> incoming_bidi, incoming_uni;

  std::deque<Bytes> dgram_out;
  std::size_t dgram_out_bytes = 0;
  std::uint64_t next_dgram_id = 0;
  std::deque<Bytes> dgram_in;
  std::size_t dgram_in_bytes = 0;

  std::uint64_t sent_bytes = 0, received_bytes = 0;
  std::uint64_t lost_datagrams = 0, lost_stream_packets_closed = 0;
  std::uint64_t dropped_datagrams = 0;
  Connection::DatagramSink datagram_sink;
  std::size_t since_pacing_update = 0;
  // Pacing holds back only what waits to be sent. When a burst ends with
  // nothing waiting, the deadline it adds would wake the connection for
  // nothing, a few microseconds after every burst: the next deadline
  // without it is read as the burst ends and stands until the connection
  // next reads, handles a deadline or writes.
  std::optional<ngtcp2_tstamp> unpaced_expiry;
  bool nothing_to_send() const { return dgram_out.empty() && ready.empty(); }

  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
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

  // ngtcp2 arms its probe timeout only while a packet with a retransmittable
  // frame is unacknowledged; packets that carry nothing but datagrams (and
  // PINGs) do not count. When such packets close the congestion window (or
  // the window shrinks under them) and they are lost, no acknowledgement
  // ever comes and nothing may be sent: the connection is stuck with bytes
  // in flight. Each side therefore makes sure a retransmittable frame of its
  // own travels at the points that matter: a server a fresh address token (a
  // frame it sends anyway, which the client keeps for its next connection),
  // a client one more unidirectional stream for the server (MAX_STREAMS; the
  // streams the server may have open at once stay bounded by the
  // configured count, see refuse_excess_streams). The points:
  // - whenever datagram-only packets are in flight without that timer;
  // - as the last packet before the window closes, after which datagrams
  //   wait for an acknowledgement, so the newest packet in flight is one the
  //   timer covers;
  // - after the last queued datagram when no more follow it in the next
  //   packet, so a pause ends on such a packet too.
  // The timer then fires if the flight goes unanswered, its probe draws an
  // acknowledgement and the lost packets are declared.
  bool probe_frame_queued = false;
  bool hold_after_probe = false;      // set the hold once the frame is out
  std::uint64_t hold_in_flight = 0;   // datagrams wait while in flight stays at this; 0: none

  void queue_probe_frame(ngtcp2_tstamp t) {
    if (server) {
      send_new_token(t);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    probe_frame_queued = true;
    datagram_after_probe = false;
  }
  // Before each datagram packet; false when datagrams wait.
  bool datagram_may_go(ngtcp2_tstamp t) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    if (hold_in_flight != 0) {
      if (cs.bytes_in_flight >= hold_in_flight) return false;
      hold_in_flight = 0;
    }
    if (probe_frame_queued || cs.bytes_in_flight == 0) return true;
    if (cs.loss_detection_timer == UINT64_MAX) {
      queue_probe_frame(t);  // rides with this packet
      return true;
    }
    const std::uint64_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (cs.bytes_in_flight + packet >= cs.cwnd) {
      queue_probe_frame(t);
      hold_after_probe = true;
      return false;
    }
    return true;
  }
  // A datagram went in a packet after the last probe frame: the timer does
  // not cover it.
  bool datagram_after_probe = false;
  // The queue ran empty with the last packet: a pause, unless the producer
  // refills it before the next one, as a steady stream does whenever it has
  // drained the buffer. Only a pause is probed for, so the frame needs no
  // spacing of its own: a probe early in a burst must not keep the burst's
  // tail uncovered.
  bool queue_ran_empty = false;
  void after_pause(ngtcp2_tstamp t) {
    queue_ran_empty = false;
    if (probe_frame_queued || !datagram_after_probe) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    if (cs.bytes_in_flight > 0) queue_probe_frame(t);
  }
  void after_packet() {
    probe_frame_queued = false;
    if (!hold_after_probe) return;
    hold_after_probe = false;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    hold_in_flight = std::max<std::uint64_t>(cs.bytes_in_flight, 1);
  }

  // A window can still be left full by a shrinking window with nothing
  // retransmittable in flight.
  // A connection that stays so for the idle timeout can deliver nothing more
  // and ends as dead, with a close the peer hears, instead of lingering on
  // the peer's keep-alives.
  ngtcp2_tstamp stuck_since = 0;  // 0: not stuck
  std::uint64_t last_in_flight = 0;

  void note_stuck(ngtcp2_tstamp t) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    // Acknowledged or lost bytes are progress, however full the window
    // stays: a sender limited by its window is not stuck.
    if (cs.bytes_in_flight < last_in_flight) stuck_since = 0;
    last_in_flight = cs.bytes_in_flight;
    const bool stuck = handshake_ok && cs.bytes_in_flight > 0 && cs.bytes_in_flight >= cs.cwnd &&
                       cs.loss_detection_timer == UINT64_MAX;
    if (!stuck) {
      stuck_since = 0;
    } else if (stuck_since == 0) {
      stuck_since = t;
    }
  }
  // Received packets only ever shrink the flight, so the check after a run
  // of them is the same as one after each: it waits for the first look at
  // the deadline or the next write.
  std::optional<ngtcp2_tstamp> stuck_check_due;
  void settle_stuck() {
    if (const auto t = std::exchange(stuck_check_due, std::nullopt)) note_stuck(*t);
  }
  ngtcp2_tstamp stuck_deadline() const {
    if (stuck_since == 0) return UINT64_MAX;
    return stuck_since + static_cast<ngtcp2_tstamp>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
  }

  // Each stream the transport knows carries its Stream as user data (see
  // known()): the stream-data callbacks find it without a lookup.
  Stream* stream_of(StreamId id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<Stream*>(stream_user_data);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  // Files a new stream. Its entry stays until the transport has closed the
  // stream (or the connection is over), so the pointer handed to the
  // transport never dangles while the transport may call back with it.
  void known(Stream st) {
    const StreamId id = st.id;
    auto [it, added] = streams.emplace(id, std::move(st));
    if (added) ngtcp2_conn_set_stream_user_data(conn, id, &it->second);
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
    // Straight into a waiting reader's buffer while nothing is buffered
    // ahead of these bytes; what does not fit is buffered behind them.
    if (len > 0 && st.lent_filled < st.lent.size() && st.rhead == st.rbuf.size()) {
      const std::size_t n = std::min(len, st.lent.size() - st.lent_filled);
      std::memcpy(st.lent.data() + st.lent_filled, data, n);
      st.lent_filled += n;
      data += n;
      len -= n;
    }
    if (len > 0) st.rbuf.insert(st.rbuf.end(), data, data + len);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st.rfin = true;
    s.wakes |= kWakeStreamsReadable;
    return 0;
  }

  // Drops what the transport handed us on a stream and nobody will read.
  // The transport returns the connection credit of bytes it never handed
  // us (out of order, or cut off by a reset); these are ours to return,
  // once, here. The stream's own credit no longer matters.
  void drop_unread(Stream& st) {
    const std::size_t unread = st.rbuf.size() - st.rhead + st.lent_filled;
    st.rbuf.clear();
    st.rhead = 0;
    st.lent_filled = 0;
    if (unread > 0 && !ended) ngtcp2_conn_extend_max_offset(conn, unread);
  }

  // `n` bytes of stream `id` were read: their credit goes back as the
  // application reads, so a slow reader holds the sender back rather than
  // our memory growing.
  ReadResult read_done(Stream& st, StreamId id, std::size_t n) {
    if (!ended) {
      if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
    }
    const bool fin = st.rfin && st.rbuf.size() == st.rhead;
    if (fin) st.fin_read = true;
    return ReadResult{n, fin};
  }

  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
    Impl& s = self(ud);
    Stream* found = s.stream_of(id, sud);
    if (found == nullptr) return 0;
    Stream& st = *found;
    const std::uint64_t acked = offset + len;
    st.acked = std::max(st.acked, acked);
    while (!st.chunks.empty() && st.chunk_base + st.chunks.front().size() <= acked &&
           (st.chunks.size() > 1 || st.chunks.front().size() == kChunk || st.write_done || st.fin_requested)) {
      st.chunk_base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    s.wakes |= kWakeStreamsWritable;
    return 0;
  }

  // The peer's unidirectional streams open in the transport, and those that
  // went beyond the configured count (the credit a client's probe frames
  // add), to be stopped once the packet is read.
  std::uint64_t peer_uni_open = 0;
  std::vector<StreamId> excess_streams;
  void refuse_excess_streams() {
    for (const StreamId id : excess_streams) (void)ngtcp2_conn_shutdown_stream_read(conn, id, 0);
    excess_streams.clear();
  }

  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Impl& s = self(ud);
    Stream st;
    st.id = id;
    const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    st.has_send = bidi;
    if (!bidi && ++s.peer_uni_open > s.transport.max_streams_uni) {
      // Never handed out: its data is dropped and it is forgotten once closed.
      st.read_stopped = true;
      st.released = true;
      s.known(std::move(st));
      s.excess_streams.push_back(id);
      return 0;
    }
    s.known(std::move(st));
    (bidi ? s.incoming_bidi : s.incoming_uni).push_back(id);
    s.wakes |= kWakeIncomingStream;
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Impl& s = self(ud);
    s.lost_stream_packets_closed += ngtcp2_conn_get_stream_loss_count(c, id);
    if (auto it = s.streams.find(id); it != s.streams.end()) {
      Stream& st = it->second;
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
        --s.peer_uni_open;
        ngtcp2_conn_extend_max_streams_uni(c, 1);
      }
    }
    if (auto it = s.streams.find(id); it != s.streams.end() && it->second.released) {
      s.unschedule(it->second);
      s.streams.erase(it);
    }
    s.wakes |= kWakeStreamsReadable | kWakeStreamsWritable;
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    Impl& s = self(ud);
    if (auto it = s.streams.find(id); it != s.streams.end()) {
      // A reset stream reads as reset, so nothing it received is read.
      it->second.reset = code;
      s.drop_unread(it->second);
    }
    s.wakes |= kWakeStreamsReadable;
    return 0;
  }

  static int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Impl& s = self(ud);
    if (auto it = s.streams.find(id); it != s.streams.end()) {
      it->second.flow_blocked = false;
      s.schedule(it->second);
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
    // Beyond the receive buffer, new datagrams are dropped: they are
    // unreliable by nature and the oldest are the ones the reader expects.
    if (s.dgram_in_bytes + len > s.transport.datagram_receive_buffer) {
      ++s.dropped_datagrams;
      return 0;
    }
    s.dgram_in.emplace_back(data, data + len);
    s.dgram_in_bytes += len;
    s.wakes |= kWakeDatagram;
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
    if (s.paths->validated(from_os_sockaddr(path->remote.addr), s.now_hint)) s.wakes |= kWakeRoute;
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

  // --- scheduling -----------------------------------------------------------
  void schedule(Stream& st) {
    if (st.queued || st.flow_blocked || !st.has_pending() || st.closed) return;
    ready[st.priority].push_back(st.id);
    st.queued = true;
  }

  // After a packet of `st`, the stream at the front of the highest level:
  // equal priorities take turns packet by packet, so it goes to the back of
  // its level, or leaves the scheduler once it has nothing more to send.
  void rotate(Stream& st) {
    auto lvl = ready.find(st.priority);
    if (!st.queued || lvl == ready.end() || lvl->second.front() != st.id || st.flow_blocked || !st.has_pending() ||
        st.closed) {
      unschedule(st);
      schedule(st);
      return;
    }
    auto& q = lvl->second;
    if (q.size() > 1) {
      q.pop_front();
      q.push_back(st.id);
    }
  }

  void unschedule(Stream& st) {
    if (!st.queued) return;
    auto lvl = ready.find(st.priority);
    if (lvl != ready.end()) {
      auto& q = lvl->second;
      q.erase(std::remove(q.begin(), q.end(), st.id), q.end());
      if (q.empty()) ready.erase(lvl);
    }
    st.queued = false;
  }

  // --- ending ---------------------------------------------------------------
  void end_with(ConnectionEnd e) {
    if (!ended) ended = std::move(e);
    dgram_out.clear();
    dgram_out_bytes = 0;
    ready.clear();
    for (auto& [id, st] : streams) st.queued = false;
    wakes |= kWakeClosed | kWakeStreamsReadable | kWakeStreamsWritable | kWakeIncomingStream | kWakeDatagram |
             kWakeStreamCredit | kWakeHandshake;
  }

  void fail_locally(int liberr) {
    ngtcp2_connection_close_error_default(&pending_close);
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (liberr == NGTCP2_ERR_CRYPTO || (peer_refused && alert != 0) || (alert != 0 && liberr == NGTCP2_ERR_CALLBACK_FAILURE)) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&pending_close, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&pending_close, liberr, nullptr, 0);
    }
    close_pending = true;
    end_with(ConnectionEnd{ConnectionEnd::Kind::Transport, pending_close.error_code, transport_text(pending_close),
                           false});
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
    } else if (ngtcp2_err_is_fatal(rv) != 0 || rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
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
    ngtcp2_path_storage ps{};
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
    if (ended) return write_closing(o);
    if (const std::size_t n = paths->write_copy(o.buf, o.t, o.to, o.ecn); n > 0) {
      sent_bytes += n;
      return n;
    }
    if (paths->holding()) return 0;
    if (paths->ack_alone()) {
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), o.t);
      if (n != 0) {
        const std::size_t len = finish_packet(o, n);
        if (len > 0) paths->acknowledged_alone(o.buf.first(len), o.ps.path, static_cast<Ecn>(o.pi.ecn & 3), o.t);
        return len;
      }
      paths->ack_alone_done();
    }
    if (queue_ran_empty) {
      if (dgram_out.empty()) {
        after_pause(o.t);  // the frame goes with the packet written below
      } else {
        queue_ran_empty = false;
      }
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
      paths->padded(o.buf.first(len), o.ps.path, static_cast<Ecn>(o.pi.ecn & 3));
    }
    return len;
  }

  // Once over: the close, one datagram per packet level, and again for a
  // peer that has not seen it.
  std::size_t write_closing(Out& o) {
    if (close_pending) {
      close_pending = false;
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &o.ps.path, nullptr, o.buf.data(), o.buf.size(),
                                                                &pending_close, o.t);
      if (n <= 0) return 0;
      // Before the handshake is confirmed the close goes at every level the
      // peer may still read, coalesced by the stack. Each level leaves in a
      // datagram of its own: a client that has dropped its Initial keys may
      // discard a whole datagram whose first packet it cannot open, and must
      // still read the Handshake-level close.
      close_datagrams.clear();
      for (auto part : split_coalesced(std::span<const std::uint8_t>(o.buf.data(), static_cast<std::size_t>(n)))) {
        close_datagrams.emplace_back(part.begin(), part.end());
      }
      close_next = 0;
      closing_until = o.t + 3 * ngtcp2_conn_get_pto(conn);
    }
    if (close_resend && close_next >= close_datagrams.size()) {
      close_resend = false;
      close_next = 0;
    }
    if (close_next >= close_datagrams.size()) return 0;
    const Bytes& d = close_datagrams[close_next];
    if (o.buf.size() < d.size()) return 0;
    ++close_next;
    if (!paths->may_send(o.ps.path, d.size())) {
      write_again = true;
      return 0;
    }
    std::copy(d.begin(), d.end(), o.buf.begin());
    sent_bytes += d.size();
    if (o.to != nullptr) *o.to = paths->destination(o.ps.path);
    return d.size();
  }

  // A datagram packet, when one went out (or was dropped); none when the
  // queue is empty or held back.
  std::optional<std::size_t> write_datagrams(Out& o) {
    while (handshake_ok && !dgram_out.empty()) {
      if (!datagram_may_go(o.t)) break;
      Bytes& d = dgram_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), &accepted,
                                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_dgram_id, &v, 1, o.t);
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Larger than the peer takes; sizes are checked on entry, so only a
        // shrunken path gets here. Never reported as congestion.
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
        continue;
      }
      if (accepted != 0) {
        // A probe frame queued before rides in this packet or went before it.
        if (!probe_frame_queued) datagram_after_probe = true;
        ++next_dgram_id;
        dgram_out_bytes -= d.size();
        // In the packet now: the buffer goes back to the sender's thread for
        // the next datagram.
        kova_rt::recycle_datagram_buffer(std::move(d));
        dgram_out.pop_front();
        queue_ran_empty = dgram_out.empty();
      }
      if (n != 0) return finish_packet(o, n);
      // Nothing written: the window or the pacer holds us back, or the
      // datagram does not fit beside a longer packet number. Either way it
      // stays queued (never refused as congestion) and streams get their turn.
      if (accepted == 0) break;
    }
    return std::nullopt;
  }

  // A stream packet, served by priority, when one went out (or was
  // dropped); none when no stream has anything to send.
  std::optional<std::size_t> write_streams(Out& o) {
    while (handshake_ok && !ready.empty()) {
      auto lvl = ready.begin();
      const StreamId id = lvl->second.front();
      auto it = streams.find(id);
      if (it == streams.end() || !it->second.has_pending() || it->second.closed) {
        lvl->second.pop_front();
        if (it != streams.end()) it->second.queued = false;
        if (lvl->second.empty()) ready.erase(lvl);
        continue;
      }
      Stream& st = it->second;
      // Every chunk but the last is full, so the first unsent byte's chunk is
      // found by its offset; a packet never takes more than a few of them.
      ngtcp2_vec vecs[4];
      std::size_t nv = 0;
      const std::size_t first = st.sent > st.chunk_base ? static_cast<std::size_t>((st.sent - st.chunk_base) / kChunk) : 0;
      std::uint64_t off = st.chunk_base + first * kChunk;
      for (std::size_t i = first; i < st.chunks.size() && nv < std::size(vecs); ++i) {
        const Bytes& c = st.chunks[i];
        const std::size_t skip = st.sent > off ? static_cast<std::size_t>(st.sent - off) : 0;
        if (skip < c.size()) vecs[nv++] = ngtcp2_vec{const_cast<std::uint8_t*>(c.data()) + skip, c.size() - skip};
        off += c.size();
      }
      const bool all = off == st.buffered_end;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (st.fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize consumed = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &o.ps.path, &o.pi, o.buf.data(), o.buf.size(), &consumed,
                                                       flags, id, vecs, nv, o.t);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st.flow_blocked = true;
        unschedule(st);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The transport answered the peer's STOP_SENDING with a reset of its
        // own; the code shows when the stream closes.
        if (!st.stopped) st.stopped = 0;
        st.write_done = true;
        wakes |= kWakeStreamsWritable;
        unschedule(st);
        continue;
      }
      const bool held = hold_in_flight != 0;
      if (consumed >= 0) {
        st.sent += static_cast<std::uint64_t>(consumed);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && st.sent == st.buffered_end) st.fin_sent = true;
        rotate(st);
      }
      const std::size_t len = finish_packet(o, n);
      // Stream data sent after the hold began is the newest packet in flight
      // and the probe timer covers it, so datagrams need not wait any longer:
      // with a stream filling every freed byte of the window, the flight would
      // never shrink to the mark and media would starve behind it.
      if (held && consumed > 0 && len > 0) hold_in_flight = 0;
      return len;
    }
    return std::nullopt;
  }

  // What the stack's write of a packet returned: the datagram's length, 0
  // when nothing went (or the packet was dropped).
  std::size_t finish_packet(Out& o, ngtcp2_ssize n) {
    if (paths->check_failed(n, o.t)) return 0;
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
      note_stuck(o.t);
      return 0;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    const Ecn mark = static_cast<Ecn>(o.pi.ecn & 3);
    // A queued frame went out in this packet, sent or not.
    after_packet();
    if (!paths->sent(o.buf.first(len), o.ps.path, mark, o.t)) {
      // Past what the address may receive before it answers a check.
      write_again = true;
      return 0;
    }
    sent_bytes += len;
    since_pacing_update += len;
    if (o.ecn != nullptr) *o.ecn = mark;
    if (o.to != nullptr) *o.to = paths->destination(o.ps.path);
    return len;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, EndpointError> Connection::connect(
    std::shared_ptr<const ClientConfig> config, SocketAddr local, SocketAddr remote, kova_rt::Instant now,
    std::string server_name, ConnectionOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->server = false;
  impl->host = std::move(options.host);
  impl->transport = config->transport;
  impl->client_config = std::move(config);
  impl->local_addr = local;
  impl->remote_addr = remote;
  impl->paths.emplace(remote, std::chrono::duration_cast<std::chrono::nanoseconds>(impl->transport.idle_timeout));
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
  if (int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, impl.get());
      rv != 0) {
    impl->conn = nullptr;
    return std::unexpected(EndpointError{EndpointError::Tls{ngtcp2_strerror(rv)}});
  }
  impl->paths->attach(impl->conn, impl->ps.path.local);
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
  auto impl = std::make_unique<Impl>();
  impl->server = true;
  impl->host = std::move(options.host);
  impl->transport = config->transport;
  impl->server_config = std::move(config);
  impl->local_addr = local;
  impl->remote_addr = remote;
  impl->paths.emplace(remote, std::chrono::duration_cast<std::chrono::nanoseconds>(impl->transport.idle_timeout));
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
  impl->paths->attach(impl->conn, impl->ps.path.local);
  if (auto tls = impl->start_tls(); !tls) return std::unexpected(tls.error());
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::receive(std::span<const std::uint8_t> datagram, const SocketAddr& from, kova_rt::Instant now,
                         Ecn ecn) {
  Impl& s = *impl_;
  s.now_hint = ts(now);
  s.unpaced_expiry.reset();
  if (s.ended) {
    // Answer a peer that has not seen our close yet.
    if (!s.close_datagrams.empty()) s.close_resend = true;
    return;
  }
  s.received_bytes += datagram.size();
  const int rv = s.paths->read(datagram, from, ecn, ts(now));
  if (!s.excess_streams.empty()) s.refuse_excess_streams();
  if (rv == 0) {
    s.stuck_check_due = ts(now);
    return;
  }
  s.read_failed(rv);
}

std::size_t Connection::write(std::span<std::uint8_t> out, kova_rt::Instant now, SocketAddr* to, Ecn* ecn) {
  Impl& s = *impl_;
  // A packet that was not sent makes way for the next (a connection that
  // failed writes its close); a few in a row, and the rest waits for the
  // next call.
  for (int again = 0; again < 4; ++again) {
    Impl::Out o{out, now, ts(now), to, ecn};
    const std::size_t n = s.write_packet(o);
    if (!std::exchange(s.write_again, false)) return n;
  }
  return 0;
}

std::optional<kova_rt::Instant> Connection::deadline() const {
  Impl& s = *impl_;
  if (s.ended) {
    if (s.close_pending || s.close_resend || s.close_next < s.close_datagrams.size()) return kova_rt::Instant{};
    if (s.closing_until != 0) return instant(s.closing_until);
    return std::nullopt;
  }
  const ngtcp2_tstamp copy = s.paths->copy_deadline();
  if (s.paths->holding()) return instant(std::min(s.paths->failed_check_deadline(), copy));
  s.settle_stuck();
  const ngtcp2_tstamp next =
      s.unpaced_expiry && s.nothing_to_send() ? *s.unpaced_expiry : ngtcp2_conn_get_expiry(s.conn);
  const ngtcp2_tstamp e = std::min({next, s.stuck_deadline(), copy});
  if (e == UINT64_MAX) return std::nullopt;
  return instant(e);
}

void Connection::handle_due(kova_rt::Instant now) {
  Impl& s = *impl_;
  if (s.ended) return;
  s.settle_stuck();
  const ngtcp2_tstamp due = s.paths->holding() ? s.paths->failed_check_deadline()
                                               : std::min(ngtcp2_conn_get_expiry(s.conn), s.stuck_deadline());
  if (due <= ts(now)) handle_deadline(now);
}

void Connection::handle_deadline(kova_rt::Instant now) {
  Impl& s = *impl_;
  s.unpaced_expiry.reset();
  if (s.ended) return;
  if (s.paths->holding()) {
    if (ts(now) >= s.paths->failed_check_deadline()) s.fail_locally(NGTCP2_ERR_NO_VIABLE_PATH);
    return;
  }
  s.settle_stuck();
  if (s.stuck_since != 0 && ts(now) >= s.stuck_deadline()) {
    s.note_stuck(ts(now));
    if (s.stuck_since != 0) {
      ngtcp2_connection_close_error_default(&s.pending_close);
      ngtcp2_connection_close_error_set_transport_error(&s.pending_close, NGTCP2_NO_ERROR, nullptr, 0);
      s.close_pending = true;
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

SocketAddr Connection::remote() const { return impl_->paths->remote(); }
SocketAddr Connection::validated_remote() const { return impl_->paths->validated_remote(); }
std::size_t Connection::max_udp_payload() const {
  return std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn), impl_->transport.initial_mtu);
}
std::uint32_t Connection::take_wakes() { return std::exchange(impl_->wakes, 0); }
bool Connection::is_established() const { return impl_->handshake_ok && !impl_->ended; }
const std::optional<ConnectionEnd>& Connection::end() const { return impl_->ended; }
bool Connection::is_done(kova_rt::Instant now) const {
  const Impl& s = *impl_;
  return s.ended && !s.close_pending && !s.close_resend && s.close_next >= s.close_datagrams.size() &&
         ts(now) >= s.closing_until;
}
bool Connection::is_server() const { return impl_->server; }

// --- streams -------------------------------------------------------------------

std::expected<StreamId, StreamError> Connection::open_stream(bool bidi, std::int32_t priority) {
  Impl& s = *impl_;
  if (s.ended) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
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

std::optional<StreamId> Connection::accept_stream(bool bidi) {
  auto& q = bidi ? impl_->incoming_bidi : impl_->incoming_uni;
  if (q.empty()) return std::nullopt;
  const StreamId id = q.front();
  q.pop_front();
  return id;
}

std::expected<std::size_t, StreamError> Connection::stream_write(StreamId id, std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_send) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = it->second;
  if (st.stopped) return std::unexpected(StreamError{StreamError::Kind::Stopped, *st.stopped});
  if (st.write_done || st.fin_requested) return std::unexpected(StreamError{StreamError::Kind::Finished});
  if (s.ended) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
  if (st.closed) return std::unexpected(StreamError{StreamError::Kind::Finished});
  const std::uint64_t held = st.buffered_end - st.chunk_base;
  const std::size_t room = held >= kStreamSendBuffer ? 0 : static_cast<std::size_t>(kStreamSendBuffer - held);
  // The connection's send window bounds what all its streams hold
  // unacknowledged together (a stream the peer stopped or that is gone will
  // see no more acknowledgements and holds nothing back).
  std::uint64_t all_held = 0;
  for (const auto& [other, o] : s.streams) {
    if (!o.closed && !o.stopped) all_held += o.buffered_end - std::max(o.acked, o.chunk_base);
  }
  const std::uint64_t window_room = all_held >= s.transport.send_window ? 0 : s.transport.send_window - all_held;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({room, window_room, data.size()}));
  if (take == 0 && !data.empty()) return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  std::size_t done = 0;
  while (done < take) {
    if (st.chunks.empty() || st.chunks.back().size() == kChunk) {
      st.chunks.emplace_back();
      st.chunks.back().reserve(kChunk);
    }
    Bytes& c = st.chunks.back();
    const std::size_t n = std::min(take - done, kChunk - c.size());
    c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
             data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  st.buffered_end += take;
  s.schedule(st);
  return take;
}

std::expected<void, StreamError> Connection::stream_finish(StreamId id) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_send) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = it->second;
  if (st.write_done || st.fin_requested) return std::unexpected(StreamError{StreamError::Kind::Finished});
  if (st.stopped) return std::unexpected(StreamError{StreamError::Kind::Stopped, *st.stopped});
  st.fin_requested = true;
  s.schedule(st);
  return {};
}

bool Connection::stream_settled(StreamId id) const {
  const Impl& s = *impl_;
  if (s.ended) return true;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_send) return true;
  const Stream& st = it->second;
  // Reset by us (write_done without a fin) or stopped by the peer: nothing
  // more will be acknowledged.
  if (st.closed || st.stopped || (st.write_done && !st.fin_requested)) return true;
  return st.acked >= st.buffered_end;
}

void Connection::stream_reset(StreamId id, std::uint64_t code) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_send) return;
  Stream& st = it->second;
  if (st.write_done || st.fin_sent || st.closed) return;
  st.write_done = true;
  s.unschedule(st);
  st.chunks.clear();
  st.chunk_base = st.buffered_end;
  if (!s.ended) ngtcp2_conn_shutdown_stream_write(s.conn, id, code);
}

void Connection::stream_stop(StreamId id, std::uint64_t code) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_recv) return;
  Stream& st = it->second;
  if (st.read_stopped || st.fin_read) return;
  st.read_stopped = true;
  // What was received but not read still counts against the window, also
  // on a stream the transport has already closed (all of it received).
  s.drop_unread(st);
  if (!s.ended && !st.closed) ngtcp2_conn_shutdown_stream_read(s.conn, id, code);
}

std::expected<ReadResult, StreamError> Connection::stream_read(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_recv) return std::unexpected(StreamError{StreamError::Kind::Unknown});
  Stream& st = it->second;
  if (st.reset) return std::unexpected(StreamError{StreamError::Kind::Reset, *st.reset});
  const std::size_t avail = st.rbuf.size() - st.rhead;
  if (avail == 0) {
    if (st.rfin) {
      st.fin_read = true;
      return ReadResult{0, true};
    }
    if (s.ended) return std::unexpected(StreamError{StreamError::Kind::ConnectionLost});
    return std::unexpected(StreamError{StreamError::Kind::WouldBlock});
  }
  const std::size_t n = std::min(avail, out.size());
  std::memcpy(out.data(), st.rbuf.data() + st.rhead, n);
  st.rhead += n;
  if (st.rhead == st.rbuf.size()) {
    st.rbuf.clear();
    st.rhead = 0;
  } else if (st.rhead > (1u << 16) && st.rhead > st.rbuf.size() / 2) {
    st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rhead));
    st.rhead = 0;
  }
  return s.read_done(st, id, n);
}

void Connection::lend_read_buffer(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || !it->second.has_recv || out.empty()) return;
  Stream& st = it->second;
  if (!st.lent.empty() || st.rhead != st.rbuf.size() || st.read_stopped || st.reset) return;
  st.lent = out;
  st.lent_filled = 0;
}

std::optional<ReadResult> Connection::take_lent(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return std::nullopt;
  Stream& st = it->second;
  if (st.lent.data() != out.data()) return std::nullopt;
  const std::size_t n = st.lent_filled;
  st.lent = {};
  st.lent_filled = 0;
  // A reset drops what was received and not read, as from the buffer.
  if (n == 0 || st.reset) return std::nullopt;
  return s.read_done(st, id, n);
}

void Connection::reclaim_lent(StreamId id, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return;
  Stream& st = it->second;
  if (st.lent.data() != out.data()) return;
  // The bytes come before anything buffered behind them.
  st.rbuf.insert(st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rhead), st.lent.begin(),
                 st.lent.begin() + static_cast<std::ptrdiff_t>(st.lent_filled));
  st.lent = {};
  st.lent_filled = 0;
}

void Connection::set_priority(StreamId id, std::int32_t priority) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end() || it->second.closed) return;
  s.unschedule(it->second);
  it->second.priority = priority;
  s.schedule(it->second);
}

void Connection::release_stream(StreamId id) {
  Impl& s = *impl_;
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return;
  // Nobody reads it any more.
  stream_stop(id, 0);
  // Unsent or unacknowledged bytes and the end of the stream still need the
  // stream; it goes when the transport closes it.
  if (!it->second.closed && !s.ended) {
    it->second.released = true;
    return;
  }
  s.unschedule(it->second);
  s.streams.erase(it);
}

// --- datagrams -------------------------------------------------------------------

std::size_t Connection::max_datagram_size() const {
  const Impl& s = *impl_;
  if (!s.handshake_ok) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(s.conn);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // One short-header packet: first byte, destination connection ID, the
  // packet number at its shortest (one byte while acknowledgements keep up),
  // the AEAD tag; then the frame type and its length. A datagram of this
  // size that meets a longer packet number waits in the queue until it fits.
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(s.conn);
  const std::size_t header = 1 + ngtcp2_conn_get_dcid(s.conn)->datalen + 1 + kAeadTag;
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
  if (s.ended) return std::unexpected(DatagramError{DatagramError::ConnectionLost{}});
  const std::size_t max = max_datagram_size();
  if (max == 0) return std::unexpected(DatagramError{DatagramError::Unsupported{}});
  if (datagram.size() > max) return std::unexpected(DatagramError{DatagramError::TooLarge{datagram.size(), max}});
  if (s.dgram_out_bytes + datagram.size() > s.transport.datagram_send_buffer) {
    return std::unexpected(DatagramError{DatagramError::Blocked{}});
  }
  s.dgram_out_bytes += datagram.size();
  s.dgram_out.push_back(std::move(datagram));
  return {};
}

std::size_t Connection::datagram_send_free() const {
  const Impl& s = *impl_;
  return s.dgram_out_bytes >= s.transport.datagram_send_buffer ? 0
                                                                : s.transport.datagram_send_buffer - s.dgram_out_bytes;
}

bool Connection::datagrams_pending() const { return !impl_->dgram_out.empty(); }

void Connection::set_datagram_sink(DatagramSink sink) {
  Impl& s = *impl_;
  s.datagram_sink = std::move(sink);
  if (!s.datagram_sink) return;
  while (!s.dgram_in.empty()) {
    Bytes d = std::move(s.dgram_in.front());
    s.dgram_in.pop_front();
    s.dgram_in_bytes -= d.size();
    s.datagram_sink(d);
  }
}

std::optional<Bytes> Connection::read_datagram() {
  Impl& s = *impl_;
  if (s.dgram_in.empty()) return std::nullopt;
  Bytes d = std::move(s.dgram_in.front());
  s.dgram_in.pop_front();
  s.dgram_in_bytes -= d.size();
  return d;
}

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
  if (!s.ended) {
    for (const auto& [id, st] : s.streams) {
      if (!st.closed) lost += ngtcp2_conn_get_stream_loss_count(s.conn, id);
    }
  }
  out.lost_packets = lost;
  out.datagram_send_free = datagram_send_free();
  out.dropped_datagrams = s.dropped_datagrams;
  if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(s.conn)) {
    out.peer_max_ack_delay = std::chrono::nanoseconds(peer->max_ack_delay);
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
  if (s.ended) return;
  ngtcp2_connection_close_error_default(&s.pending_close);
  // The close error points at the reason until the close is written.
  s.close_reason.assign(reason.begin(), reason.end());
  ngtcp2_connection_close_error_set_application_error(&s.pending_close, code, s.close_reason.data(),
                                                      s.close_reason.size());
  s.close_pending = true;
  s.end_with(ConnectionEnd{ConnectionEnd::Kind::LocalClose, 0, {}, false});
}

namespace {

// A QUIC variable-length integer at `p`; none when it runs past the end.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> d, std::size_t& p) {
  if (p >= d.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (d[p] >> 6);
  if (p + len > d.size()) return std::nullopt;
  std::uint64_t v = d[p] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[p + i];
  p += len;
  return v;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_coalesced(std::span<const std::uint8_t> d) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t off = 0;
  while (off < d.size()) {
    auto rest = [&] { out.push_back(d.subspan(off)); };
    if ((d[off] & 0x80) == 0) {
      rest();
      break;
    }
    const int type = (d[off] >> 4) & 0x3;  // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
    std::size_t p = off + 5;                // first byte and version
    if (type == 3 || p >= d.size()) {
      rest();
      break;
    }
    p += 1 + d[p];  // destination connection ID
    if (p >= d.size()) {
      rest();
      break;
    }
    p += 1 + d[p];  // source connection ID
    std::optional<std::uint64_t> length;
    if (type == 0) {
      auto token = read_varint(d, p);
      if (token && *token <= d.size() - std::min(p, d.size())) {
        p += static_cast<std::size_t>(*token);
        length = read_varint(d, p);
      }
    } else {
      length = read_varint(d, p);
    }
    if (!length || *length > d.size() - std::min(p, d.size())) {
      rest();
      break;
    }
    const std::size_t end = p + static_cast<std::size_t>(*length);
    out.push_back(d.subspan(off, end - off));
    off = end;
  }
  return out;
}

std::optional<Bytes> peer_key(const Connection& conn) {
  auto cert = conn.peer_certificate();
  if (!cert) return std::nullopt;
  return kova_net::tls::peer_key_from_cert(*cert);
}

}  // namespace kova_net::quic
