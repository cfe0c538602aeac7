#include "kova_net/quic/quic_endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/random.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "os_sockaddr.hpp"

namespace kova_net::quic {
namespace {


// Datagrams one connection may have waiting for its task; beyond that its
// own datagrams are dropped (QUIC recovers) and nobody else waits.
constexpr std::size_t kInboxLimit = 4096;
// Read buffers a connection hands back at once; more are freed.
constexpr std::size_t kSpentLimit = 1024;
// Read buffers the receive task keeps for reuse.
constexpr std::size_t kPoolLimit = 1024;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kSlotSize = 2048;
// The smallest Initial a client may send (RFC 9000, 14.1).
constexpr std::size_t kMinInitial = 1200;
// We never offer to grease the fixed bit, so a peer of ours keeps it set in
// every packet: a datagram with it clear is not QUIC at all, and gets neither
// a version negotiation, nor a retry, nor a connection.
bool fixed_bit_set(std::span<const std::uint8_t> d) { return !d.empty() && (d[0] & 0x40) != 0; }

// A stateless reset: fixed first byte, at least 5 unpredictable bytes, token.
constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kResetLen = 43;

ngtcp2_tstamp endpoint_ts(kova_rt::Instant t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string key_of(const std::uint8_t* cid, std::size_t len) { return std::string(reinterpret_cast<const char*>(cid), len); }
// The same key without a copy, for looking up every received packet.
std::string_view key_view(const std::uint8_t* cid, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(cid), len);
}

// Connection IDs are longer than a short string keeps inline: lookups take
// a view, so that routing a packet allocates nothing.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
template <class T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

void endpoint_random_fill(std::uint8_t* out, std::size_t n) {
  if (!os_random().fill(std::span(out, n))) std::abort();
}

ConnectError refused(std::string text) { return ConnectError{ConnectError::Refused{std::move(text)}}; }

// One received datagram, read straight into this buffer by the receive task
// and lent to its connection, which reads it where it lies and hands the
// buffer back.
struct RxDatagram {
  std::array<std::uint8_t, kSlotSize> bytes;
  std::size_t len = 0;
  SocketAddr from;
  Ecn ecn = Ecn::NotEct;
};
using RxPtr = std::unique_ptr<RxDatagram>;

// A datagram kept for a connection not started yet.
struct EarlyDatagram {
  SocketAddr from;
  Bytes bytes;
  Ecn ecn = Ecn::NotEct;
};

// A bounded queue from one thread to one other that neither waits on: the
// producer stages items and publishes them together, the consumer takes
// what was published.
template <class T, std::size_t N>
class InboxRing {
  static_assert((N & (N - 1)) == 0, "a power of two");

 public:
  // Producer. Moves from `item` only when it was taken (false: full).
  bool stage(T& item) {
    if (staged_ - seen_head_ == N) {
      seen_head_ = head_.load(std::memory_order_acquire);
      if (staged_ - seen_head_ == N) return false;
    }
    items_[staged_ & (N - 1)] = std::move(item);
    ++staged_;
    return true;
  }
  // Producer. Shows the staged items to the consumer; false when none.
  // Ordered before whatever the producer reads next (see ConnSlot::wake).
  bool publish() {
    if (staged_ == published_) return false;
    published_ = staged_;
    tail_.store(staged_, std::memory_order_seq_cst);
    return true;
  }
  // Consumer. Calls `take` on up to `max` published items, oldest first.
  template <class F>
  std::size_t take(F&& take, std::size_t max = N) {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    const std::size_t t = std::min(tail_.load(std::memory_order_acquire), h + max);
    for (std::size_t i = h; i != t; ++i) take(items_[i & (N - 1)]);
    if (t != h) head_.store(t, std::memory_order_release);
    return t - h;
  }
  // Consumer.
  bool empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_seq_cst); }

 private:
  std::array<T, N> items_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t staged_ = 0;
  std::size_t published_ = 0;
  std::size_t seen_head_ = 0;
};

}  // namespace

// --- settings and token store ------------------------------------------------------

std::expected<EndpointSettings, EndpointError> new_endpoint_settings() {
  EndpointSettings s;
  if (!os_random().fill(s.reset_key)) {
    return std::unexpected(EndpointError{EndpointError::Io{std::string(to_string(RandomError::Unavailable))}});
  }
  s.versions.push_back(NGTCP2_PROTO_VER_V1);
  for (std::uint32_t v = 0xff00001d; v <= 0xff000022; ++v) {
    if (ngtcp2_is_supported_version(v) != 0) s.versions.push_back(v);
  }
  return s;
}

