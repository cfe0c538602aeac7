// A display port whose displays, modes and configuration results the test
// sets; it records the mode changes and restores it was asked for.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kova_host_macos/display.hpp"

namespace kova_test {

// Answers display queries from a scripted list and records configuration calls without applying
// them: configure_mode leaves the display's current mode as it was, whatever code it returns. A
// test that wants the new mode to show must call set_displays again. One mutex guards the script
// and the records, so the test and the code under test may run on different threads. No order of
// begin, configure and complete is enforced.
class FakeDisplayPort final : public kova_host_macos::display::DisplayPort {
 public:
  struct Display {
    kova_host_macos::display::SystemDisplay bounds;
    std::optional<kova_host_macos::display::SystemMode> current;
    std::vector<kova_host_macos::display::SystemMode> modes;
    double rotation = 0;
  };

  // No value: the list cannot be read.
  void set_displays(std::optional<std::vector<Display>> displays) {
    std::lock_guard lock(mu_);
    displays_ = std::move(displays);
  }
  // The codes begin, configure and complete return.
  void set_results(int begin, int configure, int complete) {
    std::lock_guard lock(mu_);
    begin_ = begin;
    configure_ = configure;
    complete_ = complete;
  }
  // (display, mode) of every configure call.
  std::vector<std::pair<std::uint32_t, kova_host_macos::display::SystemMode>> configured() const {
    std::lock_guard lock(mu_);
    return configured_;
  }
  int completes() const {
    std::lock_guard lock(mu_);
    return completes_;
  }
  int restores() const {
    std::lock_guard lock(mu_);
    return restores_;
  }

  std::optional<std::vector<kova_host_macos::display::SystemDisplay>> active_list(std::size_t max) override {
    std::lock_guard lock(mu_);
    if (!displays_) return std::nullopt;
    std::vector<kova_host_macos::display::SystemDisplay> out;
    // Keeps the scripted order and drops what exceeds max: three displays with max 2 give the
    // first two. An empty list gives an empty vector, not nullopt.
    for (const Display& d : *displays_)
      if (out.size() < max) out.push_back(d.bounds);
    return out;
  }
  std::optional<kova_host_macos::display::SystemMode> current_mode(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const Display* d = find(display);
    // An unknown id and a known display without a current mode both give nullopt.
    return d ? d->current : std::nullopt;
  }
  std::vector<kova_host_macos::display::SystemMode> usable_modes(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const Display* d = find(display);
    return d ? d->modes : std::vector<kova_host_macos::display::SystemMode>{};
  }
  double rotation(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const Display* d = find(display);
    return d ? d->rotation : 0;
  }
  int begin_configuration() override {
    std::lock_guard lock(mu_);
    return begin_;
  }
  int configure_mode(std::uint32_t display, const kova_host_macos::display::SystemMode& mode) override {
    std::lock_guard lock(mu_);
    // Recorded before the scripted code is returned, so refused calls and calls for unknown
    // displays show up in configured() too.
    configured_.emplace_back(display, mode);
    return configure_;
  }
  int complete_configuration() override {
    std::lock_guard lock(mu_);
    ++completes_;
    return complete_;
  }
  void restore_permanent_configuration() override {
    std::lock_guard lock(mu_);
    ++restores_;
  }

 private:
  // The caller must hold mu_; locking it again here would deadlock, as std::mutex is not
  // recursive. The pointer leads into displays_, so callers copy what they need before unlocking.
  // With duplicate ids the first entry wins.
  const Display* find(std::uint32_t id) const {
    if (!displays_) return nullptr;
    for (const Display& d : *displays_)
      if (d.bounds.id == id) return &d;
    return nullptr;
  }

  mutable std::mutex mu_;
  // Starts as a readable list with no displays; a default-constructed optional would mean an
  // unreadable one.
  std::optional<std::vector<Display>> displays_ = std::vector<Display>{};
  int begin_ = 0, configure_ = 0, complete_ = 0;
  std::vector<std::pair<std::uint32_t, kova_host_macos::display::SystemMode>> configured_;
  int completes_ = 0;
  int restores_ = 0;
};

}  // namespace kova_test
