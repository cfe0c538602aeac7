// kova-stun HOST:PORT: sends one Binding request from an ephemeral port and
// prints the mapped address the server reports, or why there is none, as the
// daemon's gathering would log it. It goes through the same path socket and
// STUN client as the daemon, so what it shows is what the daemon would learn.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/random.hpp"
#include "kova_net/stun/stun_client.hpp"
#include "kova_net/stun/stun_codec.hpp"
#include "kova_net/stun/stun_gather.hpp"
#include "kova_rt/log.hpp"

namespace {

using kova_net::SocketAddr;
using kova_rt::log::Field;
using kova_rt::log::Level;

constexpr std::string_view kNoAddressMessage = "no mapped address";

// Error responses of the server, which the STUN client itself ignores.
class ErrorWatch final : public kova_net::PacketSink {
 public:
  explicit ErrorWatch(SocketAddr server) : server_(server) {}
  bool offer(kova_net::Instant, const kova_net::PathAddr& src, std::span<const std::uint8_t> bytes) override {
    // The relay check comes first, as `src.direct` is read only for packets that did not come
    // through a relay.
    if (src.is_relay() || !(*src.direct == server_) || !kova_net::looks_like_stun(bytes)) return false;
    auto msg = kova_net::decode_stun(bytes);
    if (!msg || msg->cls != kova_net::StunClass::Error) return false;
    const auto* e = msg->find<kova_net::stun::ErrorCode>();
    // Becomes the `error` field of the log line, for example "error response 400 Bad Request". The
    // loop in `main` polls it to stop early.
    error = e ? "error response " + std::to_string(e->code) + " " + e->reason : std::string("error response");
    return true;
  }
  std::optional<std::string> error;

 private:
  SocketAddr server_;
};

// Splits HOST:PORT and looks it up, taking the first address found. On failure it returns nothing
// and leaves the reason in `why`.
std::optional<SocketAddr> resolve(const std::string& arg, std::string& why) {
  std::string host, port;
  if (!arg.empty() && arg[0] == '[') {
    auto close = arg.find(']');
    // The length is checked before the character after the bracket is read, so "[::1]" is rejected
    // without reading past its end.
    if (close == std::string::npos || close + 1 >= arg.size() || arg[close + 1] != ':') {
      why = "expected HOST:PORT";
      return std::nullopt;
    }
    // For "[::1]:3478" the bracket closes at index 4, which gives host "::1" and port "3478".
    host = arg.substr(1, close - 1);
    port = arg.substr(close + 2);
  } else {
    auto colon = arg.rfind(':');
    // More than one colon without brackets is refused, as "::1:3478" could be an address alone or
    // an address with a port.
    if (colon == std::string::npos || arg.find(':') != colon) {
      why = "expected HOST:PORT";
      return std::nullopt;
    }
    host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
  }
  if (host.empty() || port.empty()) {
    why = "expected HOST:PORT";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type avoids one result per type for the same address.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    why = std::string("cannot resolve: ") + ::gai_strerror(rc);
    return std::nullopt;
  }
  SocketAddr a;
  if (res->ai_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    // The address is already in network byte order and is copied as it is; only the port needs
    // converting.
    std::memcpy(a.ip.bytes.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    // Link-local IPv6 addresses are ambiguous without the interface they belong to.
    a.scope_id = s->sin6_scope_id;
  }
  ::freeaddrinfo(res);
  return a.unmapped();
}

void print(Level level, std::string_view message, std::vector<Field> fields) {
  std::printf("%s\n", kova_rt::log::render(level, kova_net::kGatherLogTarget, message, fields).c_str());
}

// Returns the exit code, so `main` can report and leave in one statement.
int fail(const std::string& server, const std::string& why) {
  print(Level::Warn, kNoAddressMessage, {Field{"server", server}, Field{"error", why}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(stderr, "usage: kova-stun HOST:PORT\n");
    return 2;
  }
  const std::string arg = argv[1];
  std::string why;
  auto server = resolve(arg, why);
  if (!server) return fail(arg, why);

  // The socket must be of the server's address family; port 0 lets the system choose a free one.
  SocketAddr any = server->is_v6() ? *SocketAddr::parse("[::]:0") : *SocketAddr::parse("0.0.0.0:0");
  auto udp = kova_net::bind_socket(std::span(&any, 1), nullptr);
  if (!udp) return fail(server->to_string(), "cannot bind: " + udp.error().text());
  auto socket = kova_net::PathSocket::create(std::move(*udp));
  auto stun = std::make_shared<kova_net::StunClientHandle>(kova_net::random_u64());
  auto errors = std::make_shared<ErrorWatch>(*server);
  socket->table().add_sink(stun);
  // `main` keeps its own pointer to each sink, because it reads their state directly in the loop
  // below.
  socket->table().add_sink(errors);

  using Clock = std::chrono::steady_clock;
  for (const auto& s : stun->with([&](kova_net::StunClient& c) { return c.start_request(std::span(&*server, 1), Clock::now()); }))
    socket->send_to(s.server, s.bytes);

  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    kova_net::RecvSlot slot;
    slot.buf = buf;
    auto n = socket->poll_recv(std::span(&slot, 1));
    // Read after `poll_recv`, so an answer that has just arrived is seen in this round.
    auto [results, pending] = stun->with([](kova_net::StunClient& c) { return std::pair(c.results(), c.pending()); });
    // Checked before the failures, so an address once learned wins over an error seen in the same
    // round.
    if (!results.empty())
      break;
    if (errors->error) return fail(server->to_string(), *errors->error);
    if (auto failure = socket->first_failure()) return fail(server->to_string(), *failure);
    // With no result and no request outstanding, nothing is left to wait for. This is what ends
    // the loop when the server stays silent.
    if (pending == 0) return fail(server->to_string(), "no answer");
    for (const auto& s : stun->with([](kova_net::StunClient& c) { return c.poll_retransmits(Clock::now()); }))
      socket->send_to(s.server, s.bytes);
    // Sleeps only when nothing was received, so queued packets are read without delay and an idle
    // wait does not spin. Retransmissions are checked about every 5 ms.
    if (!n || *n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& r : stun->with([](kova_net::StunClient& c) { return c.results(); }))
    print(Level::Info, kova_net::kMappedAddressMessage,
          {Field{"server", r.server.to_string()}, Field{"mapped", r.mapped.to_string()}});
  return 0;
}
