// Selection data from another X client, taken apart without the X connection
// so that it can be checked and fuzzed on its own: a window property as
// XGetWindowProperty hands it over, the pieces of an INCR transfer, and the
// target names of a TARGETS answer. Everything here is outside input: the
// selection owner is any client on the display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova_host_macos::clipboard::x11 {

struct SelectionData {
  // Format 8 as it came; formats 16 and 32 packed little-endian, 2 and 4
  // bytes per item.
  std::vector<std::uint8_t> bytes;
  std::vector<unsigned long> items;  // format 32 only
};

// The `count` items of `format` bits at `data`, held as Xlib returns them (a
// char, a short or a long per item: Xlib widens format 32 to long). None for
// a format other than 8, 16 or 32, or when the packed bytes would pass
// `limit`.
[[nodiscard]] std::optional<SelectionData> decode_property(int format, const void* data, unsigned long count,
                                                           std::size_t limit);

// The pieces of one INCR transfer put together; an empty piece ends it.
class IncrAssembly {
 public:
  enum class Step : std::uint8_t { More, Done, TooLarge };
  explicit IncrAssembly(std::size_t limit) : limit_(limit) {}
  // Adds one piece; after Done or TooLarge nothing more is taken.
  Step add(std::span<const std::uint8_t> piece);
  std::vector<std::uint8_t> take() { return std::move(all_); }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> all_;
  bool over_ = false;
};

// The pasteboard type a selection target is read as; none for a target the
// host does not read.
[[nodiscard]] std::optional<std::string_view> type_of_target(std::string_view target);
// The pasteboard types of a TARGETS answer, in the owner's order, each once.
[[nodiscard]] std::vector<std::string> types_of_targets(std::span<const std::string> targets);

}  // namespace kova_host_macos::clipboard::x11
