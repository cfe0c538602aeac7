// The permission flags as the session protocol's `Permissions` message carries
// them, for the approval queue and the session side alike.
#pragma once

#include "kova/v1/auth.kova.fwd.hpp"
#include "kova_trust/records/grants.hpp"

namespace kova_trust::grants {

kova::v1::Permissions to_message(const Permissions& p);
Permissions from_message(const kova::v1::Permissions& m);

}  // namespace kova_trust::grants
