// A session's kept terminals: opening them through the terminal service,
// filing them in the kept registry, reattaching them after a reconnect, and
// the three tasks that move a kept terminal's data:
//
// - the output pump reads the terminal's output into its replay buffer and on
//   to the viewer's terminal stream while one is attached (waiting when that
//   stream's bounded queue is full, so a stalled viewer stalls the terminal);
// - the event relay hands the terminal's events to the forwarder of whichever
//   session owns the terminal now, and drops the record when it exits;
// - the forwarder turns events into HostMessage.terminal on the session's
//   outbound queue.
//
// The pump and the relay outlive the session that started them; the
// forwarder is a feature task of its session and ends when its queue closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/desktop_records.hpp"
#include "kova_session/kept/kept_registry.hpp"

namespace kova_session {

// Output is read and forwarded in pieces of at most this many bytes.
inline constexpr std::size_t kTerminalReadSize = 16'384;

// One terminal being opened, counted against its entry's and the host's
// bounds (KeptRegistry::reserve_opening) until this is dropped: after the
// terminal was filed, or when its opening failed.
class TerminalOpening {
 public:
  TerminalOpening() = default;
  TerminalOpening(std::shared_ptr<KeptRegistry> registry, Bytes key, TerminalRoom room = TerminalRoom::Shared)
      : registry_(std::move(registry)), key_(std::move(key)), room_(room) {}
  TerminalOpening(TerminalOpening&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)), room_(other.room_) {}
  TerminalOpening& operator=(TerminalOpening&& other) noexcept {
    if (this != &other) {
      release();
      registry_ = std::exchange(other.registry_, nullptr);
      key_ = std::move(other.key_);
      room_ = other.room_;
    }
    return *this;
  }
  ~TerminalOpening() { release(); }

  TerminalRoom room() const { return room_; }

 private:
  void release() {
    if (registry_) std::exchange(registry_, nullptr)->release_opening(key_);
  }

  std::shared_ptr<KeptRegistry> registry_;
  Bytes key_;
  TerminalRoom room_ = TerminalRoom::Shared;
};

// A terminal the service opened, on its way back to the session's main loop.
struct OpenedKeptTerminal {
  std::uint32_t id = 0;
  OpenedTerminal terminal;
  TerminalOpening opening;
};

// Posts an item to the session's inbox; false once the inbox is closed.
template <class T>
using InboxPost = std::function<bool(T)>;

// The task started for TerminalCommand.open when no kept terminal has the id:
// opens the terminal through the user's worker (none: "terminal.unavailable") and
// posts it to the inbox, or queues TerminalEvent.open_failed on `outbound`.
// `opening` travels with the terminal to the inbox.
boost::asio::awaitable<void> open_terminal_task(std::uint32_t id, kova::v1::TerminalOpen request,
                                                std::shared_ptr<WorkerLink> worker,
                                                InboxPost<OpenedKeptTerminal> inbox,
                                                kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound,
                                                TerminalOpening opening = {});

// The pump: output into `replay` and on to the attached stream, if any.
boost::asio::awaitable<void> kept_terminal_output_task(kova_rt::mpsc::Receiver<TerminalChunk> reader,
                                                       std::shared_ptr<ReplayBuffer> replay,
                                                       std::shared_ptr<OutputSink> output_sink);

// The relay: events to the current owner's forwarder; on exit the record
// leaves the entry under `key`.
boost::asio::awaitable<void> run_kept_terminal(std::shared_ptr<KeptRegistry> registry, Bytes key,
                                               kova_rt::mpsc::Receiver<TerminalNotice> events,
                                               std::shared_ptr<ExitStatus> exit,
                                               std::shared_ptr<EventSink> event_sink, std::uint32_t id);

// The forwarder: each event as HostMessage.terminal for terminal `id`.
boost::asio::awaitable<void> terminal_forwarder(std::uint32_t id, kova_rt::mpsc::Receiver<TerminalNotice> events,
                                                kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound);

// The kept-terminal side of one session: its registry key, the service id
// its viewer was given and the terminals it reattached. Lives in the session
// and is used only from the session's strand.
class SessionTerminals {
 public:
  // `executor` runs the pumps and relays (they outlive the session);
  // `feature_tasks` holds the forwarders and must outlive this object's use.
  SessionTerminals(std::shared_ptr<KeptRegistry> registry, KeptKeys keys,
                   kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound, boost::asio::any_io_executor executor,
                   kova_rt::TaskSet& feature_tasks);

  const Bytes& service_id() const { return keys_.service_id; }
  const Bytes& key() const { return keys_.key; }
  const std::shared_ptr<KeptRegistry>& registry() const { return registry_; }
  const std::set<std::uint32_t>& reattached() const { return reattached_; }

  // True when TerminalCommand.open for `id` reattaches rather than opens.
  bool is_kept(std::uint32_t id) const;
  // Room for one more terminal of this session, or the bound that is reached.
  [[nodiscard]] std::expected<TerminalOpening, TerminalLimit> reserve_opening();

  // The open result arrived; `terminal_permitted` is the session's current
  // `terminal` permission.
  void start_kept_terminal(std::uint32_t id, OpenedTerminal opened, bool terminal_permitted,
                           TerminalRoom room = TerminalRoom::Shared);
  void reattach_kept_terminal(std::uint32_t id);
  void close_kept_terminal(std::uint32_t id);
  void set_persist(bool persist);
  // Passes `command` (resize or anything not handled above) on unchanged.
  void resize_kept_terminal(kova::v1::TerminalCommand command);
  // The `terminal` permission went off: every kept terminal closes.
  void close_terminals();
  // End of the session: the registry entry is detached.
  void detach(kova_rt::Instant now);

  void send_terminal_opened(std::uint32_t id, std::uint64_t replay_bytes);

 private:
  kova_rt::mpsc::Sender<TerminalNotice> spawn_forwarder(std::uint32_t id);

  std::shared_ptr<KeptRegistry> registry_;
  KeptKeys keys_;
  kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound_;
  boost::asio::any_io_executor executor_;
  kova_rt::TaskSet& feature_tasks_;
  std::set<std::uint32_t> reattached_;
};

}  // namespace kova_session
