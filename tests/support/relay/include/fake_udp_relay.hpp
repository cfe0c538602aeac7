// A UDP relay on loopback: a QUIC server ("kova-relay/1", any client
// certificate) whose first stream carries `RelayControl` frames, and a data
// plane that opens the host's sealed packets, forwards their payload to a
// peer address from a second socket, and seals what the peer sends back.
// Its bind answer is scripted: bound, peer ready first, an error, silence,
// or the stream closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kova_net/relay/relay_control.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_test {

struct FakeUdpRelayScript {
  enum class Answer : std::uint8_t { Bound, PeerReadyFirst, Error, Silent, CloseStream };
  Answer answer = Answer::Bound;
  std::uint16_t channel = 7;
  std::uint32_t side = 0;
  // The certificate (DER) and key (PKCS#8 DER) the relay serves with; its
  // own self-signed identity when empty.
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> pkcs8;
};

class FakeUdpRelay {
 public:
  FakeUdpRelay(kova_rt::Runtime& rt, FakeUdpRelayScript script);
  ~FakeUdpRelay();
  FakeUdpRelay(const FakeUdpRelay&) = delete;
  FakeUdpRelay& operator=(const FakeUdpRelay&) = delete;

  // QUIC and data address ("udp" of the ticket).
  kova_net::SocketAddr addr() const;
  // The socket facing the other side; payloads go to the address that last
  // sent to it (or `set_peer`).
  kova_net::SocketAddr peer_side_addr() const;
  void set_peer(const kova_net::SocketAddr& peer);
  const kova_trust::DeviceIdentity& identity() const;

  // Control messages the host sent, in order.
  std::vector<kova_net::RelayControl> received() const;
  // Sends a control message to the host on the bound stream.
  void send_control(const kova_net::RelayControl& m);
  // Host data packets: opened, and refused (forged, short, replayed, other channel).
  std::size_t opened() const;
  std::size_t refused() const;
  // The last sealed packet the relay received from the host, as sent.
  std::vector<std::uint8_t> last_sealed() const;
  // Sends raw bytes to the host from the relay address (forgeries, replays).
  void send_raw_to_host(std::span<const std::uint8_t> bytes);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kova_test
