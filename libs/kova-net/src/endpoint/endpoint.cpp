// Endpoint start, the shared endpoint state and the endpoint handle.

#include "kova_net/endpoint/endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include "kova_net/lan/lan_responder.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/portmap/port_map.hpp"
#include "kova_net/portmap/port_map_client.hpp"
#include "kova_net/relay/relay_select.hpp"
#include "kova_net/stun/local_endpoint.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/executor.hpp"
#include "kova_rt/log.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_net {

namespace detail {

// One object answers for the LAN responder, the port mapper and the gathering pass, each through
// its own interface. It keeps no data, just a reference to the state that owns it through `views`,
// so it cannot be used after that state is gone. Callers therefore reach it through pointers that
// share the state's reference count, made in `start_endpoint`.
class EndpointViews final : public lan::LanSource, public MappingTarget, public LocalEndpointSource {
 public:
  explicit EndpointViews(EndpointState& st) : st_(st) {}

  // lan::LanSource
  std::optional<std::string> device_id() const override { return st_.device_id(); }
  std::vector<IceCandidate> host_candidates() const override { return st_.local->snapshot(); }
  // Looks through a fresh copy of the merged list, so moving the match out leaves the shared
  // address state untouched. None means that no port mapping has been recorded.
  std::optional<IceCandidate> mapped_candidate() const override {
    for (auto& c : st_.local->current_candidates())
      if (c.kind == CandidateKind::Mapped) return std::move(c);
    return std::nullopt;
  }
  std::uint16_t quic_port() const override { return st_.socket->local().port; }
  // A configured signer wins over the identity. The reference points into the state, so it is
  // valid no longer than the state is.
  const kova_trust::Signer& signer() const override {
    if (st_.config.signer) return *st_.config.signer;
    return *st_.identity;
  }
  std::string display_name() const override { return st_.config.display_name.value_or(std::string()); }

  // MappingTarget
  LocalAddrs& local_addrs() override { return *st_.local; }
  // Keys arrive as views and values as references, so both are copied into owned fields before the
  // sink sees them.
  void event(std::string_view name, std::span<const std::pair<std::string_view, std::string>> fields) override {
    std::vector<NetField> out;
    out.reserve(fields.size());
    for (const auto& [k, v] : fields) out.push_back(NetField{std::string(k), v});
    st_.sink->event(name, out);
  }

  // LocalEndpointSource
  GatherSources gather_sources() const override {
    return GatherSources{st_.stun_servers, st_.socket, st_.addrs.stun, st_.local, &st_.clock};
  }

 private:
  EndpointState& st_;
};

}  // namespace detail

