// One QUIC connection, without I/O: datagrams, their path and the time go in;
// datagrams to send and the next deadline come out. The driver that owns it
// (quic_driver.hpp) runs every call on the connection's strand, so the
// connection keeps no lock.
//
// Above the transport it keeps what the link needs: send buffers per stream
// served by priority (higher first, equal priorities in turn), flow-control
// credit returned as the application reads, stream credit returned as peer
// streams close, the datagram queues (16 KiB to send, 1 MiB received), close
// with application codes and the statistics.
//
// Nothing is sent by the application before this side's handshake has
// completed and the peer's certificate has been judged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_net/net_error.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net::quic {

using Bytes = std::vector<std::uint8_t>;
using StreamId = std::int64_t;

// How a connection ended.
struct ConnectionEnd {
  enum class Kind : std::uint8_t {
    LocalClose,       // close() on this side
    PeerApplication,  // the peer's application close
    IdleTimeout,
    Transport,        // anything else: peer transport close, reset, protocol or TLS failure
  };
  Kind kind = Kind::Transport;
  // Application code, or the QUIC transport error code (0x100 + TLS alert
  // for a refused handshake).
  std::uint64_t code = 0;
  std::string reason;
  bool remote = false;
};

// The link's error for a connection that ended.
LinkError to_link_error(const ConnectionEnd& end);

// Stream operations that did not complete.
struct StreamError {
  enum class Kind : std::uint8_t {
    WouldBlock,  // no data / no room yet; wait for the connection's wake-up
    Reset,       // the peer reset the stream (code)
    Stopped,     // the peer asked us to stop sending (code)
    Finished,    // this side already finished or reset the stream
    Unknown,     // no such stream
    ConnectionLost,
  };
  Kind kind = Kind::WouldBlock;
  std::uint64_t code = 0;
};

struct ReadResult {
  std::size_t bytes = 0;
  bool fin = false;  // the end of the stream follows these bytes
};

struct Stats {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t sent_bytes = 0;      // UDP payload bytes sent
  std::uint64_t received_bytes = 0;  // UDP payload bytes received
  std::uint64_t lost_packets = 0;    // derived, see docs/decisions.md
  std::size_t datagram_send_free = 0;
  std::uint64_t dropped_datagrams = 0;  // received beyond the receive queue
  // UDP payload bytes of the packets written for yielding streams (see
  // stream_yield), a part of sent_bytes.
  std::uint64_t yielding_sent_bytes = 0;
  // The longest the peer says it delays an acknowledgement (its transport
  // parameter); 0 before its parameters arrive.
  std::chrono::nanoseconds peer_max_ack_delay{0};
  // How many bidirectional streams the peer lets this side have open at
  // once (its transport parameter, which it raises as streams close); 0
  // before its parameters arrive.
  std::uint64_t peer_max_streams_bidi = 0;
};

// Changes since the driver last asked, for waking waiters; each wakes only
// those waiting for its kind (room for datagrams is the driver's own wait).
enum Wake : std::uint32_t {
  kWakeNone = 0,
  kWakeHandshake = 1u << 0,
  kWakeStreamsReadable = 1u << 1,
  kWakeStreamsWritable = 1u << 2,
  kWakeIncomingStream = 1u << 3,
  kWakeStreamCredit = 1u << 4,
  kWakeDatagram = 1u << 5,
  kWakeClosed = 1u << 6,
  kWakeRoute = 1u << 7,  // the peer's validated address changed
};

// What the endpoint that owns a connection lends it: the connection-ID map
// and the stateless-reset key. Called on the connection's strand, under its
// driver's lock; implementations take only short locks of their own.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // A connection ID this side issued; packets to it belong here.
  virtual void issue_cid(std::span<const std::uint8_t> cid) = 0;
  virtual void retire_cid(std::span<const std::uint8_t> cid) = 0;
  // The stateless-reset token of `cid` (16 bytes), derived from the
  // endpoint's key so that the endpoint can reset for it after we are gone.
  virtual void reset_token(std::span<const std::uint8_t> cid, std::span<std::uint8_t> token) = 0;
  // Client side: an address-validation token the server handed out.
  virtual void token_received(std::span<const std::uint8_t> token) { (void)token; }
};

