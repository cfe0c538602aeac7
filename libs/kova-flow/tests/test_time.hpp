// The tests' starting instant.
#pragma once

#include <chrono>

namespace kova_flow::testing {

// Far from the clock's epoch, so a test can step back from it.
inline const std::chrono::steady_clock::time_point T0 =
    std::chrono::steady_clock::time_point{} + std::chrono::seconds(1000);

}  // namespace kova_flow::testing
