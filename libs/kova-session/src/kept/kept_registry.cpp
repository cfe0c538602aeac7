/*
 * Keeps terminals running while viewers come and go, in a table of entries keyed by a random
 * service id or a handle the caller supplies. A connection gets its keys from attach or insert,
 * reserves room before it opens a terminal, stores the opened one with put_terminal and gives the
 * entry back with detach. One mutex, m_, guards the table, and the helpers ending in _locked
 * expect it held. The replay and sink mutexes are taken inside it, in the order registry, replay,
 * sink. Output and notices reach the viewer through sinks that can be swapped while the terminal
 * runs.
 */
#include "kova_session/kept/kept_registry.hpp"

#include <algorithm>
#include <limits>

#include "fresh_key.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_session {

namespace {

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

void send_close(kova_rt::mpsc::Sender<kova::v1::TerminalCommand>& commands, std::uint32_t id) {
  kova::v1::TerminalCommand close;
  close.set_terminal(id);
  close.set_close(true);
  (void)commands.try_send(std::move(close));  // a terminal that is gone needs no close
}

// Cuts the terminals loose from the connection that ended: its stream and its
// forwarder end, the terminals keep running and collecting output.
void drop_sinks(KeptEntry& entry) {
  for (auto& [id, t] : entry.terminals) {
    {
      // The output task copies the sender under this same mutex, so after the reset it may still
      // finish a send on its copy but finds no sink for the next piece.
      std::lock_guard lock(t.output_sink->m);
      t.output_sink->sender.reset();
    }
    std::lock_guard lock(t.event_sink->m);
    t.event_sink->sender.reset();
  }
}

}  // namespace

std::string_view terminal_limit_text(TerminalLimit limit) {
  switch (limit) {
    case TerminalLimit::Entry: return "terminal.session_limit";
    case TerminalLimit::Host: return "terminal.host_limit";
    case TerminalLimit::Viewer: return "terminal.viewer_limit";
  }
  // Reached only for a value outside the enumerators; without it such a call would run off the end
  // of the function, which is undefined behaviour.
  return "terminal.host_limit";
}

// ReplayBuffer

std::uint64_t ReplayBuffer::append(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(m_);
  // Counts the bytes ever appended, not those still held, so the result is the stream offset just
  // past this piece. The output task subtracts the piece's size from it to get where the piece
  // began.
  written_ += bytes.size();
  // A piece that fills the ring by itself replaces it: its last kCapacity bytes stay, with the
  // oldest at index 0.
  if (bytes.size() >= kCapacity) {
    ring_.assign(bytes.end() - kCapacity, bytes.end());
    start_ = 0;
    return written_;
  }
  // start_ moves only once the ring is full, so until then adding at the end keeps the bytes in
  // order. With a capacity of 8, 6 bytes held and 5 coming in, grow is 2 and the other 3 overwrite
  // indexes 0 to 2, leaving start_ at 3.
  const std::size_t grow = std::min(bytes.size(), kCapacity - ring_.size());
  ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + grow);
  // The rest overwrites the oldest bytes, in at most two runs.
  for (auto rest = bytes.subspan(grow); !rest.empty();) {
    // A run stops at the end of the ring. With a capacity of 8, start_ at 6 and 5 bytes left, the
    // first run writes 2 bytes and wraps start_ to 0, the second writes 3 and leaves it at 3.
    const std::size_t run = std::min(rest.size(), kCapacity - start_);
    std::copy_n(rest.begin(), run, ring_.begin() + start_);
    start_ = (start_ + run) % kCapacity;
    rest = rest.subspan(run);
  }
  return written_;
}

std::size_t ReplayBuffer::size() const {
  std::lock_guard lock(m_);
  return ring_.size();
}

ReplayBuffer::Snapshot ReplayBuffer::snapshot() const {
  std::lock_guard lock(m_);
  return snapshot_locked();
}

// Expects m_ held, so that the bytes and `written` belong to the same moment. The oldest byte sits
// at start_, hence the tail is copied before the head: with 8 bytes and start_ at 3, indexes 3 to
// 7 come first, then 0 to 2.
ReplayBuffer::Snapshot ReplayBuffer::snapshot_locked() const {
  Snapshot s;
  s.written = written_;
  s.bytes.reserve(ring_.size());
  s.bytes.insert(s.bytes.end(), ring_.begin() + start_, ring_.end());
  s.bytes.insert(s.bytes.end(), ring_.begin(), ring_.begin() + start_);
  return s;
}

// KeptEntry

