/*
 * Runs the life of a kept terminal. One task moves its output into the replay and to the attached
 * stream, a second relays its notices, and a forwarder made for the connection turns those notices
 * into host messages. SessionTerminals is the connection's side: it reserves room, starts or
 * reattaches terminals and passes commands to the registry under its own key. The first two tasks
 * look up the current sink for each item, so a viewer can leave or be replaced without restarting
 * them.
 */
#include "kova_session/kept/kept_terminal.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace kova_session {

namespace {

// False once the outbound queue is closed; the event is dropped then.
bool queue_terminal_event(kova_rt::mpsc::Sender<kova::v1::HostMessage>& outbound, kova::v1::TerminalEvent event) {
  kova::v1::HostMessage message;
  message.set_terminal(std::move(event));
  return outbound.try_send(std::move(message)).has_value();
}

}  // namespace

// The reservation lives in the coroutine's frame while the worker opens the terminal, and on
// success travels on with it to the inbox. Without a worker the viewer gets the default failure
// text, otherwise the worker's own error.
boost::asio::awaitable<void> open_terminal_task(std::uint32_t id, kova::v1::TerminalOpen request,
                                                std::shared_ptr<WorkerLink> worker,
                                                InboxPost<OpenedKeptTerminal> inbox,
                                                kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound,
                                                TerminalOpening opening) {
  std::string failure = "terminal.unavailable";
  if (worker) {
    auto opened = co_await worker->open_terminal(id, std::move(request));
    if (opened) {
      // A closed inbox drops the terminal, which ends it.
      (void)inbox(OpenedKeptTerminal{id, std::move(*opened), std::move(opening)});
      co_return;
    }
    failure = opened.error().display();
  }
  kova::v1::TerminalEvent event;
  event.set_terminal(id);
  event.set_open_failed(std::move(failure));
  (void)queue_terminal_event(outbound, std::move(event));
}

// Runs until the terminal's output ends, whether or not a viewer is attached. Large chunks are cut
// to at most kTerminalReadSize, and each piece is stored before it is sent.
boost::asio::awaitable<void> kept_terminal_output_task(kova_rt::mpsc::Receiver<TerminalChunk> reader,
                                                       std::shared_ptr<ReplayBuffer> replay,
                                                       std::shared_ptr<OutputSink> output_sink) {
  for (;;) {
    auto chunk = co_await reader.recv();
    if (!chunk || chunk->empty()) break;  // end of output; a read error counts the same
    std::span<const std::uint8_t> rest(*chunk);
    while (!rest.empty()) {
      auto piece = rest.first(std::min(rest.size(), kTerminalReadSize));
      rest = rest.subspan(piece.size());
      // The append must come before the sink is read. In the other order, a stream attaching in
      // between would get a snapshot without this piece, while this task, having seen the old
      // sink, would not send it there either.
      const std::uint64_t end = replay->append(piece);
      const std::uint64_t begin = end - piece.size();
      // Copied out so that the mutex is not held across the co_await below; holding it would block
      // attaching and detaching for as long as the send waits.
      std::optional<kova_rt::mpsc::Sender<TerminalChunk>> sink;
      std::uint64_t from = 0;
      {
        std::lock_guard lock(output_sink->m);
        sink = output_sink->sender;
        from = output_sink->from;
      }
      // A stream that attached after this piece went into the replay got it
      // there; one that attached in the middle of it gets only the rest.
      if (!sink || from >= end) continue;
      // For a piece covering offsets 100 to 110, a `from` of 90 sends the whole piece, 104 skips 4
      // bytes and sends the last 6, and 110 was already caught above. The max keeps the
      // subtraction from wrapping when `from` lies before the piece.
      auto live = piece.subspan(static_cast<std::size_t>(std::max(from, begin) - begin));
      (void)co_await sink->send(TerminalChunk(live.begin(), live.end()));  // closed: the chunk lives in the replay
    }
  }
  std::lock_guard lock(output_sink->m);
  output_sink->sender.reset();  // the viewer's terminal stream ends
}

// Relays notices for as long as the terminal's channel is open. On an exit it first stores the
// status, then removes the record, and only then tells the viewer, so a viewer that hears of the
// exit no longer finds the terminal in the registry.
boost::asio::awaitable<void> run_kept_terminal(std::shared_ptr<KeptRegistry> registry, Bytes key,
                                               kova_rt::mpsc::Receiver<TerminalNotice> events,
                                               std::shared_ptr<ExitStatus> exit,
                                               std::shared_ptr<EventSink> event_sink, std::uint32_t id) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (const auto* exited = std::get_if<TerminalExited>(&*event)) {
      {
        std::lock_guard lock(exit->m);
        exit->code = exited->status;
      }
      // No close command is sent, as the terminal has already ended.
      registry->remove_terminal(key, id, false);
    }
    std::optional<kova_rt::mpsc::Sender<TerminalNotice>> sink;
    {
      std::lock_guard lock(event_sink->m);
      sink = event_sink->sender;
    }
    if (sink) (void)sink->try_send(std::move(*event));  // nobody attached: dropped
  }
}

