// Expected encodings written as lists of byte values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kova_wire::compact::fixtures {

inline std::vector<std::uint8_t> hex(std::initializer_list<int> v) {
  std::vector<std::uint8_t> b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

}  // namespace kova_wire::compact::fixtures
