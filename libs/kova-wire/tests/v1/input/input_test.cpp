// Input batches, pointer state, held input, input resets and input events on
// the wire.
#include <gtest/gtest.h>

#include <cmath>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// No bytes at all is a valid batch: numbers read as zero, the messages inside it as absent and the
// event list as empty.
TEST(InputWire, EmptyBatch) {
  expect_wire(InputBatch{}, "");
  const InputBatch b = from_hex<InputBatch>("");
  EXPECT_EQ(b.input_epoch(), 0u);
  EXPECT_FALSE(b.has_pointer());
  EXPECT_FALSE(b.has_held());
  EXPECT_FALSE(b.has_scope());
  EXPECT_EQ(b.events_size(), 0u);
}

TEST(InputWire, FullBatch) {
  InputBatch b;
  b.set_layout_generation(3);
  PointerState* p = b.mutable_pointer();
  // A negative coordinate is sign-extended to 64 bits, so -5 takes ten bytes (fb, eight ff, 01)
  // where 10 takes one.
  p->set_x(-5);
  p->set_y(10);
  p->set_buttons(1);
  p->set_seq(7);
  InputEvent ev;
  ev.set_seq(1);
  // 0x00070004 is three varint bytes, 84 80 1c: 4 in the low seven bits, nothing in the next
  // seven, and 0x1c * 2^14 = 0x70000.
  ev.mutable_key()->set_usage(0x00070004);
  ev.mutable_key()->set_down(true);
  b.add_events(ev);
  b.mutable_held()->set_keys({0x00070004});
  // The largest 32-bit value takes five bytes and is not sign-extended: four ff carry 28 bits and
  // 0f the last four.
  b.set_sent_us(0xffffffffu);
  b.set_input_epoch(2);
  b.mutable_scope()->set_feature_id(1);
  expect_wire(b,
              "08 03"
              " 12 11 08 fb ff ff ff ff ff ff ff ff 01 10 0a 18 01 20 07"
              " 1a 0a 08 01 1a 06 08 84 80 1c 10 01"
              " 22 05 0a 03 84 80 1c"
              " 28 ff ff ff ff 0f 30 02 c2 3e 02 08 01");
}

// Messages inside a batch have presence, so one with nothing set is still written as its key and a
// zero length.
TEST(InputWire, PresentButEmptyMessagesAreWritten) {
  InputBatch pointer;
  pointer.mutable_pointer();
  expect_wire(pointer, "12 00");
  EXPECT_TRUE(from_hex<InputBatch>("12 00").has_pointer());

  // An empty held input says "nothing is held"; its absence says nothing.
  InputBatch held;
  held.mutable_held();
  expect_wire(held, "22 00");
  EXPECT_TRUE(from_hex<InputBatch>("22 00").has_held());
  EXPECT_FALSE(held == InputBatch{});

  InputBatch scoped;
  scoped.mutable_scope();
  expect_wire(scoped, "c2 3e 00");
}

// The unpacked input has the buttons between the two keys. The keys are still gathered in the
// order they came and written as one packed field before the buttons.
TEST(InputWire, HeldKeysUnpackedOrPacked) {
  HeldInput h;
  h.set_keys({0x00070004, 0x000700e1});
  h.set_buttons(5);
  const char* packed = "0a 06 84 80 1c e1 81 1c 10 05";
  expect_wire(h, packed);
  expect_reencode<HeldInput>("08 84 80 1c 10 05 08 e1 81 1c", packed, packed);
}

// A varint too large for its field is cut to the low 32 bits and not refused: 2^32 + 5 reads as 5,
// and is written back as 5 in both profiles.
TEST(InputWire, ThirtyTwoBitFieldsKeepLowBits) {
  // sent_us sent as 2^32 + 5.
  expect_reencode<InputBatch>("28 85 80 80 80 10", "28 05", "28 05");
  // A bool sent as 2 reads true.
  EXPECT_TRUE(from_hex<KeyInput>("10 02").down());
}

