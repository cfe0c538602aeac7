// Preferences held in memory; `domain_removed` counts whole-domain removals.
#pragma once

#include <map>

#include "kova_host_kit/defaults_store.hpp"

namespace kova_host_kit::fakes {

// Keeps preferences in a public map that a test can fill or inspect directly. A missing key reads
// as nullopt, while a stored empty string is still returned as a value. Removing the domain
// empties the map.
class FakeDefaults final : public DefaultsStore {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set_string(std::string_view key, std::string_view value) override { values[std::string(key)] = value; }
  void remove(std::string_view key) override { values.erase(std::string(key)); }
  void remove_domain() override {
    values.clear();
    ++domain_removed;
  }

  std::map<std::string, std::string> values;
  int domain_removed = 0;
};

}  // namespace kova_host_kit::fakes