void TokenStore::insert(const std::string& name, Bytes token) {
  std::lock_guard lock(m_);
  auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& e) { return e.first == name; });
  std::deque<Bytes> tokens;
  if (it != names_.end()) {
    tokens = std::move(it->second);
    names_.erase(it);
  }
  tokens.push_back(std::move(token));
  while (tokens.size() > 2) tokens.pop_front();
  names_.emplace_back(name, std::move(tokens));
  while (names_.size() > 256) names_.pop_front();
}

std::optional<Bytes> TokenStore::take(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& e) { return e.first == name; });
  if (it == names_.end() || it->second.empty()) return std::nullopt;
  // The newest first: it is the least likely to have expired.
  Bytes t = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) names_.erase(it);
  return t;
}

// --- the shared state ----------------------------------------------------------------

namespace detail {

// One connection's seat at the endpoint: its inbox, its way out through the
// path socket, and its connection IDs. The receive task fills the inbox and
// the connection's strand empties it, without a lock between them: the
// datagrams stay in the buffers the socket read them into, and the buffers
// come back through `spent`.
struct ConnSlot final : UdpIo, InPlaceRecv, ConnectionHost, std::enable_shared_from_this<ConnSlot> {
  std::weak_ptr<EndpointCore> core;
  std::shared_ptr<PathSocket> sock;
  std::string server_name;
  std::weak_ptr<Driver> driver;
  // The peer is known by an alias of the path table, whose entry owns the
  // connection's route; a change of the real address is not followed here.
  bool aliased = false;

  InboxRing<RxPtr, kInboxLimit> inbox;   // from the receive task
  InboxRing<RxPtr, kSpentLimit> spent;   // back to it
  // What came before the connection started (the client's first flight),
  // read before the inbox; set before the driver starts.
  std::vector<EarlyDatagram> preface;
  // The connection waits for datagrams: whoever clears the flag first calls
  // `readable`, which only the connection sets while the flag is down.
  std::atomic<bool> read_armed{false};
  std::function<void()> readable;

  std::mutex m;
  std::vector<std::string> cids;  // every ID it was given, under m
  // The last send met a full WebSocket relay leg: the connection waits for
  // room there, read as the relay epoch before that send.
  bool relay_blocked = false;
  std::uint64_t relay_epoch = 0;

  ~ConnSlot() override;

  // From the receive task, after publishing to the inbox.
  void wake() {
    if (!read_armed.load(std::memory_order_seq_cst) || !read_armed.exchange(false, std::memory_order_seq_cst)) return;
    call_readable();
  }
  void call_readable() {
    auto fn = std::move(readable);
    readable = nullptr;
    if (fn) fn();
  }

  SocketAddr local_addr() const override;
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override;
  std::size_t recv_each(Each each, void* context) override {
    std::size_t n = 0;
    if (!preface.empty()) {
      auto first = std::move(preface);
      preface.clear();
      for (const auto& d : first) each(context, d.bytes, d.from, d.ecn);
      n += first.size();
    }
    n += inbox.take([&](RxPtr& d) {
      each(context, std::span<const std::uint8_t>(d->bytes.data(), d->len), d->from, d->ecn);
      if (!spent.stage(d)) d.reset();
    });
    spent.publish();
    return n;
  }
  // A copy out, for a reader that does not read in place.
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    std::size_t n = 0;
    auto fill = [&](std::span<const std::uint8_t> bytes, const SocketAddr& from, Ecn ecn) {
      const std::size_t len = std::min(bytes.size(), slots[n].buf.size());
      std::memcpy(slots[n].buf.data(), bytes.data(), len);
      slots[n].len = len;
      slots[n].src = from;
      slots[n].ecn = ecn;
      ++n;
    };
    while (n < slots.size() && !preface.empty()) {
      fill(preface.front().bytes, preface.front().from, preface.front().ecn);
      preface.erase(preface.begin());
    }
    inbox.take(
        [&](RxPtr& d) {
          fill(std::span<const std::uint8_t>(d->bytes.data(), d->len), d->from, d->ecn);
          if (!spent.stage(d)) d.reset();
        },
        slots.size() - n);
    spent.publish();
    if (n == 0) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
    return n;
  }
  void wait_writable(std::function<void()> ready) override;
  void wait_readable(std::function<void()> ready) override {
    readable = std::move(ready);
    read_armed.store(true, std::memory_order_seq_cst);
    // Published before the flag went up: the receive task may have looked
    // before it did, so the check falls to this side.
    if (preface.empty() && inbox.empty()) return;
    if (read_armed.exchange(false, std::memory_order_seq_cst)) call_readable();
  }

