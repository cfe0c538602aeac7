#include "kova_host/service/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kova_host/ipc/auth.hpp"
#include "kova_host/service/console.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host::service {

namespace asio = boost::asio;
namespace codec = ipc::codec;
namespace auth = ipc::auth;
using kova_rt::log::kv;

namespace {

const kova_rt::log::Logger kServerLog("kova_host::service::server");

std::string errno_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// A child whose link broke (rather than closed) during the daemon's stop is
// no fault: Ctrl-C at the terminal ends the children of its process group
// together with the daemon, and their resets arrive as the stop begins.
// Those go to the debug level; a break seen before the stop is known is said
// after a short wait, once it is. A link closed cleanly is said at once.
void say_link_broken(const ChildServer& server, const std::string& text, std::uint64_t agent) {
  if (server.stopping()) {
    kServerLog.debug(fmt::format("{} (the daemon is stopping)", text), kv("agent", agent));
  } else {
    kServerLog.info(text, kv("agent", agent));
  }
}

void told_child_gone(const std::shared_ptr<ChildServer>& server, const codec::CodecError& error,
                     std::uint64_t agent) {
  std::string text = fmt::format("child disconnected: {}", error.to_string());
  if (error.kind() != codec::CodecError::Kind::Io) {
    kServerLog.info(text, kv("agent", agent));
  } else if (server->stopping() || server->deps().clock == nullptr) {
    say_link_broken(*server, text, agent);
  } else {
    auto later = [](std::shared_ptr<ChildServer> server, std::string text,
                    std::uint64_t agent) -> asio::awaitable<void> {
      co_await kova_rt::sleep_for(*server->deps().clock, kChildGoneGrace);
      say_link_broken(*server, text, agent);
    };
    kova_rt::spawn(server->hub().strand(), later(server, std::move(text), agent), "ipc child gone").detach();
  }
}

ChildOutcome refuse(std::string reason) {
  kServerLog.warn(fmt::format("refused IPC peer: {}", reason));
  return ChildOutcome{ChildOutcome::Kind::Refused, std::move(reason)};
}

std::optional<std::string> fill_random(ChildServer& server, std::span<std::uint8_t> out) {
  if (auto r = server.deps().random->fill(out); !r) {
    std::string text = fmt::format("OS random source failed: {}", errno_message(r.error().os_error));
    kServerLog.error(text);
    return text;
  }
  return std::nullopt;
}

// The login session of an admitted child, from its audit token and the console
// session list (the child's own claim in Hello is not used).
std::optional<GuiSession> resolve_session(ChildServer& server, int fd, std::uint32_t uid) {
  const auto token = server.deps().credentials->audit_token(fd);
  if (!token) return std::nullopt;
  for (const auto& s : server.deps().console->read_console_sessions()) {
    if (s.uid == uid && s.audit_session_id == token->audit_session()) {
      if (s.session_uuid.empty()) return std::nullopt;
      return GuiSession{s.session_uuid, uid, s.session_id};
    }
  }
  return std::nullopt;
}

// The strand a connection task runs on (the task's own, when it has one).
kova_rt::Strand link_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<kova_rt::Strand>()) return *strand;
  if (const auto* plain = ex.target<kova_rt::Executor>()) return asio::make_strand(*plain);
  throw std::logic_error("a child connection runs on the runtime's executor");
}

