/*
 * Keeps named counters and gauges in memory behind one mutex, so they can be updated and read from
 * several threads. Counters add up, while a gauge keeps its last value.
 */
#include "kova_host/metrics.hpp"

namespace kova_host {

void DaemonMetrics::counter(std::string_view name) { add(name, 1); }

// The fields are ignored, so amounts with different fields add up under one name.
void DaemonMetrics::count(std::string_view name, std::uint64_t amount, std::span<const kova_net::NetField>) {
  add(name, amount);
}

void DaemonMetrics::event(std::string_view name, std::span<const kova_net::NetField>) { add(name, 1); }

void DaemonMetrics::add(std::string_view name, std::uint64_t amount) {
  std::lock_guard lock(m_);
  auto it = counters_.find(name);
  // A name is copied into a string only on its first use.
  if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
  it->second += amount;
}

void DaemonMetrics::gauge(std::string_view name, double value) {
  std::lock_guard lock(m_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) {
    gauges_.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

// An unknown counter reads as 0, whereas an unknown gauge gives no value.
std::uint64_t DaemonMetrics::count(std::string_view name) const {
  std::lock_guard lock(m_);
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

std::optional<double> DaemonMetrics::gauge_value(std::string_view name) const {
  std::lock_guard lock(m_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kova_host