// What the endpoint learnt about an incoming request or chose for a dial.
struct ConnectionOptions {
  std::shared_ptr<ConnectionHost> host;
  // Server: the request's destination ID before our retry, from a valid
  // retry token (the retry's own source ID is the request's destination).
  std::optional<Bytes> original_dcid;
  // Server: the validated token. Client: a token to present.
  Bytes token;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A client connection to `remote`. `server_name` is sent and checked only
  // when the TLS configuration verifies against roots.
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, EndpointError> connect(
      std::shared_ptr<const ClientConfig> config, SocketAddr local, SocketAddr remote, kova_rt::Instant now,
      std::string server_name = {}, ConnectionOptions options = {});
  // A server connection for the client's first Initial datagram, which the
  // caller then passes to receive(). Fails for anything else.
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, EndpointError> accept(
      std::shared_ptr<const ServerConfig> config, SocketAddr local, SocketAddr remote,
      std::span<const std::uint8_t> first_datagram, kova_rt::Instant now, ConnectionOptions options = {});

  // --- I/O ---------------------------------------------------------------
  // One received UDP payload from `from`, with the ECN mark it came with.
  void receive(std::span<const std::uint8_t> datagram, const SocketAddr& from, kova_rt::Instant now,
               Ecn ecn = Ecn::NotEct);
  // The next datagram to send into `out` (at least max_udp_payload() bytes);
  // 0 when there is nothing to send now. Call until 0. `to`, when given,
  // receives the datagram's destination: the peer's current address, or
  // another one whose path is being validated; `ecn`, the ECN mark it must
  // be sent with.
  std::size_t write(std::span<std::uint8_t> out, kova_rt::Instant now, SocketAddr* to = nullptr,
                    Ecn* ecn = nullptr);
  // When handle_deadline() must run; the end of the closing period once
  // the connection is over, then none.
  std::optional<kova_rt::Instant> deadline() const;
  void handle_deadline(kova_rt::Instant now);
  // Runs handle_deadline() when anything has come due, a pacing mark that
  // deadline() leaves out included; call before writing.
  void handle_due(kova_rt::Instant now);
  // The peer's address in use: after the peer's address changed (a NAT
  // rebinding, a client that migrates) it may still be under validation,
  // and the transport falls back when the validation fails.
  SocketAddr remote() const;
  // The peer's address as last validated: the address of the handshake until
  // a new one passes path validation.
  SocketAddr validated_remote() const;
  std::size_t max_udp_payload() const;
  // Wake flags collected since the last call.
  std::uint32_t take_wakes();

  // --- state ---------------------------------------------------------------
  bool is_established() const;
  // The end once the connection is over (closing, draining or gone).
  const std::optional<ConnectionEnd>& end() const;
  // Over, nothing left to send, and the closing period (three probe
  // timeouts after our close, answering the peer with it) has passed: the
  // driver may drop it.
  bool is_done(kova_rt::Instant now) const;
  bool is_server() const;