void KeptEntry::close_terminals() {
  // Takes the map out before sending, so the entry is already empty while the closes go out; the
  // clear is there because a moved-from map has no guaranteed content. The records are destroyed
  // when `closing` goes out of scope.
  auto closing = std::move(terminals);
  terminals.clear();
  for (auto& [id, t] : closing) send_close(t.commands, id);
}

// Ends just the terminals that were granted room past the shared limits; those opened within the
// limits stay in the entry.
void KeptEntry::close_session_room_terminals() {
  for (auto it = terminals.begin(); it != terminals.end();) {
    if (it->second.session_room) {
      send_close(it->second.commands, it->first);
      it = terminals.erase(it);
    } else {
      ++it;
    }
  }
}

// KeptRegistry

KeptRegistry::KeptRegistry(kova_trust::RandomSource& random) : random_(random) {}

const std::shared_ptr<KeptRegistry>& KeptRegistry::process() {
  // The static is built once, on first use, even when several threads call at the same time.
  static const auto registry = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  return registry;
}

KeptEntry* KeptRegistry::find_locked(std::span<const std::uint8_t> key) {
  auto it = entries_.find(to_bytes(key));
  return it == entries_.end() ? nullptr : &it->second;
}

const KeptEntry* KeptRegistry::find_locked(std::span<const std::uint8_t> key) const {
  auto it = entries_.find(to_bytes(key));
  return it == entries_.end() ? nullptr : &it->second;
}

