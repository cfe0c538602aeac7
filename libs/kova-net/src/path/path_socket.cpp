#include "kova_net/path/path_socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kova_rt/log.hpp"
#include "path/path_state.hpp"

namespace kova_net {
namespace {

constexpr kova_rt::log::Logger kPathSocketLog("kova_net::pathsock");
constexpr std::size_t kMaxDatagram = 65535;

bool fatal_send_error(const IoError& e) {
  return e.kind == IoErrorKind::BrokenPipe || e.kind == IoErrorKind::NotConnected;
}

// One datagram on its way out, after the table has resolved its route.
struct OutItem {
  enum class Kind : std::uint8_t { Udp, Seal, Ws };
  Kind kind = Kind::Udp;
  bool routed = false;      // routed sends swallow every error
  std::uint32_t index = 0;  // position in the caller's batch
  SocketAddr dest;
  std::span<const std::uint8_t> bytes;
  Ecn ecn = Ecn::NotEct;
  std::shared_ptr<UdpRelayLeg> udp;
  std::shared_ptr<WsLegHandle> ws;
};

// Per-thread buffers of the send path, reused so that the steady state does
// not allocate.
struct SendScratch {
  std::vector<OutItem> items;
  std::vector<Transmit> tx;
  std::vector<std::uint8_t> arena;  // sealed relay data packets
};
thread_local SendScratch tls_send;

void add_routed(std::vector<OutItem>& items, const PathAddr& r, const RelayLegRef& leg,
                std::span<const std::uint8_t> bytes, Ecn ecn, std::uint32_t index) {
  OutItem it;
  it.routed = true;
  it.index = index;
  it.bytes = bytes;
  it.ecn = ecn;
  if (r.direct) {
    it.kind = OutItem::Kind::Udp;
    it.dest = *r.direct;
  } else if (auto* udp = std::get_if<std::shared_ptr<UdpRelayLeg>>(&leg)) {
    it.kind = OutItem::Kind::Seal;
    it.dest = (*udp)->relay_addr();
    it.udp = *udp;
  } else if (auto* ws = std::get_if<std::shared_ptr<WsLegHandle>>(&leg)) {
    it.kind = OutItem::Kind::Ws;
    it.ws = *ws;
  } else {
    return;  // relayed route without a leg: nothing to send on
  }
  items.push_back(std::move(it));
}

// Seals the relay items into the arena; spans into it stay valid until the
// next call on this thread.
void seal_items(SendScratch& sc) {
  std::size_t total = 0;
  for (auto& it : sc.items)
    if (it.kind == OutItem::Kind::Seal) total += it.bytes.size() + kRelayOverhead;
  if (total == 0) return;
  if (sc.arena.size() < total) sc.arena.resize(total);
  std::size_t off = 0;
  for (auto& it : sc.items) {
    if (it.kind != OutItem::Kind::Seal) continue;
    std::size_t n = it.udp->seal(it.bytes, std::span<std::uint8_t>(sc.arena).subspan(off));
    it.bytes = std::span<const std::uint8_t>(sc.arena.data() + off, n);
    off += n;
  }
}

}  // namespace

std::shared_ptr<PathSocket> PathSocket::create(std::unique_ptr<UdpIo> io, const kova_rt::Clock* clock) {
  return std::shared_ptr<PathSocket>(new PathSocket(std::move(io), clock));
}

PathSocket::PathSocket(std::unique_ptr<UdpIo> io, const kova_rt::Clock* clock)
    : s_(std::make_shared<PathState>()), table_(*s_) {
  s_->io = std::move(io);
  s_->local = s_->io->local_addr();
  s_->is_v6 = s_->local.is_v6();
  s_->clock = clock;
  s_->relayed.resize(kRelayedQueueCapacity);
  s_->owner = this;
}

PathSocket::~PathSocket() = default;

const SocketAddr& PathSocket::local() const { return s_->local; }
bool PathSocket::is_v6() const { return s_->is_v6; }
PathTable& PathSocket::table() { return table_; }
const PathTable& PathSocket::table() const { return table_; }

// ---------------------------------------------------------------- send side

namespace {

struct Stop {
  std::uint32_t index;  // in the caller's batch
  bool relay_full;
};

// Sends the items in order. Returns where a datagram met a full socket or a
// full WebSocket leg (the caller stops there and waits), else nullopt.
std::optional<Stop> run_items(PathSocket& sock, UdpIo& io, SendScratch& sc, std::atomic<std::uint64_t>& drops) {
  auto& items = sc.items;
  std::size_t i = 0;
  while (i < items.size()) {
    if (items[i].kind == OutItem::Kind::Ws) {
      // A full leg holds the sender back, as a full socket does; a leg that
      // is gone drops what it is given.
      if (!items[i].ws->try_push(items[i].bytes)) {
        if (!items[i].ws->closed()) return Stop{items[i].index, true};
        drops.fetch_add(1, std::memory_order_relaxed);
      }
      ++i;
      continue;
    }
    std::size_t j = i;
    sc.tx.clear();
    while (j < items.size() && items[j].kind != OutItem::Kind::Ws) {
      sc.tx.push_back(Transmit{items[j].dest, items[j].bytes, items[j].ecn});
      ++j;
    }
    std::size_t pos = 0;
    while (pos < sc.tx.size()) {
      auto r = io.try_send(std::span<const Transmit>(sc.tx).subspan(pos));
      if (r) {
        pos += *r;
        continue;
      }
      const OutItem& failed = items[i + pos];
      if (fatal_send_error(r.error())) sock.record_failure(r.error());
      if (r.error().kind == IoErrorKind::WouldBlock) return Stop{failed.index, false};
      if (failed.routed) drops.fetch_add(1, std::memory_order_relaxed);
      ++pos;  // dropped
    }
    i = j;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, IoError> PathSocket::try_send(const Transmit& t) {
  auto r = try_send_batch(std::span<const Transmit>(&t, 1));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::size_t, IoError> PathSocket::try_send_batch(std::span<const Transmit> batch) {
  PathState& s = *s_;
  SendScratch& sc = tls_send;
  sc.items.clear();
  Instant t = s.now();
  {
    std::lock_guard lock(s.table_mutex);
    // The destination of the last datagram that went straight to the
    // socket: a burst to one peer is looked up once, as the table cannot
    // change while the lock is held.
    const SocketAddr* last_direct = nullptr;
    // Likewise the last alias, with its entry and route.
    const SocketAddr* last_alias = nullptr;
    ConnId alias_conn = 0;
    PathEntry* alias_entry = nullptr;
    const auto add_direct = [&sc](const Transmit& tr, std::size_t i) {
      OutItem it;
      it.index = static_cast<std::uint32_t>(i);
      it.dest = tr.dest;
      it.bytes = tr.bytes;
      it.ecn = tr.ecn;
      sc.items.push_back(std::move(it));
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Transmit& tr = batch[i];
      if (last_direct != nullptr && tr.dest == *last_direct) {
        add_direct(tr, i);
        continue;
      }
      if (last_alias != nullptr && tr.dest == *last_alias) {
        RelayLegRef leg = s.prepare_send_locked(alias_conn, *alias_entry, *alias_entry->route, tr.bytes, t);
        add_routed(sc.items, *alias_entry->route, leg, tr.bytes, tr.ecn, static_cast<std::uint32_t>(i));
        continue;
      }
      SocketAddr d4 = tr.dest.unmapped();
      if (auto a = s.aliases.find(d4); a != s.aliases.end()) {
        ConnId k = a->second;
        PathEntry* e = s.entry(k);
        if (!e || !e->route) continue;  // registered but unrouted: lost silently
        RelayLegRef leg = s.prepare_send_locked(k, *e, *e->route, tr.bytes, t);
        add_routed(sc.items, *e->route, leg, tr.bytes, tr.ecn, static_cast<std::uint32_t>(i));
        last_alias = &tr.dest;
        alias_conn = k;
        alias_entry = e;
        continue;
      }
      if (is_alias_range(d4)) continue;  // an alias that no longer exists
      if (s.direct_dests.size() < kMaxDirectDestinations && !s.direct_dests.contains(d4)) s.direct_dests.insert(d4);
      add_direct(tr, i);
      last_direct = &tr.dest;
    }
  }
  seal_items(sc);
  auto stop = run_items(*this, *s.io, sc, s.routed_drops);
  sc.items.clear();  // drop leg references
  if (!stop) return batch.size();
  if (stop->index == 0) {
    if (stop->relay_full) return std::unexpected(IoError{IoErrorKind::WouldBlock, kRelayFull, {}});
    return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
  }
  return stop->index;
}

std::uint64_t PathSocket::relay_room_epoch() const { return s_->relay_room_epoch.load(); }
std::uint64_t PathSocket::routed_drops() const { return s_->routed_drops.load(std::memory_order_relaxed); }

void PathSocket::wait_relay_room(std::uint64_t epoch, std::function<void()> ready) {
  PathState& s = *s_;
  {
    std::lock_guard lock(s.relay_room_mutex);
    // Announced before the epoch is checked; a leg bumps the epoch before it
    // looks for waiters, so one of the two sees the other.
    s.relay_room_waiting.store(true);
    if (s.relay_room_epoch.load() == epoch) {
      s.relay_room_waiters.push_back(std::move(ready));
      return;
    }
  }
  // Room came meanwhile. Never called from here: the caller may hold locks
  // that `ready` takes; the socket's own wait calls it from the reactor.
  s.io->wait_writable(std::move(ready));
}

void PathSocket::relay_room() {
  PathState& s = *s_;
  s.relay_room_epoch.fetch_add(1);
  if (!s.relay_room_waiting.load()) return;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(s.relay_room_mutex);
    fns.swap(s.relay_room_waiters);
    s.relay_room_waiting.store(false);
  }
  for (auto& f : fns) f();
}

void PathTable::send(ConnId k, const PathAddr& r, std::span<const std::uint8_t> b, Ecn ecn) {
  RelayLegRef leg;
  {
    std::lock_guard lock(s_.table_mutex);
    PathEntry* e = s_.entry(k);
    if (!e) return;
    leg = s_.prepare_send_locked(k, *e, r, b, s_.now());
  }
  auto send_one = [&](const SocketAddr& dest, std::span<const std::uint8_t> bytes) {
    Transmit t{dest, bytes, ecn};
    auto res = s_.io->try_send(std::span<const Transmit>(&t, 1));
    // Every error, would-block included, is dropped after the fatal ones are kept.
    if (!res && fatal_send_error(res.error())) s_.owner->record_failure(res.error());
  };
  if (r.direct) {
    send_one(*r.direct, b);
  } else if (auto* ws = std::get_if<std::shared_ptr<WsLegHandle>>(&leg)) {
    (void)(*ws)->try_push(b);
  } else if (auto* udp = std::get_if<std::shared_ptr<UdpRelayLeg>>(&leg)) {
    thread_local std::vector<std::uint8_t> sealed(kMaxDatagram + kRelayOverhead);
    if (sealed.size() < b.size() + kRelayOverhead) sealed.resize(b.size() + kRelayOverhead);
    std::size_t n = (*udp)->seal(b, sealed);
    send_one((*udp)->relay_addr(), std::span<const std::uint8_t>(sealed.data(), n));
  }
}

void PathSocket::send_to(const SocketAddr& dest, std::span<const std::uint8_t> bytes) {
  Transmit t{dest, bytes, Ecn::NotEct};
  auto r = s_->io->try_send(std::span<const Transmit>(&t, 1));
  if (!r && fatal_send_error(r.error())) record_failure(r.error());
}

void PathSocket::wait_writable(std::function<void()> ready) { s_->io->wait_writable(std::move(ready)); }

void PathSocket::record_failure(const IoError& error) { record_failure(error.text()); }

void PathSocket::record_failure(std::string text) {
  std::lock_guard lock(s_->failure_mutex);
  if (s_->failure) return;
  kPathSocketLog.warn("socket failed: " + text, kova_rt::log::kv("local", s_->local.to_string()));
  s_->failure = std::move(text);
}

std::optional<std::string> PathSocket::first_failure() const {
  std::lock_guard lock(s_->failure_mutex);
  return s_->failure;
}

// ------------------------------------------------------------- receive side

namespace {

// Moves a delivered datagram down into an earlier free slot.
bool move_slot(RecvSlot& dst, const RecvSlot& src) {
  if (src.len > dst.buf.size()) return false;
  std::memcpy(dst.buf.data(), src.buf.data(), src.len);
  dst.len = src.len;
  dst.src = src.src;
  dst.ecn = src.ecn;
  return true;
}

}  // namespace

struct PathSocket::Routed {
  bool valid = false;
  SocketAddr src;  // unmapped
  std::array<std::uint8_t, 20> dcid{};
  std::size_t dcid_len = 0;  // 0: any connection ID
  std::optional<SocketAddr> alias;  // none: the source stays
  // The UDP relay leg the last relay data packet of this read came on.
  std::shared_ptr<UdpRelayLeg> relay_leg;
  SocketAddr relay_src;  // unmapped
  std::uint16_t relay_channel = 0;
  ConnId relay_conn = 0;
};

std::expected<std::size_t, IoError> PathSocket::poll_recv(std::span<RecvSlot> slots) {
  PathState& s = *s_;
  const std::size_t q = slots.size();
  if (q == 0) return 0;
  std::size_t filled = 0;

  // Relayed datagrams first: what fits in the free slots is taken from the
  // queue under one lock, then routed.
  while (filled < q && s.relayed_nonempty.load(std::memory_order_acquire)) {
    struct Taken {
      ConnId k;
      std::size_t len;
      bool fits;
    };
    std::array<Taken, 32> taken;
    std::size_t n = 0;
    std::vector<std::function<void()>> room;
    {
      std::lock_guard lock(s.relayed_mutex);
      while (n < taken.size() && filled + n < q && s.relayed_count > 0) {
        RelayedItem& item = s.relayed[s.relayed_head];
        s.relayed_head = (s.relayed_head + 1) % kRelayedQueueCapacity;
        --s.relayed_count;
        RecvSlot& slot = slots[filled + n];
        const std::size_t len = item.bytes.size();
        const bool fits = len <= slot.buf.size();
        if (fits && len > 0) std::memcpy(slot.buf.data(), item.bytes.data(), len);
        taken[n++] = Taken{item.k, len, fits};
      }
      if (s.relayed_count == 0) s.relayed_nonempty.store(false, std::memory_order_release);
      if (!s.relayed_room_waiters.empty() && s.relayed_count <= kRelayedQueueCapacity - kRelayedQueueCapacity / 4)
        room.swap(s.relayed_room_waiters);
    }
    for (auto& fn : room) fn();
    if (n == 0) break;
    const Instant t = s.now();
    std::size_t w = filled;
    for (std::size_t i = 0; i < n; ++i) {
      if (!taken[i].fits) continue;
      RecvSlot& slot = slots[filled + i];
      if (!deliver_relayed(taken[i].k, slot, 0, taken[i].len, std::nullopt, t)) continue;
      if (w == filled + i || move_slot(slots[w], slot)) ++w;
    }
    filled = w;
  }

  bool socket_empty = false;
  while (filled < q) {
    if (s.pending_nonempty.load(std::memory_order_acquire)) {
      std::optional<PendingCopy> copy;
      {
        std::lock_guard lock(s.pending_mutex);
        if (!s.pending.empty()) {
          copy.emplace(std::move(s.pending.front()));
          s.pending.pop_front();
        }
        if (s.pending.empty()) s.pending_nonempty.store(false, std::memory_order_release);
      }
      if (copy) {
        RecvSlot& slot = slots[filled];
        if (copy->bytes.size() <= slot.buf.size()) {
          if (!copy->bytes.empty()) std::memcpy(slot.buf.data(), copy->bytes.data(), copy->bytes.size());
          slot.len = copy->bytes.size();
          slot.src = copy->alias;
          slot.ecn = copy->ecn;
          ++filled;
        }
        continue;
      }
    }
    if (socket_empty) break;
    auto r = s.io->try_recv(slots.subspan(filled));
    if (!r) {
      switch (r.error().kind) {
        case IoErrorKind::WouldBlock:
          return filled;
        case IoErrorKind::ConnectionRefused:
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::Interrupted:
          continue;  // answers to earlier sends to closed ports
        default:
          if (filled == 0) {
            record_failure(r.error());
            return std::unexpected(r.error());
          }
          return filled;
      }
    }
    const std::size_t asked = q - filled;
    std::size_t end = filled + *r;
    std::size_t w = filled;
    // One reading of the clock for the datagrams of one read.
    const Instant now = s.now();
    Routed last;
    for (std::size_t i = filled; i < end; ++i) {
      if (!classify(slots[i], now, last)) continue;
      if (w == i || move_slot(slots[w], slots[i])) ++w;
    }
    filled = w;
    // Fewer than asked: the socket had nothing more just now, and a wait
    // started after this still sees what arrives meanwhile, so a further
    // receive would only come back empty.
    socket_empty = *r < asked;
  }
  return filled;
}

bool PathSocket::classify(RecvSlot& slot, Instant now, Routed& last) {
  PathState& s = *s_;
  const std::size_t n = slot.len;
  std::span<const std::uint8_t> bytes(slot.buf.data(), n);
  const SocketAddr s4 = slot.src.unmapped();
  if (is_alias_range(s4)) return false;

  if (s.capture_set.load(std::memory_order_acquire)) {
    DatagramFn fn;
    {
      std::lock_guard lock(s.capture_mutex);
      if (s.capture_addr && s.capture_addr->unmapped() == s4) fn = s.capture;
    }
    if (fn) {
      (void)fn(bytes);  // a closed queue drops it
      return false;
    }
  }

  auto to_tap = [&] {
    TapFn fn;
    {
      std::lock_guard lock(s.tap_mutex);
      fn = s.tap;
    }
    if (fn) (void)fn(slot.src, bytes);
    return false;
  };

  if (n == 0) return to_tap();
  const std::uint8_t b0 = bytes[0];

  if (b0 < 4) {  // STUN
    std::optional<ConnId> k;
    {
      const Instant t = now;
      std::lock_guard lock(s.table_mutex);
      s.note_heard_src_locked(s4, t);
      if (auto it = s.remotes.find(s4); it != s.remotes.end() && !it->second.empty()) k = it->second.back();
    }
    dispatch_to_sinks(PathAddr::to(s4), k, bytes);
    return false;
  }
  if (b0 == 0x3E) return false;
  if (b0 == kRelayDataType) {
    if (n < 3) return false;
    std::uint16_t channel = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    // A packet on the channel and from the relay of the one before it in
    // this read goes to that one's leg, looked up once per read.
    if (!last.relay_leg || last.relay_channel != channel || last.relay_src != s4) {
      last.relay_leg.reset();
      std::lock_guard lock(s.table_mutex);
      auto it = s.relay_channels.find(RelayKey{s4, channel});
      if (it == s.relay_channels.end()) return false;
      PathEntry* e = s.entry(it->second);
      if (!e) return false;
      auto* udp = std::get_if<std::shared_ptr<UdpRelayLeg>>(&e->leg);
      if (!udp) return false;
      last.relay_leg = *udp;
      last.relay_src = s4;
      last.relay_channel = channel;
      last.relay_conn = it->second;
    }
    auto payload = last.relay_leg->open(bytes);
    if (!payload) return false;
    return deliver_relayed(last.relay_conn, slot, kRelayHeaderLen, payload->size(), slot.ecn, now);
  }
  if (b0 < kRelayDataType) return to_tap();

  // QUIC. A short header from the source and for the connection ID of the
  // datagram before it in this read goes where that one went: what it would
  // note (heard at `now`, the route) that one noted already. The table may
  // change meanwhile; a burst read together is routed as of its first.
  if ((b0 & 0x80) == 0 && last.valid && s4 == last.src && last.dcid_len < n &&
      std::equal(last.dcid.begin(), last.dcid.begin() + static_cast<std::ptrdiff_t>(last.dcid_len),
                 bytes.begin() + 1)) {
    if (last.alias) slot.src = *last.alias;
    return true;
  }
  last.valid = false;
  const Instant t = now;
  std::unique_lock lock(s.table_mutex);
  auto lit = s.remotes.find(s4);
  if (lit == s.remotes.end() || lit->second.empty()) {
    // New direct connections and unregistered peers; a short header from an
    // address we have sent to, or one for a live connection of ours (its
    // client's address changed: the connection validates the new path).
    if ((b0 & 0x80) != 0) return true;
    if (s.direct_dests.contains(s4)) {
      last.valid = true;
      last.src = s4;
      last.dcid_len = 0;
      last.alias.reset();
      return true;
    }
    lock.unlock();
    return live_cid(bytes);
  }
  const std::vector<ConnId>& l = lit->second;

  std::span<const std::uint8_t> dcid;
  bool have_dcid = false;
  if (b0 & 0x80) {
    if (n >= 6 && n >= 6 + std::size_t{bytes[5]}) {
      dcid = bytes.subspan(6, bytes[5]);
      have_dcid = true;
    }
  } else {
    std::size_t m = s.local_cid_len ? s.local_cid_len : 8;
    if (m < n) {
      dcid = bytes.subspan(1, m);
      have_dcid = true;
    }
  }
  auto& chosen = s.chosen;
  chosen.clear();
  auto cit = have_dcid ? s.cids.find(std::string_view(reinterpret_cast<const char*>(dcid.data()), dcid.size()))
                       : s.cids.end();
  if (cit != s.cids.end()) {
    if (std::find(l.begin(), l.end(), cit->second) != l.end()) chosen.push_back(cit->second);
  } else if (l.size() == 1) {
    chosen.push_back(l.front());
  } else {
    for (ConnId c : l) {
      PathEntry* e = s.entry(c);
      if (e && !e->viewer_dials) chosen.push_back(c);
    }
    if (chosen.empty()) chosen.push_back(l.back());
  }

  s.note_heard_src_locked(s4, t);
  for (ConnId c : chosen) {
    PathEntry* e = s.entry(c);
    if (e && !e->route) e->route = PathAddr::to(s4);
  }
  if (chosen.empty()) return false;
  PathEntry* first = s.entry(chosen.front());
  if (!first) return false;
  for (std::size_t i = 1; i < chosen.size(); ++i) {
    PathEntry* e = s.entry(chosen[i]);
    if (!e) continue;
    std::lock_guard plock(s.pending_mutex);
    s.pending.push_back(PendingCopy{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), e->endpoint_alias(), slot.ecn});
    s.pending_nonempty.store(true, std::memory_order_release);
  }
  slot.src = first->endpoint_alias();
  if (chosen.size() == 1 && (b0 & 0x80) == 0 && have_dcid && dcid.size() <= last.dcid.size()) {
    last.valid = true;
    last.src = s4;
    std::copy(dcid.begin(), dcid.end(), last.dcid.begin());
    last.dcid_len = dcid.size();
    last.alias = slot.src;
  }
  return true;
}

bool PathSocket::deliver_relayed(ConnId k, RecvSlot& slot, std::size_t offset, std::size_t len,
                                 std::optional<Ecn> ecn, Instant heard) {
  PathState& s = *s_;
  std::uint8_t* p = slot.buf.data() + offset;
  const std::uint8_t b0 = len == 0 ? 0 : p[0];
  if (len == 0 || b0 < 4 || b0 <= kRelayDataType) {
    {
      std::lock_guard lock(s.table_mutex);
      s.note_heard_conn_locked(k, heard);
    }
    if (len > 0 && b0 < 4) dispatch_to_sinks(PathAddr::relay(), k, std::span<const std::uint8_t>(p, len));
    return false;
  }
  if (offset != 0) std::memmove(slot.buf.data(), p, len);
  std::span<const std::uint8_t> b(slot.buf.data(), len);
  // What was heard, the connection ID and the route, under one lock.
  std::lock_guard lock(s.table_mutex);
  s.note_heard_conn_locked(k, heard);
  if (!(b0 & 0x80)) {
    std::size_t m = s.local_cid_len ? s.local_cid_len : 8;
    if (m < len) s.learn_cid_locked(k, b.subspan(1, m));
  }
  PathEntry* e = s.entry(k);
  if (!e) return false;
  if (!e->route) e->route = PathAddr::relay();
  slot.len = len;
  slot.src = e->endpoint_alias();
  slot.ecn = ecn;
  return true;
}

void PathSocket::dispatch_to_sinks(const PathAddr& src, std::optional<ConnId> k,
                                   std::span<const std::uint8_t> bytes) {
  PathState& s = *s_;
  Instant t = s.now();
  std::shared_ptr<PacketSink> own;
  std::vector<std::shared_ptr<PacketSink>> globals;
  {
    std::lock_guard lock(s.table_mutex);
    if (k) {
      if (PathEntry* e = s.entry(*k)) own = e->sink.lock();
    }
    std::erase_if(s.sinks, [](const std::weak_ptr<PacketSink>& w) { return w.expired(); });
    if (!src.is_relay()) {
      globals.reserve(s.sinks.size());
      for (auto& w : s.sinks)
        if (auto sp = w.lock()) globals.push_back(std::move(sp));
    }
  }
  if (own && own->offer(t, src, bytes)) return;
  if (src.is_relay()) return;
  for (auto& g : globals)
    if (g->offer(t, src, bytes)) return;
}

void PathSocket::wait_readable(std::function<void()> ready) {
  {
    std::lock_guard lock(s_->waiter_mutex);
    s_->recv_waiter = std::move(ready);
  }
  // A relayed datagram queued after the reader's last look found no waiter
  // to call: answer for it now.
  if (s_->relayed_nonempty.load(std::memory_order_acquire)) {
    s_->wake_recv_waiter();
    return;
  }
  // Also woken by push_relayed; whichever comes first takes the waiter. A
  // readiness that completed just before the socket went may still be
  // delivered: the callback holds the state weakly and then does nothing.
  s_->io->wait_readable([weak = std::weak_ptr<PathState>(s_)] {
    if (const auto s = weak.lock()) s->wake_recv_waiter();
  });
}

std::size_t PathSocket::relayed_backlog() const {
  std::lock_guard lock(s_->relayed_mutex);
  return s_->relayed_count;
}

bool PathSocket::push_relayed(ConnId k, std::span<const std::uint8_t> datagram, std::function<void()> room) {
  PathState& s = *s_;
  {
    std::lock_guard lock(s.relayed_mutex);
    if (s.relayed_count == kRelayedQueueCapacity) {
      if (room) s.relayed_room_waiters.push_back(std::move(room));
      return false;
    }
    RelayedItem& item = s.relayed[(s.relayed_head + s.relayed_count) % kRelayedQueueCapacity];
    item.k = k;
    item.bytes.assign(datagram.begin(), datagram.end());
    ++s.relayed_count;
    s.relayed_nonempty.store(true, std::memory_order_release);
  }
  s.wake_recv_waiter();
  return true;
}

bool PathSocket::live_cid(std::span<const std::uint8_t> datagram) {
  LiveCidFn fn;
  {
    std::lock_guard lock(s_->live_cid_mutex);
    fn = s_->live_cid;
  }
  return fn && fn(datagram);
}

void PathSocket::set_live_cid_check(LiveCidFn check) {
  std::lock_guard lock(s_->live_cid_mutex);
  s_->live_cid = std::move(check);
}

void PathSocket::clear_live_cid_check() {
  std::lock_guard lock(s_->live_cid_mutex);
  s_->live_cid = nullptr;
}

void PathSocket::set_capture(const SocketAddr& addr, DatagramFn sink) {
  std::lock_guard lock(s_->capture_mutex);
  s_->capture_addr = addr;
  s_->capture = std::move(sink);
  s_->capture_set.store(true, std::memory_order_release);
}

void PathSocket::clear_capture() {
  std::lock_guard lock(s_->capture_mutex);
  s_->capture_addr.reset();
  s_->capture = nullptr;
  s_->capture_set.store(false, std::memory_order_release);
}

void PathSocket::set_tap(TapFn sink) {
  std::lock_guard lock(s_->tap_mutex);
  s_->tap = std::move(sink);
}

void PathSocket::clear_tap() {
  std::lock_guard lock(s_->tap_mutex);
  s_->tap = nullptr;
}

}  // namespace kova_net
