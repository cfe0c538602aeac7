// The daemon-wide context as a session sees it: a desktop of whoever holds
// the console for each session, the display layout, the host event broadcast, the
// host's resource figures and the busiest video pipeline. Each operation is a
// short read of the daemon's shared host state; none fails.
#pragma once

#include <memory>
#include <optional>

#include "kova/v1/display.kova.fwd.hpp"
#include "kova/v1/stats.kova.fwd.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/host/desktop.hpp"

namespace kova_session {

class HostContext {
 public:
  virtual ~HostContext() = default;
  // A new desktop of the current console user, the session's own; null
  // when no user owns the console.
  virtual std::unique_ptr<Desktop> open_desktop() = 0;
  // The current display layout: generation, displays, streaming display ids.
  virtual kova::v1::DisplayLayout display_layout() = 0;
  // A new receiver of the host event broadcast; the current cursor shape and
  // position are published again, so the new receiver starts with them.
  virtual HostEventReceiver subscribe() = 0;
  // The latest resource figures; none until the sampler has a CPU figure.
  virtual std::optional<kova::v1::HostResources> resources() = 0;
  // The report of the busiest display stream of the last 3 s; none when no
  // stream reported lately.
  virtual std::optional<kova::v1::HostVideoPipeline> video_pipeline() = 0;
};

}  // namespace kova_session
