// The session's media flow controller as the session core drives it. The
// media transport implements it; one per session, shared by the session and
// the tasks that feed it.
#pragma once

#include <cstdint>

namespace kova_session {

class FlowController {
 public:
  virtual ~FlowController() = default;
  // Frames per second the video may not exceed.
  virtual void set_frame_rate_cap(std::uint32_t fps) = 0;
  // Trades smoothness for delay when on.
  virtual void set_low_latency(bool on) = 0;
};

}  // namespace kova_session