  // --- streams ---------------------------------------------------------------
  [[nodiscard]] std::expected<StreamId, StreamError> open_stream(bool bidi, std::int32_t priority);
  std::optional<StreamId> accept_stream(bool bidi);
  // Takes as much of `data` as the stream's send buffer has room for.
  [[nodiscard]] std::expected<std::size_t, StreamError> stream_write(StreamId id, std::span<const std::uint8_t> data);
  [[nodiscard]] std::expected<void, StreamError> stream_finish(StreamId id);
  // True once the peer has acknowledged every byte written to the stream, or
  // when nothing more can be (reset, stopped, closed, unknown, connection over).
  [[nodiscard]] bool stream_settled(StreamId id) const;
  void stream_reset(StreamId id, std::uint64_t code);
  void stream_stop(StreamId id, std::uint64_t code);
  [[nodiscard]] std::expected<ReadResult, StreamError> stream_read(StreamId id, std::span<std::uint8_t> out);
  // A reader that found nothing to read lends `out` while it waits: bytes
  // that arrive in the meantime are received straight into it instead of
  // through the stream's buffer. Ignored while anything is buffered or
  // another buffer is lent. The reader then takes the buffer back with
  // exactly one of:
  // - take_lent: the bytes received into `out` as a read would return
  //   them (their credit goes back to the peer); none when nothing came
  //   or the stream was reset (a plain read says what happened);
  // - reclaim_lent: the bytes go back to the stream's buffer, unread (a
  //   reader that gives up waiting).
  void lend_read_buffer(StreamId id, std::span<std::uint8_t> out);
  [[nodiscard]] std::optional<ReadResult> take_lent(StreamId id, std::span<std::uint8_t> out);
  void reclaim_lent(StreamId id, std::span<std::uint8_t> out);
  void set_priority(StreamId id, std::int32_t priority);
  // The stream yields to the connection's datagrams (a bulk transfer beside
  // media): the packets written for it are counted apart in
  // Stats::yielding_sent_bytes, and while `unsent_limit` of its bytes wait
  // to be sent it takes no more (none: its send buffer alone bounds them).
  // What the stream already holds stays; a limit raised past what waits
  // wakes its writer.
  void stream_yield(StreamId id, std::optional<std::uint64_t> unsent_limit);
  // Forget a stream both sides are done with (after its halves are gone);
  // what it received and nobody read is dropped, its credit given back.
  void release_stream(StreamId id);

  // --- datagrams ---------------------------------------------------------------
  // Queues a datagram without waiting; `Blocked` when the 16 KiB send buffer
  // has no room (nothing queued earlier is dropped). `datagram` is moved
  // from only when it was queued.
  [[nodiscard]] std::expected<void, DatagramError> send_datagram(Bytes&& datagram);
  std::optional<Bytes> read_datagram();
  // Where received datagrams go, as they are read out of a packet (inside
  // `receive`); the bytes are lent for the call. The sink must not call
  // back into the connection except to queue (send_datagram, stream
  // writes). Datagrams queued before it was set are handed to it first.
  // Without a sink they queue for read_datagram.
  using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;
  void set_datagram_sink(DatagramSink sink);
  // Free bytes of the datagram send buffer.
  std::size_t datagram_send_free() const;
  // Whether datagrams wait in the send buffer.
  bool datagrams_pending() const;
  // Empties the send buffer: what waits there is never sent.
  void drop_unsent_datagrams();
  // The largest datagram payload that fits one packet; 0 when the peer takes
  // no datagrams or before the handshake.
  std::size_t max_datagram_size() const;

  // --- the rest ------------------------------------------------------------------
  Stats stats() const;
  // RFC 8446 exporter over the TLS session; false before the handshake.
  [[nodiscard]] bool export_keying_material(std::span<const std::uint8_t> label,
                                            std::span<const std::uint8_t> context,
                                            std::span<std::uint8_t> out) const;
  // DER of the peer's end-entity certificate.
  std::optional<Bytes> peer_certificate() const;
  std::optional<std::string> alpn() const;
  // Closes at once with an application code; the peer receives both.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason, kova_rt::Instant now);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The peer key (DER SubjectPublicKeyInfo) of the connection's peer.
std::optional<Bytes> peer_key(const Connection& conn);

// The QUIC packets coalesced in one datagram, in order: each long-header
// packet by its length field, its type read as its version numbers them
// (version 1 and its drafts, or version 2 and its draft, whose types are
// rotated), a short-header packet with the rest. A packet whose header runs
// past the datagram, or of a version whose types are unknown, ends the list
// with the rest.
std::vector<std::span<const std::uint8_t>> split_coalesced(std::span<const std::uint8_t> datagram);

}  // namespace kova_net::quic
