// The gathering step of a connection attempt: ask the endpoint's STUN servers
// for this host's mapped addresses and turn the new ones into
// server-reflexive candidates.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/ice_candidate.hpp"
#include "kova_net/random.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_rt {
class Clock;
}

namespace kova_net {

class PathSocket;
class StunClientHandle;
class LocalAddrs;

inline constexpr std::chrono::seconds kGatherDeadline{2};
// Log target and message of a learned mapped address (the STUN tool prints
// its answer the same way).
inline constexpr std::string_view kGatherLogTarget = "kova_net::gather";
inline constexpr std::string_view kMappedAddressMessage = "mapped address";

// What gathering uses of the endpoint's shared network state.
struct GatherSources {
  std::vector<SocketAddr> servers;
  std::shared_ptr<PathSocket> socket;
  std::shared_ptr<StunClientHandle> stun;
  std::shared_ptr<LocalAddrs> local;
  kova_rt::Clock* clock = nullptr;  // must outlive the task
};

// Starts one transaction per server (at most 4), sends the requests through
// the path socket, and waits for answers and retransmits until nothing is
// pending or 2 s have passed. Returns the server-reflexive candidates it
// added to `local` (none that equal a host candidate or a known
// server-reflexive one, and none beyond 4 in all); empty without servers.
boost::asio::awaitable<std::vector<IceCandidate>> gather_reflexive_candidates(GatherSources sources,
                                                                             RandomSource& random = os_random());

}  // namespace kova_net
