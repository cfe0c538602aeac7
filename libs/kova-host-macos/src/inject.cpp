// The injector's algorithms over the event poster port.
#include "kova_host_macos/inject.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kova/v1/input.kova.hpp"

namespace kova_host_macos::inject {
namespace {

constexpr std::uint16_t kCapsLock = 57;
// Counted in UTF-16 units, not characters.
constexpr std::size_t kTextChunk = 20;
constexpr std::int32_t kScrollClamp = 10000;
constexpr auto kClickInterval = std::chrono::milliseconds(500);
constexpr double kClickDistance = 4.0;

enum class KeyClass { Ordinary, Command, Shift, Option, Control, CapsLock };

// The codes are macOS virtual key codes. The left and right keys of a modifier share a class but
// stay separate codes in held_keys, so releasing one Shift while the other is down keeps the Shift
// flag.
KeyClass key_class(std::uint16_t code) {
  switch (code) {
    case 54:
    case 55: return KeyClass::Command;
    case 56:
    case 60: return KeyClass::Shift;
    case 58:
    case 61: return KeyClass::Option;
    case 59:
    case 62: return KeyClass::Control;
    case kCapsLock: return KeyClass::CapsLock;
    default: return KeyClass::Ordinary;
  }
}

bool numeric_pad(std::uint16_t code) {
  switch (code) {
    case 65:
    case 67:
    case 69:
    case 71:
    case 75:
    case 76:
    case 78:
    case 95: return true;
    default: return code >= 81 && code <= 92;
  }
}

bool secondary_fn(std::uint16_t code) { return (code >= 114 && code <= 121) || (code >= 123 && code <= 126); }

// Half away from zero, saturated to i64.
std::int64_t round_delta(double d) {
  const double r = std::round(d);
  // The negated comparison also catches NaN, which would fail a plain one. The bound 9.2e18 lies
  // just under the i64 limit of about 9.223e18, so the cast below never sees a value out of range.
  if (!(r > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

AgentError cannot_create(std::string_view what) {
  return AgentError::failed("CGEvent: cannot create " + std::string(what));
}

}  // namespace

// Turns a pixel position into global points using the display that contains it, else the main
// display, else the first. A position outside the chosen display is pulled to its edge: with pixel
// origin 0, width 2880, scale 2 and global origin 0, x = 3000 becomes 2879 / 2 = 1439.5. With no
// displays the pixels are taken as points.
GlobalPoint pixel_to_global(std::span<const display::ActiveDisplay> displays, std::int32_t x, std::int32_t y) {
  if (displays.empty()) return GlobalPoint{double(x), double(y)};
  const display::ActiveDisplay* chosen = nullptr;
  for (const auto& d : displays) {
    // Widened to 64 bits so that origin plus size cannot overflow. The ranges are half-open, so a
    // pixel on the border of two adjoining displays belongs to just one.
    const std::int64_t px = d.pixel_x, py = d.pixel_y;
    if (px <= x && x < px + std::int64_t(d.pixel_width) && py <= y && y < py + std::int64_t(d.pixel_height)) {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& d : displays) {
      if (d.main) {
        chosen = &d;
        break;
      }
    }
  }
  if (chosen == nullptr) chosen = &displays.front();
  const auto offset = [](std::int64_t v, std::int64_t origin, std::uint32_t size) -> double {
    if (v < origin) return 0;
    // A size of 0 counts as 1, which keeps the upper bound from falling below the origin.
    return double(std::min<std::int64_t>(v, origin + std::max<std::int64_t>(size, 1) - 1) - origin);
  };
  return GlobalPoint{chosen->origin_x + offset(x, chosen->pixel_x, chosen->pixel_width) / chosen->scale,
                     chosen->origin_y + offset(y, chosen->pixel_y, chosen->pixel_height) / chosen->scale};
}

std::optional<std::uint16_t> key_code_for_usage(std::uint32_t usage) {
  // A usage packs the HID page in the high 16 bits and the id in the low 16.
  auto page = static_cast<std::uint16_t>(usage >> 16);
  auto id = static_cast<std::uint16_t>(usage & 0xFFFF);
  // Mute, volume up and volume down from the consumer page are rewritten to their keyboard-page
  // equivalents, so the keymap needs only one entry for each.
  if (page == 12) {
    switch (id) {
      case 0xE2: page = 7, id = 0x7F; break;
      case 0xE9: page = 7, id = 0x80; break;
      case 0xEA: page = 7, id = 0x81; break;
      default: break;
    }
  } else if (page == 7) {
    // The LANG1 and LANG2 keys go straight to the Kana and Eisu key codes, ahead of the keymap.
    if (id == 0x90) return std::uint16_t{0x68};
    if (id == 0x91) return std::uint16_t{0x66};
  }
  const auto entry = keymap_from_usage(page, id);
  if (!entry || entry->mac == kNoMacCode) return std::nullopt;
  return entry->mac;
}

// Strict decoding: one malformed sequence rejects the whole text. The bytes E2 82 AC, for example,
// build up as 0x2, 0x82, then 0x20AC.
std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this is enough for the whole result.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    // The lead byte fixes the length. C0 and C1 could only start overlong forms, and F5 and above
    // would exceed U+10FFFF, so they match no branch; neither does a stray continuation byte.
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The poster and the clock are kept as plain pointers, so both must outlive this state.
InjectState::InjectState(EventPoster& poster, const kova_rt::Clock& clock,
                         std::vector<display::ActiveDisplay> displays_in, GlobalPoint location_in)
    : displays(std::move(displays_in)), location(location_in), poster_(&poster), clock_(&clock) {}

// Worked out afresh from the held keys for each event, so there is no separate flag state to keep
// in step. Caps Lock counts by its toggle, not by whether its key is down.
std::uint64_t InjectState::modifier_flags() const {
  std::uint64_t flags = event_flags::kNonCoalesced;
  for (const std::uint16_t code : held_keys) {
    switch (key_class(code)) {
      case KeyClass::Command: flags |= event_flags::kCommand; break;
      case KeyClass::Shift: flags |= event_flags::kShift; break;
      case KeyClass::Option: flags |= event_flags::kAlternate; break;
      case KeyClass::Control: flags |= event_flags::kControl; break;
      default: break;
    }
  }
  if (caps_lock) flags |= event_flags::kAlphaShift;
  return flags;
}

InjectResult InjectState::post(const Event& event, std::string_view what) {
  if (!poster_->post(event)) return std::unexpected(cannot_create(what));
  return {};
}

// The held set is updated before the flags are computed, so a modifier's press already carries its
// own flag and its release no longer does, unless its twin is still down.
InjectResult InjectState::key(std::uint16_t code, bool down, bool repeat) {
  const KeyClass cls = key_class(code);
  if (down) {
    // Only the first press toggles; a repeated press while the key is held leaves the lock alone.
    if (cls == KeyClass::CapsLock && !held_keys.contains(kCapsLock)) caps_lock = !caps_lock;
    held_keys.insert(code);
  } else {
    const bool was_held = held_keys.erase(code) > 0;
    // The release of a modifier that is not held posts nothing. An ordinary key's release is
    // posted even when its press was never seen.
    if (!was_held && cls != KeyClass::Ordinary) return {};
  }
  std::uint64_t flags = modifier_flags();
  if (numeric_pad(code)) flags |= event_flags::kNumericPad;
  if (secondary_fn(code)) flags |= event_flags::kSecondaryFn;
  KeyEvent ev;
  ev.type = cls != KeyClass::Ordinary ? EventType::FlagsChanged : (down ? EventType::KeyDown : EventType::KeyUp);
  ev.code = code;
  ev.down = down;
  ev.flags = flags;
  ev.autorepeat = repeat;
  return post(ev, "key");
}

InjectResult InjectState::move_to(GlobalPoint point) {
  const GlobalPoint old = location;
  location = point;
  MouseEvent ev;
  // With several buttons held, the drag is reported for the left one first, then the right, then
  // the lowest of buttons 2 to 4: a mask of 0x18 gives button 3.
  if (held_buttons & 1u) {
    ev.type = EventType::LeftMouseDragged;
    ev.button = 0;
  } else if (held_buttons & 2u) {
    ev.type = EventType::RightMouseDragged;
    ev.button = 1;
  } else if (held_buttons & 0x1Cu) {
    ev.type = EventType::OtherMouseDragged;
    ev.button = static_cast<std::uint32_t>(std::countr_zero(held_buttons & 0x1Cu));
  } else {
    ev.type = EventType::MouseMoved;
    ev.button = 0;
  }
  ev.flags = modifier_flags();
  ev.location = point;
  // The tracked location keeps its fractions; only the reported deltas are rounded.
  ev.delta_x = round_delta(point.x - old.x);
  ev.delta_y = round_delta(point.y - old.y);
  return post(ev, "mouse");
}

InjectResult InjectState::button(std::uint32_t b, bool down, std::optional<PixelPoint> position) {
  if (b > 4) return {};
  const std::uint32_t bit = 1u << b;
  // A press of a held button or a release of a free one is ignored entirely, including its
  // position.
  if (down == ((held_buttons & bit) != 0)) return {};
  if (position) {
    const GlobalPoint p = pixel_to_global(displays, position->x, position->y);
    // The pointer moves before the button state changes, so the move ahead of a release is still a
    // drag and the press is measured for multiple clicks at its new place.
    if (p != location) {
      if (auto moved = move_to(p); !moved) return moved;
    }
  }
  if (down) {
    const kova_rt::Instant now = clock_->now();
    std::uint64_t count = 1;
    if (last_press && last_press->button == b) {
      // A clock that appears to run backwards counts as no time passed, which avoids a negative
      // interval.
      const auto since = now >= last_press->time ? now - last_press->time : kova_rt::Duration::zero();
      if (since <= kClickInterval && std::abs(location.x - last_press->position.x) <= kClickDistance &&
          std::abs(location.y - last_press->position.y) <= kClickDistance)
        count = (last_press->count % 3) + 1;
    }
    // Stored per button so that the release reports the same count as its press, even if another
    // button was pressed in between.
    click_counts[b] = count;
    last_press = LastPress{now, location, b, count};
    held_buttons |= bit;
  } else {
    held_buttons &= ~bit;
  }
  MouseEvent ev;
  switch (b) {
    case 0: ev.type = down ? EventType::LeftMouseDown : EventType::LeftMouseUp; break;
    case 1: ev.type = down ? EventType::RightMouseDown : EventType::RightMouseUp; break;
    default: ev.type = down ? EventType::OtherMouseDown : EventType::OtherMouseUp; break;
  }
  ev.button = b;
  ev.click_state = static_cast<std::int64_t>(click_counts[b]);
  ev.flags = modifier_flags();
  ev.location = location;
  return post(ev, "mouse");
}

// Only contact 0 drives the pointer, as the left button. The move comes first, so the press or
// release happens at the contact's position; phases other than 1, 3, 4 and 5 only move.
InjectResult InjectState::touch_contact(std::uint32_t contact, std::int32_t phase, std::int32_t x, std::int32_t y) {
  if (contact != 0) return {};
  if (auto moved = move_to(pixel_to_global(displays, x, y)); !moved) return moved;
  if (phase == 1) return button(0, true, std::nullopt);
  if (phase == 3 || phase == 4 || phase == 5) return button(0, false, std::nullopt);
  return {};
}

InjectResult InjectState::post_text(std::u16string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // With 25 units and a high surrogate in the 20th, the chunks are 19 and 6 units. A shortened
    // chunk still has 19, so the loop always advances.
    std::size_t n = std::min(kTextChunk, text.size() - at);
    // A surrogate pair that would be cut starts the next chunk.
    if (n == kTextChunk && at + n < text.size()) {
      const char16_t last = text[at + n - 1];
      if (last >= 0xD800 && last <= 0xDBFF) --n;
    }
    const std::u16string chunk(text.substr(at, n));
    KeyEvent down_ev;
    down_ev.type = EventType::KeyDown;
    down_ev.code = 0;
    down_ev.down = true;
    // Held modifiers and Caps Lock are left out on purpose, since the characters are already final
    // and a held Command must not turn them into a shortcut.
    down_ev.flags = event_flags::kNonCoalesced;
    down_ev.text = chunk;
    KeyEvent up_ev = down_ev;
    up_ev.type = EventType::KeyUp;
    up_ev.down = false;
    if (auto r = post(down_ev, "key"); !r) return r;
    if (auto r = post(up_ev, "key"); !r) return r;
    at += n;
  }
  return {};
}

InjectResult InjectState::scroll(float dx, float dy, std::int32_t unit, std::int32_t phase, std::int32_t x,
                                 std::int32_t y) {
  // Unit 2 is scaled to 20 lines per step; the other units pass through unscaled.
  const float multiplier = unit == 2 ? 20.0f : 1.0f;
  std::array<std::int32_t, 2> n{0, 0};
  const std::array<float, 2> deltas{dx, dy};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const float delta = std::isfinite(deltas[axis]) ? deltas[axis] : 0.0f;
    float acc = scroll_remainder[axis] + delta * multiplier;
    // Mend: an accumulation that overflowed is dropped rather than carried
    // forever (it would post the clamp on every later event).
    if (!std::isfinite(acc)) acc = 0;
    // Whole units are posted and the rest is carried per axis: two deltas of 0.6 post 0 and then
    // 1, leaving about 0.2. What exceeds the clamp is carried too, so 12000 posts 10000 and keeps
    // 2000.
    const float whole = std::trunc(acc);
    const float clamped = std::clamp(whole, float(-kScrollClamp), float(kScrollClamp));
    n[axis] = static_cast<std::int32_t>(clamped);
    scroll_remainder[axis] = acc - clamped;
  }
  ScrollEvent ev;
  // An event with a phase is posted even when both amounts are zero, because the start or end of a
  // gesture matters by itself. Without a phase, an event with no whole unit posts nothing and its
  // fraction stays in the remainder.
  switch (phase) {
    case 1: ev.scroll_phase = 1; break;
    case 2: ev.scroll_phase = 2; break;
    case 3: ev.scroll_phase = 4; break;
    case 4: ev.scroll_phase = 8; break;
    case 5: ev.momentum_phase = 2; break;
    default:
      if (n[0] == 0 && n[1] == 0) return {};
      break;
  }
  // The position 0, 0 stands for none given, and the event then carries no location.
  if (x != 0 || y != 0) ev.location = pixel_to_global(displays, x, y);
  ev.units = (unit == 1 || unit == 2) ? ScrollUnits::Line : ScrollUnits::Pixel;
  ev.vertical = n[1];
  ev.horizontal = n[0];
  ev.continuous = ev.units == ScrollUnits::Pixel;
  return post(ev, "scroll");
}

InjectResult InjectState::pen(std::int32_t phase, std::int32_t x, std::int32_t y, std::uint32_t buttons, bool eraser,
                              bool hover) {
  // The eraser or the second button bit makes the pen act as the right mouse button; otherwise the
  // tip is handled as touch contact 0.
  if (eraser || (buttons & 2u) != 0) {
    if (auto moved = move_to(pixel_to_global(displays, x, y)); !moved || hover) return moved;
    // Phases 1 and 2 both ask for a pressed button, and button ignores the repeat, so a press
    // happens once per stroke even if the stroke is first seen at phase 2.
    return button(1, phase == 1 || phase == 2, std::nullopt);
  }
  if (hover) return move_to(pixel_to_global(displays, x, y));
  return touch_contact(0, phase, x, y);
}

InjectResult InjectState::delta(std::int32_t dx, std::int32_t dy) {
  // The offset is added in global points, without display scaling, to the location tracked here.
  return move_to(GlobalPoint{location.x + dx, location.y + dy});
}

InjectResult InjectState::pointer(std::int32_t x, std::int32_t y) {
  const GlobalPoint p = pixel_to_global(displays, x, y);
  // An unchanged position posts nothing, unlike a touch contact, which always posts its move.
  if (p == location) return {};
  return move_to(p);
}

// Releases whatever is held here but missing from the given keys and buttons. It never presses
// anything, and the first failed post ends the pass.
InjectResult InjectState::sync_held(std::span<const std::uint16_t> keys, std::uint32_t buttons) {
  // A copy is needed because key erases from held_keys while the loop runs.
  const std::vector<std::uint16_t> held(held_keys.begin(), held_keys.end());
  for (const std::uint16_t code : held) {
    if (std::find(keys.begin(), keys.end(), code) != keys.end()) continue;
    if (auto r = key(code, false, false); !r) return r;
  }
  for (std::uint32_t b = 0; b <= 4; ++b) {
    const std::uint32_t bit = 1u << b;
    if ((held_buttons & bit) != 0 && (buttons & bit) == 0) {
      if (auto r = button(b, false, std::nullopt); !r) return r;
    }
  }
  return {};
}

InjectResult InjectState::lock_shortcut() {
  // Control, Command and Q, the macOS lock-screen shortcut, released in reverse order. Going
  // through key gives the Q events both modifier flags.
  constexpr std::pair<std::uint16_t, bool> kSteps[] = {{59, true}, {55, true}, {12, true},
                                                       {12, false}, {55, false}, {59, false}};
  for (const auto& [code, down] : kSteps) {
    if (auto r = key(code, down, false); !r) return r;
  }
  return {};
}

InjectResult InjectState::apply(const kova::v1::InputEvent& event) {
  using Case = kova::v1::InputEvent::EvCase;
  switch (event.ev_case()) {
    case Case::kKey: {
      const auto& k = event.key();
      const auto code = key_code_for_usage(k.usage());
      // A usage with no Mac key code is skipped as a success, as are event kinds without a case
      // here.
      if (!code) return {};
      return key(*code, k.down(), k.repeat());
    }
    case Case::kText: {
      // Text that is not UTF-8 (an unpaired surrogate) types nothing.
      const auto units = utf8_to_utf16(event.text().text());
      if (!units) return {};
      return post_text(*units);
    }
    case Case::kButton: {
      const auto& b = event.button();
      return button(b.button(), b.down(), PixelPoint{b.x(), b.y()});
    }
    case Case::kScroll: {
      const auto& s = event.scroll();
      return scroll(s.dx(), s.dy(), static_cast<std::int32_t>(s.unit()), static_cast<std::int32_t>(s.phase()), s.x(),
                    s.y());
    }
    case Case::kTouch: {
      const auto& t = event.touch();
      return touch_contact(t.contact(), static_cast<std::int32_t>(t.phase()), t.x(), t.y());
    }
    case Case::kPen: {
      const auto& p = event.pen();
      return pen(static_cast<std::int32_t>(p.phase()), p.x(), p.y(), p.buttons(), p.eraser(), p.hover());
    }
    case Case::kDelta: return delta(event.delta().dx(), event.delta().dy());
    default: return {};
  }
}

// state_ is built from *poster_, so poster_ has to be initialised first; it also keeps the poster
// alive for the pointer held in state_.
Injector::Injector(std::shared_ptr<EventPoster> poster, std::vector<display::ActiveDisplay> displays,
                   const kova_rt::Clock& clock, GlobalPoint location)
    : poster_(std::move(poster)), state_(*poster_, clock, std::move(displays), location) {}

std::expected<std::unique_ptr<Injector>, AgentError> Injector::create(std::shared_ptr<EventPoster> poster,
                                                                      std::vector<display::ActiveDisplay> displays,
                                                                      const kova_rt::Clock& clock) {
  if (!poster || !poster->open_source(kInjectTag)) return std::unexpected(AgentError::failed("CGEventSource unavailable"));
  // The location must be read before the poster is moved away below. When it is unknown, tracking
  // starts at 0, 0.
  const GlobalPoint location = poster->pointer_location().value_or(GlobalPoint{0, 0});
  return std::unique_ptr<Injector>(new Injector(std::move(poster), std::move(displays), clock, location));
}

}  // namespace kova_host_macos::inject