namespace {

constexpr kova_rt::log::Logger kLanLog(lan::kLanLogTarget);

// The relay legs' own hooks, for those the inputs leave empty.
void fill_relay_hooks(RelayHooks& hooks) {
  // Each hook is filled in on its own, so a caller may replace one and still get the other two
  // from here.
  if (!hooks.select) {
    hooks.select = [](const RelayContext& ctx, RelayTicketFields ticket, AttemptLegTarget target) {
      // `conn` and `sink` are copied out first because the next statement moves the whole target
      // into the delivery callback.
      const ConnId conn = target.conn;
      auto sink = target.sink;
      RelayLegSink deliver = [target = std::move(target)](std::shared_ptr<RelayLeg> leg) {
        return target.deliver(std::move(leg));
      };
      // Nobody waits for this task: its result comes back through `deliver`, so the join handle is
      // let go at once.
      kova_rt::spawn(ctx.executor, select_relay_leg(std::move(ticket), ctx, std::move(deliver), conn, std::move(sink)),
                     "relay-select")
          .detach();
    };
  }
  if (!hooks.attach) {
    hooks.attach = [](PathTable& table, ConnId conn, RelayLeg& leg) {
      if (auto* udp = std::get_if<RelayLeg::Udp>(&leg.transport)) {
        table.attach_relay_leg(conn, udp->leg, leg.max_kbps);
      } else {
        // `std::get` throws when the variant holds something else, so a new transport kind needs
        // its own branch before this one.
        auto& ws = std::get<RelayLeg::WebSocket>(leg.transport);
        table.attach_relay_leg(conn, std::shared_ptr<WsLegHandle>(ws.packets), leg.max_kbps);
      }
    };
  }
  if (!hooks.peer_ready) {
    hooks.peer_ready = [](RelayLeg& leg) -> std::optional<kova_rt::watch::Receiver<bool>> { return leg.peer_ready; };
  }
}

// Wraps the real advertiser behind `shared_ptr<void>`, which still remembers how to destroy it.
// Dropping the last reference ends the advertiser, and the endpoint state need not know its type.
MdnsStart real_mdns() {
  return [](MdnsService service) -> std::expected<std::shared_ptr<void>, MdnsError> {
    auto r = MdnsAdvertiser::start(std::move(service));
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<void>(std::move(*r));
  };
}

// The LAN probe socket: the given one, or one bound beside the QUIC socket
// on the probe port. None (after the warning) when that port is busy.
std::shared_ptr<UdpIo> lan_probe_socket(EndpointState& st, std::unique_ptr<UdpIo> given, std::uint16_t port) {
  // A given socket is used as it is and `port` is then ignored. Without one, port 0 means that no
  // probe socket is wanted.
  if (given) return std::shared_ptr<UdpIo>(std::move(given));
  if (port == 0) return nullptr;
  // Same IP as the QUIC socket with just the port replaced, so probes are answered on the address
  // that serves QUIC.
  SocketAddr at = st.socket->local();
  at.port = port;
  auto bound = bind_socket(std::span(&at, 1), &st.ctx);
  if (!bound) {
    kLanLog.warn("LAN probe port busy, probe answers off: " + bound.error().text(), kova_rt::log::kv("port", port));
    return nullptr;
  }
  return std::shared_ptr<UdpIo>(std::move(*bound));
}

// Registers the mDNS service; silent when there is nothing to advertise or
// the responder refuses.
void advertise(EndpointState& st, const MdnsStart& start) {
  auto id = st.device_id();
  if (!id) return;
  const auto key = st.host_key();
  std::vector<IpAddr> addrs;
  // Host addresses alone go into the announcement; mapped and server-reflexive ones are not in
  // `snapshot()`.
  for (const auto& c : st.local->snapshot()) addrs.push_back(c.addr.ip);
  auto handle = start(mdns_service(*id, st.socket->local().port, addrs, key, st.config.display_name));
  if (!handle) return;
  std::shared_ptr<void> old;  // released after the lock
  // Locals are destroyed in reverse order, so this lock must be declared after `old`. The other
  // way round, the previous advertiser would be torn down while `mdns_m` is held.
  std::lock_guard lock(st.mdns_m);
  old = std::exchange(st.mdns, std::move(*handle));
}

}  // namespace

// The list is swapped out under the lock and the tasks are aborted after it is released, so no
// abort runs with `tasks_m` held.
EndpointState::~EndpointState() {
  std::vector<kova_rt::JoinHandle<void>> list;
  {
    std::lock_guard lock(tasks_m);
    list.swap(tasks);
  }
  for (auto& t : list) t.abort();
}

