// The X server's keyboard mapping as the input poster reads it to find the
// key codes it types text with: the lowest and highest key code, the symbols
// per code (any value, also none or negative) and the symbols, four bytes
// each. A code found is one of the mapping's codes above the lowest, without
// any symbol, listed once in rising order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kova_host_macos/linux/xtest_poster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // A lowest code below 8 or a highest above 255 is out of X's range.
  const int min_code = data[0] - 8, max_code = data[1] + 8, per = static_cast<std::int8_t>(data[2]);
  std::vector<unsigned long> syms((size - 3) / 4);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    const std::uint8_t* p = data + 3 + 4 * i;
    syms[i] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }
  const auto codes = kova_host_macos::inject::spare_key_codes(min_code, max_code, per, syms);
  int last = min_code;
  for (const std::uint8_t code : codes) {
    if (code <= last || code > max_code) std::abort();
    for (int i = 0; i < per; ++i)
      if (syms[std::size_t(code - min_code) * per + i] != 0) std::abort();
    last = code;
  }
  return 0;
}
