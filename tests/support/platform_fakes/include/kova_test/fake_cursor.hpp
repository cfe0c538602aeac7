// A cursor port whose image and pointer location the test sets.
#pragma once

#include <mutex>

#include "kova_host_macos/cursor.hpp"

namespace kova_test {

// Keeps one image and one location behind a single mutex, so a test thread can change either while
// the code under test reads from another. Reading does not use a value up: it is returned again
// until a setter replaces it.
class FakeCursorPort final : public kova_host_macos::cursor::CursorPort {
 public:
  void set_image(std::optional<kova_host_macos::cursor::CursorImage> image) {
    std::lock_guard lock(mu_);
    image_ = std::move(image);
  }
  void set_location(std::optional<kova_host_macos::inject::GlobalPoint> location) {
    std::lock_guard lock(mu_);
    location_ = location;
  }

  std::optional<kova_host_macos::cursor::CursorImage> current_cursor() override {
    std::lock_guard lock(mu_);
    return image_;
  }
  std::optional<kova_host_macos::inject::GlobalPoint> pointer_location() override {
    std::lock_guard lock(mu_);
    return location_;
  }

 private:
  mutable std::mutex mu_;
  // Both start empty, so the port reports no image and no location until the test sets them.
  std::optional<kova_host_macos::cursor::CursorImage> image_;
  std::optional<kova_host_macos::inject::GlobalPoint> location_;
};

}  // namespace kova_test
