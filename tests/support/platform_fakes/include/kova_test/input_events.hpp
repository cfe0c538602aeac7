// Viewer input events as the input tests build them.
#pragma once

#include <cstdint>

#include "kova/v1/input.kova.hpp"

namespace kova_test {

// Wraps a single key or button input in an event, passing the arguments on without a range check,
// so tests can also build out-of-range input.
inline kova::v1::InputEvent key_event(std::uint32_t usage, bool down, bool repeat = false) {
  kova::v1::KeyInput k;
  k.set_usage(usage);
  k.set_down(down);
  k.set_repeat(repeat);
  kova::v1::InputEvent ev;
  ev.set_key(std::move(k));
  return ev;
}

// The coordinates are signed, so negative positions can be built too.
inline kova::v1::InputEvent button_event(std::uint32_t button, bool down, std::int32_t x, std::int32_t y) {
  kova::v1::ButtonInput b;
  b.set_button(button);
  b.set_down(down);
  b.set_x(x);
  b.set_y(y);
  kova::v1::InputEvent ev;
  ev.set_button(std::move(b));
  return ev;
}

}  // namespace kova_test
