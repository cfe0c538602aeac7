// Endpoint start, the shared endpoint state and the endpoint handle.

#include "kova_net/endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include "kova_net/path_socket.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/udp_io_linux.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_net {

EndpointState::~EndpointState() {
  std::vector<kova_rt::JoinHandle<void>> list;
  {
    std::lock_guard lock(tasks_m);
    list.swap(tasks);
  }
  for (auto& t : list) t.abort();
}

std::vector<std::uint8_t> EndpointState::host_key() const {
  const auto& k = identity->public_key();
  return {k.begin(), k.end()};
}

void EndpointState::remove_attempt(const AttemptId& id, const AttemptEntry* entry, const SocketAddr& alias) {
  attempts.remove(id, entry);
  arrivals.remove(alias.unmapped());
}

boost::asio::awaitable<std::optional<IncomingLink>> EndpointHandle::accept() {
  auto guard = co_await state_->accept_lock.lock();
  auto r = co_await state_->accept_rx.recv();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::expected<std::shared_ptr<EndpointHandle>, EndpointError> start_endpoint(EndpointInputs in) {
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
  StartingAddrs addrs = host_addresses(*socket, in.config.host_address_list);
  auto local = std::make_shared<LocalAddrs>(addrs.candidates);
  auto st = std::shared_ptr<EndpointState>(new EndpointState{
      .ctx = ctx,
      .clock = clock,
      .config = std::move(in.config),
      .stun_servers = std::move(in.stun_servers),
      .socket = socket,
      .quic = std::move(quic_ep),
      .server_config = *server_config,
      .relay = RelayContext{*relay_quic, *relay_ws, {}, socket, &ctx, &clock, std::move(in.relay)},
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
      .tasks_m = {},
      .tasks = {},
      .port_mapping = in.port_mapping,
  });
  st->relay.proxy = st->config.relay_proxy;

  // 9: the accept task, and the signal dispatcher when there is a client.
  std::vector<kova_rt::JoinHandle<void>> tasks;
  tasks.push_back(kova_rt::spawn(ctx.get_executor(), accept_incoming(st), "endpoint-accept"));
  if (st->signal)
    tasks.push_back(kova_rt::spawn(ctx.get_executor(), dispatch_signal_events(st, st->signal->subscribe()),
                                   "endpoint-signal"));
  {
    std::lock_guard lock(st->tasks_m);
    for (auto& t : tasks) st->tasks.push_back(std::move(t));
  }
  return std::make_shared<EndpointHandle>(std::move(st));
}

}  // namespace kova_net
