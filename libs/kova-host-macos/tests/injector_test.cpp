// The injector on a recording poster and a manual clock: every
// edge case, as tables where the cases share a shape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova/v1/input.kova.hpp"
#include "kova_host_macos/inject.hpp"
#include "kova_test/fake_inject.hpp"
#include "kova_test/input_events.hpp"

namespace kova_host_macos::inject {
namespace {

using kova_test::RecordingPoster;
using std::chrono::milliseconds;

// Origin and size are in points, while px and py place the same display in the pixel space that
// viewers' coordinates use. The pixel size follows from the scale: 1512 × 982 at scale 2 gives
// 3024 × 1964.
display::ActiveDisplay make_display(std::uint32_t id, double ox, double oy, double w, double h, std::int32_t px,
                                    std::int32_t py, double scale, bool main) {
  display::ActiveDisplay d;
  d.display_id = id;
  d.origin_x = ox;
  d.origin_y = oy;
  d.width = w;
  d.height = h;
  d.pixel_x = px;
  d.pixel_y = py;
  d.pixel_width = static_cast<std::uint32_t>(w * scale);
  d.pixel_height = static_cast<std::uint32_t>(h * scale);
  d.scale = scale;
  d.main = main;
  return d;
}

// A Retina main display (1512×982 points at scale 2) and a 1920×1080 display
// to its right.
std::vector<display::ActiveDisplay> two_displays() {
  // The second display starts at pixel 3024 but at point 1512, because the first one has two
  // pixels to the point. A mix-up of the two spaces therefore shows in the results.
  return {make_display(1, 0, 0, 1512, 982, 0, 0, 2.0, true), make_display(2, 1512, 0, 1920, 1080, 3024, 0, 1.0, false)};
}

// Unit and phase are plain integers so that a test can also send a value outside the known ones,
// such as phase 9 in the scroll table. The position defaults to (0, 0), which counts as no
// position.
kova::v1::InputEvent scroll_ev(float dx, float dy, int unit, int phase, std::int32_t x = 0, std::int32_t y = 0) {
  kova::v1::ScrollInput s;
  s.set_dx(dx);
  s.set_dy(dy);
  s.set_unit(static_cast<kova::v1::ScrollUnit>(unit));
  s.set_phase(static_cast<kova::v1::GesturePhase>(phase));
  s.set_x(x);
  s.set_y(y);
  kova::v1::InputEvent ev;
  ev.set_scroll(std::move(s));
  return ev;
}

// The string is passed on as raw bytes, which lets a test send text that is not valid UTF-8.
kova::v1::InputEvent text_ev(std::string text) {
  kova::v1::TextInput t;
  t.set_text(std::move(text));
  kova::v1::InputEvent ev;
  ev.set_text(std::move(t));
  return ev;
}

// In these tests phase 1 presses, phase 2 moves and phase 4 releases; only contact 0 drives the
// pointer.
kova::v1::InputEvent touch_ev(std::uint32_t contact, int phase, std::int32_t x, std::int32_t y) {
  kova::v1::TouchInput t;
  t.set_contact(contact);
  t.set_phase(static_cast<kova::v1::GesturePhase>(phase));
  t.set_x(x);
  t.set_y(y);
  kova::v1::InputEvent ev;
  ev.set_touch(std::move(t));
  return ev;
}

// Phases work as for touch, here with 3 as the release. The hover flag holds back the press even
// in phase 1, and the eraser flag picks the right button instead of the left.
kova::v1::InputEvent pen_ev(int phase, std::int32_t x, std::int32_t y, std::uint32_t buttons, bool eraser, bool hover) {
  kova::v1::PenInput p;
  p.set_phase(static_cast<kova::v1::GesturePhase>(phase));
  p.set_x(x);
  p.set_y(y);
  p.set_buttons(buttons);
  p.set_eraser(eraser);
  p.set_hover(hover);
  kova::v1::InputEvent ev;
  ev.set_pen(std::move(p));
  return ev;
}

// The delta is in points, not pixels: (3, -2) moves the pointer from (150, 150) to (153, 148) on a
// display of scale 2.
kova::v1::InputEvent delta_ev(std::int32_t dx, std::int32_t dy) {
  kova::v1::PointerDelta d;
  d.set_dx(dx);
  d.set_dy(dy);
  kova::v1::InputEvent ev;
  ev.set_delta(std::move(d));
  return ev;
}

// Keys arrive as USB HID usages, with the usage page in the upper 16 bits and the key in the
// lower. The injector turns them into Mac key codes, so A is 0x04 going in and 0 coming out.
constexpr std::uint32_t kKeyA = 0x0007'0004;
constexpr std::uint32_t kKeyLeftShift = 0x0007'00E1;
constexpr std::uint32_t kKeyCapsLock = 0x0007'0039;

// Runs the injector's state against a poster that records events and a clock that moves only when
// told to. Tests call apply() and then take(), and can also read or set the state's fields
// directly.
class InjectorTest : public testing::Test {
 protected:
  // The pointer starts at point (100, 100), which is pixel (200, 200) on the main display. First
  // moves are measured from there, so the numbers in the tests depend on it.
  InjectorTest() : state(poster, clock, two_displays(), GlobalPoint{100, 100}) {}