// Belongs to one connection. It ends when its notice channel closes, as after detach drops the
// event sink, or when the outbound queue is closed.
boost::asio::awaitable<void> terminal_forwarder(std::uint32_t id, kova_rt::mpsc::Receiver<TerminalNotice> events,
                                                kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound) {
  for (;;) {
    auto notice = co_await events.recv();
    if (!notice) co_return;
    kova::v1::TerminalEvent event;
    event.set_terminal(id);
    if (const auto* exited = std::get_if<TerminalExited>(&*notice)) {
      event.set_exited(exited->status);
    } else {
      // std::get throws if the notice holds anything but a TerminalFailed, so a new kind of notice
      // needs its own branch before this one.
      event.set_error(std::get<TerminalFailed>(*notice).text);
    }
    if (!queue_terminal_event(outbound, std::move(event))) co_return;
  }
}

// SessionTerminals

SessionTerminals::SessionTerminals(std::shared_ptr<KeptRegistry> registry, KeptKeys keys,
                                   kova_rt::mpsc::Sender<kova::v1::HostMessage> outbound,
                                   boost::asio::any_io_executor executor, kova_rt::TaskSet& feature_tasks)
    : registry_(std::move(registry)),
      keys_(std::move(keys)),
      outbound_(std::move(outbound)),
      executor_(std::move(executor)),
      feature_tasks_(feature_tasks) {}

bool SessionTerminals::is_kept(std::uint32_t id) const { return registry_->holds_terminal(keys_.key, id); }

std::expected<TerminalOpening, TerminalLimit> SessionTerminals::reserve_opening() {
  auto room = registry_->reserve_opening(keys_.key);
  if (!room) return std::unexpected(room.error());
  // The kind of room granted travels with the reservation; start_kept_terminal needs it later to
  // mark the record.
  return TerminalOpening(registry_, keys_.key, *room);
}

kova_rt::mpsc::Sender<TerminalNotice> SessionTerminals::spawn_forwarder(std::uint32_t id) {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<TerminalNotice>();
  feature_tasks_.spawn(terminal_forwarder(id, std::move(rx), outbound_), "terminal-forwarder");
  // A structured binding is not moved implicitly on return, so without std::move this would be a
  // copy.
  return std::move(tx);
}

// Builds the record, starts its two tasks and then files it in the registry. The sinks, replay and
// exit status are shared pointers because the tasks use them directly, without going through the
// registry's lock.
void SessionTerminals::start_kept_terminal(std::uint32_t id, OpenedTerminal opened, bool terminal_permitted,
                                           TerminalRoom room) {
  if (!terminal_permitted) return;  // dropping `opened` ends the terminal
  auto events_tx = spawn_forwarder(id);
  KeptTerminal t{
      .commands = std::move(opened.commands),
      .input = std::make_shared<TerminalInput>(std::move(opened.input)),
      .replay = std::make_shared<ReplayBuffer>(),
      .output_sink = std::make_shared<OutputSink>(),
      .event_sink = std::make_shared<EventSink>(),
      .exit = std::make_shared<ExitStatus>(),
      .session_room = room == TerminalRoom::Session,
  };
  // Set before the relay task is spawned, so that even the first notice finds the forwarder.
  t.event_sink->sender.emplace(std::move(events_tx));
  // Spawned on the executor and detached, unlike the forwarder, which belongs to feature_tasks_:
  // the terminal has to go on after this connection ends.
  kova_rt::spawn(executor_, kept_terminal_output_task(std::move(opened.output), t.replay, t.output_sink),
                 "kept-terminal-output")
      .detach();
  kova_rt::spawn(executor_, run_kept_terminal(registry_, keys_.key, std::move(opened.notices), t.exit, t.event_sink, id),
                 "kept-terminal-relay")
      .detach();
  // An entry that is gone drops the record, ending the terminal; the viewer
  // still hears it opened, with no kept terminals listed.
  (void)registry_->put_terminal(keys_.key, id, std::move(t));
  send_terminal_opened(id, 0);
}

// Swaps in a forwarder for this connection and announces the replay size. For a terminal that is
// gone the viewer still gets an opened event, with 0 replay bytes.
void SessionTerminals::reattach_kept_terminal(std::uint32_t id) {
  auto replay = registry_->set_event_sink(keys_.key, id, spawn_forwarder(id));
  reattached_.insert(id);
  send_terminal_opened(id, replay.value_or(0));
}

void SessionTerminals::close_kept_terminal(std::uint32_t id) { registry_->remove_terminal(keys_.key, id, true); }

void SessionTerminals::set_persist(bool persist) { registry_->set_persist(keys_.key, persist); }

void SessionTerminals::resize_kept_terminal(kova::v1::TerminalCommand command) {
  auto commands = registry_->commands_of(keys_.key, command.terminal());
  if (commands) (void)commands->try_send(std::move(command));  // a closed queue drops it
}

void SessionTerminals::close_terminals() { registry_->close_terminals(keys_.key); }

void SessionTerminals::detach(kova_rt::Instant now) { registry_->detach(keys_.key, now); }

// The viewer is given keys_.service_id, while the lookup goes by keys_.key; for a kova session the
// two differ. The kept list names the entry's other terminals, not `id` itself.
void SessionTerminals::send_terminal_opened(std::uint32_t id, std::uint64_t replay_bytes) {
  kova::v1::TerminalOpened opened;
  opened.set_service_id(std::string(keys_.service_id.begin(), keys_.service_id.end()));
  opened.set_replay_bytes(replay_bytes);
  opened.set_kept(registry_->lookup(keys_.key, id));
  kova::v1::TerminalEvent event;
  event.set_terminal(id);
  event.set_opened(std::move(opened));
  (void)queue_terminal_event(outbound_, std::move(event));
}

}  // namespace kova_session
