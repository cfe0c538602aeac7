// The window's input as the host receives it: input batches numbered within
// the epoch, sent again until acknowledged, positions on the shown display,
// the held set.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_view/live_input.hpp"

namespace kova_view {
namespace {

using namespace std::chrono_literals;
using Clock = LiveInput::Clock;

constexpr std::uint32_t kA = 0x0007'0004;
constexpr std::uint32_t kShift = 0x0007'00E1;

kova::v1::InputBatch batch_of(const std::optional<LiveInput::Bytes>& d) {
  EXPECT_TRUE(d.has_value());
  if (!d) return {};
  EXPECT_EQ((*d)[0], static_cast<std::uint8_t>(kova_flow::DatagramKind::INPUT));
  auto b = kova::v1::InputBatch::decode(
      std::string_view(reinterpret_cast<const char*>(d->data() + 4), d->size() - 4), kova_wire::Profile::Strict);
  EXPECT_TRUE(b.has_value());
  return b ? *b : kova::v1::InputBatch{};
}

std::vector<std::uint32_t> seqs(const kova::v1::InputBatch& b) {
  std::vector<std::uint32_t> out;
  for (const auto& e : b.events()) out.push_back(e.seq());
  return out;
}

// Two displays side by side, the second to the left of the primary.
kova::v1::DisplayLayout two_displays() {
  kova::v1::DisplayLayout layout;
  layout.set_generation(7);
  for (const auto& [id, x, w, h, primary] : {std::tuple{1u, 0, 1280u, 720u, true}, std::tuple{2u, -1920, 1920u, 1080u, false}}) {
    kova::v1::DisplayInfo d;
    d.set_id(id);
    d.set_primary(primary);
    d.mutable_frame()->set_x(x);
    d.mutable_frame()->set_y(0);
    d.mutable_frame()->set_width(w);
    d.mutable_frame()->set_height(h);
    layout.add_displays(std::move(d));
  }
  return layout;
}

// Keys go out numbered from 1, with the held set; the same events go out
// again until the host's acknowledgement covers them, and not after.
TEST(LiveInput, EventsAreNumberedAndSentAgainUntilAcknowledged) {
  LiveInput in;
  in.on_layout(two_displays());
  in.on_epoch(3);
  const auto t0 = Clock::now();
  EXPECT_FALSE(in.poll(t0).has_value());  // nothing yet

  in.key(kShift, true);
  in.key(kA, true);
  auto b = batch_of(in.poll(t0));
  EXPECT_EQ(b.input_epoch(), 3u);
  EXPECT_EQ(b.layout_generation(), 7u);
  EXPECT_EQ(seqs(b), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(b.events()[1].key().usage(), kA);
  EXPECT_TRUE(b.events()[1].key().down());
  ASSERT_TRUE(b.has_held());
  EXPECT_EQ(b.held().keys(), (std::vector<std::uint32_t>{kA, kShift}));
  EXPECT_FALSE(b.has_pointer());  // no position yet

  EXPECT_FALSE(in.poll(t0 + 10ms).has_value());  // too soon to send again
  in.key(kA, false);
  b = batch_of(in.poll(t0 + 20ms));
  EXPECT_EQ(seqs(b), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(b.held().keys(), (std::vector<std::uint32_t>{kShift}));

  // Acknowledged up to 2 (an old epoch's acknowledgement changes nothing).
  in.on_datagram(kova_flow::build_input_ack(2, 3, 0, 0));
  in.on_datagram(kova_flow::build_input_ack(3, 2, 0, 0));
  b = batch_of(in.poll(t0 + 60ms));
  EXPECT_EQ(seqs(b), (std::vector<std::uint32_t>{3}));
  in.on_datagram(kova_flow::build_input_ack(3, 3, 0, 0));
  EXPECT_FALSE(in.poll(t0 + 200ms).has_value());
  EXPECT_EQ(in.counts().events, 3u);
  EXPECT_EQ(in.counts().acknowledged, 3u);

  // Letting go of the keyboard releases what is held.
  in.release_keys();
  b = batch_of(in.poll(t0 + 210ms));
  ASSERT_EQ(b.events_size(), 1u);
  EXPECT_EQ(b.events()[0].seq(), 4u);
  EXPECT_EQ(b.events()[0].key().usage(), kShift);
  EXPECT_FALSE(b.events()[0].key().down());
  EXPECT_TRUE(b.held().keys().empty());

  // An unacknowledged event is given up after two seconds.
  EXPECT_FALSE(in.poll(t0 + 2500ms).has_value());
}

// A new epoch numbers from 1 again and forgets what was not acknowledged.
TEST(LiveInput, NewEpochRestartsTheNumbering) {
  LiveInput in;
  in.on_layout(two_displays());
  in.on_epoch(0);
  const auto t0 = Clock::now();
  in.key(kA, true);
  in.key(kA, false);
  EXPECT_EQ(seqs(batch_of(in.poll(t0))), (std::vector<std::uint32_t>{1, 2}));
  in.on_epoch(1);
  EXPECT_FALSE(in.poll(t0 + 100ms).has_value());
  in.key(kA, true);
  const auto b = batch_of(in.poll(t0 + 110ms));
  EXPECT_EQ(b.input_epoch(), 1u);
  EXPECT_EQ(seqs(b), (std::vector<std::uint32_t>{1}));
}

// Fractions of the picture land on the display its stream shows, in the
// layout's pixels (negative left of the primary), clamped to the display;
// buttons carry their position and show in the pointer's and the held set.
TEST(LiveInput, PositionsLandOnTheShownDisplay) {
  struct Case {
    std::optional<std::uint32_t> stream_display;  // none: no stream start seen
    double fx, fy;
    std::int32_t x, y;
  };
  for (const Case& c : {Case{std::nullopt, 0.5, 0.25, 640, 180}, Case{2u, 0.5, 0.5, -960, 540},
                        Case{2u, 0.0, 0.0, -1920, 0}, Case{2u, 1.0, 1.0, -1, 1079}, Case{1u, 1.7, -0.3, 1279, 0}}) {
    LiveInput in;
    in.on_layout(two_displays());
    if (c.stream_display) {
      kova::v1::VideoStreamStart start;
      start.set_stream(4);
      start.set_display(*c.stream_display);
      in.on_stream_start(start);
    }
    in.show_stream(4);
    in.pointer(c.fx, c.fy);
    in.button(0, true);
    const auto b = batch_of(in.poll(Clock::now()));
    ASSERT_TRUE(b.has_pointer());
    EXPECT_EQ(b.pointer().x(), c.x) << c.fx;
    EXPECT_EQ(b.pointer().y(), c.y) << c.fy;
    EXPECT_EQ(b.pointer().buttons(), 1u);
    EXPECT_EQ(b.pointer().seq(), 1u);
    ASSERT_EQ(b.events_size(), 1u);
    EXPECT_EQ(b.events()[0].button().x(), c.x);
    EXPECT_EQ(b.events()[0].button().y(), c.y);
    EXPECT_EQ(b.held().buttons(), 1u);
  }
  // A pointer that did not move keeps its number; a move takes the next.
  LiveInput in;
  in.on_layout(two_displays());
  const auto t0 = Clock::now();
  in.pointer(0.1, 0.1);
  in.scroll(0, 1.0f, ScrollUnit::Line);
  auto b = batch_of(in.poll(t0));
  EXPECT_EQ(b.pointer().seq(), 1u);
  EXPECT_EQ(b.events()[0].scroll().dy(), 1.0f);
  EXPECT_EQ(b.events()[0].scroll().unit(), kova::v1::ScrollUnit::SCROLL_UNIT_LINE);
  EXPECT_EQ(b.events()[0].scroll().x(), 128);
  b = batch_of(in.poll(t0 + 50ms));  // sent again, unacknowledged
  EXPECT_EQ(b.pointer().seq(), 1u);
  in.pointer(0.2, 0.1);
  b = batch_of(in.poll(t0 + 60ms));
  EXPECT_EQ(b.pointer().seq(), 2u);
  EXPECT_EQ(b.pointer().x(), 256);
  // A new layout: the same place goes again, under the new generation.
  in.on_datagram(kova_flow::build_input_ack(0, 1, 0, 0));
  EXPECT_FALSE(in.poll(t0 + 200ms).has_value());
  auto next = two_displays();
  next.set_generation(8);
  in.on_layout(next);
  b = batch_of(in.poll(t0 + 210ms));
  EXPECT_EQ(b.layout_generation(), 8u);
  EXPECT_EQ(b.pointer().seq(), 3u);
  EXPECT_EQ(b.pointer().x(), 256);
}

}  // namespace
}  // namespace kova_view
