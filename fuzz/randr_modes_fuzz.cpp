// The X server's RandR mode list and an output's list of mode ids, as the
// display port reads them: the first byte counts the modes (at most 32), each
// 28 bytes (id, width, height, dot clock, horizontal and vertical totals);
// the rest is the output's ids, 8 bytes each. Every mode found is one the
// output names and the list holds, in the output's order, with a finite
// refresh rate that is 0 when a total is 0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kova_host_macos/linux/x11_display.hpp"

namespace {

std::uint64_t read(const std::uint8_t*& p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | *p++;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kova_host_macos::display::RandrMode;
  if (size < 1) return 0;
  const std::size_t count = data[0] % 33;
  if (size < 1 + count * 28) return 0;
  const std::uint8_t* p = data + 1;
  std::vector<RandrMode> modes(count);
  for (auto& m : modes) {
    m.id = read(p, 8) % 64;  // few ids, so that the output's ids meet them
    m.width = static_cast<std::uint32_t>(read(p, 4));
    m.height = static_cast<std::uint32_t>(read(p, 4));
    m.dot_clock = read(p, 4);
    m.h_total = static_cast<std::uint32_t>(read(p, 4));
    m.v_total = static_cast<std::uint32_t>(read(p, 4));
  }
  std::vector<std::uint64_t> ids((size - 1 - count * 28) / 8);
  for (auto& id : ids) id = read(p, 8) % 64;

  const auto found = kova_host_macos::display::randr_output_modes(modes, ids);
  if (found.size() > ids.size()) std::abort();
  std::size_t next = 0;
  for (const auto& mode : found) {
    while (next < ids.size() && ids[next] != mode.native) ++next;
    if (next == ids.size()) std::abort();  // not in the output's order
    ++next;
    const RandrMode* listed = nullptr;
    for (const auto& m : modes) {
      if (m.id == mode.native) {
        listed = &m;
        break;
      }
    }
    if (listed == nullptr || listed->width != mode.pixel_width || listed->height != mode.pixel_height) std::abort();
    if (!std::isfinite(mode.refresh_rate) || mode.refresh_rate < 0) std::abort();
    if ((listed->h_total == 0 || listed->v_total == 0) && mode.refresh_rate != 0) std::abort();
  }
  return 0;
}