  void issue_cid(std::span<const std::uint8_t> cid) override;
  void retire_cid(std::span<const std::uint8_t> cid) override;
  void reset_token(std::span<const std::uint8_t> cid, std::span<std::uint8_t> token) override;
  void token_received(std::span<const std::uint8_t> token) override;
};

struct IncomingState {
  SocketAddr remote;
  std::uint32_t version = 0;
  Bytes dcid, scid;  // of the client's Initial
  std::optional<Bytes> original_dcid;  // from a valid retry token
  Bytes token;                         // validated token
  bool validated = false;
  std::vector<EarlyDatagram> datagrams;  // the first and whatever followed it
  std::size_t bytes = 0;
  bool answered = false;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  boost::asio::io_context& ctx;
  kova_rt::Clock& clock;
  std::shared_ptr<PathSocket> sock;
  EndpointSettings settings;
  std::shared_ptr<const ServerConfig> server_config;
  TokenStore tokens;

  mutable std::mutex m;
  // Changes to the connection-ID map from the connections' strands, for the
  // receive task to apply before it routes; `cids_changed` says there are.
  struct CidChange {
    enum class Kind : std::uint8_t { Add, Retire, DropExpired };
    Kind kind;
    std::string key;
    std::weak_ptr<ConnSlot> slot;
  };
  std::vector<CidChange> cid_changes;
  std::atomic<bool> cids_changed{false};
  std::vector<std::weak_ptr<ConnSlot>> slots;  // pruned as they expire
  CidMap<std::shared_ptr<IncomingState>> pending;  // by the Initial's destination
  std::deque<std::shared_ptr<IncomingState>> queue;                         // not handed out yet
  std::size_t pending_bytes = 0;
  bool closed = false;
  std::optional<kova_rt::Instant> last_reset;
  std::vector<std::function<void()>> writable;
  bool writable_armed = false;
  kova_rt::Notify incoming;
  kova_rt::Notify rx;
  kova_rt::JoinHandle<void> task;

  EndpointCore(boost::asio::io_context& c, kova_rt::Clock& k, std::shared_ptr<PathSocket> s, EndpointSettings e,
               std::shared_ptr<const ServerConfig> sc)
      : ctx(c), clock(k), sock(std::move(s)), settings(std::move(e)), server_config(std::move(sc)) {}

  void send(const SocketAddr& to, std::span<const std::uint8_t> bytes) {
    (void)sock->try_send(Transmit{to, bytes});
  }

