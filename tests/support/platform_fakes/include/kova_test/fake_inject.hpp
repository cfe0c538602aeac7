// An event poster that records every event it is asked to post; the test
// sets the pointer location, refuses the event source or fails a chosen post.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kova_host_macos/inject/events.hpp"

namespace kova_test {

class RecordingPoster final : public kova_host_macos::inject::EventPoster {
 public:
  // What open_source answers.
  void set_source_available(bool available) {
    std::lock_guard lock(mu_);
    source_ = available;
  }
  void set_location(std::optional<kova_host_macos::inject::GlobalPoint> location) {
    std::lock_guard lock(mu_);
    location_ = location;
  }
  // The post with this 0-based number (counting every post asked for) fails.
  void fail_post(std::size_t number) {
    std::lock_guard lock(mu_);
    fail_at_ = number;
  }
  std::vector<kova_host_macos::inject::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes the recorded events, leaving none.
  std::vector<kova_host_macos::inject::Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  int sources_opened() const {
    std::lock_guard lock(mu_);
    return sources_opened_;
  }
  std::uint64_t last_tag() const {
    std::lock_guard lock(mu_);
    return tag_;
  }

  bool open_source(std::uint64_t tag) override {
    std::lock_guard lock(mu_);
    ++sources_opened_;
    tag_ = tag;
    return source_;
  }
  std::optional<kova_host_macos::inject::GlobalPoint> pointer_location() override {
    std::lock_guard lock(mu_);
    return location_;
  }
  bool post(const kova_host_macos::inject::Event& event) override {
    std::lock_guard lock(mu_);
    const std::size_t number = posts_++;
    if (fail_at_ && *fail_at_ == number) return false;
    events_.push_back(event);
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool source_ = true;
  std::optional<kova_host_macos::inject::GlobalPoint> location_;
  std::optional<std::size_t> fail_at_;
  std::size_t posts_ = 0;
  std::vector<kova_host_macos::inject::Event> events_;
  int sources_opened_ = 0;
  std::uint64_t tag_ = 0;
};

}  // namespace kova_test