// 35 is field 6 as four fixed bytes where input_epoch is a varint; 18 is field 3 as a varint where
// key is a message.
TEST(InputWire, StrictRefusesWrongWireType) {
  expect_wrong_wire_type<InputBatch>("35 01 00 00 00", "input_epoch");
  expect_wrong_wire_type<InputEvent>("18 01", "key");
}

TEST(InputWire, EventMemberAtZeroValueIsWritten) {
  InputEvent ev;
  ev.mutable_key();
  expect_wire(ev, "1a 00");
  EXPECT_EQ(from_hex<InputEvent>("1a 00").ev_case(), InputEvent::EvCase::kKey);
  // Event 0 is valid on the wire.
  InputEvent zero;
  // age_ms lies outside the oneof, so this event has an age and no member, and its seq of 0 is
  // left out.
  zero.set_age_ms(3);
  expect_wire(zero, "10 03");
  EXPECT_EQ(from_hex<InputEvent>("10 03").ev_case(), InputEvent::EvCase::kNotSet);
}

TEST(InputWire, EventMembers) {
  struct Case {
    const char* name;
    InputEvent ev;
    const char* wire;
  };
  // Builds an event with seq 9 and lets the caller fill in one member, which is why the expected
  // bytes all begin with 08 09.
  auto event = [](auto&& fill) {
    InputEvent e;
    e.set_seq(9);
    fill(e);
    return e;
  };
  const Case cases[] = {
      {"text", event([](InputEvent& e) { e.mutable_text()->set_text("é"); }), "08 09 22 04 0a 02 c3 a9"},
      {"button", event([](InputEvent& e) {
         ButtonInput* b = e.mutable_button();
         b->set_button(1);
         b->set_down(true);
         b->set_x(-2);
         b->set_y(3);
       }),
       "08 09 2a 11 08 01 10 01 18 fe ff ff ff ff ff ff ff ff 01 20 03"},
      {"scroll", event([](InputEvent& e) {
         ScrollInput* s = e.mutable_scroll();
         // Floats are four fixed bytes, lowest first: -1.5 is bfc00000, written as 00 00 c0 bf
         // behind key 15. The horizontal delta is not set and takes no bytes.
         s->set_dy(-1.5f);
         s->set_unit(ScrollUnit::SCROLL_UNIT_LINE);
         s->set_phase(GesturePhase::GESTURE_PHASE_MOMENTUM);
         s->set_y(5);
       }),
       "08 09 32 0b 15 00 00 c0 bf 18 01 20 05 30 05"},
      {"touch", event([](InputEvent& e) {
         TouchInput* t = e.mutable_touch();
         t->set_contact(1);
         t->set_phase(GesturePhase::GESTURE_PHASE_BEGAN);
         t->set_x(4);
         // Keys 2d and 35 are fields 5 and 6 with the four-byte wire type; 0.5 is 3f000000 and 2.0
         // is 40000000.
         t->set_pressure(0.5f);
         t->set_radius(2.0f);
       }),
       "08 09 3a 10 08 01 10 01 18 04 2d 00 00 00 3f 35 00 00 00 40"},
      {"pen", event([](InputEvent& e) {
         PenInput* p = e.mutable_pen();
         p->set_phase(GesturePhase::GESTURE_PHASE_CHANGED);
         p->set_tilt_x(1.0f);
         p->set_twist(-1.0f);
         p->set_buttons(2);
         // The two flags are separate fields, 9 and 10, and are not folded into the buttons value.
         p->set_eraser(true);
         p->set_hover(true);
       }),
       "08 09 42 12 08 02 2d 00 00 80 3f 3d 00 00 80 bf 40 02 48 01 50 01"},
      {"delta", event([](InputEvent& e) {
         // dx = -1 costs ten bytes and dy = 1 just one, so the payload is 11 + 2 = 13 bytes (0d).
         // The second mutable_delta() keeps the dx set here.
         e.mutable_delta()->set_dx(-1);
         e.mutable_delta()->set_dy(1);
       }),
       "08 09 4a 0d 08 ff ff ff ff ff ff ff ff ff 01 10 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(c.ev, c.wire);
  }
}

TEST(InputWire, LastEventMemberWinsAndSameMemberMerges) {
  // key, then button: button is the member.
  const InputEvent replaced = from_hex<InputEvent>("1a 02 08 04 2a 00");
  EXPECT_EQ(replaced.ev_case(), InputEvent::EvCase::kButton);
  // The usage 4 read from the first member is gone once the button replaces it; key() gives a
  // default.
  EXPECT_EQ(replaced.key().usage(), 0u);

  // key twice: one KeyInput holding the fields of both.
  const InputEvent merged = from_hex<InputEvent>("1a 02 08 04 1a 02 10 01");
  ASSERT_EQ(merged.ev_case(), InputEvent::EvCase::kKey);
  EXPECT_EQ(merged.key().usage(), 4u);
  EXPECT_TRUE(merged.key().down());
}

// Pixel units and the phase "none" are the zero values of their enums, so setting them writes
// nothing, and empty input reads back as the same two.
TEST(InputWire, ScrollDefaultsAndZeroSign) {
  ScrollInput s;
  s.set_unit(ScrollUnit::SCROLL_UNIT_PIXEL);
  s.set_phase(GesturePhase::GESTURE_PHASE_NONE);
  expect_wire(s, "");
  const ScrollInput back = from_hex<ScrollInput>("");
  EXPECT_EQ(back.unit(), ScrollUnit::SCROLL_UNIT_PIXEL);
  EXPECT_EQ(back.phase(), GesturePhase::GESTURE_PHASE_NONE);

  ScrollInput neg;
  // Negative zero equals zero but has its sign bit set. The preserving profile writes it as 00 00
  // 00 80, while the strict one treats it as the default and leaves it out.
  neg.set_dx(-0.0f);
  expect_wire(neg, "0d 00 00 00 80", "");
  // The sign has to be checked with signbit, since -0.0 == 0.0 would hold either way.
  EXPECT_TRUE(std::signbit(from_hex<ScrollInput>("0d 00 00 00 80").dx()));

  ScrollInput at;
  at.set_y(5);
  expect_wire(at, "30 05");
}

// An enum is read as a signed number, so an unlisted -1 is kept and goes out in the same ten
// bytes.
TEST(InputWire, UnlistedPhaseIsKept) {
  const PenInput p = from_hex<PenInput>("08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(kova_wire::enum_number(p.phase()), -1);
  expect_wire(p, "08 ff ff ff ff ff ff ff ff ff 01");
}

// The payload is the same in both directions but the number is not: field 20 (a2 01) from the
// viewer, field 27 (da 01) from the host.
TEST(InputWire, ResetTravelsBothWays) {
  InputReset r;
  r.set_epoch(4);
  expect_wire(r, "08 04");
  ViewerMessage from_viewer;
  *from_viewer.mutable_input_reset() = r;
  expect_wire(from_viewer, "a2 01 02 08 04");
  HostMessage from_host;
  *from_host.mutable_input_reset() = r;
  expect_wire(from_host, "da 01 02 08 04");
  expect_wire(InputReset{}, "");
}

// The text sits two levels down, in an event inside a batch, so this shows that rendering the
// outer message hides it too. The marker is checked as well, because a rendering that skipped the
// event would pass the first check alone.
TEST(InputWire, TypedTextIsNotRendered) {
  InputBatch b;
  InputEvent ev;
  ev.mutable_text()->set_text("correct horse");
  b.add_events(ev);
  const std::string text = b.to_text();
  EXPECT_EQ(text.find("correct"), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
}

}  // namespace
}  // namespace kova::v1
