// The connection's streams beside the QUIC stack: each stream's send buffer
// (the bytes the stack may still ask for, kept until acknowledged), its
// receive buffer and a waiting reader's lent buffer, the scheduler that
// serves streams by priority, and the peer's streams not yet accepted. Plain
// values: the connection tells it what the stack did and asks it what to
// hand the stack next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova_net/quic/quic_connection.hpp"

namespace kova_net::quic::detail {

// Bytes one stream may hold that the peer has not acknowledged yet.
constexpr std::size_t kStreamSendBuffer = 1 << 20;
// Send buffers grow in chunks that never move: the QUIC stack keeps pointers
// into them until the bytes are acknowledged.
constexpr std::size_t kChunk = 64 * 1024;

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
  // A yielding stream (Connection::stream_yield): its packets are counted
  // apart, and it takes no more bytes while `unsent_limit` wait to be sent;
  // `limit_blocked`: a write found it so, and waits for the wake.
  bool yielding = false;
  std::optional<std::uint64_t> unsent_limit;
  bool limit_blocked = false;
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
  bool closed = false;    // gone from the transport
  bool released = false;  // its halves are gone; forget it once closed

  bool has_pending() const { return !write_done && !stopped && (sent < buffered_end || (fin_requested && !fin_sent)); }

  // --- send half ---
  // Bytes taken but not acknowledged, as the connection's send window counts
  // them (a stream the peer stopped or that is gone holds nothing back).
  std::uint64_t held() const;
  // Room for more bytes in this stream's own buffer, and within its unsent
  // limit.
  std::size_t room() const;
  // Bytes taken that the transport has not asked for yet.
  std::uint64_t unsent() const { return buffered_end - sent; }
  // Takes `data` (all of it: the caller bounds it by room()).
  void append(std::span<const std::uint8_t> data);
  // The peer acknowledged everything below `end`: whole chunks go.
  void acknowledged(std::uint64_t end);
  // The unsent bytes for the next packet, at most `out.size()` runs of bytes; the
  // number filled. `all` tells whether they run to the end of what is taken.
  std::size_t unsent(std::span<std::span<const std::uint8_t>> out, bool& all) const;
  // The transport took `n` more bytes (and the fin with them, when `fin`).
  void took(std::uint64_t n, bool fin);
  // Reset by us: nothing more goes, nothing waits for acknowledgement.
  void drop_send();

  // --- receive half ---
  // Bytes the transport handed over: straight into a waiting reader's buffer
  // while nothing is buffered ahead of them, the rest buffered behind.
  void deliver(std::span<const std::uint8_t> data, bool fin);
  // Received bytes nobody has read (buffered or lent).
  std::size_t unread() const { return rbuf.size() - rhead + lent_filled; }
  // Forgets them; the count forgotten.
  std::size_t drop_unread();
  // Copies buffered bytes into `out`; the count copied.
  std::size_t read(std::span<std::uint8_t> out);
  // After `n` bytes were read: whether that read the end of the stream.
  bool read_to_end();
  // A waiting reader lends `out`; false when it cannot be used now.
  bool lend(std::span<std::uint8_t> out);
  // The reader takes its buffer back: the bytes filled into it, or none when
  // it was not lent here.
  std::optional<std::size_t> take_lent(std::span<std::uint8_t> out);
  // The reader gives up on its buffer: what it holds goes back in front of
  // anything buffered.
  void reclaim_lent(std::span<std::uint8_t> out);
};

class StreamTable {
 public:
  // The stream, or none.
  Stream* find(StreamId id);
  const Stream* find(StreamId id) const;
  // Files a new stream (none when the ID is taken); its address stays the
  // same until it is erased.
  Stream* add(Stream st);
  void erase(StreamId id);

  // Unacknowledged bytes of every stream, as the send window counts them.
  std::uint64_t held() const;
  template <class F>
  void each(F&& f) const {
    for (const auto& [id, st] : streams_) f(st);
  }

  // --- scheduler ---
  void schedule(Stream& st);
  void unschedule(Stream& st);
  // After a packet of `st`: equal priorities take turns packet by packet, so
  // it goes to the back of its level, or leaves the scheduler once it has
  // nothing more to send.
  void rotate(Stream& st);
  // The stream whose turn it is; none when no stream has anything to send.
  Stream* next_ready();
  bool nothing_ready() const { return ready_.empty(); }
  // The connection is over: nothing more is sent.
  void clear_schedule();

  // --- the peer's new streams ---
  void incoming(StreamId id, bool bidi) { (bidi ? incoming_bidi_ : incoming_uni_).push_back(id); }
  std::optional<StreamId> accept(bool bidi);
  // The peer opened unidirectional stream `id`: false when that goes beyond
  // `max` open at once (the credit a client's probe frames add), a stream
  // never handed out and stopped once the packet is read (take_excess).
  bool peer_uni_opened(StreamId id, std::uint64_t max);
  void peer_uni_closed() { --peer_uni_open_; }
  bool has_excess() const { return !excess_.empty(); }
  std::vector<StreamId> take_excess() { return std::exchange(excess_, {}); }

 private:
  std::unordered_map<StreamId, Stream> streams_;
  // Streams keep their address until erased, and erase() takes a stream
  // out of the scheduler first.
  std::map<std::int32_t, std::deque<Stream*>, std::greater<>> ready_;
  std::deque<StreamId> incoming_bidi_, incoming_uni_;
  std::uint64_t peer_uni_open_ = 0;
  std::vector<StreamId> excess_;
};

}  // namespace kova_net::quic::detail
