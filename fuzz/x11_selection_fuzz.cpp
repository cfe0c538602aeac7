// Selection data as another X client may hand it over (the clipboard on X11):
// a property of any format and length, the pieces of an INCR transfer and the
// names of a TARGETS answer. Nothing may grow past the read limit, and every
// type reported must be one the host reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kova_host_macos/linux/x11_selection_data.hpp"

namespace x11 = kova_host_macos::clipboard::x11;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr int kFormats[] = {8, 16, 32, 0, 24};
  const int format = kFormats[data[0] % 5];
  const std::size_t limit = static_cast<std::size_t>(data[1]) << (data[2] % 12);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);

  // The whole rest as one property, held the way Xlib holds each format.
  std::vector<short> shorts(rest.size() / 2);
  if (!shorts.empty()) std::memcpy(shorts.data(), rest.data(), shorts.size() * sizeof(short));
  std::vector<unsigned long> longs(rest.size() / 4);
  for (std::size_t i = 0; i < longs.size(); ++i) {
    std::uint32_t v;
    std::memcpy(&v, rest.data() + 4 * i, 4);
    longs[i] = v;
  }
  const void* held = format == 16 ? static_cast<const void*>(shorts.data())
                     : format == 32 ? static_cast<const void*>(longs.data())
                                    : static_cast<const void*>(rest.data());
  const unsigned long count = format == 16 ? shorts.size() : format == 32 ? longs.size() : rest.size();
  if (auto p = x11::decode_property(format, held, count, limit)) {
    if (p->bytes.size() > limit) std::abort();
    if (format == 32 && p->items.size() != count) std::abort();
  }

  // The rest as INCR pieces: a length byte, then that many bytes.
  x11::IncrAssembly incr(limit);
  std::size_t fed = 0;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t n = std::min<std::size_t>(rest[at], rest.size() - at - 1);
    const auto step = incr.add(rest.subspan(at + 1, n));
    fed += n;
    at += 1 + n;
    if (step != x11::IncrAssembly::Step::More) break;
  }
  const auto all = incr.take();
  if (all.size() > limit || all.size() > fed) std::abort();

  // The rest as target names, split at zero bytes.
  std::vector<std::string> targets;
  std::string name;
  for (std::uint8_t b : rest) {
    if (b == 0) {
      targets.push_back(std::move(name));
      name.clear();
    } else {
      name.push_back(static_cast<char>(b));
    }
  }
  targets.push_back(std::move(name));
  for (const std::string& type : x11::types_of_targets(targets)) {
    if (type.empty() || (type.rfind("public.", 0) != 0 && type.find("remote-clip") == std::string::npos)) std::abort();
  }
  return 0;
}
