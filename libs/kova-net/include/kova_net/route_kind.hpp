// The route kind under the network layer's names; it is defined beneath the
// network layer so that libraries above the runtime can name a route alone.
#pragma once

#include "kova_rt/route_kind.hpp"

namespace kova_net {

using kova_rt::is_direct;
using kova_rt::kRouteKinds;
using kova_rt::RouteKind;
using kova_rt::to_string;
using kova_rt::wire_name;

}  // namespace kova_net
