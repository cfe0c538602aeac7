// A WebSocket relay behind TLS (OpenSSL, so our GnuTLS client meets another
// TLS implementation) with a certificate from a test CA made at start, and
// an HTTP proxy that answers CONNECT as a test scripts it. The relay speaks
// the 0x00 / 0x01 messages: it answers the bind as scripted, then forwards
// packets to a peer UDP address and back, and records the control messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kova_net/relay/relay_control.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_test {

// A CA and a server certificate for "localhost" and 127.0.0.1 (P-256).
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPki make_test_pki();

struct FakeWsRelayScript {
  enum class Answer : std::uint8_t { Bound, PeerReadyFirst, Error, Silent, Close, BadControl };
  Answer answer = Answer::Bound;
  std::uint16_t channel = 9;
  // Headers added to the 101 answer when not empty.
  std::string answer_protocol;
  std::string answer_extensions;
};

class FakeWsRelay {
 public:
  FakeWsRelay(kova_rt::Runtime& rt, const TestPki& pki, FakeWsRelayScript script);
  ~FakeWsRelay();
  FakeWsRelay(const FakeWsRelay&) = delete;
  FakeWsRelay& operator=(const FakeWsRelay&) = delete;

  std::uint16_t port() const;
  kova_net::SocketAddr peer_side_addr() const;
  std::vector<kova_net::RelayControl> received() const;
  // The request target of the WebSocket handshake.
  std::string last_target() const;
  std::size_t connections() const;
  // Sends a binary message to the connected host.
  void send_binary(std::vector<std::uint8_t> msg);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

class FakeConnectProxy {
 public:
  enum class Mode : std::uint8_t { Tunnel, Refuse407, CloseEarly, Oversize, NoSpaceAfterCode };
  FakeConnectProxy(kova_rt::Runtime& rt, Mode mode);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  kova_net::SocketAddr addr() const;
  // The request header as received, and how many requests came.
  std::string last_request() const;
  std::size_t requests() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kova_test
