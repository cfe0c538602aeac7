/*
 * Runs one gathering pass for an endpoint held weakly: the strong reference lasts only while its
 * sources are copied, before any await.
 */
#include "kova_net/stun/local_endpoint.hpp"

namespace kova_net {

boost::asio::awaitable<void> run_local_endpoint(std::weak_ptr<const LocalEndpointSource> endpoint) {
  GatherSources sources;
  {
    auto state = endpoint.lock();
    if (!state) co_return;
    sources = state->gather_sources();
  }
  if (sources.servers.empty()) co_return;
  (void)co_await gather_reflexive_candidates(std::move(sources));
}

}  // namespace kova_net