  void add_writable(std::function<void()> fn) {
    bool arm = false;
    {
      std::lock_guard lock(m);
      writable.push_back(std::move(fn));
      arm = !std::exchange(writable_armed, true);
    }
    if (!arm) return;
    std::weak_ptr<EndpointCore> weak = shared_from_this();
    sock->wait_writable([weak] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(self->m);
        fns.swap(self->writable);
        self->writable_armed = false;
      }
      for (auto& f : fns) f();
    });
  }

  void change_cid_locked(CidChange::Kind kind, std::string key, std::weak_ptr<ConnSlot> slot) {
    cid_changes.push_back(CidChange{kind, std::move(key), std::move(slot)});
    cids_changed.store(true, std::memory_order_release);
  }

  // --- the receive task's own state: only it touches these ---

  // The connection-ID map.
  CidMap<std::weak_ptr<ConnSlot>> cids;
  // Read buffers: the batch the socket fills, and spares.
  std::array<RxPtr, kRecvBatch> batch;
  std::array<RecvSlot, kRecvBatch> rslots;
  std::vector<RxPtr> pool;
  // Connections given datagrams in this batch, told once it is routed.
  std::vector<std::shared_ptr<ConnSlot>> touched;

  void apply_cid_changes_locked() {
    for (auto& c : cid_changes) {
      switch (c.kind) {
        case CidChange::Kind::Add:
          cids[std::move(c.key)] = std::move(c.slot);
          break;
        case CidChange::Kind::Retire:
          if (auto it = cids.find(c.key); it != cids.end()) {
            const auto& owner = it->second;
            if (owner.expired() || (!owner.owner_before(c.slot) && !c.slot.owner_before(owner))) cids.erase(it);
          }
          break;
        case CidChange::Kind::DropExpired:
          if (auto it = cids.find(c.key); it != cids.end() && it->second.expired()) cids.erase(it);
          break;
      }
    }
    cid_changes.clear();
    cids_changed.store(false, std::memory_order_relaxed);
    last_slot.reset();
  }

  void apply_cid_changes() {
    if (!cids_changed.load(std::memory_order_acquire)) return;
    std::lock_guard lock(m);
    apply_cid_changes_locked();
  }

  // The connection of the last ID looked up, while the map stays as it is:
  // a burst for one connection is looked up once.
  std::string last_key;
  std::shared_ptr<ConnSlot> last_slot;

  std::shared_ptr<ConnSlot> find_cid(std::string_view key) {
    if (last_slot && key == last_key) return last_slot;
    auto it = cids.find(key);
    if (it == cids.end()) return nullptr;
    auto slot = it->second.lock();
    if (!slot) {
      cids.erase(it);
      return nullptr;
    }
    last_key.assign(key);
    last_slot = slot;
    return slot;
  }

  RxPtr take_buffer() {
    if (pool.empty()) return std::make_unique_for_overwrite<RxDatagram>();
    RxPtr b = std::move(pool.back());
    pool.pop_back();
    return b;
  }

  // Stages the datagram in the connection's inbox; a full inbox drops it
  // and the buffer stays here.
  void hand(const std::shared_ptr<ConnSlot>& slot, RxPtr& d) {
    if (!slot->inbox.stage(d)) return;
    if (std::find(touched.begin(), touched.end(), slot) == touched.end()) touched.push_back(slot);
  }

  // Shows each connection what this batch gave it, wakes those waiting, and
  // takes back the buffers they are done with.
  void hand_over() {
    for (auto& slot : touched) {
      if (slot->inbox.publish()) slot->wake();
      slot->spent.take([&](RxPtr& d) {
        if (pool.size() < kPoolLimit) pool.push_back(std::move(d));
        else d.reset();
      });
    }
    touched.clear();
  }

  // Routes everything the socket has now.
  void drain() {
    for (;;) {
      apply_cid_changes();
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        if (!batch[i]) batch[i] = take_buffer();
        rslots[i] = RecvSlot{};
        rslots[i].buf = batch[i]->bytes;
      }
      auto got = sock->poll_recv(rslots);
      if (!got || *got == 0) {
        last_slot.reset();
        return;
      }
      for (std::size_t i = 0; i < *got; ++i) {
        batch[i]->len = rslots[i].len;
        batch[i]->from = rslots[i].src;
        batch[i]->ecn = rslots[i].ecn.value_or(Ecn::NotEct);
        route(batch[i]);
      }
      hand_over();
      // The cached connection is not kept alive past its batch.
      last_slot.reset();
      // A short batch means the socket had nothing more (the path socket
      // reads until it comes back short), so another read would come back
      // empty; the readiness wait reports anything that came since, relayed
      // datagrams included.
      if (*got < kRecvBatch) return;
    }
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<EndpointCore> self) {
    for (;;) {
      auto ready = self->rx.enable();
      self->drain();
      {
        std::lock_guard lock(self->m);
        if (self->closed && self->live_slots_locked() == 0) break;
      }
      std::weak_ptr<EndpointCore> weak = self;
      self->sock->wait_readable([weak] {
        if (auto s = weak.lock()) s->rx.notify_one();
      });
      co_await ready.wait();
    }
  }

  std::size_t live_slots_locked() {
    std::erase_if(slots, [](const auto& w) { return w.expired(); });
    return slots.size();
  }

  // Takes the buffer when it goes to a connection.
  void route(RxPtr& buf) {
    const std::span<const std::uint8_t> d(buf->bytes.data(), buf->len);
    const SocketAddr& from = buf->from;
    if (d.size() > settings.max_udp_payload || !fixed_bit_set(d)) return;
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kConnectionIdLength);
    // The stack speaks more than we offer (version 2's draft): a version
    // that version negotiation never names is one no client should be
    // talked to in, so it is answered as an unknown one.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || (rv == 0 && vc.version != 0 && !offered(vc.version))) {
      negotiate_version(vc, d.size(), from);
      return;
    }
    if (rv != 0) return;
    const std::string_view key = key_view(vc.dcid, vc.dcidlen);
    std::shared_ptr<ConnSlot> slot = find_cid(key);
    if (!slot) {
      // An ID given out since this batch began, or a request not yet
      // accepted: both are decided under the lock that accept takes.
      std::lock_guard lock(m);
      apply_cid_changes_locked();
      slot = find_cid(key);
      if (!slot) {
        if (auto it = pending.find(key); it != pending.end()) {
          IncomingState& in = *it->second;
          const std::size_t per = server_config->max_incoming_buffer;
          const std::size_t total = server_config->max_incoming_buffer_total;
          if (in.bytes + d.size() <= per && pending_bytes + d.size() <= total) {
            in.datagrams.push_back(EarlyDatagram{from, Bytes(d.begin(), d.end()), buf->ecn});
            in.bytes += d.size();
            pending_bytes += d.size();
          }
          return;
        }
      }
    }
    if (slot) {
      hand(slot, buf);
      return;
    }
    if ((d[0] & 0x80) != 0) {
      new_request(d, from, buf->ecn);
    } else {
      stateless_reset(vc, d.size(), from);
    }
  }

  // A short header for a connection of ours that knows its peer by the
  // peer's real address: its client may send from a new one.
  bool live_direct_cid(std::span<const std::uint8_t> d) {
    if (!fixed_bit_set(d) || (d[0] & 0x80) != 0 || d.size() > settings.max_udp_payload) return false;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kConnectionIdLength) != 0) return false;
    apply_cid_changes();
    auto slot = find_cid(key_view(vc.dcid, vc.dcidlen));
    return slot && !slot->aliased && !slot->driver.expired();
  }

  bool offered(std::uint32_t version) const {
    return std::find(settings.versions.begin(), settings.versions.end(), version) != settings.versions.end();
  }

  void negotiate_version(const ngtcp2_version_cid& vc, std::size_t len, const SocketAddr& to) {
    // Answering anything smaller would let a spoofed source amplify.
    if (len < kMinInitial) return;
    std::array<std::uint8_t, 256> buf;
    std::uint8_t unused = 0;
    endpoint_random_fill(&unused, 1);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, settings.versions.data(),
                                                                settings.versions.size());
    if (n > 0) send(to, std::span(buf.data(), static_cast<std::size_t>(n)));
  }

  void stateless_reset(const ngtcp2_version_cid& vc, std::size_t len, const SocketAddr& to) {
    // Always shorter than what provoked it, so two endpoints cannot loop.
    const std::size_t out_len = std::min(len - 1, kResetLen);
    if (len == 0 || out_len < kMinReset || vc.dcidlen != kConnectionIdLength) return;
    const kova_rt::Instant now = clock.now();
    {
      std::lock_guard lock(m);
      if (last_reset && now - *last_reset < settings.min_reset_interval) return;
      last_reset = now;
    }
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), settings.reset_key.data(),
                                                     settings.reset_key.size(), &cid) != 0) {
      return;
    }
    std::array<std::uint8_t, kResetLen> rand;
    std::array<std::uint8_t, kResetLen> buf;
    const std::size_t randlen = out_len - NGTCP2_STATELESS_RESET_TOKENLEN;
    endpoint_random_fill(rand.data(), randlen);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), out_len, token.data(), rand.data(), randlen);
    if (n > 0) send(to, std::span(buf.data(), static_cast<std::size_t>(n)));
  }

  void close_initial(const IncomingState& in, std::uint64_t code) {
    std::array<std::uint8_t, 256> buf;
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, in.scid.data(), in.scid.size());
    ngtcp2_cid_init(&scid, in.dcid.data(), in.dcid.size());
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), in.version, &dcid, &scid, code, nullptr, 0);
    if (n > 0) send(in.remote, std::span(buf.data(), static_cast<std::size_t>(n)));
  }

  void new_request(std::span<const std::uint8_t> d, const SocketAddr& from, Ecn ecn) {
    if (d.size() < kMinInitial) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    auto in = std::make_shared<IncomingState>();
    in->remote = from;
    in->version = hd.version;
    in->dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
    in->scid.assign(hd.scid.data, hd.scid.data + hd.scid.datalen);
    if (hd.token.len > 0) {
      sockaddr_storage sa;
      const socklen_t salen = to_os_sockaddr(from, &sa);
      const auto& key = server_config->token_key;
      const ngtcp2_tstamp now = endpoint_ts(clock.now());
      if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(server_config->retry_token_lifetime);
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, key.data(), key.size(), hd.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen, &hd.dcid,
                                             static_cast<ngtcp2_duration>(lifetime.count()), now) != 0) {
          // A retry token that fails means a forged or stale retry: the
          // peer is told, and nothing is kept.
          close_initial(*in, NGTCP2_INVALID_TOKEN);
          return;
        }
        in->original_dcid = Bytes(odcid.data, odcid.data + odcid.datalen);
        in->validated = true;
        in->token.assign(hd.token.base, hd.token.base + hd.token.len);
      } else if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
        const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(server_config->token_lifetime);
        if (ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, key.data(), key.size(),
                                               reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen,
                                               static_cast<ngtcp2_duration>(lifetime.count()), now) == 0) {
          in->validated = true;
          in->token.assign(hd.token.base, hd.token.base + hd.token.len);
        }
      }
    }
    // Decided under the lock: once queued, the request belongs to whoever
    // accepts it, possibly on another thread before this one goes on.
    bool refused = false;
    {
      std::lock_guard lock(m);
      if (closed || pending.size() >= server_config->max_incoming ||
          pending_bytes + d.size() > server_config->max_incoming_buffer_total) {
        in->answered = true;
        refused = true;
      } else {
        in->datagrams.push_back(EarlyDatagram{from, Bytes(d.begin(), d.end()), ecn});
        in->bytes = d.size();
        pending_bytes += d.size();
        pending.emplace(key_of(hd.dcid.data, hd.dcid.datalen), in);
        queue.push_back(in);
      }
    }
    if (refused) {
      close_initial(*in, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    incoming.notify_one();
  }

  // Takes the request out of the waiting set; false when already answered.
  bool settle(IncomingState& in) {
    std::lock_guard lock(m);
    if (in.answered) return false;
    in.answered = true;
    pending.erase(key_of(in.dcid.data(), in.dcid.size()));
    pending_bytes -= std::min(pending_bytes, in.bytes);
    std::erase_if(queue, [&](const auto& q) { return q.get() == &in; });
    return true;
  }

  // Takes the request out of the waiting set and gives its destination ID
  // to `slot` in the same step, with what arrived for it so far: a copy of
  // the client's Initial that comes in meanwhile reaches the connection
  // instead of starting a second request. False when already answered.
  bool settle_into(IncomingState& in, ConnSlot& slot) {
    std::string key = key_of(in.dcid.data(), in.dcid.size());
    {
      std::lock_guard lock(slot.m);
      slot.cids.push_back(key);
    }
    std::lock_guard lock(m);
    if (in.answered) return false;
    in.answered = true;
    pending.erase(key);
    pending_bytes -= std::min(pending_bytes, in.bytes);
    std::erase_if(queue, [&](const auto& q) { return q.get() == &in; });
    for (const auto& d : in.datagrams) slot.preface.push_back(EarlyDatagram{in.remote, d.bytes, d.ecn});
    change_cid_locked(CidChange::Kind::Add, std::move(key), slot.weak_from_this());
    return true;
  }

  std::shared_ptr<ConnSlot> new_slot(std::string server_name, const SocketAddr& remote) {
    auto slot = std::make_shared<ConnSlot>();
    slot->core = weak_from_this();
    slot->sock = sock;
    slot->server_name = std::move(server_name);
    slot->aliased = is_alias_range(remote.unmapped());
    std::lock_guard lock(m);
    live_slots_locked();
    slots.push_back(slot);
    return slot;
  }

  std::shared_ptr<Driver> start_driver(const std::shared_ptr<ConnSlot>& slot, std::unique_ptr<Connection> conn,
                                       std::optional<kova_rt::Strand> strand) {
    auto driver = Driver::start(strand ? *strand : kova_rt::make_strand(ctx), clock, *slot, std::move(conn));
    slot->driver = driver;
    return driver;
  }
};