  // Applies `ev`, expecting success.
  void apply(const kova::v1::InputEvent& ev) {
    auto r = state.apply(ev);
    // A failed ASSERT leaves only this helper, and the calling test carries on with whatever was
    // posted.
    ASSERT_TRUE(r) << r.error().text();
  }
  // Taking also empties the record, so each check sees just the events since the last take(). A
  // call whose result is ignored is there to clear the record for the next step.
  std::vector<Event> take() { return poster.take(); }
  // std::get throws when the event is of another kind, so these accessors check the kind as well.
  static const KeyEvent& key(const Event& e) { return std::get<KeyEvent>(e); }
  static const MouseEvent& mouse(const Event& e) { return std::get<MouseEvent>(e); }
  static const ScrollEvent& scroll(const Event& e) { return std::get<ScrollEvent>(e); }

  // Members are built in the order they are declared, and state is built from the two before it,
  // so it has to stay last.
  RecordingPoster poster;
  kova_rt::ManualClock clock;
  InjectState state;
};

// A pixel is first matched to a display, then its offset is divided by the scale and added to the
// origin in points. Pixel 3023 gives 3023 / 2 = 1511.5. A pixel off every display is first limited
// to the main display's pixels, so 10000 becomes 3023 and gives the same 1511.5.
TEST_F(InjectorTest, PixelToGlobalPicksTheDisplayAndClampsToTheMainOne) {
  struct Case {
    std::int32_t x, y;
    GlobalPoint want;
  } cases[] = {
      {0, 0, {0, 0}},
      {3023, 1963, {1511.5, 981.5}},        // last pixel of the Retina display
      {3024, 10, {1512, 10}},               // first pixel of the second display
      {3024 + 1919, 1079, {1512 + 1919, 1079}},
      {10000, 5000, {1511.5, 981.5}},       // off every display: the main display's far edge
      {-50, -7, {0, 0}},                    // the near edge
      {3500, 2000, {1511.5, 981.5}},        // below the second display: the main one still
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixel_to_global(state.displays, c.x, c.y), c.want) << c.x << "," << c.y;
  }
  // No main display: the first one.
  auto no_main = two_displays();
  // Pixel (9000, 9000) lies on neither display, so the fallback has to choose one without a main
  // flag to go by.
  no_main[0].main = false;
  EXPECT_EQ(pixel_to_global(no_main, 9000, 9000), (GlobalPoint{1511.5, 981.5}));
  // No display at all: the pixel itself.
  EXPECT_EQ(pixel_to_global({}, -3, 77), (GlobalPoint{-3, 77}));
  // A zero-size display still maps onto its origin.
  auto empty = std::vector{make_display(9, 5, 6, 0, 0, 0, 0, 1.0, true)};
  // With no pixels there is no last pixel to limit to; the result must be the origin and not a
  // point before it.
  EXPECT_EQ(pixel_to_global(empty, 40, 40), (GlobalPoint{5, 6}));
}

// The steps are one continuous history, since the click count depends on the button, time and
// place of the previous press. Step 5 presses 200 ms after step 1 and 2 points away, so it counts
// 2; the next press is 110 ms later and 1 by 3 points away, so it counts 3. Inserting or
// reordering a step changes the counts after it.
TEST_F(InjectorTest, ButtonChangesOnlyAndClickCounts) {
  struct Step {
    std::uint32_t button;
    bool down;
    std::int32_t x, y;
    milliseconds after;            // clock advance before the step
    std::optional<std::int64_t> click;  // expected click state of the posted button event; none: nothing posted
  } steps[] = {
      {0, true, 200, 200, milliseconds(0), 1},
      {0, true, 200, 200, milliseconds(0), std::nullopt},  // second press of a held button
      {0, false, 200, 200, milliseconds(100), 1},           // release carries the press's count
      {0, false, 200, 200, milliseconds(0), std::nullopt},  // release of a button not held
      {0, true, 204, 200, milliseconds(100), 2},            // 4 pixels = 2 points away
      {0, false, 204, 200, milliseconds(10), 2},
      {0, true, 206, 206, milliseconds(100), 3},
      {0, false, 206, 206, milliseconds(10), 3},
      {0, true, 206, 206, milliseconds(100), 1},  // a fourth click starts again
      {0, false, 206, 206, milliseconds(10), 1},
      {0, true, 206, 206, milliseconds(600), 1},  // 0.6 s after the previous press
      {0, false, 206, 206, milliseconds(10), 1},
      {0, true, 216, 206, milliseconds(100), 1},  // 5 points away in x
      {0, false, 216, 206, milliseconds(10), 1},
      {1, true, 216, 206, milliseconds(100), 1},  // another button starts at 1
      {1, false, 216, 206, milliseconds(10), 1},
      {0, true, 216, 206, milliseconds(100), 1},  // the latest press was button 1
      {0, false, 216, 206, milliseconds(10), 1},
      {5, true, 216, 206, milliseconds(0), std::nullopt},  // buttons above 4 post nothing
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    // Time passes before the event, so the gap between two presses is the sum of the waits of the
    // release and the second press.
    clock.advance(s.after);
    apply(kova_test::button_event(s.button, s.down, s.x, s.y));
    const auto events = take();
    if (!s.click) {
      // A plain move is let through, because a button event may move the pointer first; any other
      // mouse event means the step was not ignored.
      EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const Event& e) {
        return std::holds_alternative<MouseEvent>(e) && std::get<MouseEvent>(e).type != EventType::MouseMoved;
      }));
      continue;
    }
    ASSERT_FALSE(events.empty());
    // The button event comes last, after the move to its position if there is one.
    const MouseEvent& m = mouse(events.back());
    EXPECT_EQ(m.button, s.button);
    EXPECT_EQ(m.click_state, *s.click);
    const EventType want = s.button == 0 ? (s.down ? EventType::LeftMouseDown : EventType::LeftMouseUp)
                                         : (s.down ? EventType::RightMouseDown : EventType::RightMouseUp);
    EXPECT_EQ(m.type, want);
    EXPECT_EQ(m.location, pixel_to_global(state.displays, s.x, s.y));
  }
  // The last step pressed button 5 without releasing it, so this also shows that an ignored button
  // is not recorded as held.
  EXPECT_EQ(state.held_buttons, 0u);
}

