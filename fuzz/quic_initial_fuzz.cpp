// The QUIC endpoint on the real stack, fed sealed client Initials whose
// ClientHello the input builds: the version, the usual TLS extensions or
// not, and extensions of the input's own (the transport parameters under
// either codepoint among them). Through a retry round as the daemon answers
// (the first Initial, the endpoint's Retry, the second Initial with its
// token), or accepted at once; then the connection's next steps in virtual
// time.
//
// Input: byte 0 picks the version (1, a draft 29..32, or version 2's draft,
// which the endpoint does not offer), byte 1 holds flags (1: the usual TLS
// extensions first, 2: no retry round, 4: those extensions without ALPN),
// then extensions as 2 bytes of type, 1 byte of length and the body.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/quic_initial.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"

namespace {

using namespace kova_net;
namespace qi = kova_test::quic_initial;

const SocketAddr kHost = SocketAddr::v4(127, 0, 0, 1, 4433);
const SocketAddr kClient = SocketAddr::v4(127, 0, 0, 2, 50000);

// The endpoint's socket: what the client sends arrives, what the endpoint
// sends is kept.
class Wire final : public UdpIo {
 public:
  SocketAddr local_addr() const override { return kHost; }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override {
    for (const auto& t : batch) sent.emplace_back(t.bytes.begin(), t.bytes.end());
    return batch.size();
  }
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override {
    std::size_t n = 0;
    for (; n < slots.size() && !inbox_.empty(); ++n) {
      const auto& d = inbox_.front();
      slots[n].len = std::min(d.size(), slots[n].buf.size());
      std::copy_n(d.begin(), slots[n].len, slots[n].buf.begin());
      slots[n].src = kClient;
      slots[n].ecn = Ecn::NotEct;
      inbox_.pop_front();
    }
    if (n == 0) return std::unexpected(IoError{IoErrorKind::WouldBlock, 0, {}});
    return n;
  }
  void wait_writable(std::function<void()> ready) override { ready(); }
  void wait_readable(std::function<void()> ready) override {
    if (!inbox_.empty()) {
      ready();
      return;
    }
    reader_ = std::move(ready);
  }
  void arrive(qi::Bytes d) {
    inbox_.push_back(std::move(d));
    if (auto fn = std::exchange(reader_, nullptr)) fn();
  }
  std::vector<qi::Bytes> sent;

 private:
  std::deque<qi::Bytes> inbox_;
  std::function<void()> reader_;
};

const std::shared_ptr<const quic::ServerConfig>& server_config() {
  static const auto config = [] {
    kova_trust::MemorySecretStore store;
    auto identity = kova_trust::load_identity_key(store);
    if (!identity) std::abort();
    auto c = quic::new_endpoint_config(tls::server_config(**identity), build_quic_transport_config(1200, false));
    if (!c) std::abort();
    return *c;
  }();
  return config;
}

// Answers requests as the daemon does: a retry for an address not yet
// validated, when `retry`; accepted otherwise, the connection kept.
boost::asio::awaitable<void> serve(std::shared_ptr<quic::Endpoint> ep, bool retry,
                                   std::vector<std::shared_ptr<quic::Driver>>* kept) {
  for (;;) {
    auto in = co_await ep->accept();
    if (!in) co_return;
    if (retry && !in->remote_address_validated()) {
      (void)in->retry();
    } else if (auto d = in->accept()) {
      kept->push_back(*d);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::uint32_t kVersions[] = {qi::kV1,     0xff00001d, 0xff00001e,
                                                0xff00001f, 0xff000020, qi::kV2Draft};
  qi::Client client;
  client.version = kVersions[data[0] % std::size(kVersions)];
  client.dcid = qi::Bytes(8, 0xd1);
  client.scid = qi::Bytes(8, 0x5c);
  const bool retry = (data[1] & 2) == 0;
  std::vector<qi::Extension> exts;
  if ((data[1] & 1) != 0) exts = qi::tls_extensions((data[1] & 4) != 0 ? "" : "kova/1");
  for (std::size_t p = 2; p + 3 <= size;) {
    qi::Extension e;
    e.type = static_cast<std::uint16_t>(data[p] << 8 | data[p + 1]);
    const std::size_t len = std::min<std::size_t>(data[p + 2], size - p - 3);
    e.body.assign(data + p + 3, data + p + 3 + len);
    exts.push_back(std::move(e));
    p += 3 + len;
  }
  const qi::Bytes hello = qi::client_hello(exts);

  kova_rt::TestRuntime rt;
  auto wire_owned = std::make_unique<Wire>();
  Wire* wire = wire_owned.get();
  auto sock = PathSocket::create(std::move(wire_owned), &rt.clock());
  auto settings = quic::new_endpoint_settings();
  if (!settings) return 0;
  auto ep = quic::Endpoint::start(rt.executor().context(), rt.clock(), sock, *settings, server_config());
  std::vector<std::shared_ptr<quic::Driver>> kept;
  auto server = rt.spawn(serve(ep, retry, &kept), "serve");

  wire->arrive(client.initial(hello));
  rt.run_until_idle();
  if (retry) {
    bool retried = false;
    for (const auto& d : std::exchange(wire->sent, {})) retried = retried || client.take_retry(d);
    if (retried) {
      wire->arrive(client.initial(hello));
      rt.run_until_idle();
    }
  }
  // The connection's timers: retransmissions and the close's period.
  for (int i = 0; i < 6 && rt.advance_to_next(); ++i) {
  }

  ep->close(0, {});
  server.abort();
  rt.run_until_idle();
  kept.clear();
  rt.block_on(ep->shutdown());
  return 0;
}