ConnSlot::~ConnSlot() {
  if (auto c = core.lock()) {
    std::lock_guard lock(c->m);
    for (auto& k : cids) c->change_cid_locked(EndpointCore::CidChange::Kind::DropExpired, std::move(k), {});
  }
}

SocketAddr ConnSlot::local_addr() const { return sock->local(); }

std::expected<std::size_t, IoError> ConnSlot::try_send(std::span<const Transmit> batch) {
  // Only the connection sends, on its strand, and then waits, so
  // these need no lock.
  const std::uint64_t epoch = sock->relay_room_epoch();
  auto r = sock->try_send_batch(batch);
  relay_blocked = !r && r.error().kind == IoErrorKind::WouldBlock && r.error().os_code == PathSocket::kRelayFull;
  if (relay_blocked) relay_epoch = epoch;
  return r;
}

void ConnSlot::wait_writable(std::function<void()> ready) {
  if (relay_blocked) {
    relay_blocked = false;
    sock->wait_relay_room(relay_epoch, std::move(ready));
    return;
  }
  if (auto c = core.lock()) {
    c->add_writable(std::move(ready));
  } else {
    ready();
  }
}

void ConnSlot::issue_cid(std::span<const std::uint8_t> cid) {
  auto c = core.lock();
  if (!c) return;
  std::string k = key_of(cid.data(), cid.size());
  {
    std::lock_guard lock(m);
    cids.push_back(k);
  }
  std::lock_guard lock(c->m);
  c->change_cid_locked(EndpointCore::CidChange::Kind::Add, std::move(k), weak_from_this());
}

