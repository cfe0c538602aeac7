// The kept registry: the daemon-wide record of what a viewer leaves running
// when its connection ends. A plain session's entry is filed under the
// 16-byte terminal service id the host hands its viewer; a kova session's
// entry under its 32-byte handle. Each entry holds the entry's kept terminals,
// whose output keeps collecting in a replay buffer while no viewer is
// attached, so a later connection can pick them up again.
//
// One mutex (the registry lock) guards the map. Lock order: the kova session
// table lock, then the registry lock, then a terminal's own locks (replay,
// output sink, event sink, exit; replay before output sink when a stream
// attaches, the only time those two nest). Nothing waits while the registry lock is
// held; the only sends under it are close commands on unbounded queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/host/desktop_records.hpp"

namespace kova_trust {
class RandomSource;
}

namespace kova_session {

using Bytes = std::vector<std::uint8_t>;
// One chunk of terminal output or input.
using TerminalChunk = std::vector<std::uint8_t>;

// The newest output of a terminal, at most kCapacity bytes, kept as a ring so
// that trimming never moves the kept bytes. Thread-safe.
class ReplayBuffer {
 public:
  static constexpr std::size_t kCapacity = 262'144;

  // Appends `bytes`, dropping the oldest bytes beyond kCapacity. Returns the
  // number of bytes ever appended, this call included.
  std::uint64_t append(std::span<const std::uint8_t> bytes);
  std::size_t size() const;

  struct Snapshot {
    Bytes bytes;                // oldest first
    std::uint64_t written = 0;  // bytes ever appended when it was taken
  };
  Snapshot snapshot() const;
  // The snapshot, with `f(written)` run before the buffer is unlocked: a
  // stream attaching there sees every later append.
  template <class F>
  Snapshot snapshot_then(F&& f) const {
    std::lock_guard lock(m_);
    auto s = snapshot_locked();
    f(s.written);
    return s;
  }

 private:
  Snapshot snapshot_locked() const;

  mutable std::mutex m_;
  Bytes ring_;             // grows to kCapacity, then wraps
  std::size_t start_ = 0;  // index of the oldest byte once ring_ is full
  std::uint64_t written_ = 0;
};

// Where a terminal's live output goes: the bounded queue of the viewer's
// terminal stream, when one is attached. `from` is the replay offset at which
// that stream's live output starts (what lies before it was handed over as
// the replay), so a chunk is neither lost nor sent twice around an attach.
struct OutputSink {
  std::mutex m;
  std::optional<kova_rt::mpsc::Sender<TerminalChunk>> sender;
  std::uint64_t from = 0;
};

// Where a terminal's events go: the forwarder of the session that owns it now.
struct EventSink {
  std::mutex m;
  std::optional<kova_rt::mpsc::Sender<TerminalNotice>> sender;
};

struct ExitStatus {
  std::mutex m;
  std::optional<std::int32_t> code;
};

// The terminal's input side; the lock keeps two writers' bytes apart.
struct TerminalInput {
  explicit TerminalInput(kova_rt::mpsc::Sender<TerminalChunk> s) : sender(std::move(s)) {}
  kova_rt::Mutex lock;
  kova_rt::mpsc::Sender<TerminalChunk> sender;
};

// A kept terminal. The entry's map holds one reference to each member, the
// terminal's pump and relay hold the others. Dropping the record drops the
// entry's command sender, which ends the terminal.
struct KeptTerminal {
  kova_rt::mpsc::Sender<kova::v1::TerminalCommand> commands;
  std::shared_ptr<TerminalInput> input;
  std::shared_ptr<ReplayBuffer> replay;
  std::shared_ptr<OutputSink> output_sink;
  std::shared_ptr<EventSink> event_sink;
  std::shared_ptr<ExitStatus> exit;
  // Opened on its connection's own room while the shares were full: it
  // lives as long as that connection and is never kept past it.
  bool session_room = false;
};

struct KeptEntry {
  Bytes key;                             // 16 bytes (plain) or 32 (kova)
  kova_rt::Instant since;                // creation, then each last detach
  std::shared_ptr<const Bytes> owner;    // viewer identity of the creator
  std::map<std::uint32_t, KeptTerminal> terminals;
  std::uint32_t attached = 0;            // connections using the entry
  bool persist = false;                  // keep terminals past the connection
  bool kova = false;
  std::uint32_t opening = 0;             // terminals being opened for the entry

