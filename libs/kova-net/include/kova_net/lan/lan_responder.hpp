// The LAN probe responder: a viewer on the same network sends a small probe
// to UDP port 45110 and the host answers with its device id, key
// fingerprint, name, the address of its QUIC endpoint and a signature by the
// device key.
//
// `LanResponder` holds the checks, the answer window and the reply; it is
// fed datagrams and time, so the checks are tested without a socket.
// `run_lan_responder` is the task that feeds it from the LAN probe socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/ice_candidate.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_rt {
class Clock;
}
namespace kova_trust {
class Signer;
}
namespace kova::lan::v1 {
class LanReply;
}

namespace kova_net {
class UdpIo;
}

namespace kova_net::lan {

inline constexpr std::uint16_t kLanProbePort = 45110;
inline constexpr std::string_view kLanMagic = "KOVALAN1";
// The context label of the reply's signature; viewers verify with the same
// 11 bytes.
inline constexpr std::string_view kLanSignLabel = "kova-lan-v1";
static_assert(kLanSignLabel.size() == 11);
inline constexpr std::size_t kLanNonceBytes = 16;
inline constexpr std::size_t kMaxWantDeviceId = 32;
inline constexpr std::size_t kMaxProbeBytes = 1200;
inline constexpr std::size_t kLanRecvBuffer = 2048;
inline constexpr std::uint32_t kAnswersPerWindow = 50;
inline constexpr std::chrono::seconds kAnswerWindow{1};
inline constexpr std::chrono::milliseconds kRecvErrorPause{10};
inline constexpr std::string_view kLanLogTarget = "kova_net::lan";

// What the responder reads of the endpoint for each answer. The endpoint's
// shared state provides it; the task holds it weakly.
class LanSource {
 public:
  virtual ~LanSource() = default;
  // The device id to answer with; none while the host has none.
  virtual std::optional<std::string> device_id() const = 0;
  // The host candidates in their list order.
  virtual std::vector<IceCandidate> host_candidates() const = 0;
  // The candidate that port mapping keeps, when it has one.
  virtual std::optional<IceCandidate> mapped_candidate() const = 0;
  virtual std::uint16_t quic_port() const = 0;
  // The device identity: its SubjectPublicKeyInfo and signatures.
  virtual const kova_trust::Signer& signer() const = 0;
  // The display name; empty when none is configured.
  virtual std::string display_name() const = 0;
};

// The address a reply announces to `prober`: a private IPv4 host candidate
// on the prober's /24 with the QUIC port; else the mapped candidate; else the
// first host candidate; none without host candidates.
std::optional<SocketAddr> choose_lan_address(const SocketAddr& prober, std::span<const IceCandidate> host,
                                             const std::optional<IceCandidate>& mapped, std::uint16_t quic_port);

// The bytes the reply's signature covers (after the label and the zero
// byte): the nonce, then the reply encoded with magic, nonce, reserved bytes
// and signature left empty.
std::string lan_signed_message(const kova::lan::v1::LanReply& reply);

class LanResponder {
 public:
  // The answer window starts at `start`.
  explicit LanResponder(Instant start) : window_start_(start) {}

  // The encoded reply to send back to `src`, or none when the datagram gets
  // no answer.
  std::optional<std::string> on_datagram(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram,
                                         const LanSource& source);

 private:
  bool admit(Instant now);

  Instant window_start_;
  std::uint32_t window_count_ = 0;
};

// Answers probes on `socket` until the endpoint is gone (noticed at the next
// datagram). Receive errors pause 10 ms; failed sends are dropped.
boost::asio::awaitable<void> run_lan_responder(std::weak_ptr<const LanSource> endpoint,
                                               std::shared_ptr<UdpIo> socket, kova_rt::Clock& clock);

}  // namespace kova_net::lan
