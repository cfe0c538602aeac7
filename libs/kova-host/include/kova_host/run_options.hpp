// What the start-up hands to the daemon run, and how the run reports failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kova_host {

struct RunOptions {
  std::filesystem::path config;
  std::filesystem::path data_dir;
  std::filesystem::path local_api;
  std::filesystem::path ipc;
  std::optional<std::string> signal_url;
  std::optional<std::filesystem::path> bin_dir;
  std::optional<std::filesystem::path> server_ca;
  bool dev = false;
  bool spawn_children = false;
  bool fake_agent = false;
  bool trust_launchd_agents = false;
  bool lan = true;
  bool synthetic_display = false;

  bool operator==(const RunOptions&) const = default;
};

// An error of the daemon run: its own text, then its causes, outermost first.
struct RunError {
  std::string text;
  std::vector<std::string> causes;

  // The text and each cause joined by ": ".
  [[nodiscard]] std::string display() const {
    std::string out = text;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

}  // namespace kova_host
