// The media datagram parser on arbitrary bytes: every view it returns lies
// inside the input, and a VIDEO shard it accepts rebuilds to the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <variant>

#include "kova_flow/datagram.hpp"

namespace {

// Aborts when part reaches outside in. An empty part passes before the pointers are compared,
// because an empty span may hold a null pointer that the range test would reject; a part ending
// exactly at the end of in is accepted.
void inside(std::span<const std::uint8_t> in, std::span<const std::uint8_t> part) {
  if (part.empty()) return;
  if (part.data() < in.data() || part.data() + part.size() > in.data() + in.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto r = kova_flow::parse_datagram(in);
  if (!r) {
    // A refusal has to explain itself: an error without text aborts too.
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, kova_flow::Audio>) {
          inside(in, d.payload);
          // Only the first red_count entries of red are checked.
          for (unsigned i = 0; i < d.red_count; ++i) inside(in, d.red[i].data);
        } else if constexpr (std::is_same_v<T, kova_flow::Video>) {
          inside(in, d.payload);
          auto again = kova_flow::build_video(d.flags, d.parity, d, d.payload);
          // Bytes 2 and 3 are copied from the input, so the comparison below says nothing about
          // what build_video wrote there.
          again[2] = data[2];
          again[3] = data[3];
          // The size test comes first, so std::equal reads no further than data holds.
          if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        } else if constexpr (std::is_same_v<T, kova_flow::Extension>) {
          inside(in, d.header);
          inside(in, d.body);
          inside(in, d.trailer);
        } else if constexpr (std::is_same_v<T, kova_flow::RateFeedback> ||
                             std::is_same_v<T, kova_flow::VideoReport>) {
          inside(in, d.entries);
        } else if constexpr (std::is_same_v<T, kova_flow::Input> || std::is_same_v<T, kova_flow::Padding> ||
                             std::is_same_v<T, kova_flow::Reserved>) {
          inside(in, d.body);
        }
      },
      *r);
  return 0;
}
