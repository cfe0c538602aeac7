// Small numeric helpers and limits shared by the flow's sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kova_flow::detail {

// The datagram sizes the flow sender accepts; outside them the shard length
// or the block count of a large frame would not fit the header's fields.
inline constexpr std::size_t kMinDatagram = 42;
inline constexpr std::size_t kMaxDatagram = 65'574;

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

template <class Rep, class Period>
double secs(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace kova_flow::detail
