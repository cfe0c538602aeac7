// The viewer's side of a connection attempt and of the path upgrade that
// follows it.
//
// The attempt: the viewer's offer (its certificate, ICE credentials and
// candidates) goes to the host through the signalling server and the
// host's answer comes back the same way; here the go-between is a folder,
// where the viewer leaves `offer.bin` (a `ClientToSignal` with the offer)
// and waits for `answer.bin` (the host's `Answer`). The viewer then checks
// its first hop (the address it was given) with ICE as the controlling
// agent (RFC 8445: paced checks, regular nomination, role conflicts), and
// once its nominated pair is selected dials QUIC over it.
//
// The QUIC connection knows the host only by an alias in this viewer's path
// table, so the route beneath it can change without the QUIC stack seeing
// the host's address change.
//
// The upgrade: the host's `PathCandidates` of a newer generation start a
// fresh generation of checks (new credentials and tie-breaker, controlling
// again) to the host's candidates; the viewer answers with its own
// `PathCandidates` of that same generation, and moves the route to the pair
// it nominates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/session.kova.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/ice_candidate.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/stun/stun_codec.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"

namespace kova_viewer {

class AttemptRoute final : public kova_net::PacketSink, public std::enable_shared_from_this<AttemptRoute> {
 public:
  // Prints one `key=value` line.
  using Say = std::function<void(const std::string& key, const std::string& value)>;

  AttemptRoute(std::shared_ptr<kova_net::PathSocket> sock, kova_rt::Clock& clock, kova_net::SocketAddr first_hop,
               Say say);

  // Offers through `folder`, waits for the answer and for a selected pair to
  // the first hop: the alias to dial.
  boost::asio::awaitable<std::expected<kova_net::SocketAddr, std::string>> reach(
      const std::filesystem::path& folder, std::span<const std::uint8_t> viewer_cert, kova_rt::Duration limit);

  // The host's candidates during the session: for a newer generation a
  // fresh agent checks them, and the viewer's own candidates of that
  // generation come back to be sent; nothing for a stale one.
  std::optional<kova::v1::PathCandidates> on_host_candidates(const kova::v1::PathCandidates& host);

  // What the viewer saw, as lines: the host's role in each generation's
  // checks, this agent's role, and whether the host was heard on the
  // upgraded route after the switch.
  void report() const;
  // Ends the agent's ticks.
  void stop() { stopped_ = true; }

  // PacketSink: STUN from the host.
  bool offer(kova_net::Instant now, const kova_net::PathAddr& src, std::span<const std::uint8_t> bytes) override;

 private:
  // The checks of one remote address (RFC 8445, from the controlling side).
  struct Check {
    kova_net::SocketAddr remote;
    kova_net::TransactionId id;          // of the request in flight
    std::optional<kova_net::Instant> sent;
    bool nominating = false;             // the request in flight carries USE-CANDIDATE
    bool valid = false;                  // a request was answered
  };
  // One ICE generation: the first, then one per upgrade.
  struct Generation {
    std::uint32_t number = 0;
    kova_net::IceCredentials local;
    std::uint64_t tie_breaker = 0;
    std::optional<kova_net::IceCredentials> remote;
    std::vector<Check> checks;
    bool controlling = true;
    // The role the host's checks of this generation claimed, and a role
    // conflict either side reported.
    bool host_controlled = false;
    bool host_controlling = false;
    bool role_conflict = false;
    std::optional<kova_net::SocketAddr> selected;
    std::optional<kova_net::Instant> last_request;
  };
  struct Datagram {
    kova_net::SocketAddr dest;
    std::vector<std::uint8_t> bytes;
  };

  std::expected<Generation, std::string> new_generation(std::uint32_t number) const;
  // The next request due in the current generation, if any (under the lock).
  std::optional<Datagram> due(kova_net::Instant now);
  std::optional<Datagram> on_request(const kova_net::SocketAddr& src,
                                     std::span<const std::uint8_t> bytes, const kova_net::StunMessage& msg,
                                     bool& learnt);
  // The selected address when this answer nominated a pair.
  std::optional<kova_net::SocketAddr> on_answer(const kova_net::SocketAddr& src, std::span<const std::uint8_t> bytes,
                                                const kova_net::StunMessage& msg);
  void moved_to(const kova_net::SocketAddr& addr);

  boost::asio::awaitable<void> tick();
  std::vector<kova_net::IceCandidate> own_candidates(bool first_hop) const;

  std::shared_ptr<kova_net::PathSocket> sock_;
  kova_rt::Clock& clock_;
  kova_net::SocketAddr first_hop_;
  Say say_;
  kova_net::ConnId conn_ = 0;
  kova_net::SocketAddr alias_;

  mutable std::mutex m_;
  std::vector<Generation> generations_;  // the current one last; earlier ones kept for the report
  kova_net::TransactionIdGen ids_;
  std::optional<kova_net::Instant> switched_at_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kova_viewer