// Runs at the start of attach and insert and on no timer, so an entry past its lifetime stays
// until the next such call. Kova entries are skipped whatever their age: the session table ends
// them through remove.
void KeptRegistry::purge_stale_locked(kova_rt::Instant now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& e = it->second;
    // A `since` after `now` counts as no time passed.
    if (!e.kova && e.attached == 0 && e.since <= now && now - e.since >= kDetachedLifetime) {
      e.close_terminals();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes over a detached entry if the viewer proves to be its owner, and otherwise makes a new one
// under a random key. An unknown id, another owner or an entry in use is no error, it just leads
// to the new entry; only a failed draw is reported. Both returned keys hold the same bytes here,
// unlike in insert.
std::expected<KeptKeys, ErrorKind> KeptRegistry::attach(std::span<const std::uint8_t> service_id,
                                                        std::shared_ptr<const Bytes> owner, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  purge_stale_locked(now);
  // An empty owner proves nothing: without this check any viewer without a
  // key that learnt a service id could take over the terminals behind it.
  if (owner && !owner->empty()) {
    // Asking for attached == 0 gives a second connection with the same owner its own entry instead
    // of letting it take the sinks of the first.
    if (auto* e = find_locked(service_id); e && e->owner && *e->owner == *owner && e->attached == 0 && !e->kova) {
      e->attached = 1;
      return KeptKeys{to_bytes(service_id), to_bytes(service_id)};
    }
  }
  Bytes key(kServiceIdSize);
  // Drawn with m_ held, so a key found free is still free when the entry is added below.
  if (auto r = detail::draw_fresh_key(random_, key,
                                      [&](std::span<const std::uint8_t> k) { return find_locked(k) != nullptr; });
      !r) {
    return std::unexpected(r.error());
  }
  KeptEntry e;
  e.key = key;
  e.since = now;
  e.owner = std::move(owner);
  e.attached = 1;
  entries_.emplace(key, std::move(e));
  return KeptKeys{key, key};
}

// Adds a connection to the entry of a kova session, or makes that entry on the first join. The
// viewer is told the kova id as its service id, while the registry goes on using the handle as the
// key.
KeptKeys KeptRegistry::insert(std::span<const std::uint8_t> handle, std::span<const std::uint8_t> kova_id,
                              std::shared_ptr<const Bytes> owner, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  purge_stale_locked(now);
  if (auto* e = find_locked(handle)) {
    // The join was authorised by the kova session table; the owner is not
    // compared here.
    ++e->attached;
  } else {
    KeptEntry n;
    n.key = to_bytes(handle);
    n.since = now;
    n.owner = std::move(owner);
    n.attached = 1;
    n.persist = true;
    n.kova = true;
    entries_.emplace(n.key, std::move(n));
  }
  return KeptKeys{to_bytes(kova_id), to_bytes(handle)};
}

void KeptRegistry::detach(std::span<const std::uint8_t> key, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  auto it = entries_.find(to_bytes(key));
  if (it == entries_.end()) return;
  auto& e = it->second;
  // The count from before the decrement tells the last connection from the others: with 2
  // attached, `before` is 2 and a kova entry is left as it is; with 1, the code below runs. The
  // check against zero keeps an unsigned count from wrapping.
  const std::uint32_t before = e.attached;
  if (e.attached > 0) --e.attached;
  if (e.kova && before > 1) return;  // other connections still use it
  // What the connection held past the shares goes with it, and counts for
  // nothing kept: an entry left with no terminal is not kept.
  e.close_session_room_terminals();
  // A kova entry stays even without terminals, because its session may be joined again. A plain
  // one needs both persist and a terminal left over. Setting `since` starts the detached lifetime
  // that purge_stale_locked measures.
  if (e.kova || (e.persist && !e.terminals.empty())) {
    e.since = now;
    drop_sinks(e);
    return;
  }
  e.close_terminals();
  entries_.erase(it);
}

// Ends the entry whatever its attached count; a later detach for the same key finds nothing and
// returns.
void KeptRegistry::remove(std::span<const std::uint8_t> key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(to_bytes(key));
  if (it == entries_.end()) return;
  it->second.close_terminals();
  entries_.erase(it);
}

// Lists the other terminals a viewer could come back to. Those in session room are left out
// because they end with the connection, and an unknown key gives an empty list.
std::vector<std::uint32_t> KeptRegistry::lookup(std::span<const std::uint8_t> key, std::uint32_t id) const {
  std::lock_guard lock(m_);
  std::vector<std::uint32_t> out;
  if (const auto* e = find_locked(key)) {
    for (const auto& [tid, t] : e->terminals) {
      if (tid != id && !t.session_room) out.push_back(tid);
    }
  }
  return out;
}

std::uint32_t KeptRegistry::kept_terminal_count(std::span<const std::uint8_t> key) const {
  std::lock_guard lock(m_);
  const auto* e = find_locked(key);
  if (!e) return 0;
  const auto kept = std::ranges::count_if(e->terminals, [](const auto& t) { return !t.second.session_room; });
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(static_cast<std::size_t>(kept), std::numeric_limits<std::uint32_t>::max()));
}

std::optional<KeptEntryView> KeptRegistry::view(std::span<const std::uint8_t> key) const {
  std::lock_guard lock(m_);
  const auto* e = find_locked(key);
  if (!e) return std::nullopt;
  KeptEntryView v{e->since, e->attached, e->persist, e->kova, {}};
  for (const auto& [id, t] : e->terminals) v.terminals.push_back(id);
  return v;
}

bool KeptRegistry::put_terminal(std::span<const std::uint8_t> key, std::uint32_t id, KeptTerminal terminal) {
  // Locals are destroyed in reverse order, so declaring this before the lock is what delays its
  // destruction until m_ is free. A record replaced under the same id is dropped without a close
  // command.
  std::optional<KeptTerminal> dropped;  // released outside the lock
  std::lock_guard lock(m_);
  auto* e = find_locked(key);
  if (!e) {
    dropped.emplace(std::move(terminal));
    return false;
  }
  if (auto it = e->terminals.find(id); it != e->terminals.end()) {
    dropped.emplace(std::move(it->second));
    it->second = std::move(terminal);
  } else {
    e->terminals.emplace(id, std::move(terminal));
  }
  return true;
}

// Claims a place before the terminal exists. Shared room counts against the viewer and host
// limits; when one of those is full, an attached connection may still get a few terminals in
// session room, which detach closes.
std::expected<TerminalRoom, TerminalLimit> KeptRegistry::reserve_opening(std::span<const std::uint8_t> key) {
  std::lock_guard lock(m_);
  auto* e = find_locked(key);
  // Without an owner `owned` stays 0, so such a viewer is not measured against what other entries
  // hold.
  const Bytes* owner = e && e->owner && !e->owner->empty() ? e->owner.get() : nullptr;
  std::size_t total = 0;
  std::size_t owned = 0;
  for (const auto& [k, other] : entries_) {
    // Openings under way count like open terminals; otherwise several opens started together could
    // each see the last free place and pass the limit.
    const std::size_t held = other.terminals.size() + other.opening;
    total += held;
    if (owner && other.owner && *other.owner == *owner) owned += held;
  }
  const std::size_t held = e ? e->terminals.size() + e->opening : 0;
  // Checked first and without exception: session room does not lift the limit per entry.
  if (held >= kMaxTerminalsPerEntry) return std::unexpected(TerminalLimit::Entry);
  std::optional<TerminalLimit> full;
  // The viewer limit is tested before the host limit, so it is the one reported when both are
  // full.
  if (owned >= kMaxTerminalsPerViewer) {
    full = TerminalLimit::Viewer;
  } else if (total >= kMaxTerminalsPerHost) {
    full = TerminalLimit::Host;
  }
  if (!full) {
    if (e) ++e->opening;
    return TerminalRoom::Shared;
  }
  // `held` covers both kinds of terminal, so session room helps an entry that has few or none, not
  // one that already holds kSessionRoom of them under the shared limits.
  if (e && e->attached > 0 && held < kSessionRoom) {
    ++e->opening;
    return TerminalRoom::Session;
  }
  return std::unexpected(*full);
}

// Undoes the count made by reserve_opening. The check against zero keeps a surplus release from
// taking the count below it.
void KeptRegistry::release_opening(std::span<const std::uint8_t> key) {
  std::lock_guard lock(m_);
  // An entry removed meanwhile took its count with it.
  if (auto* e = find_locked(key); e && e->opening > 0) --e->opening;
}

bool KeptRegistry::holds_terminal(std::span<const std::uint8_t> key, std::uint32_t id) const {
  std::lock_guard lock(m_);
  const auto* e = find_locked(key);
  return e && e->terminals.contains(id);
}

// Returns whether the terminal was there. `close` is false when it has already exited by itself,
// and true when it must be told to end before its record goes.
bool KeptRegistry::remove_terminal(std::span<const std::uint8_t> key, std::uint32_t id, bool close) {
  std::lock_guard lock(m_);
  auto* e = find_locked(key);
  if (!e) return false;
  auto it = e->terminals.find(id);
  if (it == e->terminals.end()) return false;
  if (close) send_close(it->second.commands, id);
  e->terminals.erase(it);
  return true;
}

void KeptRegistry::close_terminals(std::span<const std::uint8_t> key) {
  std::lock_guard lock(m_);
  if (auto* e = find_locked(key)) e->close_terminals();
}

// Ignored for kova entries, which insert creates with persist set and whose lifetime the session
// table decides.
void KeptRegistry::set_persist(std::span<const std::uint8_t> key, bool persist) {
  std::lock_guard lock(m_);
  if (auto* e = find_locked(key); e && !e->kova) e->persist = persist;
}

// Hands out a copy of the sender, so the caller can send without holding m_.
std::optional<kova_rt::mpsc::Sender<kova::v1::TerminalCommand>> KeptRegistry::commands_of(
    std::span<const std::uint8_t> key, std::uint32_t id) const {
  std::lock_guard lock(m_);
  const auto* e = find_locked(key);
  if (!e) return std::nullopt;
  auto it = e->terminals.find(id);
  if (it == e->terminals.end()) return std::nullopt;
  return it->second.commands;
}

// Points the terminal's notices at a new connection and returns how many bytes the replay holds at
// that moment. With an unknown key or id the new sink is simply dropped.
std::optional<std::uint64_t> KeptRegistry::set_event_sink(std::span<const std::uint8_t> key, std::uint32_t id,
                                                          kova_rt::mpsc::Sender<TerminalNotice> sink) {
  std::optional<kova_rt::mpsc::Sender<TerminalNotice>> previous;  // released outside the locks
  std::lock_guard lock(m_);
  auto* e = find_locked(key);
  if (!e) return std::nullopt;
  auto it = e->terminals.find(id);
  if (it == e->terminals.end()) return std::nullopt;
  {
    std::lock_guard sink_lock(it->second.event_sink->m);
    previous = std::exchange(it->second.event_sink->sender, std::move(sink));
  }
  return it->second.replay->size();
}

std::optional<KeptRegistry::StreamAttach> KeptRegistry::attach_output(std::span<const std::uint8_t> key,
                                                                      std::uint32_t id,
                                                                      kova_rt::mpsc::Sender<TerminalChunk> output) {
  // Declared ahead of the lock so that the replaced stream's sender is destroyed after m_ and the
  // two inner locks are released.
  std::optional<kova_rt::mpsc::Sender<TerminalChunk>> previous;
  std::lock_guard lock(m_);
  auto* e = find_locked(key);
  if (!e) return std::nullopt;
  auto it = e->terminals.find(id);
  if (it == e->terminals.end()) return std::nullopt;
  auto& t = it->second;
  // The sink is set while the replay is still locked: a piece appended after
  // the snapshot finds it, one appended before is skipped by its offset.
  auto replay = t.replay->snapshot_then([&](std::uint64_t written) {
    std::lock_guard sink_lock(t.output_sink->m);
    previous = std::exchange(t.output_sink->sender, std::move(output));
    t.output_sink->from = written;
  });
  return StreamAttach{std::move(replay.bytes), t.input};
}

}  // namespace kova_session