void ConnSlot::retire_cid(std::span<const std::uint8_t> cid) {
  auto c = core.lock();
  if (!c) return;
  std::lock_guard lock(c->m);
  c->change_cid_locked(EndpointCore::CidChange::Kind::Retire, key_of(cid.data(), cid.size()), weak_from_this());
}

void ConnSlot::reset_token(std::span<const std::uint8_t> cid, std::span<std::uint8_t> token) {
  auto c = core.lock();
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, cid.data(), cid.size());
  if (!c || ngtcp2_crypto_generate_stateless_reset_token(token.data(), c->settings.reset_key.data(),
                                                         c->settings.reset_key.size(), &id) != 0) {
    endpoint_random_fill(token.data(), token.size());
  }
}

void ConnSlot::token_received(std::span<const std::uint8_t> token) {
  if (server_name.empty()) return;
  if (auto c = core.lock()) c->tokens.insert(server_name, Bytes(token.begin(), token.end()));
}

}  // namespace detail

// --- Incoming -------------------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::IncomingState> state)
    : core_(std::move(core)), s_(std::move(state)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming::~Incoming() {
  if (s_ && core_) refuse();
}

SocketAddr Incoming::remote() const { return s_->remote; }
bool Incoming::remote_address_validated() const { return s_->validated; }
bool Incoming::may_retry() const { return !s_->original_dcid.has_value(); }

std::expected<std::shared_ptr<Driver>, ConnectError> Incoming::accept(std::shared_ptr<const ServerConfig> config,
                                                                       std::optional<kova_rt::Strand> strand) {
  auto core = core_;
  if (!core || s_->answered) return std::unexpected(refused("request already answered"));
  auto slot = core->new_slot({}, s_->remote);
  if (!core->settle_into(*s_, *slot)) return std::unexpected(refused("request already answered"));
  if (!config) config = core->server_config;
  ConnectionOptions options;
  options.host = slot;
  options.original_dcid = s_->original_dcid;
  options.token = s_->token;
  const auto& first = s_->datagrams.front().bytes;
  auto conn = Connection::accept(std::move(config), core->sock->local(), s_->remote, first, core->clock.now(),
                                 std::move(options));
  if (!conn) {
    core->close_initial(*s_, NGTCP2_CONNECTION_REFUSED);
    return std::unexpected(refused(conn.error().text()));
  }
  s_->datagrams.clear();
  auto driver = core->start_driver(slot, std::move(*conn), std::move(strand));
  core_.reset();
  return driver;
}

void Incoming::refuse() {
  auto core = std::move(core_);
  if (!core || !core->settle(*s_)) return;
  core->close_initial(*s_, NGTCP2_CONNECTION_REFUSED);
}

std::expected<void, ConnectError> Incoming::retry() {
  if (!core_ || s_->answered) return std::unexpected(refused("request already answered"));
  if (!may_retry()) return std::unexpected(refused("retry not allowed"));
  auto core = std::move(core_);
  if (!core->settle(*s_)) return std::unexpected(refused("request already answered"));
  ngtcp2_cid retry_scid, odcid, dcid;
  retry_scid.datalen = kConnectionIdLength;
  endpoint_random_fill(retry_scid.data, retry_scid.datalen);
  ngtcp2_cid_init(&odcid, s_->dcid.data(), s_->dcid.size());
  ngtcp2_cid_init(&dcid, s_->scid.data(), s_->scid.size());
  sockaddr_storage sa;
  const socklen_t salen = to_os_sockaddr(s_->remote, &sa);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto& key = core->server_config->token_key;
  const ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(
      token.data(), key.data(), key.size(), s_->version, reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen,
      &retry_scid, &odcid, endpoint_ts(core->clock.now()));
  if (tlen < 0) return std::unexpected(refused("retry token"));
  std::array<std::uint8_t, 256> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), s_->version, &dcid, &retry_scid, &odcid,
                                                   token.data(), static_cast<std::size_t>(tlen));
  if (n < 0) return std::unexpected(refused("retry packet"));
  core->send(s_->remote, std::span(buf.data(), static_cast<std::size_t>(n)));
  return {};
}

