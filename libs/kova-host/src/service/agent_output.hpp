// The agent's stream reports as the links hand them on (internal).
#pragma once

#include <cstdint>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::detail {

// Stream traffic.
StartReport started_report(const msg::StreamStarted& m);
StartReport failed_report(const msg::StreamFailed& m);

}  // namespace kova_host::service::detail
