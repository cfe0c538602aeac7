// The daemon's metrics sink: every session counts its events and sets its
// gauges here. The figures stay in memory for the daemon's life; telemetry
// events are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kova_session/loop/session.hpp"

namespace kova_host {

class DaemonMetrics final : public kova_session::MetricsSink {
 public:
  // MetricsSink.
  void counter(std::string_view name) override;
  void gauge(std::string_view name, double value) override;

  // The count of `name` so far (0 when never counted).
  std::uint64_t count(std::string_view name) const;
  // The last value of the gauge `name`.
  std::optional<double> gauge_value(std::string_view name) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  std::map<std::string, double, std::less<>> gauges_;
};

}  // namespace kova_host
