// The daemon's metrics sink: every session counts its events and sets its
// gauges here, and the network its counters and events (an event counts
// once under its name). The figures stay in memory for the daemon's life;
// telemetry events are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kova_net/net_event_sink.hpp"
#include "kova_session/loop/session.hpp"

namespace kova_host {

class DaemonMetrics final : public kova_session::MetricsSink, public kova_net::NetEventSink {
 public:
  // MetricsSink.
  void counter(std::string_view name) override;
  void gauge(std::string_view name, double value) override;
  // NetEventSink.
  void count(std::string_view name, std::uint64_t amount, std::span<const kova_net::NetField> labels) override;
  void event(std::string_view name, std::span<const kova_net::NetField> fields) override;

  // The count of `name` so far (0 when never counted).
  std::uint64_t count(std::string_view name) const;
  // The last value of the gauge `name`.
  std::optional<double> gauge_value(std::string_view name) const;

 private:
  void add(std::string_view name, std::uint64_t amount);

  mutable std::mutex m_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  std::map<std::string, double, std::less<>> gauges_;
};

}  // namespace kova_host
