/*
 * Tracks what each QUIC stream has buffered, sent and received, and picks the stream that sends
 * next. Outgoing bytes enter through append, are offered by unsent, counted by took and freed by
 * acknowledged, in absolute stream offsets. Incoming bytes go through deliver into a buffer the
 * reader lent, or into rbuf for a later read. The scheduler holds raw pointers to the table's
 * streams, grouped by priority, and a stream's queued flag must agree with its place there.
 */
#include "quic/stream_table.hpp"

#include <algorithm>
#include <cstring>

namespace kova_net::quic::detail {

// --- Stream: send half -------------------------------------------------------------

std::uint64_t Stream::held() const {
  if (closed || stopped) return 0;
  // chunk_base passes acked only after drop_send, which moves it to buffered_end and so makes this
  // 0.
  return buffered_end - std::max(acked, chunk_base);
}

// Unlike held, this counts acknowledged bytes whose chunk is not freed yet. With 1,000,000 bytes
// in chunks 48,576 remain; an unsent limit of 65,536 with 60,000 waiting cuts that to 5,536.
std::size_t Stream::room() const {
  const std::uint64_t in_buffer = buffered_end - chunk_base;
  std::uint64_t room = in_buffer >= kStreamSendBuffer ? 0 : kStreamSendBuffer - in_buffer;
  if (unsent_limit) room = std::min(room, unsent() >= *unsent_limit ? 0 : *unsent_limit - unsent());
  return static_cast<std::size_t>(room);
}

void Stream::append(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (chunks.empty() || chunks.back().size() == kChunk) {
      chunks.emplace_back();
      // Reserving the full size keeps later inserts from reallocating, which would break the
      // stack's pointers.
      chunks.back().reserve(kChunk);
    }
    Bytes& c = chunks.back();
    const std::size_t n = std::min(data.size() - done, kChunk - c.size());
    c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
             data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  buffered_end += data.size();
}

void Stream::acknowledged(std::uint64_t end) {
  acked = std::max(acked, end);
  // The last chunk stays while more may be appended to it: the stack still
  // points into it for bytes it has not sent.
  while (!chunks.empty() && chunk_base + chunks.front().size() <= acked &&
         (chunks.size() > 1 || chunks.front().size() == kChunk || write_done || fin_requested)) {
    chunk_base += chunks.front().size();
    chunks.pop_front();
  }
}

std::size_t Stream::unsent(std::span<std::span<const std::uint8_t>> out, bool& all) const {
  // Every chunk but the last is full, so the first unsent byte's chunk is
  // found by its offset; a packet never takes more than a few of them.
  std::size_t n = 0;
  // Example: with chunk_base 65,536 and sent 140,000, first is 1, off is 131,072 and 8,928 bytes
  // of that chunk are skipped.
  const std::size_t first = sent > chunk_base ? static_cast<std::size_t>((sent - chunk_base) / kChunk) : 0;
  std::uint64_t off = chunk_base + first * kChunk;
  for (std::size_t i = first; i < chunks.size() && n < out.size(); ++i) {
    const Bytes& c = chunks[i];
    const std::size_t skip = sent > off ? static_cast<std::size_t>(sent - off) : 0;
    if (skip < c.size()) out[n++] = std::span<const std::uint8_t>(c).subspan(skip);
    off += c.size();
  }
  // False when out filled up before the last chunk; true with no runs at all when everything was
  // sent, so a fin can still go alone.
  all = off == buffered_end;
  return n;
}

void Stream::took(std::uint64_t n, bool fin) {
  sent += n;
  if (fin && sent == buffered_end) fin_sent = true;
}

void Stream::drop_send() {
  write_done = true;
  // Pointers into the chunks dangle from here, so the transport must be done with them.
  chunks.clear();
  chunk_base = buffered_end;
}

// --- Stream: receive half ------------------------------------------------------------

void Stream::deliver(std::span<const std::uint8_t> data, bool fin) {
  // Lent space is used only when nothing is buffered, to keep the order. If 150 bytes meet 100
  // lent ones, 50 go to rbuf.
  if (!data.empty() && lent_filled < lent.size() && rhead == rbuf.size()) {
    const std::size_t n = std::min(data.size(), lent.size() - lent_filled);
    std::memcpy(lent.data() + lent_filled, data.data(), n);
    lent_filled += n;
    data = data.subspan(n);
  }
  if (!data.empty()) rbuf.insert(rbuf.end(), data.begin(), data.end());
  if (fin) rfin = true;
}

std::size_t Stream::drop_unread() {
  const std::size_t n = unread();
  rbuf.clear();
  rhead = 0;
  lent_filled = 0;
  return n;
}

std::size_t Stream::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(rbuf.size() - rhead, out.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), rbuf.data() + rhead, n);
  rhead += n;
  if (rhead == rbuf.size()) {
    rbuf.clear();
    rhead = 0;
  } else if (rhead > (1u << 16) && rhead > rbuf.size() / 2) {
    // Waiting until more than half is consumed means fewer bytes are moved than were read: at
    // 70,000 of 120,000, 50,000 move.
    rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rhead));
    rhead = 0;
  }
  return n;
}

