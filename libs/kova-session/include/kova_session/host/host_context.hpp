// The daemon-wide context as a session sees it: the host services of whoever
// holds the console. The handshake asks once; a session without a console
// user has no host services to drive.
#pragma once

#include <memory>

#include "kova_session/host/host_services.hpp"

namespace kova_session {

class HostContext {
 public:
  virtual ~HostContext() = default;
  // The host services bound to the current console user; null when no user
  // owns the console.
  virtual std::shared_ptr<HostServices> host_services() = 0;
};

}  // namespace kova_session