TEST_F(InjectorTest, AButtonAtANewPositionMovesFirstAndOtherButtonsDrag) {
  // Pixel (300, 300) is point (150, 150), 50 points from the start, so a move with a delta of 50
  // must come before the press.
  apply(kova_test::button_event(2, true, 300, 300));
  auto events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(mouse(events[0]).type, EventType::MouseMoved);
  EXPECT_EQ(mouse(events[0]).location, (GlobalPoint{150, 150}));
  EXPECT_EQ(mouse(events[0]).delta_x, 50);
  EXPECT_EQ(mouse(events[1]).type, EventType::OtherMouseDown);
  EXPECT_EQ(mouse(events[1]).button, 2u);

  // While button 2 is held, moves are other-button drags with button 2.
  apply(delta_ev(3, -2));
  events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(mouse(events[0]).type, EventType::OtherMouseDragged);
  EXPECT_EQ(mouse(events[0]).button, 2u);
  EXPECT_EQ(mouse(events[0]).location, (GlobalPoint{153, 148}));
  // With the left button held too, the left drag wins.
  apply(kova_test::button_event(0, true, 306, 296));
  // Pixel (306, 296) is point (153, 148), where the pointer already is. Only the drag that follows
  // matters here, so the press is cleared away.
  take();
  apply(delta_ev(1, 1));
  events = take();
  EXPECT_EQ(mouse(events[0]).type, EventType::LeftMouseDragged);
  EXPECT_EQ(mouse(events[0]).button, 0u);
}

