/*
 * Answers LAN discovery probes with a signed description of this device. The receive loop passes
 * each datagram to the responder, which checks it, counts it against a rate limit, picks an
 * address the prober can likely reach and signs the reply. A probe that fails a check gets
 * silence, not an error. The loop holds the endpoint only weakly and ends when a datagram arrives
 * after the endpoint is gone.
 */
#include "kova_net/lan/lan_responder.hpp"

#include <algorithm>

#include "kova/lan/v1/lan.kova.hpp"
#include "kova_net/udp_io.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_net::lan {

namespace {

using kova::lan::v1::LanProbe;
using kova::lan::v1::LanReply;

bool private_v4(const IpAddr& ip) {
  if (ip.v6) return false;
  const auto& b = ip.bytes;
  // The mask accepts 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string as_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::optional<SocketAddr> choose_lan_address(const SocketAddr& prober, std::span<const IceCandidate> host,
                                             const std::optional<IceCandidate>& mapped, std::uint16_t quic_port) {
  if (private_v4(prober.ip)) {
    for (const IceCandidate& c : host) {
      const IpAddr& ip = c.addr.ip;
      if (private_v4(ip) && std::equal(ip.bytes.begin(), ip.bytes.begin() + 3, prober.ip.bytes.begin())) {
        SocketAddr a = c.addr;
        // Only a subnet match takes the QUIC port; the fallbacks below keep the candidate's own
        // port.
        a.port = quic_port;
        return a;
      }
    }
  }
  if (mapped) return mapped->addr;
  if (!host.empty()) return host.front().addr;
  return std::nullopt;
}

// Gives the same bytes before and after the signature is set, so a receiver can rebuild them from
// the finished reply. The nonce goes in front as raw bytes, tying the signature to one probe;
// on_datagram has already fixed its length.
std::string lan_signed_message(const LanReply& reply) {
  LanReply copy = reply;
  copy.set_magic({});
  copy.set_nonce({});
  copy.set_reserved_bytes({});
  copy.set_signature({});
  return reply.nonce() + copy.encode(kova_wire::Profile::Strict);
}

// Counts answers in a window that restarts with the first probe arriving after the old one has run
// out. A refused probe doesn't extend the window.
bool LanResponder::admit(Instant now) {
  if (now - window_start_ < kAnswerWindow) {
    if (window_count_ >= kAnswersPerWindow) return false;
  } else {
    window_start_ = now;
    window_count_ = 0;
  }
  ++window_count_;
  return true;
}

std::optional<std::string> LanResponder::on_datagram(Instant now, const SocketAddr& src,
                                                     std::span<const std::uint8_t> datagram,
                                                     const LanSource& source) {
  if (datagram.size() > kMaxProbeBytes) return std::nullopt;
  // Unknown fields are skipped like any proto3 reader does; the decoder
  // refuses invalid UTF-8 in the string and nesting beyond 100 levels.
  auto probe = LanProbe::decode(kova_wire::as_chars(datagram), kova_wire::Profile::Preserving);
  if (!probe) return std::nullopt;
  if (probe->magic() != kLanMagic || probe->nonce().size() != kLanNonceBytes ||
      probe->want_device_id().size() > kMaxWantDeviceId)
    return std::nullopt;

  auto device_id = source.device_id();
  if (!device_id) return std::nullopt;
  // An empty wanted id addresses any device; otherwise it must equal ours exactly.
  if (!probe->want_device_id().empty() && probe->want_device_id() != *device_id) return std::nullopt;

  // Counted before the address choice: a probe dropped there still uses up
  // one answer of the window.
  if (!admit(now)) return std::nullopt;

  const auto host = source.host_candidates();
  const auto mapped = source.mapped_candidate();
  auto address = choose_lan_address(src, host, mapped, source.quic_port());
  if (!address) return std::nullopt;

  const kova_trust::Signer& signer = source.signer();
  const auto fingerprint = kova_trust::crypto::key_fingerprint(signer.spki());

  LanReply reply;
  reply.set_magic(std::string(kLanMagic));
  reply.set_nonce(probe->nonce());
  reply.set_device_id(*device_id);
  reply.set_fingerprint(as_string(fingerprint));
  reply.set_name(source.display_name());
  reply.set_address(address->to_string());

  // Every other field must be set by now, since a later change would not match the signature.
  const std::string message = lan_signed_message(reply);
  auto signature = signer.sign(kova_trust::crypto::as_bytes(kLanSignLabel), kova_trust::crypto::as_bytes(message));
  // Without a signature the viewer can still connect and pin the key there.
  if (signature) reply.set_signature(as_string(*signature));
  return reply.encode(kova_wire::Profile::Strict);
}

// Takes a weak reference so that waiting for probes doesn't keep the endpoint alive.
boost::asio::awaitable<void> run_lan_responder(std::weak_ptr<const LanSource> endpoint,
                                               std::shared_ptr<UdpIo> socket, kova_rt::Clock& clock) {
  LanResponder responder(clock.now());
  std::vector<std::uint8_t> buf(kLanRecvBuffer);
  auto readable = std::make_shared<kova_rt::Notify>();

  for (;;) {
    RecvSlot slot{.buf = buf, .len = 0, .src = {}, .ecn = std::nullopt};
    auto got = socket->try_recv(std::span(&slot, 1));
    if (!got) {
      if (got.error().kind == IoErrorKind::WouldBlock) {
        // The callback holds its own reference to the notifier, so it stays valid even if this
        // coroutine ends first.
        socket->wait_readable([readable] { readable->notify_one(); });
        co_await readable->notified();
      } else {
        // The pause keeps a lasting socket error from turning the loop into a busy spin.
        co_await kova_rt::sleep_for(clock, kRecvErrorPause);
      }
      continue;
    }

    auto state = endpoint.lock();
    if (!state) co_return;
    // The datagram is a view into buf, which the next receive overwrites, so it must be fully
    // handled here.
    auto reply = responder.on_datagram(clock.now(), slot.src, std::span(buf.data(), slot.len), *state);
    state.reset();
    if (!reply) continue;
    // The packet only points into reply, which lives until the end of this pass. Sending is tried
    // once, and a failure just loses the answer.
    const Transmit t{.dest = slot.src,
                     .bytes = std::span(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size())};
    (void)socket->try_send(std::span(&t, 1));
  }
}

}  // namespace kova_net::lan