  // Sends close to every kept terminal and drops the records.
  void close_terminals();
  // The same for the terminals opened on the connection's own room.
  void close_session_room_terminals();
};

// What attach and insert give the session: the terminal service id it tells
// the viewer, and the key of its entry.
struct KeptKeys {
  Bytes service_id;
  Bytes key;
};

// A read-only copy of an entry, for callers outside the lock.
struct KeptEntryView {
  kova_rt::Instant since;
  std::uint32_t attached = 0;
  bool persist = false;
  bool kova = false;
  std::vector<std::uint32_t> terminals;
};

// Why a terminal may not be opened. Each shell holds descriptors and memory
// in the daemon for as long as it is kept (a day for a persisted one), so
// one entry, one viewer key and the whole host each hold a bounded number.
// Keys cost a viewer nothing, though: a viewer past those shares (or another
// one, once a few keys have taken the host's) still gets the small room each
// connected entry has of its own, for as long as its connection lasts.
enum class TerminalLimit : std::uint8_t {
  Entry,   // the entry holds kMaxTerminalsPerEntry, kept or opening
  Host,    // the registry holds kMaxTerminalsPerHost
  Viewer,  // the entries of the owner's key hold kMaxTerminalsPerViewer
};
// The text a viewer's TerminalEvent.open_failed carries for `limit`.
std::string_view terminal_limit_text(TerminalLimit limit);

// Where an opening terminal found its place: within the shares (kept like any
// other) or in its connection's own room (closed when the connection ends).
enum class TerminalRoom : std::uint8_t { Shared, Session };

class KeptRegistry {
 public:
  // A detached plain entry lives this long after its last connection.
  static constexpr std::chrono::seconds kDetachedLifetime{86'400};
  static constexpr std::size_t kServiceIdSize = 16;
  // Terminals kept or being opened, per entry and in the whole registry.
  static constexpr std::size_t kMaxTerminalsPerEntry = 32;
  static constexpr std::size_t kMaxTerminalsPerHost = 128;
  // The share of one viewer key (the owner of the entries), over all its
  // entries, so that one key cannot take every terminal of the host.
  static constexpr std::size_t kMaxTerminalsPerViewer = kMaxTerminalsPerHost / 4;
  // What an entry with a connection may always hold, past the shares: the
  // host then holds at most this much more per connected entry (the viewer
  // limit bounds those), and none of it outlives its connection, so no
  // number of keys or sessions can take it from the next viewer.
  static constexpr std::size_t kSessionRoom = 4;

  // `random` must outlive the registry.
  explicit KeptRegistry(kova_trust::RandomSource& random);
  KeptRegistry(const KeptRegistry&) = delete;
  KeptRegistry& operator=(const KeptRegistry&) = delete;

  // The registry of this process, made on first use over the system random
  // source.
  static const std::shared_ptr<KeptRegistry>& process();

  // For a session that joins no kova session: reattaches the detached plain
  // entry under `service_id` when `owner` is its (non-empty) owner, else makes
  // a fresh entry under 16 new random bytes. Fails only when the random
  // source does.
  [[nodiscard]] std::expected<KeptKeys, ErrorKind> attach(std::span<const std::uint8_t> service_id,
                                                          std::shared_ptr<const Bytes> owner, kova_rt::Instant now);
  // For a session that joined a kova session: attaches to (or makes) the kova
  // entry under `handle`; the service id is the viewer's kova id.
  KeptKeys insert(std::span<const std::uint8_t> handle, std::span<const std::uint8_t> kova_id,
                  std::shared_ptr<const Bytes> owner, kova_rt::Instant now);
  // The end of one connection of the entry under `key`.
  void detach(std::span<const std::uint8_t> key, kova_rt::Instant now);
  // Removes the entry and closes its terminals (the end of a kova session).
  void remove(std::span<const std::uint8_t> key);

  // Ids of the entry's kept terminals other than `id`, ascending; empty when
  // the entry is missing. Terminals opened on a connection's own room end
  // with it and are not kept: they are neither listed nor counted.
  std::vector<std::uint32_t> lookup(std::span<const std::uint8_t> key, std::uint32_t id) const;
  // Ids of the kept terminals of the entry under `handle`, leaving out
  // `except` (0xFFFFFFFF leaves out nothing); empty for an unknown handle.
  std::vector<std::uint32_t> kept_terminals(std::span<const std::uint8_t> handle,
                                            std::uint32_t except = 0xFFFF'FFFF) const {
    return lookup(handle, except);
  }
  // Number of kept terminals of the entry, saturating; 0 when it is missing.
  std::uint32_t kept_terminal_count(std::span<const std::uint8_t> key) const;
  std::optional<KeptEntryView> view(std::span<const std::uint8_t> key) const;

  // Terminal operations of the sessions, each under the registry lock.
  // Counts one terminal being opened for the entry under `key`, unless the
  // entry, its owner's share or the registry is full (kept and opening
  // terminals alike; entries without an owner count in no share) and the
  // entry has no connection or already holds kSessionRoom. Every
  // success is undone by one release_opening, once the terminal is filed
  // or has failed. A missing entry has room (its terminal is dropped when
  // it is filed).
  [[nodiscard]] std::expected<TerminalRoom, TerminalLimit> reserve_opening(std::span<const std::uint8_t> key);
  void release_opening(std::span<const std::uint8_t> key);
  // Files `terminal` under `id`, replacing (and ending) an earlier one; false
  // when the entry is gone, and then the record is dropped (ending it).
  bool put_terminal(std::span<const std::uint8_t> key, std::uint32_t id, KeptTerminal terminal);
  bool holds_terminal(std::span<const std::uint8_t> key, std::uint32_t id) const;
  // Removes the record; with `send_close` the terminal is told to close.
  bool remove_terminal(std::span<const std::uint8_t> key, std::uint32_t id, bool send_close);
  void close_terminals(std::span<const std::uint8_t> key);
  void set_persist(std::span<const std::uint8_t> key, bool persist);
  std::optional<kova_rt::mpsc::Sender<kova::v1::TerminalCommand>> commands_of(std::span<const std::uint8_t> key,
                                                                             std::uint32_t id) const;
  // Points the terminal's events at `sink` (dropping the previous one) and
  // gives the current length of its replay; none when it is not kept.
  std::optional<std::uint64_t> set_event_sink(std::span<const std::uint8_t> key, std::uint32_t id,
                                              kova_rt::mpsc::Sender<TerminalNotice> sink);

  // A viewer's terminal stream attaches: the terminal's live output goes to
  // `output` from now on, and the caller gets the replay to send first and
  // the terminal's input. None when the terminal is not kept.
  struct StreamAttach {
    Bytes replay;
    std::shared_ptr<TerminalInput> input;
  };
  std::optional<StreamAttach> attach_output(std::span<const std::uint8_t> key, std::uint32_t id,
                                            kova_rt::mpsc::Sender<TerminalChunk> output);

 private:
  KeptEntry* find_locked(std::span<const std::uint8_t> key);
  const KeptEntry* find_locked(std::span<const std::uint8_t> key) const;
  void purge_stale_locked(kova_rt::Instant now);

  kova_trust::RandomSource& random_;
  mutable std::mutex m_;
  std::map<Bytes, KeptEntry> entries_;
};

}  // namespace kova_session
