// Displays, display modes, display selection and viewports on the wire.
#include <gtest/gtest.h>

#include <cmath>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// Fields at their zero value are left out, so a default message is zero bytes long. Decoding zero
// bytes must give back an equal message whose message fields still count as absent.
TEST(DisplayWire, DefaultsEncodeToNothing) {
  expect_wire(DisplayInfo{}, "");
  expect_wire(DisplayLayout{}, "");
  expect_wire(SelectDisplays{}, "");
  expect_wire(DisplayViewports{}, "");
  const DisplayInfo d = from_hex<DisplayInfo>("");
  EXPECT_TRUE(d == DisplayInfo{});
  EXPECT_FALSE(d.has_frame());
  EXPECT_FALSE(d.has_original_mode());
}

// The tag 15 is field 2 as a four-byte value (2 * 8 + 5). The value goes low byte first, so the 80
// at the end is the sign bit and the only bit that separates -0.0 from +0.0.
TEST(DisplayWire, RefreshRateZeroSign) {
  DisplayMode neg;
  neg.set_refresh_hz(-0.0f);
  // Negative zero is written only by the preserving profile.
  expect_wire(neg, "15 00 00 00 80", "");
  const DisplayMode back = from_hex<DisplayMode>("15 00 00 00 80");
  EXPECT_TRUE(std::signbit(back.refresh_hz()));
  // A strict peer reads +0.0 from what the strict profile wrote.
  EXPECT_FALSE(std::signbit(decoded<DisplayMode>(neg.encode(kStrict)).refresh_hz()));

  // The two zeros compare equal although the preserving profile writes them differently. Their
  // hashes must then agree as well, or equal messages could land in different buckets of a hashed
  // container.
  DisplayMode pos;
  pos.set_refresh_hz(0.0f);
  expect_wire(pos, "");
  EXPECT_TRUE(pos == neg);
  EXPECT_EQ(pos.hash(), neg.hash());
}

// Calling mutable_frame() is enough to make the field present. An empty frame is written as its
// tag 1a and length 0, which keeps it apart from no frame at all.
TEST(DisplayWire, FramePresence) {
  DisplayInfo with_frame;
  with_frame.mutable_frame();
  expect_wire(with_frame, "1a 00");
  EXPECT_TRUE(from_hex<DisplayInfo>("1a 00").has_frame());

  // The input holds just id 5. The getter then hands out a zero rectangle, so a caller that must
  // tell a missing frame from an empty one has to ask has_frame().
  const DisplayInfo without = from_hex<DisplayInfo>("08 05");
  EXPECT_FALSE(without.has_frame());
  EXPECT_EQ(without.frame().x(), 0);
  EXPECT_EQ(without.frame().y(), 0);
  EXPECT_EQ(without.frame().width(), 0u);
  EXPECT_EQ(without.frame().height(), 0u);
  EXPECT_FALSE(without.has_frame()) << "reading must not make the field present";
  EXPECT_FALSE(with_frame == DisplayInfo{});
}

TEST(DisplayWire, FullLayout) {
  DisplayMode mode;
  mode.mutable_size()->set_width(2880);
  mode.mutable_size()->set_height(1800);
  mode.set_refresh_hz(60.0f);
  mode.set_hidpi(true);

  DisplayInfo d;
  d.set_id(1);
  d.set_name("A");
  Rect* frame = d.mutable_frame();
  // A negative coordinate is sign-extended to 64 bits and takes ten varint bytes, which is why the
  // frame is 17 bytes (11) long. Its y stays 0, so no field 2 appears in it.
  frame->set_x(-1440);
  frame->set_width(2880);
  frame->set_height(1800);
  d.set_scale(2.0f);
  d.set_refresh_hz(60.0f);
  d.set_primary(true);
  // The same mode goes into the repeated list and into the single field. Each place writes it out
  // in full, as tags 3a and 42.
  d.add_modes(mode);
  d.set_original_mode(mode);
  d.set_color_space(ColorSpace::COLOR_SPACE_DISPLAY_P3);
  d.set_hdr(true);
  d.set_rotation(90);

  DisplayLayout layout;
  layout.set_generation(3);
  layout.add_displays(d);
  layout.set_streaming({1, 2});

  // DisplayMode: size {2880, 1800}, 60.0 Hz, HiDPI.
  const std::string mode_hex = "0a 06 08 c0 16 10 88 0e 15 00 00 70 42 18 01";
  // Every nested length must match the bytes after it: a mode is 15 bytes (0f) and the whole
  // display is 76 (4c). A change to one value that alters its varint size also changes the lengths
  // around it.
  const std::string info_hex =
      "08 01 12 01 41"
      " 1a 11 08 e0 f4 ff ff ff ff ff ff ff 01 18 c0 16 20 88 0e"
      " 25 00 00 00 40 2d 00 00 70 42 30 01"
      " 3a 0f " + mode_hex + " 42 0f " + mode_hex +
      " 48 02 50 01 58 5a";
  expect_wire(layout, "08 03 12 4c " + info_hex + " 1a 02 01 02");
}

