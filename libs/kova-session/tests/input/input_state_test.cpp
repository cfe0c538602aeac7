// Input batches: ordering, filtering, held input, pointer, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kova_session/input/input_path.hpp"
#include "kova_test/fake_host.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using Ev = kova::v1::InputEvent;

// Tests give arrival times as offsets from this fixed instant, so gap timing never depends on the
// real clock.
const kova_rt::Instant kInputT0 = kova_rt::Instant{} + 1000s;

// age_ms matters together with repeat: an old repeat is dropped on delivery, while an old first
// press still goes through.
Ev key(std::uint32_t seq, std::uint32_t usage, bool down, bool repeat = false, std::uint32_t age_ms = 0) {
  kova::v1::KeyInput k;
  k.set_usage(usage);
  k.set_down(down);
  k.set_repeat(repeat);
  Ev e;
  e.set_seq(seq);
  e.set_age_ms(age_ms);
  e.set_key(std::move(k));
  return e;
}

// b is a button index, not a mask, so tests can also pass an index such as 40 that has no bit in a
// 32-bit mask.
Ev button(std::uint32_t seq, std::uint32_t b, bool down) {
  kova::v1::ButtonInput in;
  in.set_button(b);
  in.set_down(down);
  Ev e;
  e.set_seq(seq);
  e.set_button(std::move(in));
  return e;
}

// The payload stays at its defaults because only the kind of event matters here. It still has to
// be set, since an event with no payload is dropped on delivery.
Ev scroll(std::uint32_t seq) {
  Ev e;
  e.set_seq(seq);
  e.set_scroll(kova::v1::ScrollInput{});
  return e;
}

Ev touch(std::uint32_t seq) {
  Ev e;
  e.set_seq(seq);
  e.set_touch(kova::v1::TouchInput{});
  return e;
}

Ev pen(std::uint32_t seq) {
  Ev e;
  e.set_seq(seq);
  e.set_pen(kova::v1::PenInput{});
  return e;
}

// Text changes no held key or button and is not positional, which makes it the neutral event for
// tests that look only at sequence numbers.
Ev text_event(std::uint32_t seq) {
  kova::v1::TextInput t;
  t.set_text("a");
  Ev e;
  e.set_seq(seq);
  e.set_text(std::move(t));
  return e;
}

// One input batch as the viewer would send it. An epoch left at 0 is filled in by Rig::feed with
// the path's current epoch. Tests use designated initializers, which must follow declaration
// order, so moving a field here can break them.
struct Batch {
  std::uint32_t epoch = 0;
  std::vector<Ev> events;
  // Held keys, then the button mask. No value means the batch carries no snapshot, whereas an
  // empty snapshot states that nothing is held and so asks for everything to be released.
  std::optional<std::pair<std::vector<std::uint32_t>, std::uint32_t>> held;
  std::optional<std::array<std::uint32_t, 3>> pointer;  // x, y, seq
  std::uint32_t sent_us = 0;
  std::uint32_t generation = 0;

  // Encodes to bytes because handle_input_batch takes an encoded body, so each test also goes
  // through decoding. The held and pointer fields are written only when set, which keeps an absent
  // snapshot distinct from an empty one.
  std::vector<std::uint8_t> body() const {
    kova::v1::InputBatch b;
    b.set_input_epoch(epoch);
    b.set_sent_us(sent_us);
    b.set_layout_generation(generation);
    b.set_events(events);
    if (held) {
      kova::v1::HeldInput h;
      h.set_keys(held->first);
      h.set_buttons(held->second);
      b.set_held(std::move(h));
    }
    if (pointer) {
      kova::v1::PointerState p;
      p.set_x(static_cast<std::int32_t>((*pointer)[0]));
      p.set_y(static_cast<std::int32_t>((*pointer)[1]));
      p.set_seq((*pointer)[2]);
      p.set_buttons(0xffff);  // never forwarded
      b.set_pointer(std::move(p));
    }
    const std::string s = b.encode(kova_wire::Profile::Strict);
    return {s.begin(), s.end()};
  }
};