TEST_F(InjectorTest, MoveDeltasRoundHalfAwayFromZero) {
  // Set directly, so that both moves are exactly half a point on each axis. Rounding to even would
  // turn 0.5 into 0 and lose the movement.
  state.location = GlobalPoint{10, 10};
  ASSERT_TRUE(state.move_to(GlobalPoint{10.5, 9.5}));
  ASSERT_TRUE(state.move_to(GlobalPoint{10.0, 10.0}));
  const auto events = take();
  EXPECT_EQ(mouse(events[0]).delta_x, 1);
  EXPECT_EQ(mouse(events[0]).delta_y, -1);
  EXPECT_EQ(mouse(events[1]).delta_x, -1);
  EXPECT_EQ(mouse(events[1]).delta_y, 1);
  EXPECT_EQ(mouse(events[1]).flags, event_flags::kNonCoalesced);
}

TEST_F(InjectorTest, ShiftThenAGivesFlagsOnBothAndShiftUpClearsThem) {
  apply(kova_test::key_event(kKeyLeftShift, true));
  apply(kova_test::key_event(kKeyA, true));
  apply(kova_test::key_event(kKeyA, false));
  apply(kova_test::key_event(kKeyLeftShift, false));
  const auto events = take();
  ASSERT_EQ(events.size(), 4u);
  const std::uint64_t shift = event_flags::kNonCoalesced | event_flags::kShift;
  // The modifier state changes before the event is built: the press of shift already carries its
  // flag, and the release no longer does. 56 is the Mac code of left shift.
  EXPECT_EQ(key(events[0]), (KeyEvent{EventType::FlagsChanged, 56, true, shift, false, {}}));
  EXPECT_EQ(key(events[1]), (KeyEvent{EventType::KeyDown, 0, true, shift, false, {}}));
  EXPECT_EQ(key(events[2]), (KeyEvent{EventType::KeyUp, 0, false, shift, false, {}}));
  EXPECT_EQ(key(events[3]), (KeyEvent{EventType::FlagsChanged, 56, false, event_flags::kNonCoalesced, false, {}}));
}

// The lock flips on a press that is not a repeat. The five steps go on, repeat, release, off,
// release, so the state has to outlast the release of the key.
TEST_F(InjectorTest, CapsLockTogglesOnPressesNotRepeats) {
  struct Step {
    bool down, repeat, caps_after;
  } steps[] = {{true, false, true}, {true, true, true}, {false, false, true}, {true, false, false},
               {false, false, false}};
  for (const Step& s : steps) {
    apply(kova_test::key_event(kKeyCapsLock, s.down, s.repeat));
    EXPECT_EQ(state.caps_lock, s.caps_after);
  }
  const auto events = take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(key(events[0]).type, EventType::FlagsChanged);
  EXPECT_EQ(key(events[0]).flags, event_flags::kNonCoalesced | event_flags::kAlphaShift);
  // The repeat is still posted, marked as one, though it leaves the lock as it was.
  EXPECT_TRUE(key(events[1]).autorepeat);
  // The second press switched the lock off, so its own event is already without the flag.
  EXPECT_EQ(key(events[3]).flags, event_flags::kNonCoalesced);
  // A key typed while caps lock is on carries its flag.
  apply(kova_test::key_event(kKeyCapsLock, true));
  apply(kova_test::key_event(kKeyA, true));
  EXPECT_EQ(key(take().back()).flags, event_flags::kNonCoalesced | event_flags::kAlphaShift);
}