// When the daemon last heard from an agent.
struct AgentPulse {
  explicit AgentPulse(kova_rt::Instant now) : last(now.time_since_epoch().count()) {}
  void heard(kova_rt::Instant now) { last.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  kova_rt::Duration silent(kova_rt::Instant now) const {
    return now - kova_rt::Instant(kova_rt::Duration(last.load(std::memory_order_relaxed)));
  }
  std::atomic<kova_rt::Duration::rep> last;
};

std::int64_t whole_ms(kova_rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Watches an admitted agent's pulse for its connection's life (see
// AgentLiveness): pings it when silent, reports a stall once, ends it past the
// limit.
asio::awaitable<void> watch_liveness(std::shared_ptr<ChildServer> server, std::uint64_t agent_id,
                                     std::shared_ptr<const AgentPulse> pulse, std::shared_ptr<AgentLink> link,
                                     AgentLiveness rules) {
  kova_rt::Clock& clock = *server->deps().clock;
  AgentHub& hub = server->hub();
  bool stalled = false;
  for (;;) {
    co_await kova_rt::sleep_for(clock, rules.ping);
    const kova_rt::Duration silent = pulse->silent(clock.now());
    // Unread bytes from the agent: the daemon fell behind, the agent did not.
    if (silent >= rules.stall && link->input_waiting()) continue;
    if (silent >= rules.limit) {
      kServerLog.warn("agent not responding: ending it", kv("agent", agent_id), kv("silent_ms", whole_ms(silent)));
      hub.post([agent_id](AgentHub& hub) { hub.terminate_agent(agent_id); });
      co_return;
    }
    if (silent >= rules.stall && !stalled) {
      stalled = true;
      const auto now_holding = console_holder(hub);
      const bool holder = now_holding && now_holding->agent_id == agent_id;
      kServerLog.warn("agent not responding", kv("agent", agent_id), kv("silent_ms", whole_ms(silent)),
                      kv("holder", holder));
      if (holder && rules.on_holder_stalled) rules.on_holder_stalled(agent_id);
    } else if (silent < rules.stall && stalled) {
      stalled = false;
      kServerLog.info("agent responding again", kv("agent", agent_id));
    }
    if (silent >= rules.ping) (void)link->send(msg::UsageQuery{});
  }
}

// Everything a registered child leaves behind, undone when its connection
// task ends for any reason (the child went away, or the task was aborted).
struct Registration {
  std::shared_ptr<ChildServer> server;
  std::uint64_t agent_id = 0;
  msg::ChildKind kind = msg::ChildKind::Gui;
  std::uint32_t uid = 0;
  std::string endpoint;
  kova_rt::JoinHandle<void> writer;
  kova_rt::JoinHandle<void> liveness;
  bool registered = false;

  ~Registration() {
    liveness.abort();
    writer.abort();  // what is still queued for the child is discarded
    if (!registered) return;
    // On the hub's strand, after the messages the link handed on: the
    // agent's last reports are judged while it is still registered.
    server->hub().post([agent_id = agent_id, kind = kind, uid = uid, endpoint = std::move(endpoint)](AgentHub& hub) {
      hub.remove_agent(agent_id, kind, uid, endpoint);
    });
  }
};

}  // namespace

ChildServer::ChildServer(std::shared_ptr<AgentHub> hub, std::shared_ptr<ipc::LaunchContext> launch,
                         ChildServerDeps deps)
    : hub_(std::move(hub)), launch_(std::move(launch)), deps_(std::move(deps)) {}

AdmissionSlot::~AdmissionSlot() {
  if (server_) server_->in_admission_.fetch_sub(1);
}

std::optional<AdmissionSlot> ChildServer::try_admission() {
  std::size_t now = in_admission_.load();
  do {
    if (now >= kMaxChildrenInAdmission) return std::nullopt;
  } while (!in_admission_.compare_exchange_weak(now, now + 1));
  return AdmissionSlot(shared_from_this());
}

const std::optional<std::string>& ChildServer::own_team() {
  std::call_once(team_once_, [this] { team_ = kova_host_macos::own_team_identifier(*deps_.signing); });
  return team_;
}

asio::awaitable<void> write_to_child(codec::FrameWriter writer, kova_rt::mpsc::Receiver<msg::ServiceMessage> queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;  // the registry entry, the queue's last sender, is gone
    kServerLog.trace("to child", kv("msg", next->index()));
    if (!co_await codec::write_service_message(writer, *next)) co_return;
  }
}

asio::awaitable<ChildOutcome> serve_child(std::shared_ptr<ChildServer> server, codec::Socket stream,
                                          std::optional<AdmissionSlot> slot) {
  kova_rt::Clock& clock = *server->deps().clock;
  // 1. The frame codec with the limit of children not yet admitted.
  codec::IpcFramed link(std::move(stream), codec::kMaxFrameBeforeAuth);
  const int fd = link.socket().native_handle();

  // 2. The peer's credentials.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) co_return refuse(errno_message(errno));

  // 3, 4. Hello, within the step's time limit.
  auto first = co_await codec::read_agent_message_before(link, clock.now() + kHandshakeStepLimit, clock);
  if (!first) co_return refuse(codec::to_string(first.error()));
  const auto* hello_in = std::get_if<msg::Hello>(&*first);
  if (!hello_in) co_return refuse("first message is not Hello");
  const msg::Hello hello = *hello_in;

  // 5. The protocol number.
  if (hello.ipc_version != msg::kIpcProtocol) {
    co_return refuse(fmt::format("IPC version {} (service {}): mismatched build", hello.ipc_version, msg::kIpcProtocol));
  }
  // 6. The claimed pid (a negative peer pid never matches).
  if (peer.pid < 0 || hello.pid != static_cast<std::uint32_t>(peer.pid)) {
    co_return refuse(fmt::format("claimed pid {} is not the peer's {}", hello.pid, peer.pid));
  }
  // 7. The signing team, when the daemon has one of its own.
  bool team_checked = false;
  if (const auto& own = server->own_team()) {
    const auto code = server->deps().signing->peer_code(fd);
    if (!code) co_return refuse(code.error().message());
    if (!code->team_identifier || *code->team_identifier != *own) {
      const std::string theirs = code->team_identifier ? fmt::format("\"{}\"", *code->team_identifier) : "no team";
      co_return refuse(fmt::format("child not signed by team {} ({})", *own, theirs));
    }
    team_checked = true;
  }
  // 8. Launch records of this pid, kind and uid.
  const auto capabilities = server->launch().capabilities_for(hello.pid, hello.kind, peer.uid);

  std::optional<auth::LaunchCapability> proved;
  if (!capabilities.empty()) {
    // 9. Challenge and proof.
    auth::Nonce nonce{};
    if (auto failed = fill_random(*server, nonce)) co_return ChildOutcome{ChildOutcome::Kind::RandomFailed, *failed};
    if (auto sent = co_await codec::write_service_message(link, msg::Challenge{nonce}); !sent) {
      co_return refuse(sent.error().to_string());
    }
    auto second = co_await codec::read_agent_message_before(link, clock.now() + kHandshakeStepLimit, clock);
    if (!second) co_return refuse(codec::to_string(second.error()));
    const auto* proof = std::get_if<msg::Proof>(&*second);
    if (!proof) co_return refuse("expected Proof");
    for (const auto& capability : capabilities) {
      if (auth::proofs_equal(auth::expected_proof(capability, nonce, hello.kind, hello.pid), proof->proof)) {
        proved = capability;
        break;
      }
    }
    if (!proved) co_return refuse("bad capability proof");
    server->launch().consume(*proved);
  } else {
    // 10. Without a launch record only a GUI agent is admitted, unproved, and
    // only when launchd agents are trusted and either a signing team vouched
    // for it or the daemon runs in development mode.
    const bool trusted = hello.kind == msg::ChildKind::Gui && server->launch().trust_launchd_agents.load() &&
                         (team_checked || server->deps().dev);
    if (!trusted) co_return refuse("unexpected child (no launch record)");
  }

  // Admitted. 1, 2: the login session it serves.
  const auto session = resolve_session(*server, fd, peer.uid);
  if (hello.kind != msg::ChildKind::Worker && !session) {
    kServerLog.warn("agent outside any GUI login session: idle", kv("uid", peer.uid), kv("pid", hello.pid));
  }
  // 3, 4. Its id, and the acceptance.
  Registration reg{server, server->hub().next_id(), hello.kind, peer.uid, hello.extra.value_or(std::string())};
  msg::Accepted accepted;
  if (auto failed = fill_random(*server, accepted.token)) {
    co_return ChildOutcome{ChildOutcome::Kind::RandomFailed, *failed};
  }
  if (auto sent = co_await codec::write_service_message(link, accepted); !sent) {
    co_return ChildOutcome{ChildOutcome::Kind::NotAccepted, sent.error().to_string()};
  }
  // 5, 6. The larger limit, the split, the writer with the child's queue on
  // this connection's strand: the link's reader, writer and stream table
  // share it.
  link.set_max_frame_length(codec::kMaxFrameAfterAuth);
  auto [reader, writer] = std::move(link).split();
  auto [queue, queued] = kova_rt::mpsc::channel<msg::ServiceMessage>(kChildQueueCapacity);
  const kova_rt::Strand strand = link_strand(co_await asio::this_coro::executor);
  reg.writer = kova_rt::spawn(strand, write_to_child(std::move(writer), std::move(queued)), "ipc child writer");
  AgentHub& hub = server->hub();
  auto agent_link =
      std::make_shared<AgentLink>(strand, reg.agent_id, queue, ::dup(reader.socket().native_handle()), hub);

  // 7, 8, 9. Worker link, registry entry and, when it serves a login
  // session, the arbiter's announcement: on the hub's strand, before
  // anything the link hands on.
  AgentEntry entry{reg.agent_id,
                   session,
                   peer.uid,
                   hello.pid,
                   {hello.screen_recording, hello.accessibility, hello.microphone},
                   hello.kind,
                   std::move(queue)};
  entry.link = agent_link;
  std::optional<WorkerLink> worker_link;
  if (hello.kind == msg::ChildKind::Worker && proved && hello.extra) worker_link = WorkerLink{*hello.extra, *proved};
  const bool announce = session && hello.kind != msg::ChildKind::Worker;
  hub.post([entry = std::move(entry), worker_link = std::move(worker_link), announce](AgentHub& hub) mutable {
    hub.admit(std::move(entry), std::move(worker_link), announce);
  });
  reg.registered = true;
  slot.reset();  // admission is over
  kServerLog.info("child admitted", kv("agent", reg.agent_id), kv("pid", hello.pid),
                  kv("session", session.has_value()), kv("kind", msg::to_string(hello.kind)));

  // 10. The message loop; no time limit, but an agent's silence is watched.
  auto pulse = std::make_shared<AgentPulse>(clock.now());
  if (server->deps().liveness && hello.kind != msg::ChildKind::Worker) {
    reg.liveness = kova_rt::spawn(strand, watch_liveness(server, reg.agent_id, pulse, agent_link, *server->deps().liveness),
                                  "ipc child liveness");
  }
  for (;;) {
    auto message = co_await codec::read_agent_message(reader);
    if (!message) {
      const std::string why = message.error().to_string();
      told_child_gone(server, message.error(), reg.agent_id);
      co_return ChildOutcome{ChildOutcome::Kind::Served, why};
    }
    pulse->heard(clock.now());
    agent_link->receive(std::move(*message));
  }
}

std::expected<asio::local::stream_protocol::acceptor, std::string> bind_ipc_listener(
    const asio::any_io_executor& executor, const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  }
  std::filesystem::remove(path, ec);  // a socket left by an earlier run; failing here is not fatal
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected("path must be shorter than SUN_LEN");
  asio::local::stream_protocol::acceptor listener(executor);
  boost::system::error_code bec;
  listener.open(asio::local::stream_protocol(), bec);
  if (!bec) listener.bind(asio::local::stream_protocol::endpoint(path.string()), bec);
  if (!bec) listener.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return std::unexpected(fmt::format("{}: {}", path.string(), bec.message()));
  return listener;
}