// The input path over the recording host services.
struct Rig {
  // Members are destroyed in reverse order, so path goes first, while the host, the desktop and
  // the records its hooks write to still exist.
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::unique_ptr<SessionDesktop> desktop = kova_test::session_desktop(host);
  std::vector<std::uint32_t> resets;
  std::vector<std::string> counts;
  std::size_t touches = 0;
  std::unique_ptr<SessionInputPath> path;
  InputAckState ack;

  // The hooks capture this, so a Rig must stay where it was built; moving one would leave them
  // writing to the old object. Input is switched on here because only releases pass while it is
  // not allowed.
  explicit Rig(std::uint32_t epoch = 1) {
    SessionInputPath::Hooks h;
    h.host = desktop->user();
    h.input_reset = [this](std::uint32_t e) { resets.push_back(e); };
    h.count = [this](std::string_view c) { counts.emplace_back(c); };
    h.touch = [this](kova_rt::Instant) { ++touches; };
    path = std::make_unique<SessionInputPath>(epoch, std::move(h));
    path->set_allowed(true);
  }
  const InputState& st() const { return path->state(); }
  // A batch with epoch 0 is sent under whatever epoch the path has now, so it follows along after
  // a reset. A test that needs a stale epoch must name it, as the gap test does with epoch 1 after
  // the path has moved to 2.
  void feed(const Batch& b, kova_rt::Instant now = kInputT0) {
    if (b.epoch == 0 && st().epoch != 0) {
      Batch c = b;
      c.epoch = st().epoch;
      path->handle_input_batch(c.body(), ack, now);
      return;
    }
    path->handle_input_batch(b.body(), ack, now);
  }
  // Sequence numbers of the events delivered, in order (0 for generated).
  std::vector<std::uint32_t> seqs() const {
    std::vector<std::uint32_t> v;
    for (const auto& b : host->input_batches) {
      for (const auto& e : b.events) v.push_back(e.seq());
    }
    return v;
  }
  std::vector<Ev> events() const {
    std::vector<Ev> v;
    for (const auto& b : host->input_batches) v.insert(v.end(), b.events.begin(), b.events.end());
    return v;
  }
};

// A text event with seq 2 as a viewer would write it.
std::vector<std::uint8_t> text_bytes_for_test() {
  const std::string s = text_event(2).encode(kova_wire::Profile::Strict);
  return {s.begin(), s.end()};
}

void set_last_seq(Rig& r, std::uint32_t seq) {
  // Deliver text events 1..seq so the path stands at `seq`.
  Batch b;
  for (std::uint32_t i = 1; i <= seq; ++i) b.events.push_back(text_event(i));
  r.feed(b);
  // Forgets the setup deliveries, so later checks see only what the test itself caused.
  r.host->input_batches.clear();
}

