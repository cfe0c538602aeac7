// The two error types of the agent's platform work. They live in the macOS
// layer, which returns them too; the agent names them here.
#pragma once

#include "kova_host_macos/platform_error.hpp"

namespace kova_agent {

using kova_host_macos::AgentError;
using kova_host_macos::MacError;

}  // namespace kova_agent
