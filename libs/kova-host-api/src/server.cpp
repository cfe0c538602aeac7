/*
 * Binds the control socket, accepts connections and decides for each whether it becomes a client
 * session. The accept loop hands every connection to a detached task, so a refusal still being
 * written does not hold up the next accept. That task checks credentials, peer rules and client
 * limits in this order, and the first failure ends in a refusal and a close. Tasks share the
 * handler and the slot counts, while each owns its socket and a copy of the configuration.
 */
#include "kova_host_api/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_host_api/writer.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/timer.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_host_api::server {

namespace asio = boost::asio;
using kova_rt::log::kv;

namespace {

const kova_rt::log::Logger kServerLog("kova_host_api::server");

// Holds an admitted client's slot for as long as its session runs.
struct ClientSlot {
  // A reference, so the shared_ptr it comes from must outlive the slot; in admit_local_peer that
  // is a coroutine parameter, destroyed after the locals.
  LocalClientCounts& counts;
  std::uint32_t uid;
  ~ClientSlot() { counts.release(uid); }
};

// The only data a refused peer receives: one id-0 FORBIDDEN answer, within
// the refusal time limit. Nothing is read from it.
asio::awaitable<void> refuse(Socket& connection, const std::string& why, kova_rt::Clock& clock) {
  // A refusal that cannot be encoded is skipped, and the connection is closed all the same.
  if (auto bytes = frame::encode_response(kova_wire::local::refusal_response(why))) {
    (void)co_await writer::write_local_frame(connection, *bytes, clock, clock.now() + kRefusalWriteLimit);
  }
  boost::system::error_code ignored;
  connection.close(ignored);
}

}  // namespace

ListenerConfig daemon_listener_config(const std::string& team_id, const std::vector<std::string>& frontend_ids,
                                      const std::optional<std::string>& own_team, bool dev) {
  ListenerConfig config;
  // Returns before a team is set, because check_local_peer applies the signature rules when either
  // require_signature or required_team is set.
  if (dev) {
    config.require_signature = false;
    return config;
  }
  if (!team_id.empty()) {
    config.required_team = team_id;
  } else if (own_team) {
    // With neither team known, required_team stays empty while require_signature stays true, and
    // check_local_peer then refuses every peer.
    config.required_team = own_team;
  }
  config.allowed_identifiers = frontend_ids;
  return config;
}

bool LocalClientCounts::try_take(std::uint32_t uid, std::uint64_t per_uid, std::uint64_t total) {
  std::lock_guard lock(m_);
  // Summing and taking happen under one lock, so two admissions cannot both get the last slot.
  // With limits 8 and 32, a uid holding 8 is refused, and so is a new uid once the sum is 32.
  std::uint64_t all = 0;
  for (const auto& [_, n] : counts_) all += n;
  std::uint64_t& mine = counts_[uid];
  if (mine >= per_uid || all >= total) return false;
  ++mine;
  return true;
}

void LocalClientCounts::release(std::uint32_t uid) {
  std::lock_guard lock(m_);
  // The count is unsigned: lowering it at 0 would wrap to a huge value and shut that uid out.
  if (auto it = counts_.find(uid); it != counts_.end() && it->second > 0) --it->second;
}

std::uint64_t LocalClientCounts::count(std::uint32_t uid) const {
  std::lock_guard lock(m_);
  auto it = counts_.find(uid);
  return it == counts_.end() ? 0 : it->second;
}

std::expected<LocalPeer, std::string> check_local_peer(const kova_host_macos::PeerCode& code,
                                                       const ListenerConfig& config) {
  // Applies in development mode too, since it does not depend on the signature settings.
  if (!config.allowed_uids.empty() &&
      std::find(config.allowed_uids.begin(), config.allowed_uids.end(), code.uid) == config.allowed_uids.end()) {
    return std::unexpected("uid not allowed");
  }
  if (config.require_signature || config.required_team) {
    if (!code.team_identifier) return std::unexpected("client is not validly signed");
    // Without a known team any signed client would pass and could become
    // the console frontend; outside development mode that is refused.
    if (!config.required_team || *config.required_team != *code.team_identifier) {
      return std::unexpected("client signed by another team");
    }
    // Compared only after the team has matched: a signer chooses the identifier freely, so alone
    // it would not tell who signed the client.
    if (!config.allowed_identifiers.empty()) {
      const std::string identifier = code.signing_identifier.value_or(std::string());
      if (std::find(config.allowed_identifiers.begin(), config.allowed_identifiers.end(), identifier) ==
          config.allowed_identifiers.end()) {
        return std::unexpected("client signing identifier not allowed");
      }
    }
  }
  return LocalPeer{code.signing_identifier, code.team_identifier, code.uid, code.pid, code.audit_session};
}

