// A started host endpoint with a fake signalling client, and a viewer that is
// one of our own QUIC endpoints on another loopback socket.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kova_net/endpoint/endpoint.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_test/fake_signal.hpp"
#include "kova_test/rt.hpp"
#include "quic/endpoint_fixture.hpp"

namespace kova_net::testing {

namespace sig = kova::signal::v1;
using quic::testing::Awaitable;

// Supplies what the endpoint tests share: a sink that records counts and events, builders for
// identifiers, offers and endpoint inputs, a polling helper, and HostAndViewer, which runs both
// ends in one runtime. A typical connection test pushes an offer, waits with eventually() for the
// attempt to appear, calls known_viewer(), connects the viewer and takes the link from
// accept_within(). The endpoints work on runtime threads while the test thread looks on, so the
// sink locks its lists and hands out copies.
class RecordingSink final : public NetEventSink {
 public:
  void count(std::string_view name, std::uint64_t amount, std::span<const NetField> labels) override {
    std::lock_guard lock(m_);
    counts_.push_back({std::string(name) + " " + std::to_string(amount),
                       labels.empty() ? std::string() : labels[0].value});
  }
  void event(std::string_view name, std::span<const NetField> fields) override {
    std::lock_guard lock(m_);
    // Keeps only the first field's value, or an empty string without fields, so a test comparing
    // events relies on the order of the fields.
    events_.push_back({std::string(name), fields.empty() ? std::string() : fields[0].value});
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // "name amount" and the first label's value.
  std::vector<std::pair<std::string, std::string>> counts() const {
    std::lock_guard lock(m_);
    return counts_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> counts_;
};

inline AttemptId make_id(std::uint8_t seed) {
  AttemptId id{};
  // Consecutive bytes make identifiers from different seeds differ in every position: seed 20
  // gives 20 to 35. The cast wraps past 255.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Valid as it stands: the ufrag has 4 characters and the pwd 22, the shortest lengths the checks
// accept. Candidates and a relay ticket are left for the test to add.
inline sig::IncomingOffer make_offer(const AttemptId& id, const kova_trust::crypto::Bytes& cert, std::int32_t dialer = 1) {
  sig::IncomingOffer o;
  o.set_attempt(std::string(id.begin(), id.end()));
  o.set_viewer_cert(std::string(cert.begin(), cert.end()));
  o.set_dialer(dialer);
  auto* ice = o.mutable_ice();
  ice->set_ufrag("vwr1");
  ice->set_pwd("abcdefghijklmnopqrstuv");
  return o;
}

// Polls `f` from the test thread for up to `limit`.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once even with a
  // limit of zero.
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The context and clock are kept as plain pointers, so the runtime must outlive the endpoint. Port
// 0 lets the system pick a free one. LAN and mDNS are off, and a test that needs them turns them
// on.
inline EndpointInputs host_inputs(boost::asio::io_context& ctx, kova_rt::Clock& clock,
                                  std::shared_ptr<kova_trust::DeviceIdentity> id, std::shared_ptr<SignalClient> signal,
                                  std::shared_ptr<NetEventSink> sink) {
  EndpointInputs in;
  in.ctx = &ctx;
  in.clock = &clock;
  in.bind = SocketAddr::v4(127, 0, 0, 1, 0);
  in.identity = std::move(id);
  in.signal = std::move(signal);
  in.sink = std::move(sink);
  in.config.lan = false;
  in.config.mdns = false;
  return in;
}

struct HostAndViewer {
  // Declared first and therefore destroyed last, after the endpoints and sockets that use its
  // context and clock.
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = quic::testing::new_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = quic::testing::new_identity();
  std::shared_ptr<kova_test::FakeSignalClient> signal = std::make_shared<kova_test::FakeSignalClient>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<EndpointHandle> host;
  std::shared_ptr<PathSocket> viewer_sock = quic::testing::loopback_socket(*rt);
  std::shared_ptr<quic::Endpoint> viewer;

  explicit HostAndViewer(bool direct_accept = true, const std::function<void(EndpointInputs&)>& adjust = {}) {
    auto in = host_inputs(rt->executor().context(), rt->clock(), host_id, signal, sink);
    in.config.direct_accept = direct_accept;
    // Runs after the defaults are set and before the inputs are moved away, so it can override any
    // of them.
    if (adjust) adjust(in);
    auto started = start_endpoint(std::move(in));
    EXPECT_TRUE(started.has_value());
    host = std::move(*started);
    auto server = *quic::new_endpoint_config(tls::server_config(*viewer_id), build_quic_transport_config(1200, false));
    viewer = quic::Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock, *quic::new_endpoint_settings(),
                                   server);
  }
  ~HostAndViewer() {
    const std::uint8_t none = 0;
    state().quic->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    // Closing only begins the teardown. The short sleep leaves time for it to proceed, and both
    // shutdowns are awaited before the members go. The object is passed as a parameter because the
    // coroutine frame copies parameters, whereas captures stay in the lambda object.
    kova_rt::testing::run(*rt, [](HostAndViewer* p) -> Awaitable {
      co_await kova_rt::sleep_for(p->rt->clock(), std::chrono::milliseconds(20));
      co_await p->state().quic->shutdown();
      co_await p->viewer->shutdown();
    }(this));
  }

  EndpointState& state() { return *host->state(); }
  // The inputs bind port 0, so the real port has to be read back from the socket.
  SocketAddr host_addr() { return state().socket->local(); }

  // The viewer's client configuration: its own certificate, the host pinned.
  std::shared_ptr<const quic::ClientConfig> viewer_config(std::shared_ptr<kova_trust::DeviceIdentity> as = nullptr) {
    return *quic::new_client_config(tls::client_config(as ? *as : *viewer_id, quic::testing::pin(*host_id)),
                                    build_quic_transport_config(1200, false));
  }

  // What the ICE checks of a real viewer do: make its address known to the
  // attempt's path entry, so its QUIC packets arrive under the alias.
  ConnId known_viewer(const AttemptId& id) {
    // The attempt must already be in the table, so wait for it before calling this; without an
    // entry the test fails and 0 comes back.
    auto entry = state().attempts.find(id);
    EXPECT_TRUE(entry != nullptr);
    if (!entry) return 0;
    state().socket->table().add_remote(entry->conn, viewer_sock->local());
    return entry->conn;
  }

  // The next accepted link, or none within `limit`.
  std::optional<IncomingLink> accept_within(std::chrono::milliseconds limit) {
    return kova_rt::testing::run(*rt, [](HostAndViewer* p, std::chrono::milliseconds d)
                                          -> boost::asio::awaitable<std::optional<IncomingLink>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto h = kova_rt::spawn(ex, p->host->accept(), "test-accept");
      // Index 1 is the timeout. The accept task is then shut down and awaited, so that it cannot
      // take a link meant for a later call.
      auto r = co_await kova_rt::select(h.on_join(), kova_rt::on_timeout(p->rt->clock(), d));
      if (r.index() == 1) {
        (void)co_await h.shutdown();
        co_return std::nullopt;
      }
      auto& got = std::get<0>(r);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }(this, limit));
  }
};

}  // namespace kova_net::testing