void Incoming::ignore() {
  auto core = std::move(core_);
  if (core) (void)core->settle(*s_);
}

// --- Endpoint --------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  core_->sock->clear_live_cid_check();
  // The task holds the core only weakly between rounds; ending it here
  // leaves running connections to their own tasks.
  core_->task.abort();
}

std::shared_ptr<Endpoint> Endpoint::start(boost::asio::io_context& ctx, kova_rt::Clock& clock,
                                          std::shared_ptr<PathSocket> socket, EndpointSettings settings,
                                          std::shared_ptr<const ServerConfig> server_config) {
  auto core = std::make_shared<detail::EndpointCore>(ctx, clock, std::move(socket), std::move(settings),
                                                     std::move(server_config));
  core->sock->set_live_cid_check([weak = std::weak_ptr<detail::EndpointCore>(core)](std::span<const std::uint8_t> d) {
    auto c = weak.lock();
    return c && c->live_direct_cid(d);
  });
  core->task = kova_rt::spawn(kova_rt::make_strand(ctx), detail::EndpointCore::run(core), "quic-endpoint");
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

boost::asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    auto ready = core->incoming.enable();
    {
      std::lock_guard lock(core->m);
      if (core->closed) co_return std::nullopt;
      if (!core->queue.empty()) {
        auto in = std::move(core->queue.front());
        core->queue.pop_front();
        co_return Incoming(core, std::move(in));
      }
    }
    co_await ready.wait();
  }
}

