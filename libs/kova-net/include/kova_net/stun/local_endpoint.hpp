// The endpoint's one gathering pass at start: its STUN servers are asked
// once from the endpoint's own socket, and the new mapped addresses become
// its server-reflexive candidates for every later connection attempt.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova_net/stun/stun_gather.hpp"

namespace kova_net {

// What the pass reads of the endpoint's shared state.
class LocalEndpointSource {
 public:
  virtual ~LocalEndpointSource() = default;
  virtual GatherSources gather_sources() const = 0;
};

// One pass of `gather_reflexive_candidates` (at most 4 servers, 2 s); ends
// at once when the endpoint is gone or has no STUN servers. The endpoint
// itself is not kept alive by the pass, only the parts it uses.
boost::asio::awaitable<void> run_local_endpoint(std::weak_ptr<const LocalEndpointSource> endpoint);

}  // namespace kova_net
