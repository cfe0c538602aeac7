// What a session uses of the host's display service: its view of the host's
// displays and the capture pipeline's figures.
//
// The display service answers a layout request at once (it keeps the layout
// its watcher last saw), so the settings and selection code can ask for it
// without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kova/v1/display.kova.fwd.hpp"

namespace kova_session {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// One display of the host as the display service reports it.
struct HostDisplay {
  std::uint32_t id = 0;
  bool primary = false;
  std::optional<PixelSize> current_mode;  // none: the service knows no mode
};

struct HostDisplayLayout {
  std::vector<HostDisplay> displays;  // in the service's order
  std::uint32_t generation = 0;       // changes with every new layout
  // The layout as the Mac reported it, every field of each display; what the
  // session sends the viewer. Null when the service has no report.
  std::shared_ptr<const kova::v1::DisplayLayout> reported;

  const HostDisplay* find(std::uint32_t id) const {
    for (const auto& d : displays) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

// The capture pipeline's figures for the host statistics.
struct DisplayPipelineStats {
  std::uint32_t capture_fps = 0;
  // Share of capture intervals without a change; meaningful only with a
  // valid sample.
  float idle = 0;
  bool valid_sample = false;
};

class DisplayService {
 public:
  virtual ~DisplayService() = default;
  virtual HostDisplayLayout current_layout() = 0;
  virtual DisplayPipelineStats pipeline_stats() = 0;
};

}  // namespace kova_session
