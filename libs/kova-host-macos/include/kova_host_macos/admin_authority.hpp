// The administrator check of guarded local API changes, as the platform layer
// offers it. The check itself lives with the trust code (its proof format and
// entry points); this header names it for the daemon and the agents, which
// take every platform object from the one platform factory.
#pragma once

#include <memory>

#include "kova_trust/approvals/admin_auth.hpp"

namespace kova_host_macos {

// On Linux no proof is ever accepted (root needs none at the local API).
using AdminAuthority = kova_trust::AdminAuthorizer;

}  // namespace kova_host_macos
