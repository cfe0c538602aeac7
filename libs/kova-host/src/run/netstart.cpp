#include "kova_host/run/netstart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova/signal/v1/client.kova.hpp"
#include "kova_host/local/api.hpp"
#include "kova_host/registration.hpp"
#include "kova_host/run/host_context.hpp"
#include "kova_host/metrics.hpp"
#include "kova_host/paths.hpp"
#include "kova_host/service/displays.hpp"
#include "kova_host/service/daemon_desktop.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/worker/client.hpp"
#include "kova_host/worker/tunnel_connector.hpp"
#include "kova_net/attempt/attempt.hpp"
#include "kova_net/attempt/upgrade.hpp"
#include "kova_net/endpoint/endpoint.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/signal_url.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_session/handshake/runner.hpp"
#include "kova_session/handshake/session_start.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_session/streams/tunnel.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/media/display_streams.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_signal/client.hpp"
#include "kova_signal/net_adapter.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/credentials/lockout.hpp"
#include "kova_trust/credentials/trusted_devices.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_wire/names.hpp"

namespace kova_host::netstart {

namespace {

constexpr kova_rt::log::Logger kNetstartLog("kova_host::netstart");

using Bytes = std::vector<std::uint8_t>;
using kova::v1::AuthMethod;

bool in_prefix(const kova_net::IpAddr& ip, std::span<const std::uint8_t> net, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, shift = 7 - i % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((net[byte] >> shift) & 1)) return false;
  }
  return true;
}

// The most a CA file may hold; a bundle of every public root is a fraction
// of it.
constexpr std::size_t kServerCaLimit = 1 << 20;