bool Stream::read_to_end() {
  const bool fin = rfin && rbuf.size() == rhead;
  if (fin) fin_read = true;
  return fin;
}

bool Stream::lend(std::span<std::uint8_t> out) {
  // An empty lent span means no reader is waiting, so an empty buffer cannot be lent.
  if (out.empty() || !has_recv || !lent.empty() || rhead != rbuf.size() || read_stopped || reset) return false;
  lent = out;
  lent_filled = 0;
  return true;
}

std::optional<std::size_t> Stream::take_lent(std::span<std::uint8_t> out) {
  if (lent.data() != out.data()) return std::nullopt;
  const std::size_t n = lent_filled;
  lent = {};
  lent_filled = 0;
  // A reset drops what was received and not read, as from the buffer.
  if (reset) return 0;
  return n;
}

void Stream::reclaim_lent(std::span<std::uint8_t> out) {
  if (lent.data() != out.data()) return;
  // The bytes come before anything buffered behind them.
  rbuf.insert(rbuf.begin() + static_cast<std::ptrdiff_t>(rhead), lent.begin(),
              lent.begin() + static_cast<std::ptrdiff_t>(lent_filled));
  lent = {};
  lent_filled = 0;
}

// --- StreamTable ------------------------------------------------------------------------

Stream* StreamTable::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Stream* StreamTable::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

Stream* StreamTable::add(Stream st) {
  const StreamId id = st.id;
  auto [it, added] = streams_.emplace(id, std::move(st));
  return added ? &it->second : nullptr;
}

void StreamTable::erase(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Must come first: ready_ would otherwise keep a dangling pointer.
  unschedule(it->second);
  streams_.erase(it);
}

std::uint64_t StreamTable::held() const {
  std::uint64_t all = 0;
  for (const auto& [id, st] : streams_) all += st.held();
  return all;
}

void StreamTable::schedule(Stream& st) {
  // Clearing flow_blocked does not queue a stream; schedule has to be called again.
  if (st.queued || st.flow_blocked || !st.has_pending() || st.closed) return;
  ready_[st.priority].push_back(&st);
  st.queued = true;
}

void StreamTable::rotate(Stream& st) {
  auto lvl = ready_.find(st.priority);
  if (!st.queued || lvl == ready_.end() || lvl->second.front() != &st || st.flow_blocked || !st.has_pending() ||
      st.closed) {
    unschedule(st);
    schedule(st);
    return;
  }
  auto& q = lvl->second;
  // Levels A, B, C become B, C, A; a lone stream stays in front.
  if (q.size() > 1) {
    q.pop_front();
    q.push_back(&st);
  }
}

void StreamTable::unschedule(Stream& st) {
  if (!st.queued) return;
  // Looked up by the current priority, so a queued stream must be unscheduled before its priority
  // changes.
  auto lvl = ready_.find(st.priority);
  if (lvl != ready_.end()) {
    auto& q = lvl->second;
    q.erase(std::remove(q.begin(), q.end(), &st), q.end());
    if (q.empty()) ready_.erase(lvl);
  }
  st.queued = false;
}

Stream* StreamTable::next_ready() {
  while (!ready_.empty()) {
    // The highest number comes first. The stream returned stays in front until rotate or
    // unschedule moves it. flow_blocked is not checked here, so a blocked stream must be taken out
    // by one of those.
    auto lvl = ready_.begin();
    Stream* st = lvl->second.front();
    if (st->has_pending() && !st->closed) return st;
    lvl->second.pop_front();
    st->queued = false;
    if (lvl->second.empty()) ready_.erase(lvl);
  }
  return nullptr;
}

void StreamTable::clear_schedule() {
  ready_.clear();
  // A flag left set would make schedule refuse the stream.
  for (auto& [id, st] : streams_) st.queued = false;
}

std::optional<StreamId> StreamTable::accept(bool bidi) {
  auto& q = bidi ? incoming_bidi_ : incoming_uni_;
  if (q.empty()) return std::nullopt;
  // erase does not touch these queues, so the ID may no longer be in the table.
  const StreamId id = q.front();
  q.pop_front();
  return id;
}

bool StreamTable::peer_uni_opened(StreamId id, std::uint64_t max) {
  // Refused streams count too, and need their own peer_uni_closed: with max 3, the fourth returns
  // false and leaves the count at 4.
  if (++peer_uni_open_ <= max) return true;
  excess_.push_back(id);
  return false;
}

}  // namespace kova_net::quic::detail
