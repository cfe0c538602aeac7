/*
 * Mirrors the console owner reported by a broker on a local stream socket into a BrokerConsole.
 * connect() opens the socket, sends a Hello and hands back a Link only when the broker accepts;
 * watch() takes that link and polls over it in an endless loop, sending the owner it last knew and
 * storing any different one it gets back. When the link fails, watch() clears the stored user and
 * goes through connect() again. The stored user and the registered callback have a mutex each,
 * since other threads may read or set them while watch() runs.
 */
#include "kova_host/broker.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_wire/compact/broker.hpp"

namespace kova_host::ipc::codec {
// Requests are only sent from here and replies only read, so each of the two traits has just the
// direction it needs. The encoded bytes are appended, which leaves whatever `out` already holds in
// front of them.
template <>
struct MessageTraits<kova_wire::compact::BrokerRequest> {
  static void encode(Bytes& out, const kova_wire::compact::BrokerRequest& m) {
    const auto bytes = kova_wire::compact::encode_broker_request(m);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
};
template <>
struct MessageTraits<kova_wire::compact::BrokerReply> {
  static auto decode(std::span<const std::uint8_t> b) { return kova_wire::compact::decode_broker_reply(b); }
};
}  // namespace kova_host::ipc::codec

namespace kova_host::broker {

namespace asio = boost::asio;
namespace wire = kova_wire::compact;

namespace {

const kova_rt::log::Logger kBrokerLog("kova_host::broker");

// An absent identity stays absent and stands for a console that nobody owns.
std::optional<kova_host_macos::ConsoleUser> user_of(const std::optional<wire::ConsoleIdentity>& id) {
  if (!id) return std::nullopt;
  return kova_host_macos::ConsoleUser{id->text, id->first, id->second};
}

// Cancels the socket's pending operations when the clock reaches `deadline`.
asio::awaitable<void> cancel_at(ipc::codec::Socket& socket, kova_rt::Clock& clock, kova_rt::Instant deadline) {
  co_await kova_rt::sleep_until(clock, deadline);
  boost::system::error_code ec;
  socket.cancel(ec);
}

}  // namespace

// Returns a copy made under the lock, so the caller never looks at user_ while set_console_user()
// changes it.
std::optional<kova_host_macos::ConsoleUser> BrokerConsole::current_console_user() const {
  std::lock_guard lock(user_m_);
  return user_;
}

// A new callback replaces the earlier one. The mutex is not the one that guards the user, so a
// callback run by wake() can call current_console_user() without waiting on a lock its own thread
// holds.
bool BrokerConsole::watch_console(kova_host_macos::ConsoleCallback callback) {
  std::lock_guard lock(watcher_m_);
  watcher_ = std::move(callback);
  return true;
}

void BrokerConsole::set_console_user(std::optional<kova_host_macos::ConsoleUser> user) {
  std::lock_guard lock(user_m_);
  user_ = std::move(user);
}

// The callback runs with watcher_m_ held, so one that calls watch_console() or wake() would try to
// take the same mutex again.
void BrokerConsole::wake() {
  std::lock_guard lock(watcher_m_);
  if (watcher_) watcher_();
}

asio::awaitable<std::expected<Link, std::string>> connect(std::string path, kova_rt::Clock& clock) {
  // sun_path also needs room for the closing zero byte: with an array of 104 bytes the longest
  // path accepted is 103.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) co_return std::unexpected("path must be shorter than SUN_LEN");
  auto ex = co_await asio::this_coro::executor;
  ipc::codec::Socket socket(ex);
  // The watchdog refers to the socket in this coroutine's frame, so it has to be aborted before
  // the socket is moved into the Link below.
  auto watchdog = kova_rt::spawn(ex, cancel_at(socket, clock, clock.now() + kConnectTimeout), "broker-connect-bound");
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                            asio::as_tuple(asio::use_awaitable));
  watchdog.abort();
  // The watchdog's cancel() makes async_connect end with operation_aborted, which is why that code
  // is reported as a timeout.
  if (ec == asio::error::operation_aborted) co_return std::unexpected(std::string("broker connect timed out"));
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()).message());
  Link link(std::move(socket), ipc::codec::kMaxFrameBeforeAuth);
  // The answer's bound starts with the Hello.
  const kova_rt::Instant answer_by = clock.now() + kConnectTimeout;
  const wire::BrokerRequest hello = wire::BrokerHello{};
  if (auto sent = co_await ipc::codec::write_ipc_frame(link, hello); !sent) {
    co_return std::unexpected(sent.error().to_string());
  }
  // Connecting and answering have a kConnectTimeout each, so the two waits together can last about
  // twice that long.
  auto reply = co_await ipc::codec::read_ipc_frame_before<wire::BrokerReply>(link, answer_by, clock);
  if (!reply) co_return std::unexpected(ipc::codec::to_string(reply.error()));
  if (!std::holds_alternative<wire::BrokerAccepted>(*reply)) co_return std::unexpected(std::string("broker refused"));
  co_return std::move(link);
}

// The loop has no exit, so this coroutine ends only by being cancelled or by an exception. `clock`
// is held by reference and must outlive it.
asio::awaitable<void> watch(Link link, std::string path, std::shared_ptr<BrokerConsole> console, kova_rt::Clock& clock) {
  std::optional<Link> current(std::move(link));
  // The owner last reported, sent along with each poll. It starts empty, so the first real owner
  // counts as a change.
  std::optional<wire::ConsoleIdentity> known;
  for (;;) {
    if (!current) {
      // The pause comes before each attempt, the first one after a loss included, so a broker that
      // is down is not hammered with connects.
      co_await kova_rt::sleep_for(clock, kReconnectPause);
      auto again = co_await connect(path, clock);
      if (again) current.emplace(std::move(*again));
      continue;
    }
    // Only a ConsoleOwner reply clears this. A failed write, a failed read and a reply of another
    // type all drop the link.
    bool failed = true;
    const wire::BrokerRequest poll = wire::BrokerSession{known};
    if (auto sent = co_await ipc::codec::write_ipc_frame(*current, poll)) {
      auto reply = co_await ipc::codec::read_ipc_frame<wire::BrokerReply>(*current);
      if (reply) {
        if (auto* changed = std::get_if<wire::ConsoleOwner>(&*reply)) {
          failed = false;
          if (changed->owner != known) {
            known = changed->owner;
            // The user is stored before the callback runs, so a callback that asks for the current
            // user gets the new one.
            console->set_console_user(user_of(known));
            console->wake();
          }
        }
      }
    }
    if (failed) {
      kBrokerLog.warn("broker unreachable; nobody owns the console until it is back");
      // The known owner goes with the link: if the same user still owns the console after the
      // reconnect, that owner differs from the empty value and is stored again.
      current.reset();
      known.reset();
      console->set_console_user(std::nullopt);
    }
  }
}

}  // namespace kova_host::broker