// Covers the way from HID usage to Mac key code and flags. A modifier's release posts only if the
// modifier was held, while an ordinary key's release posts regardless. 0x100 is the flag on every
// key event here; 0x200000 is added for the keypad, 0x800000 for function keys that need fn and
// 0x100000 for command.
TEST_F(InjectorTest, KeyTable) {
  struct Case {
    const char* name;
    std::uint32_t usage;
    bool down, repeat;
    std::optional<KeyEvent> want;  // none: nothing posted
  } cases[] = {
      {"shift up not held", kKeyLeftShift, false, false, std::nullopt},
      {"A up not held", kKeyA, false, false, KeyEvent{EventType::KeyUp, 0, false, 0x100, false, {}}},
      {"consumer volume up", 0x000C'00E9, true, false, KeyEvent{EventType::KeyDown, 0x48, true, 0x100, false, {}}},
      {"consumer play/pause", 0x000C'00CD, true, false, std::nullopt},
      {"language 1", 0x0007'0090, true, false, KeyEvent{EventType::KeyDown, 0x68, true, 0x100, false, {}}},
      {"language 2", 0x0007'0091, true, false, KeyEvent{EventType::KeyDown, 0x66, true, 0x100, false, {}}},
      {"no mac code", 0x0007'0046, true, false, std::nullopt},
      {"no row", 0x0002'0004, true, false, std::nullopt},
      {"keypad 1", 0x0007'0059, true, false, KeyEvent{EventType::KeyDown, 0x53, true, 0x200100, false, {}}},
      {"keypad enter", 0x0007'0058, true, false, KeyEvent{EventType::KeyDown, 0x4C, true, 0x200100, false, {}}},
      {"F1 (122) has no fn flag", 0x0007'003A, true, false, KeyEvent{EventType::KeyDown, 0x7A, true, 0x100, false, {}}},
      {"F2 (120) has it", 0x0007'003B, true, false, KeyEvent{EventType::KeyDown, 0x78, true, 0x800100, false, {}}},
      {"left arrow repeat", 0x0007'0050, true, true, KeyEvent{EventType::KeyDown, 0x7B, true, 0x800100, true, {}}},
      {"F5 (0x60) no fn flag", 0x0007'003E, true, false, KeyEvent{EventType::KeyDown, 0x60, true, 0x100, false, {}}},
      {"right command", 0x0007'00E7, true, false,
       KeyEvent{EventType::FlagsChanged, 54, true, 0x100100, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier rows left held, or right command would show up in later flags and a
    // release might find its key held.
    state.held_keys.clear();
    state.caps_lock = false;
    apply(kova_test::key_event(c.usage, c.down, c.repeat));
    const auto events = take();
    if (!c.want) {
      // An ignored key is not an error either, as apply() has already checked for success.
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(key(events[0]), *c.want);
    }
  }
}

// Scrolling adds each delta to a remainder, posts the whole part and keeps the fraction for later.
// The remainder is shared by all steps and units, so the rows form a chain: the 0.2 left by the
// third row is still there at the end.
TEST_F(InjectorTest, ScrollTable) {
  struct Step {
    const char* name;
    float dx, dy;
    int unit, phase;
    std::optional<ScrollEvent> want;
    std::array<float, 2> remainder;
  };
  ScrollEvent pixel_one;
  pixel_one.vertical = 1;
  pixel_one.continuous = true;
  ScrollEvent lines_clamped;
  lines_clamped.units = ScrollUnits::Line;
  // One event carries at most 10000 lines. From 25000.2 that leaves 15000.2, and the next scroll
  // posts another 10000 even with no delta of its own.
  lines_clamped.vertical = 10000;
  ScrollEvent page_one;
  page_one.units = ScrollUnits::Line;
  // A page counts as 20 lines, so -1 page is posted as -20 lines.
  page_one.horizontal = -20;
  // The start of a gesture must reach the application even when there is nothing to scroll yet, so
  // this event has a phase and zero deltas.
  ScrollEvent began;
  began.continuous = true;
  began.scroll_phase = 1;
  // Phase 5 fills the momentum phase and leaves the scroll phase at zero. Of the 3.5 given, 3 is
  // posted and 0.5 stays behind.
  ScrollEvent momentum;
  momentum.continuous = true;
  momentum.momentum_phase = 2;
  momentum.horizontal = 3;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  const Step steps[] = {
      {"0.4", 0, 0.4f, 0, 0, std::nullopt, {0, 0.4f}},
      {"0.8", 0, 0.4f, 0, 0, std::nullopt, {0, 0.8f}},
      {"1.2 posts 1", 0, 0.4f, 0, 0, pixel_one, {0, 0.2f}},
      {"25000 lines", 0, 25000, 1, 0, lines_clamped, {0, 15000.2f}},
      {"carried", 0, 0, 1, 0, lines_clamped, {0, 5000.2f}},
      {"drain", 0, -5000, 1, 0, std::nullopt, {0, 0.2f}},
      {"NaN counts as 0", nan, nan, 0, 0, std::nullopt, {0, 0.2f}},
      {"infinity counts as 0", inf, -inf, 0, 0, std::nullopt, {0, 0.2f}},
      {"page of -1", -1, 0, 2, 0, page_one, {0, 0.2f}},
      {"began with no delta", 0, 0, 0, 1, began, {0, 0.2f}},
      {"momentum", 3.5f, 0, 0, 5, momentum, {0.5f, 0.2f}},
      {"unknown phase, nothing whole", 0.25f, 0, 0, 9, std::nullopt, {0.75f, 0.2f}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    apply(scroll_ev(s.dx, s.dy, s.unit, s.phase));
    const auto events = take();
    if (!s.want) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(scroll(events[0]), *s.want);
    }
    // A float near 25000 has steps of about 0.002, so the fraction kept through the large rows is
    // only close to 0.2.
    EXPECT_NEAR(state.scroll_remainder[0], s.remainder[0], 0.01);
    EXPECT_NEAR(state.scroll_remainder[1], s.remainder[1], 0.01);
  }
  // Mend: an accumulation that overflows is dropped, not carried forever.
  state.scroll_remainder = {0, big};
  // Adding the two largest floats gives infinity. Kept as a remainder, it would swallow every
  // later delta on this axis.
  apply(scroll_ev(0, big, 0, 0));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(state.scroll_remainder[1], 0);
  // A scroll at a position carries the global point; (0, 0) carries none.
  apply(scroll_ev(0, 1, 1, 0, 3024, 2));
  // Pixel (3024, 2) is the second display's left edge, hence point (1512, 2). The unit is lines,
  // so the event is not marked continuous.
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(scroll(events[0]).location, (GlobalPoint{1512, 2}));
  EXPECT_FALSE(scroll(events[0]).continuous);
}

// Lengths are in UTF-16 units, where the emoji takes two. After 19 letters it would end at unit
// 21, so the first chunk stops at 19 and the pair opens the next. Text that is not valid UTF-8
// posts nothing at all, not even its valid start, and still counts as success.
TEST_F(InjectorTest, TextChunksOfTwentyUnitsKeepSurrogatePairsWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> chunks;  // UTF-16 lengths
  } cases[] = {
      {"45 ASCII", std::string(45, 'x'), {20, 20, 5}},
      {"19 ASCII and an emoji", std::string(19, 'y') + "\xF0\x9F\x98\x80", {19, 2}},
      {"20 ASCII and an emoji", std::string(20, 'z') + "\xF0\x9F\x98\x80", {20, 2}},
      {"empty", "", {}},
      {"encoded surrogate (not UTF-8)", "ab\xED\xA0\x80", {}},
      {"truncated sequence", "ab\xE2\x9C", {}},
      {"overlong", "\xC0\xAF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply(text_ev(c.text));
    const auto events = take();
    // Each chunk is a key press followed by a release, both carrying the same text.
    ASSERT_EQ(events.size(), c.chunks.size() * 2);
    std::u16string typed;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const KeyEvent& down = key(events[2 * i]);
      const KeyEvent& up = key(events[2 * i + 1]);
      EXPECT_EQ(down.type, EventType::KeyDown);
      EXPECT_EQ(up.type, EventType::KeyUp);
      EXPECT_EQ(down.code, 0);
      EXPECT_EQ(down.flags, event_flags::kNonCoalesced);
      EXPECT_EQ(down.text.size(), c.chunks[i]);
      EXPECT_EQ(up.text, down.text);
      typed += down.text;
    }
    if (!c.chunks.empty()) {
      // Joining the chunks must give back the whole text. Rows without chunks are skipped, as
      // invalid text has no conversion to compare with.
      EXPECT_EQ(typed, *utf8_to_utf16(c.text));
    }
  }
  // Held modifiers do not apply to typed text.
  apply(kova_test::key_event(kKeyLeftShift, true));
  take();
  apply(text_ev("q"));
  EXPECT_EQ(key(take().front()).flags, event_flags::kNonCoalesced);
}

TEST_F(InjectorTest, TouchPenAndPointer) {
  // A second contact posts nothing.
  apply(touch_ev(1, 1, 10, 10));
  EXPECT_TRUE(take().empty());
  // Contact 0: move (always), press on began, release on ended.
  apply(touch_ev(0, 1, 200, 200));
  auto events = take();
  // The contact is at pixel (200, 200), where the pointer already stands, and the move is posted
  // all the same; pointer() below skips it in that case.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(mouse(events[0]).type, EventType::MouseMoved);
  EXPECT_EQ(mouse(events[1]).type, EventType::LeftMouseDown);
  apply(touch_ev(0, 2, 200, 200));
  events = take();
  ASSERT_EQ(events.size(), 1u);  // a move to the same place, nothing more
  // While the contact is down, its moves are posted as drags of the left button.
  EXPECT_EQ(mouse(events[0]).type, EventType::LeftMouseDragged);
  apply(touch_ev(0, 4, 210, 200));
  events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(mouse(events[1]).type, EventType::LeftMouseUp);

  // A hovering pen only moves.
  apply(pen_ev(1, 40, 40, 0, false, true));
  events = take();
  // The phase is 1 here too, so it is the hover flag alone that holds back the press.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(mouse(events[0]).type, EventType::MouseMoved);
  EXPECT_EQ(mouse(events[0]).location, (GlobalPoint{20, 20}));
  // The eraser on began presses the right button; a repeat press is ignored;
  // ended releases it.
  apply(pen_ev(1, 40, 40, 0, true, false));
  events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(mouse(events[1]).type, EventType::RightMouseDown);
  apply(pen_ev(2, 42, 40, 2, false, false));
  events = take();
  ASSERT_EQ(events.size(), 1u);
  // The eraser flag is gone by now, yet the drag and the release below still belong to the right
  // button pressed before.
  EXPECT_EQ(mouse(events[0]).type, EventType::RightMouseDragged);
  apply(pen_ev(3, 42, 40, 2, false, false));
  events = take();
  EXPECT_EQ(mouse(events.back()).type, EventType::RightMouseUp);
  // A plain pen drives the left button like a touch.
  apply(pen_ev(1, 50, 50, 0, false, false));
  events = take();
  EXPECT_EQ(mouse(events.back()).type, EventType::LeftMouseDown);
  // Lifts the pen so that no button is held during the pointer steps.
  apply(pen_ev(3, 50, 50, 0, false, false));
  take();

  // The absolute pointer moves only when it changes.
  ASSERT_TRUE(state.pointer(60, 60));
  EXPECT_EQ(take().size(), 1u);
  ASSERT_TRUE(state.pointer(60, 60));
  ASSERT_TRUE(state.pointer(61, 61));  // half a point at scale 2 is a new place
  // One event for two calls: the first repeats the old position and posts nothing, the second
  // moves from 30 to 30.5 points.
  EXPECT_EQ(take().size(), 1u);
  // A delta is not clamped to the displays.
  apply(delta_ev(-1000, -1000));
  EXPECT_EQ(mouse(take()[0]).location, (GlobalPoint{30.5 - 1000, 30.5 - 1000}));
  // An event without a kind does nothing.
  apply(kova::v1::InputEvent{});
  EXPECT_TRUE(take().empty());
}

// sync_held() takes what the viewer still holds and releases everything else, keys before buttons.
// Here A and button 4 stay, so left shift, left command and button 1 must go.
TEST_F(InjectorTest, SyncAndReleaseLeaveNothingHeld) {
  apply(kova_test::key_event(kKeyLeftShift, true));
  apply(kova_test::key_event(kKeyA, true));
  apply(kova_test::key_event(0x0007'00E3, true));  // left command
  apply(kova_test::button_event(1, true, 10, 10));
  apply(kova_test::button_event(4, true, 10, 10));
  take();
  // The viewer still holds A and button 4.
  const std::uint16_t still[] = {0x00};
  // The list holds Mac key codes, not HID usages, so 0 means A. The buttons are a mask with one
  // bit per button number.
  ASSERT_TRUE(state.sync_held(still, 1u << 4));
  auto events = take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(key(events[0]).code, 55);  // ascending: command (55) before shift (56)
  EXPECT_EQ(key(events[1]).code, 56);
  EXPECT_EQ(mouse(events[2]).type, EventType::RightMouseUp);
  EXPECT_EQ(state.held_keys, std::set<std::uint16_t>{0});
  EXPECT_EQ(state.held_buttons, 1u << 4);
  // Release everything.
  ASSERT_TRUE(state.sync_held({}, 0));
  events = take();
  ASSERT_EQ(events.size(), 2u);
  // The modifiers went in the first sync, so this release carries no flag of theirs.
  EXPECT_EQ(key(events[0]), (KeyEvent{EventType::KeyUp, 0, false, 0x100, false, {}}));
  EXPECT_EQ(mouse(events[1]).type, EventType::OtherMouseUp);
  EXPECT_EQ(mouse(events[1]).button, 4u);
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_EQ(state.held_buttons, 0u);
}

TEST_F(InjectorTest, LockShortcutIsControlCommandQ) {
  ASSERT_TRUE(state.lock_shortcut());
  const auto events = take();
  ASSERT_EQ(events.size(), 6u);
  // The codes are control (59), command (55) and Q (12). The modifiers go down before Q and come
  // up after it in reverse order, so Q is pressed with both flags set.
  const std::pair<std::uint16_t, bool> want[] = {{59, true}, {55, true}, {12, true}, {12, false}, {55, false}, {59, false}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(key(events[i]).code, want[i].first);
    EXPECT_EQ(key(events[i]).down, want[i].second);
  }
  EXPECT_EQ(key(events[2]).flags, event_flags::kNonCoalesced | event_flags::kControl | event_flags::kCommand);
  // The shortcut releases what it pressed, so nothing is left for a later sync to let go.
  EXPECT_TRUE(state.held_keys.empty());
}

// State is changed before its event is posted and is not rolled back when the post fails.
TEST_F(InjectorTest, AFailedEventKeepsTheStateChangesMadeBeforeIt) {
  // The number counts posts from the start of the test, failed ones included, and take() does not
  // reset it. The calls below therefore use 0 for the move, 1 for the key and 2 for the scroll.
  poster.fail_post(0);
  auto r = state.apply(kova_test::button_event(0, true, 300, 300));  // the move fails
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CGEvent: cannot create mouse");
  EXPECT_EQ(state.location, (GlobalPoint{150, 150}));
  EXPECT_EQ(state.held_buttons, 0u);  // the press never happened

  poster.fail_post(1);
  r = state.apply(kova_test::key_event(kKeyA, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CGEvent: cannot create key");
  // A key whose press failed still counts as held, so a later sync will send its release.
  EXPECT_TRUE(state.held_keys.contains(0));

  poster.fail_post(2);
  r = state.apply(scroll_ev(0, 2.5f, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CGEvent: cannot create scroll");
  // The whole 2 is used up although its event failed; only the fraction is left for the next
  // scroll.
  EXPECT_FLOAT_EQ(state.scroll_remainder[1], 0.5f);

  // Text stops at the failing chunk; earlier chunks stay posted.
  take();
  // Posts 3 and 4 are the first chunk's press and release, so 5 is the press of the second chunk.
  // It fails, and the third chunk is not tried.
  poster.fail_post(5);
  r = state.apply(text_ev(std::string(45, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(take().size(), 2u);
}

// The pointer's position is read from the poster at creation and tracked by the injector itself
// from then on.
TEST(Injector, CreateNeedsASourceAndReadsThePointerOnce) {
  auto poster = std::make_shared<RecordingPoster>();
  kova_rt::ManualClock clock;
  poster->set_source_available(false);
  auto failed = Injector::create(poster, {}, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "CGEventSource unavailable");
  // The tag has reached the poster even though creation failed.
  EXPECT_EQ(poster->last_tag(), 0x4B4F5641494E4A31ull);  // "KOVAINJ1"

  poster->set_source_available(true);
  poster->set_location(GlobalPoint{7, 8});
  // With no displays a pixel maps to itself, so pointer(7, 8) below means point (7, 8), the
  // position just read.
  auto made = Injector::create(poster, {}, clock);
  ASSERT_TRUE(made);
  poster->set_location(GlobalPoint{500, 500});  // the Mac's own mouse moved
  (*made)->with_state([](InjectState& s) {
    EXPECT_EQ(s.location, (GlobalPoint{7, 8}));
    EXPECT_TRUE(s.pointer(7, 8));  // the injector's own idea: no move
    return 0;
  });
  EXPECT_TRUE(poster->events().empty());

  // Without a known position creation still succeeds, and tracking starts from (0, 0).
  poster->set_location(std::nullopt);
  auto unknown = Injector::create(poster, {}, clock);
  ASSERT_TRUE(unknown);
  (*unknown)->with_state([](InjectState& s) {
    EXPECT_EQ(s.location, (GlobalPoint{0, 0}));
    return 0;
  });
}

}  // namespace
}  // namespace kova_host_macos::inject
