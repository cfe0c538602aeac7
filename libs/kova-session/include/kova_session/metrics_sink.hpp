// Where the session's counters, gauges and telemetry events go: the
// daemon's metrics, or a test's recorder.
#pragma once

#include <string_view>

namespace kova_session {

// Counters and gauges of the daemon's metrics.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual void counter(std::string_view name) = 0;
  virtual void gauge(std::string_view name, double value) = 0;
  // One telemetry event with one field (e.g. "kova.display.mode", "to",
  // "tiles"); the daemon's sink discards it.
  virtual void event(std::string_view /*name*/, std::string_view /*key*/, std::string_view /*value*/) {}
};

}  // namespace kova_session
