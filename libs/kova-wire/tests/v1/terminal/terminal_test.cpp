// Terminal commands and events, terminal stream headers, tunnel connects and
// tunnel results on the wire.
#include <gtest/gtest.h>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "wire_bytes.hpp"

namespace kova::v1 {
namespace {

using namespace kova_test;

// The terminal number is an ordinary field beside the oneof, so it is written with any member.
// Switching persist off has to arrive as 28 00, and an open without options as 12 00; otherwise
// only the number would be left.
TEST(TerminalWire, CommandMembers) {
  TerminalCommand persist;
  persist.set_terminal(2);
  persist.set_persist(false);
  expect_wire(persist, "08 02 28 00");
  EXPECT_EQ(from_hex<TerminalCommand>("08 02 28 00").op_case(), TerminalCommand::OpCase::kPersist);

  TerminalCommand open;
  open.set_terminal(2);
  open.mutable_open();
  expect_wire(open, "08 02 12 00");
  EXPECT_EQ(from_hex<TerminalCommand>("08 02 12 00").op_case(), TerminalCommand::OpCase::kOpen);

  TerminalCommand close;
  close.set_terminal(3);
  close.set_close(true);
  expect_wire(close, "08 03 20 01");

  TerminalCommand resize;
  // The second call returns to the same resize and adds to it. No terminal number is set here, so
  // the default 0 stays off the wire.
  resize.mutable_resize()->set_rows(24);
  resize.mutable_resize()->set_cols(80);
  expect_wire(resize, "1a 04 08 18 10 50");
}

TEST(TerminalWire, EventMembers) {
  TerminalEvent exited0;
  exited0.set_terminal(1);
  // Exit status 0 is the normal result and must be told apart from no event, so it is written as
  // 20 00.
  exited0.set_exited(0);
  expect_wire(exited0, "08 01 20 00");

  TerminalEvent exited_neg;
  exited_neg.set_terminal(1);
  // Negative values use the plain sign-extended varint of ten bytes, not the zigzag form, which
  // would write -1 as a single 01.
  exited_neg.set_exited(-1);
  expect_wire(exited_neg, "08 01 20 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(from_hex<TerminalEvent>("08 01 20 ff ff ff ff ff ff ff ff ff 01").exited(), -1);

  TerminalEvent failed;
  failed.set_terminal(1);
  // An empty reason still marks the event as a failed open; code should look at ev_case() and not
  // at whether the text is empty.
  failed.set_open_failed("");
  expect_wire(failed, "08 01 1a 00");
  EXPECT_EQ(from_hex<TerminalEvent>("08 01 1a 00").ev_case(), TerminalEvent::EvCase::kOpenFailed);

  TerminalEvent error;
  error.set_error("x");
  expect_wire(error, "2a 01 78");

  TerminalEvent opened;
  opened.set_terminal(4);
  // The pointer leads into the event itself, so everything set through it becomes part of the
  // message.
  TerminalOpened* o = opened.mutable_opened();
  o->set_service_id("\x01\x02");
  // 4096 is 32 times 128, so its varint is 80 20.
  o->set_replay_bytes(4096);
  o->set_kept({4, 5});
  expect_wire(opened, "08 04 12 0b 0a 02 01 02 10 80 20 1a 02 04 05");
}

TEST(TerminalWire, DefaultsAndReadingUnsetMembers) {
  expect_wire(TerminalCommand{}, "");
  expect_wire(TerminalEvent{}, "");
  // Being const, these objects offer only the reading accessors. Chains such as open().shell()
  // work with no member set and give empty values.
  const TerminalCommand c;
  EXPECT_FALSE(c.open().has_size());
  EXPECT_TRUE(c.open().shell().empty());
  EXPECT_TRUE(c.open().env().empty());
  EXPECT_FALSE(c.close());
  const TerminalEvent e;
  EXPECT_EQ(e.exited(), 0);
  EXPECT_TRUE(e.open_failed().empty());
  EXPECT_EQ(e.ev_case(), TerminalEvent::EvCase::kNotSet);
}

// A map travels as repeated entry messages with the name as field 1 and the value as field 2. For
// TERM that is 6 bytes for the name and 7 for the value, so the entry length is 0d.
TEST(TerminalWire, EnvironmentEntries) {
  TerminalOpen term;
  (*term.mutable_env())["TERM"] = "xterm";
  expect_wire(term, "1a 0d 0a 04 54 45 52 4d 12 05 78 74 65 72 6d");

  // An empty name and value: the preserving profile writes both parts, the
  // strict profile leaves them out; both read the same entry back.
  TerminalOpen empty;
  (*empty.mutable_env())[""] = "";
  expect_wire(empty, "1a 04 0a 00 12 00", "1a 00");
  // An entry of length 0 is still an entry: the reader must add the empty name with an empty value
  // and not skip it.
  const TerminalOpen from_bare = from_hex<TerminalOpen>("1a 00", kStrict);
  ASSERT_EQ(from_bare.env().size(), 1u);
  EXPECT_EQ(from_bare.env().at(""), "");

  // With only the value empty, the strict profile drops just that part, and the entry shrinks from
  // 8 bytes to 6.
  TerminalOpen half;
  (*half.mutable_env())["LANG"] = "";
  expect_wire(half, "1a 08 0a 04 4c 41 4e 47 12 00", "1a 06 0a 04 4c 41 4e 47");

  // A name that arrives twice keeps the later value.
  const TerminalOpen twice = from_hex<TerminalOpen>("1a 05 0a 01 41 12 00 1a 06 0a 01 41 12 01 62");
  ASSERT_EQ(twice.env().size(), 1u);
  EXPECT_EQ(twice.env().at("A"), "b");
}

// The same entries arrive in both orders and are also built by hand. Equality and hash must depend
// on content alone, so neither may simply follow the order of the received bytes.
TEST(TerminalWire, EnvironmentOrderPlaysNoPart) {
  TerminalOpen a;
  (*a.mutable_env())["A"] = "1";
  (*a.mutable_env())["B"] = "2";
  const TerminalOpen ab = from_hex<TerminalOpen>("1a 06 0a 01 41 12 01 31 1a 06 0a 01 42 12 01 32");
  const TerminalOpen ba = from_hex<TerminalOpen>("1a 06 0a 01 42 12 01 32 1a 06 0a 01 41 12 01 31");
  EXPECT_TRUE(ab == ba);
  EXPECT_TRUE(ab == a);
  EXPECT_EQ(ab.hash(), ba.hash());
}

TEST(TerminalWire, OpenWithSizeAndShell) {
  TerminalOpen o;
  o.mutable_size()->set_rows(24);
  o.mutable_size()->set_cols(80);
  o.set_shell("/bin/zsh");
  expect_wire(o, "0a 04 08 18 10 50 12 08 2f 62 69 6e 2f 7a 73 68");
  TerminalSize s;
  s.set_rows(24);
  s.set_cols(80);
  // The pixel sizes need two bytes each: 1280 is 10 times 128, giving 80 0a, and 800 is 32 plus 6
  // times 128, giving a0 06.
  s.set_pixel_width(1280);
  s.set_pixel_height(800);
  expect_wire(s, "08 18 10 50 18 80 0a 20 a0 06");
}

TEST(TerminalWire, KeptPackedOrNot) {
  TerminalOpened o;
  o.set_kept({1, 2, 3});
  expect_wire(o, "1a 03 01 02 03");
  // Three separately tagged values are read as one list, and both profiles write it back packed.
  expect_reencode<TerminalOpened>("18 01 18 02 18 03", "1a 03 01 02 03", "1a 03 01 02 03");
}

TEST(TerminalWire, OneofReplaceAndMerge) {
  TerminalCommand c;
  c.mutable_open()->set_shell("sh");
  // Choosing resize discards the open member with its shell, so reading open() afterwards gives an
  // empty one.
  c.mutable_resize()->set_rows(1);
  EXPECT_EQ(c.op_case(), TerminalCommand::OpCase::kResize);
  EXPECT_TRUE(c.open() == TerminalOpen{});

  // Two open members, the first with a shell, the second with a size.
  const TerminalCommand merged = from_hex<TerminalCommand>("12 04 12 02 73 68 12 04 0a 02 08 18");
  ASSERT_EQ(merged.op_case(), TerminalCommand::OpCase::kOpen);
  EXPECT_EQ(merged.open().shell(), "sh");
  EXPECT_TRUE(merged.open().has_size());
  EXPECT_EQ(merged.open().size().rows(), 24u);

  // Two different members do not merge: the later error replaces the empty opened event.
  const TerminalEvent replaced = from_hex<TerminalEvent>("12 00 2a 01 78");
  EXPECT_EQ(replaced.ev_case(), TerminalEvent::EvCase::kError);
}

TEST(TerminalWire, TunnelMessages) {
  expect_wire(TunnelConnect{}, "");
  TunnelConnect c;
  c.set_host("::1");
  c.set_port(22);
  expect_wire(c, "0a 03 3a 3a 31 10 16");

  // On the stream each result is framed by its varint length.
  auto framed = [](const TunnelResult& r) {
    const std::string body = r.encode(kStrict);
    return std::string(1, static_cast<char>(body.size())) + body;
  };
  TunnelResult ok;
  ok.set_ok(true);
  EXPECT_EQ(hex(framed(ok)), "02 08 01");
  TunnelResult refused;
  // The ok flag stays false and is left out, so a refusal consists of its error text alone: 18
  // characters plus tag and length make 20, or 14 in hex.
  refused.set_error("tunnel.unavailable");
  EXPECT_EQ(hex(framed(refused)),
            canonical_hex("14 12 12 74 75 6e 6e 65 6c 2e 75 6e 61 76 61 69 6c 61 62 6c 65"));
  // The length prefix belongs to the stream and not to the message, whose own encoding starts at
  // the error field.
  expect_wire(refused, "12 12 74 75 6e 6e 65 6c 2e 75 6e 61 76 61 69 6c 61 62 6c 65");
}

TEST(TerminalWire, StreamHeadersAndEnvelopeCases) {
  StreamOpen attach;
  // The kind and the matching sub-message are separate fields, and setting one does not set the
  // other here, so both calls are needed. The kinds are 5 and 6, the sub-messages fields 12 and
  // 13.
  attach.set_kind(StreamKind::STREAM_KIND_TERMINAL);
  attach.mutable_terminal()->set_terminal(2);
  expect_wire(attach, "08 05 62 02 08 02");
  StreamOpen tunnel;
  tunnel.set_kind(StreamKind::STREAM_KIND_TUNNEL);
  tunnel.mutable_tunnel();
  expect_wire(tunnel, "08 06 6a 00");

  ViewerMessage cmd;
  // False inside the command's oneof keeps its two bytes through the envelope, and so does exit
  // status 0 below. The two directions use different fields, 15 and 16, and the second needs a
  // two-byte tag.
  cmd.mutable_terminal()->set_close(false);
  expect_wire(cmd, "7a 02 20 00");
  HostMessage ev;
  ev.mutable_terminal()->set_exited(0);
  expect_wire(ev, "82 01 02 20 00");
}

}  // namespace
}  // namespace kova::v1
