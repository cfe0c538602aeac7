// Clipboard offers, requests and cancels on the wire.
#include <gtest/gtest.h>

#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

TEST(ClipboardWire, Request) {
  ClipRequest r;
  r.set_id(7);
  r.set_offer(3);
  r.set_mime("text/plain");
  expect_wire(r, "08 07 10 03 1a 0a 74 65 78 74 2f 70 6c 61 69 6e");
}

TEST(ClipboardWire, OfferWithInlineFormat) {
  ClipOffer o;
  o.set_id(1);
  ClipFormat f;
  // The format is 21 bytes (0x15): 12 for the mime type, 2 for the size and 7 for the inline data.
  f.set_mime("text/plain");
  f.set_size(5);
  f.set_inline_("hello");
  o.add_formats(f);
  expect_wire(o, "08 01 12 15 0a 0a 74 65 78 74 2f 70 6c 61 69 6e 10 05 1a 05 68 65 6c 6c 6f");
  EXPECT_FALSE(o.has_files());
}

// Presence of the file summary carries meaning by itself: an empty summary is written as 1a 00,
// and an offer with it differs from one without it.
TEST(ClipboardWire, FilesPresence) {
  ClipOffer o;
  o.set_id(1);
  o.mutable_files();
  expect_wire(o, "08 01 1a 00");
  EXPECT_TRUE(from_hex<ClipOffer>("08 01 1a 00").has_files());

  // Reading an absent summary gives zeros and an empty reference, so has_files() is needed to tell
  // it from an empty one.
  const ClipOffer without = from_hex<ClipOffer>("08 01");
  EXPECT_FALSE(without.has_files());
  EXPECT_EQ(without.files().count(), 0u);
  EXPECT_EQ(without.files().total_bytes(), 0u);
  EXPECT_TRUE(without.files().listing_ref().empty());
  EXPECT_FALSE(without == o);

  ClipOffer files;
  ClipFileSummary* s = files.mutable_files();
  s->set_count(2);
  // 2^32 does not fit in 32 bits; as a varint it is four 80 bytes and 0x10.
  s->set_total_bytes(1ull << 32);
  s->set_listing_ref("k");
  // files (field 3) comes after the formats.
  files.add_formats(ClipFormat{});
  expect_wire(files, "12 00 1a 0b 08 02 10 80 80 80 80 10 1a 01 6b");
}

TEST(ClipboardWire, FormatWritesOnlyWhatIsSet) {
  ClipFormat f;
  f.set_mime("image/png");
  // Inline data and size are ordinary fields, so an empty payload and a zero size look the same on
  // the wire as never having been set.
  f.set_inline_("");
  f.set_size(0);
  expect_wire(f, "0a 09 69 6d 61 67 65 2f 70 6e 67");
  // Field 4 is unknown to ClipFormat: the preserving profile moves it behind the mime type, the
  // strict one drops it.
  expect_reencode<ClipFormat>("20 09 0a 01 61", "0a 01 61 20 09", "0a 01 61");
}

TEST(ClipboardWire, FormatOrderIsKept) {
  ClipOffer o;
  ClipFormat html;
  html.set_mime("text/html");
  ClipFormat plain;
  plain.set_mime("text/plain");
  o.add_formats(html);
  o.add_formats(plain);
  const std::string wire = o.encode(kPreserving);
  const ClipOffer back = decoded<ClipOffer>(wire);
  ASSERT_EQ(back.formats_size(), 2u);
  EXPECT_EQ(back.formats()[0].mime(), "text/html");
  EXPECT_EQ(back.formats()[1].mime(), "text/plain");
  expect_wire(o, hex(wire));
  // The first format is 0b = 11 bytes long: two for key and length, nine for "text/html".
  // "text/plain" would give 0c, so this shows that html was written first.
  EXPECT_EQ(hex(wire).substr(0, 5), "12 0b");
}

// Zero is the default id, so a cancel of request 0 is an empty payload, and an empty payload reads
// as a cancel of request 0.
TEST(ClipboardWire, CancelOfRequestZero) {
  expect_wire(ClipCancel{}, "");
  EXPECT_EQ(from_hex<ClipCancel>("").id(), 0u);
}

// The two envelopes number the same payloads differently: 8, 9 and 10 from the viewer, 10, 11 and
// 12 from the host. The bytes 52 00 are therefore a cancel in one direction and an offer in the
// other, and must be decoded with the right envelope type.
TEST(ClipboardWire, EnvelopeCases) {
  struct Case {
    const char* name;
    ViewerMessage viewer;
    const char* viewer_wire;
    HostMessage host;
    const char* host_wire;
  };
  ViewerMessage vo, vr, vc;
  HostMessage ho, hr, hc;
  vo.mutable_clip_offer();
  vr.mutable_clip_request();
  vc.mutable_clip_cancel();
  ho.mutable_clip_offer();
  hr.mutable_clip_request();
  hc.mutable_clip_cancel();
  const Case cases[] = {
      {"offer", vo, "42 00", ho, "52 00"},
      {"request", vr, "4a 00", hr, "5a 00"},
      {"cancel", vc, "52 00", hc, "62 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(c.viewer, c.viewer_wire);
    expect_wire(c.host, c.host_wire);
  }
}

}  // namespace
}  // namespace kova::v1
