// The direct upgrade of a running connection: the session finds its
// attempt through the registry and, over the running session, exchanges
// fresh ICE parameters and candidates with the viewer. A newer generation
// restarts the attempt's ICE agent beneath the same QUIC connection.
#pragma once

#include <cstdint>
#include "kova_rt/expected.hpp"
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/signal/v1/common.kova.hpp"
#include "kova_net/attempt/attempt.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/net_error.hpp"

namespace kova_net {

struct EndpointState;

// The host's side of a new ICE generation.
struct UpgradeParams {
  std::uint32_t generation = 0;
  std::string ufrag;
  std::string pwd;
  std::vector<kova::signal::v1::Candidate> candidates;
};

// The viewer's side: candidates, credentials when they changed, and the
// generation they belong to (0: unnumbered, ignored).
struct RemoteUpgrade {
  std::vector<kova::signal::v1::Candidate> candidates;
  std::optional<IceCredentials> credentials;
  std::uint32_t generation = 0;
};

class UpgradeHandle {
 public:
  UpgradeHandle(std::shared_ptr<EndpointState> state, AttemptId id) : state_(std::move(state)), id_(id) {}

  // Both complete on their first resumption; they never wait.
  boost::asio::awaitable<std::expected<UpgradeParams, ConnectError>> local_upgrade_params();
  boost::asio::awaitable<std::expected<void, ConnectError>> apply_remote_candidates(RemoteUpgrade input);

  // The same, called directly.
  std::expected<UpgradeParams, ConnectError> local_upgrade_params_now();
  std::expected<void, ConnectError> apply_remote_candidates_now(const RemoteUpgrade& input);

  const AttemptId& attempt() const { return id_; }

 private:
  std::shared_ptr<AttemptEntry> entry() const;

  std::shared_ptr<EndpointState> state_;
  AttemptId id_;
};

struct AttemptRegistry {
  // A handle for a running attempt; none when it is not in the table or
  // the endpoint is gone.
  static std::shared_ptr<UpgradeHandle> upgrade_handle(const std::shared_ptr<EndpointState>& state,
                                                       const AttemptId& id);
  static std::shared_ptr<UpgradeHandle> upgrade_handle(const std::weak_ptr<EndpointState>& state,
                                                       const AttemptId& id);
};

// Swaps a new agent (fresh credentials and tie-breaker, the current local
// candidates) into the attempt when `generation` is above the stored one,
// and tells the driver. False when another restart got there first.
bool restart_ice(AttemptEntry& entry, std::uint32_t generation, std::span<const IceCandidate> locals);

}  // namespace kova_net