asio::awaitable<void> accept_children(std::shared_ptr<ChildServer> server,
                                      asio::local::stream_protocol::acceptor& listener) {
  bool failing = false;
  std::uint64_t refused = 0;  // in the current burst of a full admission
  for (;;) {
    codec::Socket stream(listener.get_executor());
    boost::system::error_code ec;
    co_await listener.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      failing = false;
      auto slot = server->try_admission();
      if (!slot) {
        // Closed unanswered, as every refusal; one line for the whole burst.
        if (refused++ == 0) {
          kServerLog.warn("refused IPC peer: too many connections awaiting admission",
                          kv("limit", kMaxChildrenInAdmission));
        }
        boost::system::error_code ignored;
        stream.close(ignored);
        continue;
      }
      if (refused != 0) {
        kServerLog.warn(fmt::format("refused {} IPC connections while admission was full", refused));
        refused = 0;
      }
      // Each connection on a strand of its own (not the accept loop's).
      kova_rt::spawn(listener.get_executor(), serve_child(server, std::move(stream), std::move(slot)), "ipc child")
          .detach();
      continue;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // Out of descriptors and the like: neither spin nor stop; one line per burst.
    if (!failing) kServerLog.warn("accepting an IPC connection failed", kv("error", ec.message()));
    failing = true;
    co_await kova_rt::sleep_for(*server->deps().clock, kAcceptRetryDelay);
  }
}

}  // namespace kova_host::service
