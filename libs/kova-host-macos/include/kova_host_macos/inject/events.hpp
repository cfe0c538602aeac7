// The input events the injector posts, and the port that posts them.
//
// An event record holds what the injector sets on a CoreGraphics event: its
// type, key code, flags, location, button, click state, deltas, scroll fields
// or Unicode string. The `EventPoster` creates each event on the injector's
// event source (which carries the tag "KOVAINJ1" as user data) and posts it
// at the HID event tap. Linux stand-in: XTest (linux/xtest_poster.hpp);
// tests record what is posted (kova_test::RecordingPoster).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kova_host_macos::inject {

// A point in the global display space, in points.
struct GlobalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const GlobalPoint&) const = default;
};

// The tag of every posted event: "KOVAINJ1", most significant byte first.
inline constexpr std::uint64_t kInjectTag = 0x4B4F5641494E4A31ull;

// CoreGraphics event types the injector posts.
enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

// CoreGraphics event flags the injector sets.
namespace event_flags {
inline constexpr std::uint64_t kAlphaShift = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kAlternate = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kNumericPad = 0x200000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
inline constexpr std::uint64_t kNonCoalesced = 0x100;
}  // namespace event_flags

// A keyboard event: a key going down or up, a modifier change (type
// FlagsChanged) or typed text (key code 0 with a Unicode string).
struct KeyEvent {
  EventType type = EventType::KeyDown;  // KeyDown, KeyUp or FlagsChanged
  std::uint16_t code = 0;               // macOS virtual key code
  bool down = true;                     // the direction the event was created with
  std::uint64_t flags = 0;
  bool autorepeat = false;
  std::u16string text;  // the Unicode string; empty for a plain key

  bool operator==(const KeyEvent&) const = default;
};

// A mouse event: press, release, move or drag.
struct MouseEvent {
  EventType type = EventType::MouseMoved;
  std::uint32_t button = 0;      // 0 left, 1 right, 2 to 4 other
  std::int64_t click_state = 0;  // set on the event only when above 0
  std::uint64_t flags = 0;
  GlobalPoint location;
  std::int64_t delta_x = 0;  // moves and drags only
  std::int64_t delta_y = 0;

  bool operator==(const MouseEvent&) const = default;
};

// A scroll-wheel event (two wheels; no flags).
enum class ScrollUnits : std::uint8_t { Pixel, Line };

struct ScrollEvent {
  ScrollUnits units = ScrollUnits::Pixel;
  std::int32_t vertical = 0;  // wheel 1; positive scrolls up
  std::int32_t horizontal = 0;  // wheel 2; positive scrolls left
  bool continuous = false;      // set for pixel units
  std::uint32_t scroll_phase = 0;
  std::uint32_t momentum_phase = 0;
  std::optional<GlobalPoint> location;

  bool operator==(const ScrollEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ScrollEvent>;

// Creates and posts events. Used under the injector's locks, one call at a
// time; implementations need not serialise themselves.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Makes the event source (private state, `tag` as its user data, local
  // events not suppressed). False when no source can be made; the injector
  // then fails "CGEventSource unavailable" and is tried again on next use.
  virtual bool open_source(std::uint64_t tag) = 0;
  // Where the pointer is now, in global points; none when it cannot be read.
  virtual std::optional<GlobalPoint> pointer_location() = 0;
  // Creates one event on the source (the tag set on it) and posts it. False
  // when the event cannot be created: nothing is posted.
  virtual bool post(const Event& event) = 0;
};

}  // namespace kova_host_macos::inject