// The configured id comes first, then the one the signal client reports. An id configured as an
// empty string means "no id" and does not fall through to the signal client.
std::optional<std::string> EndpointState::device_id() const {
  if (config.device_id) {
    if (config.device_id->empty()) return std::nullopt;
    return config.device_id;
  }
  if (signal) {
    auto id = signal->status().device_id;
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> EndpointState::host_key() const {
  const auto& k = identity->public_key();
  return {k.begin(), k.end()};
}

// The alias goes through `unmapped()` before the removal, so arrivals must be recorded under that
// same form of the address or they stay behind.
void EndpointState::remove_attempt(const AttemptId& id, const AttemptEntry* entry, const SocketAddr& alias) {
  attempts.remove(id, entry);
  arrivals.remove(alias.unmapped());
}

// The lock is held across the wait, so when several callers accept at once they take links one
// after another and the receiver has one reader at a time. None means the queue gave no further
// link.
boost::asio::awaitable<std::optional<IncomingLink>> EndpointHandle::accept() {
  auto guard = co_await state_->accept_lock.lock();
  auto r = co_await state_->accept_rx.recv();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Admission is switched off before the running handshakes are cancelled. In the other order, one
// admitted between the two steps would miss the cancel.
void EndpointHandle::stop_admitting() {
  state_->admitting = false;
  state_->handshakes.cancel_all();
}

// Builds everything that can fail first: the bind, the QUIC configuration and settings, and both
// relay TLS configurations. After the QUIC endpoint starts there is no error return, so background
// tasks are spawned only for an endpoint that will be handed out. The steps share one state
// object, and later ones depend on fields that earlier ones set.
std::expected<std::shared_ptr<EndpointHandle>, EndpointError> start_endpoint(EndpointInputs in) {
  // The clock's address is passed on to the path socket and the relay context, so the clock must
  // outlive the endpoint.
  auto& ctx = *in.ctx;
  auto& clock = *in.clock;
  // 1-2: the socket and its path socket.
  std::unique_ptr<UdpIo> io = std::move(in.config.socket);
  if (!io) {
    auto bound = bind_socket(std::span(&in.bind, 1), &ctx);
    if (!bound) return std::unexpected(EndpointError{EndpointError::Io{bound.error().text()}});
    io = std::move(*bound);
  }
  auto socket = PathSocket::create(std::move(io), &clock);
  // 3-4: the QUIC endpoint with the identity's server configuration.
  auto server_config = quic::new_endpoint_config(tls::server_config(*in.identity),
                                                 build_quic_transport_config(1200, false));
  if (!server_config) return std::unexpected(server_config.error());
  auto settings = quic::new_endpoint_settings();
  if (!settings) return std::unexpected(settings.error());
  // 5: the relay TLS configurations.
  auto relay_quic = tls::build_tls_config(*in.identity, in.config.trust, "kova-relay/1");
  if (!relay_quic) return std::unexpected(EndpointError{EndpointError::Tls{std::string(relay_quic.error().message())}});
  auto relay_ws = tls::build_tls_config(*in.identity, in.config.trust, "http/1.1");
  if (!relay_ws) return std::unexpected(EndpointError{EndpointError::Tls{std::string(relay_ws.error().message())}});
  auto quic_ep = quic::Endpoint::start(ctx, clock, socket, std::move(*settings), *server_config);

  // 6-8: the accept queue, the address state, the shared state.
  auto [accept_tx, accept_rx] = kova_rt::mpsc::channel<IncomingLink>(kAcceptQueueCapacity);
  // Needs the finished path socket, since this call also registers a STUN client with the socket's
  // path table.
  StartingAddrs addrs = host_addresses(*socket, in.config.host_address_list);
  auto local = std::make_shared<LocalAddrs>(addrs.candidates);
  // The proxy stays empty for now and is filled in from the state's config once that has been
  // moved into place. The QUIC endpoint is copied here, before the state takes the original.
  RelayContext relay{.proxy = {},
                     .udp_tls = *relay_quic,
                     .ws_tls = *relay_ws,
                     .socket = socket,
                     .endpoint = quic_ep,
                     .executor = ctx.get_executor(),
                     .clock = &clock};
  // Named initialisers must follow the declaration order of `EndpointState`, so a new field has to
  // be added here at the matching position.
  auto st = std::shared_ptr<EndpointState>(new EndpointState{
      .ctx = ctx,
      .clock = clock,
      .config = std::move(in.config),
      .stun_servers = std::move(in.stun_servers),
      .socket = socket,
      .quic = std::move(quic_ep),
      .server_config = *server_config,
      .relay = std::move(relay),
      .relay_hooks = std::move(in.relay),
      .addrs = std::move(addrs),
      .local = std::move(local),
      .lan_probe_port = {},
      .identity = std::move(in.identity),
      .sink = in.sink ? std::move(in.sink) : std::make_shared<NullNetEventSink>(),
      .accept_tx = std::move(accept_tx),
      .accept_lock = {},
      .accept_rx = std::move(accept_rx),
      .signal = std::move(in.signal),
      .arrivals = {},
      .attempts = {},
      .handshakes = {},
      .tasks_m = {},
      .tasks = {},
      .port_mapping = in.port_mapping,
      .port_mapper = std::move(in.port_mapper),
      .mdns_m = {},
      .mdns = {},
      .views = {},
  });
  st->relay.proxy = st->config.relay_proxy;
  fill_relay_hooks(st->relay_hooks);
  st->views = std::make_unique<detail::EndpointViews>(*st);
  // The tasks see the views through the state's own reference count.
  const std::weak_ptr<const lan::LanSource> lan_view = std::shared_ptr<const lan::LanSource>(st, st->views.get());
  const std::weak_ptr<MappingTarget> mapping_view = std::shared_ptr<MappingTarget>(st, st->views.get());
  const std::weak_ptr<const LocalEndpointSource> gather_view =
      std::shared_ptr<const LocalEndpointSource>(st, st->views.get());
  // Taken out of the config, which lives as long as the state; left there, an unused probe socket
  // would stay open with it.
  std::unique_ptr<UdpIo> lan_given = std::move(st->config.lan_socket);

  // 9: the accept task, and the signal dispatcher when there is a client.
  std::vector<kova_rt::JoinHandle<void>> tasks;
  tasks.push_back(kova_rt::spawn(kova_rt::executor_of(ctx), accept_incoming(st), "endpoint-accept"));
  if (st->signal)
    tasks.push_back(kova_rt::spawn(kova_rt::executor_of(ctx), dispatch_signal_events(st, st->signal->subscribe()),
                                   "endpoint-signal"));
  // 10-11: the LAN probe responder and the mDNS advertisement. With LAN
  // advertising off a given probe socket is released here.
  if (st->config.lan) {
    if (auto lan = lan_probe_socket(*st, std::move(lan_given), in.lan_probe_port)) {
      // The port is read from the socket because a given one may be bound elsewhere than
      // `lan_probe_port`. It must be read before the socket is moved into the responder, and
      // stored before port mapping loads it.
      st->lan_probe_port = lan->local_addr().port;
      tasks.push_back(kova_rt::spawn(kova_rt::executor_of(ctx), lan::run_lan_responder(lan_view, std::move(lan), clock),
                                     "endpoint-lan"));
    }
    // Advertising does not depend on the probe socket: a busy probe port turns off probe answers
    // while mDNS still goes out.
    if (st->config.mdns) advertise(*st, in.mdns ? in.mdns : real_mdns());
  }
  lan_given.reset();
  // 12: one gathering pass for the endpoint's own server-reflexive candidates.
  tasks.push_back(kova_rt::spawn(kova_rt::executor_of(ctx), run_local_endpoint(gather_view), "endpoint-gather"));
  // 13: port mapping, unless a gateway is configured.
  if (st->port_mapping && !st->config.gateway) {
    // A mapper passed in by the caller is kept; the default with miniupnpc is built only when
    // mapping will really run.
    if (!st->port_mapper) {
      PortMapOptions options;
      options.upnp = miniupnpc_gateway();
      st->port_mapper = std::make_shared<GatewayPortMapperFactory>(ctx, clock, std::move(options));
    }
    // The probe port still has its initial zero here when no LAN responder was started.
    tasks.push_back(kova_rt::spawn(kova_rt::executor_of(ctx),
                                   run_upnp_mapping(mapping_view, st->port_mapper, st->socket->local().port,
                                                    st->lan_probe_port.load()),
                                   "endpoint-portmap"));
  }
  {
    // The handles are handed over in one step under the lock that the state's destructor takes to
    // collect and abort them.
    std::lock_guard lock(st->tasks_m);
    for (auto& t : tasks) st->tasks.push_back(std::move(t));
  }
  return std::make_shared<EndpointHandle>(std::move(st));
}

}  // namespace kova_net