// A packed list has one tag, 0a, and one length for all its ids. The unpacked form repeats tag 08
// before each id, and a reader has to accept both, even mixed within one message.
TEST(DisplayWire, PackedIds) {
  SelectDisplays s;
  s.set_ids({1, 2, 3});
  expect_wire(s, "0a 03 01 02 03");
  // Unpacked and mixed forms decode to the same list and are written packed.
  for (const char* input : {"08 01 08 02 08 03", "08 01 0a 02 02 03", "0a 01 01 0a 02 02 03"}) {
    SCOPED_TRACE(input);
    expect_reencode<SelectDisplays>(input, "0a 03 01 02 03", "0a 03 01 02 03");
    EXPECT_TRUE(from_hex<SelectDisplays>(input) == s);
  }
}

// Number 7 must survive decoding and be written back by both profiles, not fall back to zero. It
// must also stay distinct from 4, which is a named color space.
TEST(DisplayWire, UnlistedColorSpaceIsKept) {
  const DisplayInfo d = from_hex<DisplayInfo>("48 07");
  EXPECT_EQ(kova_wire::enum_number(d.color_space()), 7);
  expect_wire(d, "48 07");
  EXPECT_FALSE(d == from_hex<DisplayInfo>("48 04"));
}

// The preserving profile keeps the unknown bytes 48 05 and appends them after the known fields,
// whatever their place in the input. The strict profile drops them.
TEST(DisplayWire, UnknownFieldOfViewportComesLast) {
  // Field 9 (unknown) before field 1.
  expect_reencode<DisplayViewport>("48 05 08 02 12 06 08 80 0f 10 b8 08", "08 02 12 06 08 80 0f 10 b8 08 48 05",
                                   "08 02 12 06 08 80 0f 10 b8 08");
  // Kept unknown fields take part in equality, so two viewports with the same known values can
  // still differ.
  const DisplayViewport v = from_hex<DisplayViewport>("48 05 08 02");
  EXPECT_FALSE(v == from_hex<DisplayViewport>("08 02"));
}

// A restore request carries no mode. mode() still reads as a default one, so has_mode() is what
// tells the two situations apart.
TEST(DisplayWire, RestoreOriginalWithoutMode) {
  SetDisplayMode s;
  s.set_display(4);
  s.set_restore_original(true);
  expect_wire(s, "08 04 18 01");
  const SetDisplayMode back = from_hex<SetDisplayMode>("18 01");
  EXPECT_FALSE(back.has_mode());
  EXPECT_TRUE(back.mode() == DisplayMode{});
  EXPECT_TRUE(back.restore_original());
}

// The first occurrence carries hidpi and the second an empty size. If the second replaced the
// first, hidpi would be lost.
TEST(DisplayWire, RepeatedMessageFieldMerges) {
  // original_mode twice: the second occurrence merges into the first.
  const DisplayInfo d = from_hex<DisplayInfo>("42 02 18 01 42 02 0a 00");
  EXPECT_TRUE(d.original_mode().hidpi());
  EXPECT_TRUE(d.original_mode().has_size());
}

// Tag 0a gives the numeric id a length-delimited value, and tag 08 gives the display list a
// varint. Each call also names the field concerned.
TEST(DisplayWire, StrictRefusesWrongWireType) {
  expect_wrong_wire_type<DisplayInfo>("0a 00", "id");
  expect_wrong_wire_type<DisplayViewports>("08 01", "displays");
}

TEST(DisplayWire, EnvelopeCases) {
  ViewerMessage m;
  // A default element still takes an entry, 0a 00, because the number of elements is part of the
  // list's value.
  m.mutable_viewports()->add_displays(DisplayViewport{});
  expect_wire(m, "da 01 02 0a 00");
  ViewerMessage sel;
  sel.mutable_select_displays();
  expect_wire(sel, "22 00");
}

TEST(DisplayWire, CopiesAreIndependent) {
  DisplayInfo a;
  a.set_id(7);
  a.set_name("Built-in");
  const DisplayInfo copy = a;
  EXPECT_TRUE(copy == a);
  // This copy is changed through a plain setter and through a nested mutable accessor, since
  // either path could write into storage still tied to the source.
  DisplayInfo changed = a;
  changed.set_name("External");
  changed.mutable_frame()->set_width(10);
  EXPECT_EQ(a.name(), "Built-in");
  EXPECT_FALSE(a.has_frame());
  EXPECT_EQ(copy.name(), "Built-in");
  EXPECT_FALSE(changed == a);
  // Decoding into a copy leaves the source alone too.
  DisplayInfo merged = a;
  // Merging replaces a scalar, so id 7 becomes 9. The assertion stops the test on a failed merge,
  // before the ids are compared.
  ASSERT_TRUE(merged.merge(bytes("08 09"), kPreserving).has_value());
  EXPECT_EQ(merged.id(), 9u);
  EXPECT_EQ(a.id(), 7u);
}

}  // namespace
}  // namespace kova::v1
