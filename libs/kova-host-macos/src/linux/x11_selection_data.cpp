/*
 * Turns raw selection properties into bytes, joins INCR pieces and maps X targets to pasteboard
 * types, without talking to the X server. Sizes are checked against a limit before data is copied.
 */
#include "kova_host_macos/linux/x11_selection_data.hpp"

#include <algorithm>

#include "kova_host_macos/clipboard.hpp"

namespace kova_host_macos::clipboard::x11 {

std::optional<SelectionData> decode_property(int format, const void* data, unsigned long count, std::size_t limit) {
  SelectionData out;
  // An empty property is valid in a known format and gives an empty result, not a failure.
  if (data == nullptr || count == 0) return format == 8 || format == 16 || format == 32 ? std::optional(out) : std::nullopt;
  const std::size_t width = format == 8 ? 1 : format == 16 ? 2 : format == 32 ? 4 : 0;
  if (width == 0) return std::nullopt;
  // Dividing the limit avoids overflow in count * width. With a limit of 10 and width 4, at most 2
  // items pass.
  if (count > limit / width) return std::nullopt;
  out.bytes.reserve(static_cast<std::size_t>(count) * width);
  if (format == 8) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    out.bytes.assign(b, b + count);
  } else if (format == 16) {
    const auto* s = static_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(s[i]);
      out.bytes.push_back(static_cast<std::uint8_t>(v));
      out.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  } else {
    // Xlib returns format 32 as longs. The low 32 bits are packed lowest byte first: 0x11223344
    // becomes 44 33 22 11.
    const auto* l = static_cast<const unsigned long*>(data);
    out.items.assign(l, l + count);
    for (unsigned long i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) out.bytes.push_back(static_cast<std::uint8_t>(l[i] >> (8 * k)));
    }
  }
  return out;
}

IncrAssembly::Step IncrAssembly::add(std::span<const std::uint8_t> piece) {
  if (over_) return Step::TooLarge;
  if (piece.empty()) return Step::Done;
  // Compares with the room left: with a limit of 10 and 8 bytes held, 3 more are refused. After
  // that, further pieces are refused too.
  if (piece.size() > limit_ - std::min(limit_, all_.size())) {
    over_ = true;
    all_ = {};
    return Step::TooLarge;
  }
  all_.insert(all_.end(), piece.begin(), piece.end());
  return Step::More;
}

std::optional<std::string_view> type_of_target(std::string_view target) {
  if (target == "UTF8_STRING" || target == "text/plain;charset=utf-8") return "public.utf8-plain-text";
  if (target == "text/html") return "public.html";
  if (target == "image/png") return "public.png";
  if (target == "image/tiff") return "public.tiff";
  if (target == "text/uri-list") return kFileUrlType;
  if (target == kMarkerType) return kMarkerType;
  return std::nullopt;
}

std::vector<std::string> types_of_targets(std::span<const std::string> targets) {
  std::vector<std::string> out;
  for (const std::string& target : targets) {
    // Unknown targets are skipped, and two targets of one type give a single entry at the first
    // one's place.
    const auto type = type_of_target(target);
    if (!type) continue;
    if (std::find(out.begin(), out.end(), *type) == out.end()) out.emplace_back(*type);
  }
  return out;
}

}  // namespace kova_host_macos::clipboard::x11
