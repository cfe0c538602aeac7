// The two error values the agent's platform operations return: a failure of
// a system facility (`MacError`) and the failure of a platform request
// (`AgentError`). Both carry their fixed English text.
#pragma once

#include <string>

namespace kova_host_macos {

struct MacError {
  enum class Kind { PermissionMissing, Device, Codec, Unsupported };
  Kind kind = Kind::Device;
  std::string text;

  bool operator==(const MacError&) const = default;
};

struct AgentError {
  enum class Kind { Failed, NotFound };
  Kind kind = Kind::Failed;
  std::string text;

  bool operator==(const AgentError&) const = default;
};

}  // namespace kova_host_macos