std::expected<Acceptor, frame::LocalApiError> bind_control_socket(const asio::any_io_executor& executor,
                                                                  const std::filesystem::path& path,
                                                                  std::uint32_t socket_mode) {
  const auto io_error = [](int error) {
    return std::unexpected(frame::LocalApiError::io(std::error_code(error, std::generic_category()).message()));
  };
  struct stat st{};
  // bind fails on an existing path, so an old socket file must go first. lstat looks at a symbolic
  // link itself, so even a dangling one is found and removed, not its target.
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return io_error(errno);
  // The path needs room for its terminating zero: with the 104 bytes sun_path has on macOS, 103 is
  // the longest accepted.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return io_error(ENAMETOOLONG);
  Acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(asio::local::stream_protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) listener.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(frame::LocalApiError::io(ec.message()));
  (void)::chmod(path.c_str(), static_cast<mode_t>(socket_mode));  // failing leaves the mode it was created with
  return listener;
}

asio::awaitable<void> local_api_listen(Acceptor listener, ListenerConfig config, std::shared_ptr<LocalHandler> handler,
                                       std::shared_ptr<LocalClientCounts> counts, ListenerDeps deps) {
  bool failing = false;
  for (;;) {
    Socket connection(listener.get_executor());
    boost::system::error_code ec;
    co_await listener.async_accept(connection, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Ends the burst, so the next failure is logged again.
      failing = false;
      kova_rt::spawn(listener.get_executor(), admit_local_peer(std::move(connection), config, handler, counts, deps),
                     "local client")
          .detach();
      continue;
    }
    // Must come before the retry path, or an aborted listener would be logged and started again
    // instead of leaving the loop.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // Out of descriptors and the like, which any local user can cause: the
    // listener must neither stop nor spin. One line per burst.
    if (!failing) kServerLog.warn("accepting a local API connection failed", kv("error", ec.message()));
    failing = true;
    // Without the pause, a lasting shortage would make accept fail again at once; 100 ms keeps it
    // to about ten attempts a second.
    co_await kova_rt::sleep_for(*deps.clock, kAcceptRetryDelay);
  }
}

asio::awaitable<void> admit_local_peer(Socket connection, ListenerConfig config, std::shared_ptr<LocalHandler> handler,
                                       std::shared_ptr<LocalClientCounts> counts, ListenerDeps deps) {
  // deps holds the clock as a plain pointer, so the clock must outlive every detached task.
  kova_rt::Clock& clock = *deps.clock;
  // 1. Credentials and signature.
  const auto code = deps.signing->peer_code(connection.native_handle());
  if (!code) {
    co_await refuse(connection, "peer credentials unavailable", clock);
    co_return;
  }
  // 2, 3. User and signature rules.
  auto peer = check_local_peer(*code, config);
  if (!peer) {
    kServerLog.warn("local API peer refused", kv("uid", code->uid), kv("pid", code->pid), kv("why", peer.error()));
    co_await refuse(connection, peer.error(), clock);
    co_return;
  }
  // 4. Client limits.
  if (!counts->try_take(peer->uid, config.max_clients_per_uid, config.max_clients)) {
    // A failed try_take has counted nothing, so this must return before the ClientSlot exists; its
    // destructor would give back another client's slot.
    co_await refuse(connection, "too many local clients", clock);
    co_return;
  }
  // 5. The session, holding the slot to its end.
  ClientSlot slot{*counts, peer->uid};
  // The slot has its own copy of the uid, so peer can be moved away here.
  co_await serve_local_client(std::move(connection), std::move(*peer), std::move(handler), clock);
}

SocketGuard& SocketGuard::operator=(SocketGuard&& other) noexcept {
  if (this != &other) {
    release();
    listener_ = std::move(other.listener_);
    path_ = std::move(other.path_);
    // A moved-from path has an unspecified value; left uncleared, the other guard's destructor
    // could remove the file this one now owns.
    other.path_.clear();
  }
  return *this;
}

void SocketGuard::release() {
  listener_.abort();
  if (!path_.empty()) {
    std::error_code ignored;
    // The error_code overload does not throw on a filesystem error, which matters because the
    // destructor and the noexcept assignment both come through here.
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }
}

}  // namespace kova_host_api::server