// The agent gets each event in the viewer's own encoding, not encoded again:
// bytes a fresh encoding would not reproduce (fields out of order, a field
// this host does not know) reach it unchanged, split cleanly from the other
// fields of the batch; the releases the host makes itself are encoded.
TEST(InputBatch, EventsTravelInTheViewersEncoding) {
  using Bytes = std::vector<std::uint8_t>;
  // seq 1 written after the key (field 3), then unknown field 15 = 7.
  const Bytes first = {0x1a, 0x04, 0x08, 0x04, 0x10, 0x01, 0x08, 0x01, 0x78, 0x07};
  const Bytes second = text_bytes_for_test();
  Bytes body = {0x08, 0x05};  // layout generation 5, before the events
  for (const Bytes* e : {&first, &second}) {
    body.push_back(0x1a);
    // A length written as one byte is valid only for events shorter than 128 bytes, which both of
    // these are.
    body.push_back(static_cast<std::uint8_t>(e->size()));
    body.insert(body.end(), e->begin(), e->end());
  }
  body.insert(body.end(), {0x28, 0x09, 0x30, 0x01});  // sent_us 9, epoch 1
  Rig r;
  r.path->set_layout_generation(5);
  // Bypasses feed, since Batch::body would encode the events again and lose the very bytes under
  // test. The epoch in the body must therefore match the Rig's starting epoch of 1.
  r.path->handle_input_batch(body, r.ack, kInputT0);
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_EQ(r.host->input_batches[0].encoded, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(r.seqs(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_NE(input::encode_event(r.events()[0]), first);  // what a new encoding would have sent

  // The key is still held: a gap reset releases it in the host's encoding.
  r.host->input_batches.clear();
  // The path stands at 2, so 9 leaves 3 to 8 missing. The first feed opens the gap and the second
  // arrives exactly at the limit, which is already enough to reset. Event 9 itself is not
  // delivered; only the release of key 4 goes out.
  Batch gap{.events = {text_event(9)}};
  r.feed(gap, kInputT0);
  r.feed(gap, kInputT0 + kInputGapLimit);
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_EQ(r.host->input_batches[0].encoded, std::vector<Bytes>{input::encode_event(key(0, 4, false))});

  // A body that does not split into its events delivers nothing.
  EXPECT_TRUE(input::batch_event_bytes(Bytes{0x1a, 0x05, 0x08}).empty());
}

TEST(InputBatch, OrderingAndDuplicates) {
  {
    Rig r;
    set_last_seq(r, 4);
    // With the path at 4, event 7 has to wait in pending. Once 5 and 6 arrive, all three go out in
    // order, and closing the hole also clears gap_since, so no later reset comes from it.
    r.feed({.events = {text_event(7)}});
    EXPECT_TRUE(r.seqs().empty());
    EXPECT_EQ(r.st().pending.size(), 1u);
    r.feed({.events = {text_event(5), text_event(6)}});
    EXPECT_EQ(r.seqs(), (std::vector<std::uint32_t>{5, 6, 7}));
    EXPECT_TRUE(r.st().pending.empty());
    EXPECT_FALSE(r.st().gap_since);
  }
  {
    Rig r;
    // The duplicate is dropped both inside one batch and across batches, because 1 is no longer
    // newer than last_seq.
    r.feed({.events = {text_event(1), text_event(1)}});
    r.feed({.events = {text_event(1)}});
    EXPECT_EQ(r.seqs(), std::vector<std::uint32_t>{1});
  }
  {
    Rig r;
    r.feed({.events = {text_event(0)}});  // seq 0: none
    EXPECT_TRUE(r.seqs().empty());
    EXPECT_EQ(r.touches, 1u);
  }
}

TEST(InputBatch, FiltersOnDelivery) {
  struct Row {
    const char* name;
    Ev ev;
    bool delivered;
  };
  // The age limit applies to repeats alone and 150 ms still passes. Dropping a late first press
  // would lose the key altogether, while a lost repeat costs little.
  const Row rows[] = {
      {"repeat aged 150 ms", key(1, 4, true, true, 150), true},
      {"repeat aged 151 ms", key(1, 4, true, true, 151), false},
      {"key down aged 5 s, no repeat", key(1, 4, true, false, 5000), true},
      {"no payload", [] {
         Ev e;
         e.set_seq(1);
         return e;
       }(),
       false},
  };
  for (const auto& row : rows) {
    Rig r;
    r.feed({.events = {row.ev}});
    EXPECT_EQ(r.seqs().size(), row.delivered ? 1u : 0u) << row.name;
    // If a dropped event did not advance last_seq, the next one would look like the far side of a
    // gap and could end in a reset.
    EXPECT_EQ(r.st().last_seq, 1u) << row.name;  // delivered or dropped, it is past
  }
}

TEST(InputBatch, StaleLayoutDropsPositionalButReleases) {
  Rig r;
  r.path->set_layout_generation(5);
  // The press uses the current generation, so button 0 really is held before the stale batch
  // arrives.
  r.feed({.events = {button(1, 0, true)}, .generation = 5});
  r.host->input_batches.clear();
  // Generation 4 against the path's 5 makes positions meaningless, so the press, scroll, touch,
  // pen and pointer go. Release 6 must still pass or button 0 would stay down, and key and text
  // carry no position.
  r.feed({.events = {button(2, 1, true), scroll(3), touch(4), pen(5), button(6, 0, false), key(7, 4, true), text_event(8)},
          .pointer = std::array<std::uint32_t, 3>{10, 20, 1},
          .generation = 4});
  EXPECT_EQ(r.seqs(), (std::vector<std::uint32_t>{6, 7, 8}));
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_FALSE(r.host->input_batches[0].pointer);
  EXPECT_EQ(r.st().held_buttons, 0u);
}

TEST(InputBatch, GapResetsAfterASecond) {
  Rig r;
  r.feed({.events = {key(1, 4, true), button(2, 0, true)}});
  r.feed({.events = {text_event(4)}}, kInputT0 + 100ms);  // 3 lost
  EXPECT_TRUE(r.st().gap_since);
  // The gap is timed from its opening at 100 ms, and later events do not restart it. This batch
  // arrives after 999 ms and must not reset; the one at 1100 ms makes it exactly 1000 ms and does.
  r.feed({.events = {text_event(5)}}, kInputT0 + 1099ms);
  EXPECT_TRUE(r.resets.empty());
  r.host->input_batches.clear();
  // The reset discards the waiting events 4, 5 and 6, releases key 4 and button 0, and starts the
  // next epoch at sequence 0.
  r.feed({.epoch = 1, .events = {text_event(6)}}, kInputT0 + 1100ms);
  EXPECT_EQ(r.resets, std::vector<std::uint32_t>{2});
  EXPECT_EQ(r.st().epoch, 2u);
  EXPECT_EQ(r.st().last_seq, 0u);
  EXPECT_TRUE(r.st().pending.empty());
  EXPECT_TRUE(r.st().held_keys.empty());
  EXPECT_EQ(r.st().held_buttons, 0u);
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_EQ(r.host->input_batches[0].epoch, 2u);  // sent under the new epoch
  EXPECT_EQ(r.seqs(), (std::vector<std::uint32_t>{0, 0}));  // the two releases
  // The old epoch is now stale: dropped, but still activity.
  const auto touches = r.touches;
  r.feed({.epoch = 1, .events = {text_event(3)}}, kInputT0 + 1200ms);
  EXPECT_EQ(r.st().last_seq, 0u);
  EXPECT_EQ(r.touches, touches + 1);
}

TEST(InputBatch, FullPendingResetsAtOnce) {
  Rig r;
  Batch b;
  // Event 1 is missing, so all 300 events have to wait. They arrive at a single instant, which
  // means the reset comes from how many are waiting and not from the gap's age. It fires once, and
  // the rest of the batch is not kept for the new epoch.
  for (std::uint32_t s = 2; s < 2 + 300; ++s) b.events.push_back(text_event(s));
  r.feed(b);
  EXPECT_EQ(r.resets, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(r.st().pending.empty());
}

TEST(InputBatch, HeldSnapshotReleasesNeverPresses) {
  Rig r;
  r.feed({.events = {key(1, 4, true), key(2, 9, true), button(3, 0, true), button(4, 2, true)}, .sent_us = 10});
  r.host->input_batches.clear();
  // The host holds keys 4 and 9 and buttons 0 and 2; the snapshot lists keys 9 and 77 and buttons
  // 0 and 1. Key 4 and button 2 are released because the viewer no longer holds them, while key 77
  // and button 1 are not pressed. The doubled 9 has no effect.
  r.feed({.held = std::make_pair(std::vector<std::uint32_t>{9, 9, 77}, 0b011u), .sent_us = 20});
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].has_key());
  EXPECT_EQ(ev[0].key().usage(), 4u);
  EXPECT_FALSE(ev[0].key().down());
  EXPECT_TRUE(ev[1].has_button());
  EXPECT_EQ(ev[1].button().button(), 2u);
  EXPECT_FALSE(ev[1].button().down());
  EXPECT_EQ(r.st().held_keys, (std::set<std::uint32_t>{9}));
  EXPECT_EQ(r.st().held_buttons, 0b001u);
  // The same sent_us again is ignored, as is a snapshot with undelivered events.
  r.host->input_batches.clear();
  r.feed({.held = std::make_pair(std::vector<std::uint32_t>{}, 0u), .sent_us = 20});
  // Event 9 cannot be delivered after 4, and the snapshot may already reflect events the path has
  // not applied, so it is skipped although its sent_us is newer.
  r.feed({.events = {text_event(9)}, .held = std::make_pair(std::vector<std::uint32_t>{}, 0u), .sent_us = 30});
  EXPECT_TRUE(r.host->input_batches.empty());
  EXPECT_EQ(r.st().held_keys, (std::set<std::uint32_t>{9}));
}

TEST(InputBatch, HighButtonsChangeNoBit) {
  Rig r;
  // The event still reaches the agent. Only the bookkeeping skips it, since shifting a 32-bit
  // value by 40 is undefined and there is no bit to keep.
  r.feed({.events = {button(1, 40, true)}});
  EXPECT_EQ(r.seqs(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(r.st().held_buttons, 0u);
}

TEST(InputBatch, PointerState) {
  Rig r;
  // The press is applied before the pointer goes out, so the pointer carries 0b10 for button 1,
  // not the 0xffff that Batch::body writes.
  r.feed({.events = {button(1, 1, true)}, .pointer = std::array<std::uint32_t, 3>{5, 6, 3}});
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  ASSERT_TRUE(r.host->input_batches[0].pointer);
  EXPECT_EQ(*r.host->input_batches[0].pointer, (InputPointer{5, 6, 0b10, 3}));  // the host's buttons
  r.host->input_batches.clear();
  r.feed({.pointer = std::array<std::uint32_t, 3>{7, 8, 3}});  // same seq: ignored
  EXPECT_TRUE(r.host->input_batches.empty());

  // A refused pointer comes back with the next batch's when it is newer.
  r.host->input_answer = [] { return std::optional(HostError(HostError::Kind::Busy)); };
  // The refused pointer is kept as pending_pointer, so the position is not lost if the viewer
  // sends no further one.
  r.feed({.pointer = std::array<std::uint32_t, 3>{9, 9, 9}});
  ASSERT_TRUE(r.st().pending_pointer);
  EXPECT_EQ(r.st().pending_pointer->seq, 9u);
  r.host->input_answer = nullptr;
  // The new pointer has sequence 5, older than the waiting 9, so 9 is sent and 5 is dropped.
  // Sending it empties pending_pointer.
  r.feed({.pointer = std::array<std::uint32_t, 3>{4, 4, 5}});
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_EQ(r.host->input_batches[0].pointer->x, 9);
  EXPECT_EQ(r.host->input_batches[0].pointer->seq, 9u);
  EXPECT_FALSE(r.st().pending_pointer);

  // The tick's retry, and a layout change dropping what was refused.
  r.host->input_answer = [] { return std::optional(HostError(HostError::Kind::Busy)); };
  r.feed({.pointer = std::array<std::uint32_t, 3>{1, 1, 20}});
  r.host->input_answer = nullptr;
  r.host->input_batches.clear();
  // Sends the waiting pointer without a new batch. Once the host takes it, last_pointer_seq moves
  // to 20.
  r.path->retry_pointer();
  ASSERT_EQ(r.host->input_batches.size(), 1u);
  EXPECT_EQ(r.host->input_batches[0].pointer->seq, 20u);
  EXPECT_EQ(r.st().last_pointer_seq, 20u);
  r.host->input_answer = [] { return std::optional(HostError(HostError::Kind::Busy)); };
  r.feed({.pointer = std::array<std::uint32_t, 3>{1, 1, 21}});
  ASSERT_TRUE(r.st().pending_pointer);
  // The waiting coordinates belong to the old layout, so a new generation must discard them
  // instead of letting a retry send them.
  r.path->set_layout_generation(1);
  EXPECT_FALSE(r.st().pending_pointer);
}

TEST(InputBatch, RefusalRestoresAndUnavailableKeeps) {
  Rig r;
  r.feed({.events = {key(1, 4, true)}, .sent_us = 5});
  r.feed({.events = {text_event(3)}}, kInputT0);  // 2 lost: the gap opens
  r.host->input_answer = [] { return std::optional(HostError(HostError::Kind::Busy)); };
  // A full copy taken with last_seq 1, key 4 held and the gap open, to compare with after the
  // refusal.
  const InputState before = r.st();
  // Two seconds is past the gap limit, so this batch would release key 4 and start a new epoch.
  // The host is busy, so all of that is undone and input_reset is not called. The refusal count
  // and last_input_at still change, because the viewer was active.
  r.feed({.events = {text_event(4)}, .sent_us = 9}, kInputT0 + 2s);  // would reset
  EXPECT_EQ(r.st().epoch, before.epoch);
  EXPECT_EQ(r.st().last_seq, before.last_seq);
  EXPECT_EQ(r.st().held_keys, before.held_keys);
  EXPECT_EQ(r.st().refusals, 1u);
  EXPECT_EQ(r.st().last_input_at, kInputT0 + 2s);
  EXPECT_TRUE(r.resets.empty());
  EXPECT_EQ(r.counts, std::vector<std::string>{"kova.session.input_refused"});

  r.host->input_answer = [] { return std::optional(HostError(HostError::Kind::NoConsoleUser)); };
  // The same batch can be sent again because the refusal restored the state. With no console user
  // the reset is kept: the epoch moves on and the viewer is told, under a different counter name.
  r.feed({.events = {text_event(4)}, .sent_us = 9}, kInputT0 + 2s);
  EXPECT_EQ(r.st().epoch, before.epoch + 1);
  EXPECT_EQ(r.resets, std::vector<std::uint32_t>{before.epoch + 1});
  EXPECT_EQ(r.counts.back(), "kova.session.input_unavailable");
}

TEST(InputBatch, UndecodableBodyIsIgnoredAltogether) {
  Rig r;
  const std::vector<std::uint8_t> junk{0x0a, 0xff, 0xff};
  // Unlike a batch with a stale epoch, a body that cannot be decoded does not even count as
  // activity: no touch, no ack and no arrival time.
  r.path->handle_input_batch(junk, r.ack, kInputT0);
  EXPECT_EQ(r.touches, 0u);
  EXPECT_FALSE(r.ack.pending);
  EXPECT_FALSE(r.st().last_input_at);
  // A batch with nothing to deliver calls no service but is activity.
  r.feed({.sent_us = 77});
  EXPECT_EQ(r.host->input_refusals + r.host->input_batches.size(), 0u);
  EXPECT_EQ(r.touches, 1u);
  EXPECT_TRUE(r.ack.pending);
  EXPECT_EQ(r.ack.second, 77u);
}

TEST(InputBatch, ReleaseAllHeld) {
  InputState st;
  st.held_keys = {9, 4};
  // Bits 0 and 3 give two button releases after the two keys. The keys come out as 4 then 9
  // because the set is ordered, and the call also empties the state it reads.
  st.held_buttons = 0b1001;
  const auto ev = input::release_all_held(st);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].key().usage(), 4u);
  EXPECT_EQ(ev[1].key().usage(), 9u);
  EXPECT_EQ(ev[2].button().button(), 0u);
  EXPECT_EQ(ev[3].button().button(), 3u);
  for (const auto& e : ev) EXPECT_EQ(e.seq(), 0u);
  EXPECT_TRUE(st.held_keys.empty());
  EXPECT_EQ(st.held_buttons, 0u);
}

// Seeded random batches of key, button, positional and text events with
// held snapshots and pointers, lost, duplicated and reordered on the way,
// into host services that sometimes refuse.
TEST(InputBatchProperty, DeliveryStaysOrderedAndHeldInputConsistent) {
  // The trace names the seed of a failing run. Standard distributions may differ between library
  // implementations, so a seed repeats a run only with the same library.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };

    Rig r;
    bool busy = false;
    // Reads busy by reference at each call, so setting it before a batch decides the answer to
    // every host call made for that batch.
    r.host->input_answer = [&]() -> std::optional<HostError> {
      if (busy) return HostError(HostError::Kind::Busy);
      return std::nullopt;
    };
    // The viewer.
    std::uint32_t epoch = 1, next_seq = 1, sent_us = 0, pointer_seq = 0;
    std::set<std::uint32_t> viewer_keys;
    std::uint32_t viewer_buttons = 0;
    // The agent, as the events it took say.
    std::set<std::uint32_t> agent_keys;
    std::uint32_t agent_buttons = 0;
    // Kept per epoch because sequence numbers start again at 1 after a reset.
    std::map<std::uint32_t, std::uint32_t> last_delivered;  // epoch -> seq
    kova_rt::Instant now = kInputT0;
    std::vector<Batch> wire;

    for (int step = 0; step < 400; ++step) {
      // The viewer adopts the new epoch but keeps its own held keys and buttons, although the host
      // has just released them. Its next event for such a key is a release of something not held,
      // and its snapshots list keys the host must not press.
      if (r.resets.size() && r.resets.back() != epoch) {
        epoch = r.resets.back();
        next_seq = 1;
      }
      Batch b;
      b.epoch = epoch;
      sent_us += 1000;
      b.sent_us = sent_us;
      const std::uint32_t n = pick(4);
      for (std::uint32_t i = 0; i < n; ++i) {
        // The number is used up even if the batch is lost later, and that is how gaps arise.
        const std::uint32_t s = next_seq++;
        switch (pick(5)) {
          case 0: {
            const std::uint32_t u = 4 + pick(4);
            const bool down = !viewer_keys.contains(u);
            down ? (void)viewer_keys.insert(u) : (void)viewer_keys.erase(u);
            b.events.push_back(key(s, u, down));
            break;
          }
          case 1: {
            const std::uint32_t bt = chance(0.1) ? 40 : pick(3);
            // Button 40 has bit 0, so down always comes out true and the viewer's mask stays as it
            // was.
            const std::uint32_t bit = bt < 32 ? 1u << bt : 0;
            const bool down = !(viewer_buttons & bit);
            viewer_buttons = down ? (viewer_buttons | bit) : (viewer_buttons & ~bit);
            b.events.push_back(button(s, bt, down));
            break;
          }
          case 2: b.events.push_back(scroll(s)); break;
          case 3: b.events.push_back(touch(s)); break;
          default: b.events.push_back(text_event(s)); break;
        }
      }
      // Taken after this batch's events were applied, so the snapshot describes the state that
      // follows them.
      if (chance(0.7)) b.held = std::make_pair(std::vector<std::uint32_t>(viewer_keys.begin(), viewer_keys.end()), viewer_buttons);
      if (chance(0.6)) b.pointer = std::array<std::uint32_t, 3>{pick(100), pick(100), ++pointer_seq};
      // The network: loss, duplicates, reordering.
      if (!chance(0.08)) wire.push_back(b);
      // Drawn independently of the loss above, so a batch may arrive twice, once or not at all.
      if (chance(0.05)) wire.push_back(b);
      if (wire.size() >= 2 && chance(0.15)) std::swap(wire[wire.size() - 1], wire[wire.size() - 2]);
      // Batches gather until at least three are waiting, which gives the swap something to
      // reorder. The last step, 399, flushes what is left.
      if (wire.size() < 3 && step < 399) continue;

      for (auto& d : wire) {
        // Each batch moves time by 0 to 199 ms, so an open gap needs several batches to reach its
        // limit.
        now += std::chrono::milliseconds(pick(200));
        if (chance(0.05)) r.path->set_allowed(!r.st().input_allowed);
        busy = chance(0.2);
        const bool allowed = r.st().input_allowed;
        const InputState before = r.st();
        const std::size_t delivered_before = r.host->input_batches.size();
        const std::size_t resets_before = r.resets.size();
        r.path->handle_input_batch(d.body(), r.ack, now);
        // Picks out a batch that was refused as a whole. busy alone does not show that, since a
        // batch with nothing to deliver never calls the host, so the refusal count must also have
        // risen by one with nothing recorded.
        if (busy && r.host->input_refusals && r.host->input_batches.size() == delivered_before &&
            r.st().refusals == before.refusals + 1) {
          EXPECT_EQ(r.st().last_seq, before.last_seq);
          EXPECT_EQ(r.st().epoch, before.epoch);
          EXPECT_EQ(r.st().held_keys, before.held_keys);
          EXPECT_EQ(r.st().held_buttons, before.held_buttons);
          EXPECT_EQ(r.resets.size(), resets_before);
          // The pending events come back as they were, bytes and all.
          ASSERT_EQ(r.st().pending.size(), before.pending.size());
          for (const auto& [seq, p] : before.pending) {
            const auto it = r.st().pending.find(seq);
            ASSERT_NE(it, r.st().pending.end()) << seq;
            EXPECT_EQ(it->second.encoded, p.encoded) << seq;
          }
          EXPECT_EQ(r.st().gap_since, before.gap_since);
          EXPECT_EQ(r.st().last_pointer_seq, before.last_pointer_seq);
          EXPECT_EQ(r.st().positional_sent_us, before.positional_sent_us);
        }
        // Replays what the host took during this call into the agent's model. This must come
        // before the checks on held state below, which compare against that model.
        for (std::size_t i = delivered_before; i < r.host->input_batches.size(); ++i) {
          const auto& got = r.host->input_batches[i];
          for (const auto& e : got.events) {
            if (e.seq() != 0) {
              // An epoch seen for the first time starts at 0, so its first event passes. After
              // that each must be strictly newer, which catches both duplicates and reordering.
              auto [it, fresh] = last_delivered.try_emplace(got.epoch, 0);
              EXPECT_TRUE(seq_newer(e.seq(), it->second)) << e.seq() << " after " << it->second;
              it->second = e.seq();
            } else {
              // Generated by the host: only ever a release.
              EXPECT_TRUE((e.has_key() && !e.key().down()) || (e.has_button() && !e.button().down()));
            }
            if (!allowed) { EXPECT_EQ(e.seq(), 0u) << "only releases pass while input is not allowed"; }
            if (e.has_key()) e.key().down() ? (void)agent_keys.insert(e.key().usage()) : (void)agent_keys.erase(e.key().usage());
            if (e.has_button() && e.button().button() < 32) {
              const std::uint32_t bit = 1u << e.button().button();
              agent_buttons = e.button().down() ? (agent_buttons | bit) : (agent_buttons & ~bit);
            }
          }
          if (!allowed) { EXPECT_FALSE(got.pointer); }
        }
        // The releases sent with a reset must leave the agent holding nothing, or a key would stay
        // down with no one to release it.
        if (r.resets.size() > resets_before) {
          EXPECT_TRUE(agent_keys.empty());
          EXPECT_EQ(agent_buttons, 0u);
        }
        // The host's held sets follow exactly what the agent took.
        EXPECT_EQ(r.st().held_keys, agent_keys);
        EXPECT_EQ(r.st().held_buttons, agent_buttons);
        EXPECT_LE(r.st().pending.size(), kInputPendingMax);
      }
      wire.clear();
    }
    // Guards against a run that passes because little happened: each seed must see both plenty of
    // accepted batches and a fair number of refusals.
    EXPECT_GT(r.host->input_batches.size(), 50u);
    EXPECT_GT(r.host->input_refusals, 10u);
  }
}

}  // namespace
}  // namespace kova_session
