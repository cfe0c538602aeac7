// Input injection: the viewer's keys, text, buttons, scrolls, touches, pens
// and pointer moves turned into the host's input events.
//
// The agent owns one `Injector` (made on first use) and drives it under two
// locks: its own slot lock, then the injector's state lock. `InjectState`
// keeps what injection holds down (keys, buttons, caps lock), where it last
// put the pointer, the click tracking and the scroll remainder, and posts
// every event through the `EventPoster` port (inject/events.hpp). Positions
// from viewers are layout pixels; `pixel_to_global` maps them through the
// display list, which the layout check replaces when the displays change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "kova/v1/input.kova.fwd.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_host_macos/inject/events.hpp"
#include "kova_host_macos/inject/keymap.hpp"
#include "kova_host_macos/platform_error.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host_macos::inject {

using InjectResult = std::expected<void, AgentError>;

// A position in layout pixels.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// The global point of a layout pixel: the first display whose pixel
// rectangle holds it, else the first main display, else the first display,
// with the offset clamped to that display; the pixel itself with no display.
[[nodiscard]] GlobalPoint pixel_to_global(std::span<const display::ActiveDisplay> displays, std::int32_t x,
                                          std::int32_t y);

// The macOS key code of a `KeyInput` usage (page in the upper 16 bits):
// consumer mute and volume keys become their keyboard keys, keyboard 0x90
// and 0x91 are 0x68 and 0x66; none for a usage without a code.
[[nodiscard]] std::optional<std::uint16_t> key_code_for_usage(std::uint32_t usage);

// The latest button press, for click counting.
struct LastPress {
  kova_rt::Instant time;
  GlobalPoint position;
  std::uint32_t button = 0;
  std::uint64_t count = 0;
};

// The injector's state. Not thread-safe: the `Injector` guards it.
class InjectState {
 public:
  // `poster` and `clock` must outlive the state.
  InjectState(EventPoster& poster, const kova_rt::Clock& clock, std::vector<display::ActiveDisplay> displays,
              GlobalPoint location);

  std::vector<display::ActiveDisplay> displays;
  GlobalPoint location;                  // where injection last put the pointer
  std::set<std::uint16_t> held_keys;     // macOS key codes held down, ascending
  bool caps_lock = false;
  std::uint32_t held_buttons = 0;        // bit b: button b (0 to 4) held
  std::array<std::uint64_t, 5> click_counts{1, 1, 1, 1, 1};
  std::optional<LastPress> last_press;
  std::array<float, 2> scroll_remainder{0, 0};  // horizontal, vertical

  // The flags of the held modifiers and caps lock (always non-coalesced).
  [[nodiscard]] std::uint64_t modifier_flags() const;

  // One viewer event (an event without a kind does nothing).
  InjectResult apply(const kova::v1::InputEvent& event);
  // The absolute pointer of `inject_pointer`: moves only when it changes.
  InjectResult pointer(std::int32_t x, std::int32_t y);

  InjectResult key(std::uint16_t code, bool down, bool repeat);
  InjectResult button(std::uint32_t button, bool down, std::optional<PixelPoint> position);
  InjectResult move_to(GlobalPoint point);
  InjectResult touch_contact(std::uint32_t contact, std::int32_t phase, std::int32_t x, std::int32_t y);
  // Typed text in chunks of at most 20 UTF-16 units.
  InjectResult post_text(std::u16string_view text);
  InjectResult scroll(float dx, float dy, std::int32_t unit, std::int32_t phase, std::int32_t x, std::int32_t y);
  InjectResult pen(std::int32_t phase, std::int32_t x, std::int32_t y, std::uint32_t buttons, bool eraser, bool hover);
  InjectResult delta(std::int32_t dx, std::int32_t dy);
  // Releases held keys not in `keys` (ascending), then buttons not in `buttons`.
  InjectResult sync_held(std::span<const std::uint16_t> keys, std::uint32_t buttons);
  // Control, Command, Q: the lock screen shortcut.
  InjectResult lock_shortcut();

 private:
  InjectResult post(const Event& event, std::string_view what);

  EventPoster* poster_;
  const kova_rt::Clock* clock_;
};

// The injector: the poster's event source and one `InjectState` behind its
// lock. Made by `create`, which reads the pointer location once.
class Injector {
 public:
  // `poster` is shared with the platform; `clock` must outlive the injector.
  // Fails "CGEventSource unavailable" when the poster has no event source.
  [[nodiscard]] static std::expected<std::unique_ptr<Injector>, AgentError> create(
      std::shared_ptr<EventPoster> poster, std::vector<display::ActiveDisplay> displays, const kova_rt::Clock& clock);

  // Runs `f` on the state under the state lock (take the slot lock first).
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }

 private:
  Injector(std::shared_ptr<EventPoster> poster, std::vector<display::ActiveDisplay> displays,
           const kova_rt::Clock& clock, GlobalPoint location);

  std::shared_ptr<EventPoster> poster_;
  std::mutex mu_;
  InjectState state_;
};

// UTF-8 to UTF-16; none for bytes that are not valid UTF-8 (encoded
// surrogates included).
[[nodiscard]] std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace kova_host_macos::inject