std::expected<std::shared_ptr<Driver>, ConnectError> Endpoint::connect(std::shared_ptr<const ClientConfig> config,
                                                                       const SocketAddr& remote,
                                                                       std::string server_name,
                                                                       std::optional<kova_rt::Strand> strand) {
  {
    std::lock_guard lock(core_->m);
    if (core_->closed) return std::unexpected(refused("endpoint closed"));
  }
  auto slot = core_->new_slot(server_name, remote);
  ConnectionOptions options;
  options.host = slot;
  if (!server_name.empty()) {
    if (auto t = core_->tokens.take(server_name)) options.token = std::move(*t);
  }
  auto conn = Connection::connect(std::move(config), core_->sock->local(), remote, core_->clock.now(),
                                  std::move(server_name), std::move(options));
  if (!conn) return std::unexpected(ConnectError{ConnectError::Other{conn.error().text()}});
  return core_->start_driver(slot, std::move(*conn), std::move(strand));
}

void Endpoint::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::vector<std::shared_ptr<detail::ConnSlot>> live;
  std::deque<std::shared_ptr<detail::IncomingState>> waiting;
  {
    std::lock_guard lock(core_->m);
    core_->closed = true;
    for (auto& w : core_->slots) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    waiting.swap(core_->queue);
  }
  for (auto& in : waiting) {
    if (core_->settle(*in)) core_->close_initial(*in, NGTCP2_CONNECTION_REFUSED);
  }
  for (auto& s : live) {
    // Each connection closes on its own strand.
    if (auto d = s->driver.lock()) {
      boost::asio::post(d->strand(), [d, code, text = Bytes(reason.begin(), reason.end())] { d->close(code, text); });
    }
  }
  core_->incoming.notify_waiters();
  core_->rx.notify_one();
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lock(core_->m);
  return core_->live_slots_locked();
}

std::size_t Endpoint::waiting_requests() const {
  std::lock_guard lock(core_->m);
  return core_->pending.size();
}

TokenStore& Endpoint::tokens() { return core_->tokens; }
const std::shared_ptr<PathSocket>& Endpoint::socket() const { return core_->sock; }

boost::asio::awaitable<void> Endpoint::shutdown() { co_await core_->task.shutdown(); }

}  // namespace kova_net::quic