// Why the file open as `st` is not one the daemon trusts roots from, or none.
// The daemon runs as root: a file another user may have put or may change
// (another user's own, or one others may write) would let them vouch for any
// server, and a FIFO would hold the start forever.
std::optional<std::string> server_ca_fault(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fmt::format("owned by uid {}, neither the daemon's user nor root", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("writable by its group or others (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

// The whole file, or the text of why it is not read. Never waits on what
// stands at the path, nor follows a link there.
std::expected<std::string, std::string> read_server_ca_text(const std::filesystem::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected("refused: a symbolic link");
    return std::unexpected(std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } fd{raw};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(std::strerror(errno));
  if (auto fault = server_ca_fault(st)) return std::unexpected("refused: " + *fault);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kServerCaLimit)
      return std::unexpected(fmt::format("refused: larger than {} bytes", kServerCaLimit));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::expected<std::vector<Bytes>, std::string> read_server_ca(const std::filesystem::path& path) {
  auto text = read_server_ca_text(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto certificates = kova_net::tls::pem_certificates(*text);
  if (!certificates) return std::unexpected(fmt::format("parse {}: {}", path.string(), certificates.error()));
  if (certificates->empty()) return std::unexpected(fmt::format("{} has no certificate", path.string()));
  return std::move(*certificates);
}

bool is_lan_address(const kova_net::IpAddr& raw) {
  const auto ip = raw.unmapped();
  if (!ip.v6) {
    struct Net {
      std::array<std::uint8_t, 4> base;
      unsigned bits;
    };
    static constexpr Net kNets[] = {{{10, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},    {{172, 16, 0, 0}, 12},
                                    {{192, 168, 0, 0}, 16}, {{169, 254, 0, 0}, 16}, {{100, 64, 0, 0}, 10}};
    return std::any_of(std::begin(kNets), std::end(kNets), [&](const Net& n) { return in_prefix(ip, n.base, n.bits); });
  }
  static constexpr std::array<std::uint8_t, 16> kLinkLocal{0xfe, 0x80}, kUnique{0xfc}, kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return in_prefix(ip, kLinkLocal, 10) || in_prefix(ip, kUnique, 7) || ip.bytes == kLoopback;
}

std::vector<AuthMethod> access_methods(settings::AccessMode mode, bool approval_ui) {
  using settings::AccessMode;
  switch (mode) {
    case AccessMode::Approval:
    case AccessMode::OrgOnly:
      return {AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_APPROVAL};
    case AccessMode::Unattended:
      return {AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
              AuthMethod::AUTH_METHOD_ONE_TIME_CODE};
    case AccessMode::ApprovalOrUnattended: {
      std::vector<AuthMethod> m{AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
                                AuthMethod::AUTH_METHOD_ONE_TIME_CODE};
      if (approval_ui) m.push_back(AuthMethod::AUTH_METHOD_APPROVAL);
      return m;
    }
  }
  return {};
}

std::string viewer_key_text(std::span<const std::uint8_t> key) {
  const auto digest = kova_trust::crypto::key_digest(key);
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::function<bool()> low_cpu_predicate(bool virtual_machine, std::shared_ptr<settings::SettingsCell> settings) {
  if (virtual_machine) return [] { return true; };
  return [settings = std::move(settings)] { return settings->settings().low_cpu; };
}

kova::v1::PathCandidates local_path_candidates(const kova_net::UpgradeParams& params) {
  kova::v1::PathCandidates out;
  out.mutable_ice()->set_ufrag(params.ufrag);
  out.mutable_ice()->set_pwd(params.pwd);
  for (const auto& c : params.candidates) {
    kova::v1::PathCandidate wire;
    wire.set_kind(static_cast<kova::v1::PathCandidateKind>(c.kind()));
    wire.set_addr(c.addr());
    wire.set_priority(c.priority());
    wire.set_foundation(c.foundation());
    wire.set_network_id(c.network_id());
    wire.set_tcp(c.tcp());
    out.mutable_candidates()->push_back(std::move(wire));
  }
  out.set_done(true);
  out.set_generation(params.generation);
  return out;
}

kova_session::TunnelPolicy tunnel_policy(std::span<const std::string> allow) {
  std::vector<kova_session::TunnelPolicy::Entry> entries;
  for (const std::string& entry : allow) {
    std::string_view host = entry;
    std::uint32_t port = 0;
    const auto colon = host.rfind(':');
    const std::string_view digits = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
    const std::string_view before = colon == std::string_view::npos ? host : host.substr(0, colon);
    // "::1" names a host; "[::1]:22" and "name:22" name a port as well.
    const bool with_port = !digits.empty() && digits.size() <= 5 &&
                           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                           (before.find(':') == std::string_view::npos || (before.starts_with('[') && before.ends_with(']')));
    if (with_port) {
      for (char c : digits) port = port * 10 + static_cast<std::uint32_t>(c - '0');
      host = before;
    }
    if (host.empty() || (with_port && (port == 0 || port > 65'535))) {
      kNetstartLog.warn("tunnel_allow entry ignored", kova_rt::log::kv("entry", entry));
      continue;
    }
    entries.push_back({std::string(host), static_cast<std::uint16_t>(port)});
  }
  return kova_session::TunnelPolicy::list(std::move(entries));
}

std::vector<kova_session::IssuerKey> issuer_keys(std::string_view directory_key) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes key;
  for (std::size_t i = 0; i + 1 < directory_key.size(); i += 2) {
    const int hi = nibble(directory_key[i]), lo = nibble(directory_key[i + 1]);
    if (hi < 0 || lo < 0) continue;  // a pair that is not hexadecimal is skipped
    key.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (key.size() != 32) return {};
  kova_session::IssuerKey issuer;
  std::copy(key.begin(), key.end(), issuer.ed25519.begin());
  const auto digest = kova_trust::crypto::sha256(key);
  std::copy_n(digest.begin(), issuer.id.size(), issuer.id.begin());
  return {issuer};
}

kova_net::RemoteUpgrade remote_upgrade(const kova::v1::PathCandidates& candidates) {
  kova_net::RemoteUpgrade out;
  for (const auto& c : candidates.candidates()) {
    kova::signal::v1::Candidate wire;
    wire.set_kind(kova_wire::enum_number(c.kind()));
    wire.set_addr(c.addr());
    wire.set_priority(c.priority());
    wire.set_foundation(c.foundation());
    wire.set_network_id(c.network_id());
    wire.set_tcp(c.tcp());
    out.candidates.push_back(std::move(wire));
  }
  if (candidates.has_ice() && !candidates.ice().ufrag().empty())
    out.credentials = kova_net::IceCredentials{candidates.ice().ufrag(), candidates.ice().pwd()};
  out.generation = candidates.generation();
  return out;
}

namespace {

// A connection's attempt as the session sees it: the viewer's candidates go
// to the attempt, and the host's come from it, while both it and the
// endpoint are still there.
class AttemptPathUpgrade final : public kova_session::PathUpgrade {
 public:
  AttemptPathUpgrade(std::weak_ptr<kova_net::EndpointState> endpoint, ConnectionKey id)
      : endpoint_(std::move(endpoint)), id_(id) {}

  boost::asio::awaitable<void> candidates(kova::v1::PathCandidates candidates) override {
    auto handle = kova_net::AttemptRegistry::upgrade_handle(endpoint_, id_);
    if (!handle) co_return;
    auto applied = co_await handle->apply_remote_candidates(remote_upgrade(candidates));
    if (!applied) kNetstartLog.debug(fmt::format("path candidates not applied: {}", applied.error().text()));
  }

  boost::asio::awaitable<std::optional<kova::v1::PathCandidates>> local_candidates() override {
    auto handle = kova_net::AttemptRegistry::upgrade_handle(endpoint_, id_);
    if (!handle) co_return std::nullopt;
    auto params = co_await handle->local_upgrade_params();
    if (!params) {
      kNetstartLog.debug(fmt::format("no path candidates offered: {}", params.error().text()));
      co_return std::nullopt;
    }
    co_return local_path_candidates(*params);
  }

 private:
  std::weak_ptr<kova_net::EndpointState> endpoint_;
  ConnectionKey id_;
};

}  // namespace

PathUpgradeLookup endpoint_lookup(std::weak_ptr<kova_net::EndpointState> endpoint) {
  return [endpoint = std::move(endpoint)](const ConnectionKey& id) -> std::shared_ptr<kova_session::PathUpgrade> {
    if (!kova_net::AttemptRegistry::upgrade_handle(endpoint, id)) return nullptr;
    return std::make_shared<AttemptPathUpgrade>(endpoint, id);
  };
}

std::uint32_t console_uid(service::AgentHub& hub) {
  const auto holder = service::console_holder(hub);
  return holder ? holder->session.uid : 0;
}

boost::asio::awaitable<void> console_settled(std::shared_ptr<service::AgentHub> hub, kova_rt::Clock& clock,
                                             kova_rt::Duration limit) {
  auto pending = hub->console_pending();
  const kova_rt::Instant until = clock.now() + limit;
  while (pending.get_and_update()) {
    auto r = co_await kova_rt::select(pending.on_changed(), kova_rt::on_deadline(clock, until));
    if (r.index() != 0 || !std::get<0>(r)) co_return;
  }
}

namespace {

// The registration mirrored into the device status, until the client goes.
boost::asio::awaitable<void> watch_registration(std::weak_ptr<kova_signal::SignalClient> weak,
                                                kova_rt::watch::Receiver<kova_signal::SignalStatus> status,
                                                std::shared_ptr<kova_trust::DeviceIdentity> identity,
                                                std::shared_ptr<DeviceStatusCell> device_status,
                                                std::shared_ptr<const local::LocalFront> local) {
  for (;;) {
    {
      auto client = weak.lock();
      if (!client) co_return;
      if (auto reg = client->status()) {
        const auto& cert = reg->device_cert();
        identity->set_device_cert(Bytes(cert.begin(), cert.end()));
        std::lock_guard lock(device_status->m);
        auto& s = device_status->status;
        s.kova_id = reg->device_id();
        s.registered = true;
        s.online = status.get_and_update().is<kova_signal::SignalStatus::Connected>();
        s.account_status = reg->account_status();
      }
    }
    local->publish_device_status();
    if (!co_await status.changed()) co_return;
  }
}

// The trusted viewers, published again whenever the kept grants change.
boost::asio::awaitable<void> publish_trusted_viewers(std::weak_ptr<kova_signal::SignalClient> weak,
                                                     std::shared_ptr<kova_trust::grants::FileGrantStore> grants,
                                                     kova_rt::Clock& clock) {
  std::optional<std::vector<std::string>> published;
  for (;;) {
    std::vector<std::string> list;
    for (const auto& g : grants->list())
      if (!g.key.empty()) list.push_back(viewer_key_text(g.key));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list != published) {
      auto client = weak.lock();
      if (!client) co_return;
      const auto reg = client->status();
      if (reg && !reg->device_id().empty()) {
        client->shared()->set_trusted_viewers(list);
        if (list.empty()) {
          published = list;
        } else {
          kova::signal::v1::ClientToSignal message;
          for (const auto& v : list) message.mutable_trusted_viewers()->add_viewers(v);
          auto reply = co_await client->request(std::move(message));
          if (reply) published = list;
          else kNetstartLog.debug(fmt::format("trusted viewers not published: {}", reply.error().message()));
        }
      }
    }
    co_await kova_rt::sleep_for(clock, kTrustedViewersPeriod);
  }
}

struct SessionWiring {
  std::shared_ptr<const kova_session::HandshakeServices> handshake;
  PathUpgradeLookup path_upgrade;
  std::function<bool()> low_cpu;
  kova_session::MainLoop main_loop;
  std::function<std::uint32_t()> console_uid;
  std::function<boost::asio::awaitable<void>()> console_settled;
  std::function<std::vector<AuthMethod>()> auth_methods;
  std::string host_name;
  // Taken by every session: the local session list, the audit log, the
  // local clients' notices and the call prompt.
  std::shared_ptr<kova_session::ViewerSessions> sessions;
  std::shared_ptr<kova_trust::audit::AuditLog> audit;
  std::shared_ptr<kova_trust::LocalHub> notice_hub;
  std::shared_ptr<kova_session::CallApprover> approver;
};

boost::asio::awaitable<void> accept_loop(std::shared_ptr<kova_net::EndpointHandle> endpoint, SessionWiring wiring,
                                         kova_rt::Runtime& rt) {
  for (;;) {
    auto in = co_await endpoint->accept();
    if (!in) {
      kNetstartLog.error("accept loop ended: the endpoint stopped accepting");
      co_return;
    }
    auto link = kova_session::viewer_link_over(in->link);
    kova_session::RunnerInputs r;
    r.link = link;
    r.route = in->route;
    r.connection = in->attempt;
    r.path_upgrade_lookup = wiring.path_upgrade;
    r.low_cpu = wiring.low_cpu;
    r.sessions = wiring.sessions;
    r.audit = wiring.audit;
    r.notice_hub = wiring.notice_hub;
    r.console_uid = wiring.console_uid;
    r.console_settled = wiring.console_settled;
    r.approver = wiring.approver;
    r.auth_methods = wiring.auth_methods;
    r.account_name = [] { return account_name(static_cast<std::uint32_t>(::getuid())); };
    r.clock = &rt.clock();
    r.handshake = kova_session::make_handshake(link, wiring.handshake, wiring.main_loop);
    // The session runs on the viewer's strand, which its connection and
    // link already run on: nothing of it hops to another strand.
    kova_rt::spawn(
        in->link->strand(),
        [](kova_session::RunnerInputs r, std::shared_ptr<kova_session::ViewerLink> link) -> boost::asio::awaitable<void> {
          r.viewer_key = link->peer_key().value_or(Bytes{});
          co_await kova_session::run_viewer_session(std::move(r));
        }(std::move(r), link),
        "viewer-session")
        .detach();
  }
}

}  // namespace

std::string signal_remedy(bool given, const std::filesystem::path& config) {
  if (given) {
    return "; no viewer can connect while the network side is down for --signal-url: start kova-hostd with "
           "another --signal-url, or without it";
  }
  return fmt::format("; no viewer can connect while the network side is down for signal_url: change or clear it "
                     "in the app (the next try uses that), or remove the signal_url line from {} and start kova-hostd "
                     "again",
                     config.string());
}

boost::asio::awaitable<std::expected<NetworkHandles, std::string>> run(RunOptions options, NetworkInputs inputs,
                                                                       NetstartEnv env) {
  kova_rt::Runtime& rt = env.rt;
  // What this start has built so far; a failed start drops it, which ends it.
  NetworkHandles handles;
  // 1. The settings as they are now; later changes wait for the next start.
  const settings::Settings settings = inputs.settings->settings();

  // 2. The extra trust roots of the server CA file, for the signalling client
  // and the endpoint.
  std::vector<Bytes> roots;
  if (options.server_ca) {
    // Off the runtime's workers: the file is the user's, on whatever disk.
    auto job = [path = *options.server_ca] { return read_server_ca(path); };
    auto read = co_await rt.spawn_blocking(job);
    if (!read) co_return std::unexpected(read.error());
    roots = std::move(*read);
  }

  // 3. The signalling client: the local clients' requests find it in the
  // slot while this network owns it, and its registration is watched.
  // An empty address, given or set, means no signalling client, and so does
  // a setting the client cannot connect with: the run said so once at its
  // start, and the app may mend it. A given address is used as it stands.
  std::string url = options.signal_url ? *options.signal_url : settings.signal_url;
  if (!options.signal_url && !kova_rt::parse_signal_url(url)) url.clear();
  std::shared_ptr<kova_signal::SignalClient> client;
  if (!url.empty()) {
    kova_signal::SignalClientConfig config;
    config.extra_roots = roots;
    const auto cert = inputs.trust.identity->device_cert();
    config.device_cert.assign(cert.begin(), cert.end());
    config.version = std::string(kClientVersion);
    config.name = paths::local_host_name();
    config.event_capacity = 64;
    config.reconnect_min = std::chrono::milliseconds(500);
    config.reconnect_max = std::chrono::seconds(30);
    config.request_timeout = std::chrono::seconds(10);
    config.connect_wait = std::chrono::seconds(10);
    config.reg_kind = 1;
    auto shared = kova_signal::SignalShared::create(url, std::move(config), inputs.trust.identity);
    auto started = co_await kova_signal::start_signal_client(shared, rt.clock());
    if (!started) {
      co_return std::unexpected(fmt::format("signal {}: {}{}", url, started.error().message(),
                                            signal_remedy(options.signal_url.has_value(), options.config)));
    }
    client = std::move(*started);
    inputs.signal.follow(client);
    handles.watch_registration = kova_rt::spawn(
        rt.executor(),
        watch_registration(client, client->shared()->status.subscribe(), inputs.trust.identity, inputs.device_status,
                           inputs.local),
        "watch-registration");
  }

  // 4. The STUN servers the signalling server named, for the endpoint.
  std::vector<kova_net::SocketAddr> stun;
  if (client) {
    if (auto info = client->snapshot()) {
      for (const auto& s : info->stun())
        if (auto addr = kova_net::SocketAddr::parse(s)) stun.push_back(*addr);
    }
  }

  // 5. The host name of this network start, for the endpoint and every
  // session.
  const std::string host_name = paths::local_host_name();

  // 6. The endpoint's extra roots for its outgoing TLS.
  kova_net::tls::TrustRoots trust{kova_net::tls::TrustRoots::WebRoots{}};
  if (!roots.empty()) {
    auto store = std::make_shared<kova_net::tls::RootStore>();
    for (const auto& der : roots) (void)store->add_der(der);
    trust.value = kova_net::tls::TrustRoots::Roots{std::move(store)};
  }

  // 7. The endpoint, counting into the daemon's metrics.
  auto metrics = std::make_shared<DaemonMetrics>();
  kova_net::EndpointInputs in;
  in.ctx = &rt.executor().context();
  in.clock = &rt.clock();
  in.stun_servers = std::move(stun);
  in.bind = kova_net::SocketAddr::v4(0, 0, 0, 0, settings.listen_port);
  in.identity = inputs.trust.identity;
  in.sink = metrics;
  if (client) in.signal = std::make_shared<kova_signal::NetSignalAdapter>(client);
  in.lan_probe_port = options.lan ? kLanProbePort : 0;
  in.port_mapping = !options.dev;
  in.config.display_name = host_name;
  in.config.signer = inputs.trust.identity;
  if (client) {
    if (auto reg = client->status(); reg && !reg->device_id().empty()) in.config.device_id = reg->device_id();
  }
  in.config.trust = std::move(trust);
  in.config.lan = options.lan;
  in.config.mdns = options.lan;
  auto started = kova_net::start_endpoint(std::move(in));
  if (!started) co_return std::unexpected(fmt::format("network endpoint: {}", started.error().text()));
  auto endpoint = std::move(*started);
  const std::uint16_t port = endpoint->state()->socket->local().port;

  // 8. LAN candidates for the signalling client.
  if (client && settings.share_lan_candidates) {
    std::vector<kova_net::IpAddr> lan;
    for (const auto& ip : kova_net::list_interfaces(true))
      if (is_lan_address(ip)) lan.push_back(ip);
    if (lan.size() > kMaxLanCandidates) lan.resize(kMaxLanCandidates);
    const auto candidates = kova_net::host_candidates(lan, port);
    client->shared()->set_candidates(kova_net::attempt::local_wire_candidates(candidates));
  }

  // 9. The trusted viewers, published again whenever the kept grants change.
  if (client) {
    handles.trusted_viewers = kova_rt::spawn(
        rt.executor(), publish_trusted_viewers(client, inputs.trust.grants, rt.clock()), "trusted-viewers");
  }

  // 10. Inside a virtual machine the host always saves CPU.
  auto probe = [program = env.sysctl] { return probe_virtual_machine(program); };
  const bool vm = co_await rt.spawn_blocking(probe);

  // 11. The services every session shares: the host context, the handshake
  // services and the session start services.
  auto context = std::make_shared<DaemonHostContext>(
      inputs.host_view, inputs.resources, rt.clock(),
      [resources = inputs.resources] { return resources::start_sampler_thread(resources); });
  auto handshake = std::make_shared<kova_session::HandshakeServices>(
      context,
      kova_session::queue_approver(std::make_shared<kova_trust::approval::Approver>(inputs.trust.approvals),
                                   inputs.trust.grants),
      kova_session::AuthServices{std::make_shared<kova_session::HostCredentialStore>(*inputs.trust.credentials),
                                 inputs.lockout, inputs.trusted_devices},
      inputs.resume_table, inputs.kova_sessions, inputs.kova_sessions->kept(), rt.clock(),
      [metrics](std::string_view counter) { metrics->counter(counter); },
      [host_name](std::uint32_t console_uid) { return host_facts(host_name, console_uid); },
      [context] { return context->display_layout(); },
      // The most viewers at once, as the settings say at each admission.
      std::make_shared<kova_session::ViewerSlots>([settings = inputs.settings] { return settings->settings().max_viewers; }));
  handshake->issuers = issuer_keys(settings.directory_key);
  handshake->device_cert = inputs.trust.identity->device_cert();
  auto parts = [context, hub = inputs.hub, clock = &rt.clock()](const kova_session::HandshakeResult& r) {
    kova_session::SessionParts parts(std::make_shared<service::displays::HubDisplayService>(hub),
                                     std::make_shared<kova_session::SessionDisplayStreams>(), context->subscribe(),
                                     [context] { return context->resources(); });
    // The media transport: paced datagrams, parity, resends and rate control.
    const std::size_t max_datagram = r.link ? r.link->max_datagram_size() : 0;
    parts.flow = std::make_shared<kova_flow::FlowSender>(max_datagram != 0 ? max_datagram : 1'200, clock->now());
    // The console user's files, through that user's worker as it runs at
    // each operation.
    if (r.desktop) parts.file_worker = (*r.desktop)->file_worker();
    return parts;
  };

  // What the accept loop hands each viewer's session besides those services:
  // the session's own services, the console holder's uid, the admission
  // methods under the access mode, the low-CPU predicate and the
  // connection's path upgrade.
  auto start = std::make_shared<kova_session::SessionStartServices>(
      rt.clock(), inputs.resume_table, handshake->kova, handshake->kept, metrics, std::move(parts));
  start->tunnel_policy = tunnel_policy(settings.tunnel_allow);
  start->tunnel_connector = worker::descriptor_bound_tunnels(
      kova_session::make_tcp_tunnel_connector(), [settings = inputs.settings] { return settings->settings().max_viewers; });

  SessionWiring wiring;
  wiring.handshake = handshake;
  wiring.main_loop = kova_session::session_main_loop_for(start);
  wiring.host_name = host_name;
  wiring.low_cpu = low_cpu_predicate(vm, inputs.settings);
  wiring.path_upgrade = endpoint_lookup(endpoint->state());
  wiring.console_uid = [hub = inputs.hub] { return console_uid(*hub); };
  wiring.console_settled = [hub = inputs.hub, clock = &rt.clock()] { return console_settled(hub, *clock); };
  wiring.auth_methods = [cell = inputs.settings, hub = inputs.hub, local = inputs.local] {
    const auto mode = cell->settings().access_mode;
    bool approval_ui = false;
    if (mode == settings::AccessMode::ApprovalOrUnattended) {
      const auto uid = console_uid(*hub);
      approval_ui = uid != 0 && local->console_frontend(uid);
    }
    return access_methods(mode, approval_ui);
  };
  wiring.sessions = inputs.viewer_sessions;
  wiring.audit = inputs.trust.audit;
  wiring.notice_hub = inputs.trust.local_hub;
  wiring.approver = inputs.local->call_approver();

  // 12. The accept loop: one viewer session per accepted connection.
  handles.accept = kova_rt::spawn(rt.executor(), accept_loop(endpoint, std::move(wiring), rt), "accept-loop");

  // 13. Ready: the port and the Kova ID the host is registered under. Ready
  // means a viewer is served at once: while the console user's agent is on
  // its way, the announcement waits for it (a viewer that comes meanwhile
  // waits in its own runner).
  co_await console_settled(inputs.hub, rt.clock());
  std::string kova_id;
  if (client) {
    if (auto reg = client->status()) kova_id = reg->device_id();
  }
  kNetstartLog.info("network ready", kova_rt::log::kv("port", port), kova_rt::log::kv("kova_id", kova_id));
  handles.endpoint = std::move(endpoint);
  handles.signal = std::move(client);
  handles.port = port;
  handles.metrics = std::move(metrics);
  co_return handles;
}

boost::asio::awaitable<void> stop(NetworkHandles handles) {
  if (handles.accept) co_await handles.accept->shutdown();
  if (handles.endpoint) {
    auto quic = handles.endpoint->state()->quic;
    const std::uint8_t none = 0;
    quic->close(0, std::span(&none, 0));
    co_await quic->shutdown();
  }
}

}  // namespace kova_host::netstart
