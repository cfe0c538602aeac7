/*
 * Checks how an encoder's output gets back to the thread waiting for it, and how raw output
 * becomes a frame. begin() hands out a sequence number, deliver() stores an output only if its
 * number is the one in flight, and wait() takes it out or gives up. make_frame_output() then turns
 * a BackendOutput into a coded frame, a drop or an error.
 */
#include "kova_host_macos/encode/inflight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace {

using namespace kova_host_macos::encode;
using namespace kova_host_macos::encode::inflight;
using Bytes = std::vector<std::uint8_t>;

TEST(InFlight, SequenceNumbersSkipZeroAndLateOutputsAreDiscarded) {
  InFlight f;
  // Starting at the largest number makes the second begin() wrap; it must give 1, as 0 is skipped.
  f.set_next_sequence(std::numeric_limits<std::uint64_t>::max());
  const auto last = f.begin();
  EXPECT_EQ(last, std::numeric_limits<std::uint64_t>::max());
  // Giving up closes the slot, so the same number is refused on the next line even though no newer
  // frame has begun.
  EXPECT_FALSE(f.wait(std::chrono::milliseconds(0)).has_value());  // timed out
  EXPECT_FALSE(f.deliver(last, Dropped{}));                         // late: nobody waits
  const auto next = f.begin();
  EXPECT_EQ(next, 1u);
  EXPECT_FALSE(f.deliver(last, Dropped{}));  // late output for an older frame
  EXPECT_TRUE(f.deliver(next, CodedFrame{.key = true}));
  EXPECT_FALSE(f.deliver(next, Dropped{}));  // the slot is taken
  // The output came before the wait, so a zero timeout is enough to collect it.
  auto out = f.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::get<CodedFrame>(*out).key);

  const auto refused = f.begin();
  f.abandon(refused);
  EXPECT_FALSE(f.deliver(refused, Dropped{}));
}

TEST(InFlight, WaiterWakesOnOutputFromAnotherThread) {
  InFlight f;
  const auto seq = f.begin();
  std::thread cb([&] { f.deliver(seq, Dropped{}); });
  // The delivery may come before or during this wait, and both must work; the 30 seconds only
  // bound a failing run.
  auto out = f.wait(std::chrono::seconds(30));  // returns as soon as delivered
  cb.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<Dropped>(*out));
}

TEST(FrameOutput, FromBackendOutput) {
  BackendOutput key;
  key.not_sync = false;
  // The first four bytes are a big-endian length of 2; the output has a start code in their place.
  key.sample = {0, 0, 0, 2, 0x65, 0x88};
  for (int i = 0; i < 20; ++i) key.parameter_sets.push_back({static_cast<std::uint8_t>(i)});
  key.colour_primaries = "ITU_R_709_2";
  auto out = make_frame_output(key);
  const auto& frame = std::get<CodedFrame>(out);
  EXPECT_TRUE(frame.key);
  EXPECT_EQ(frame.data.size(), 16 * 5 + 6u);  // only the first 16 parameter sets
  EXPECT_EQ(Bytes(frame.data.end() - 6, frame.data.end()), (Bytes{0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(frame.colour_primaries, "ITU_R_709_2");

  BackendOutput delta;
  delta.sample = {0, 0, 0, 1, 0x41};
  // A frame not marked as a key frame leaves out its parameter sets and colour data, even when the
  // backend supplies them.
  delta.parameter_sets = key.parameter_sets;
  delta.colour_primaries = "x";
  const auto d = std::get<CodedFrame>(make_frame_output(delta));
  EXPECT_EQ(d.data, (Bytes{0, 0, 0, 1, 0x41}));
  EXPECT_FALSE(d.colour_primaries.has_value());

  BackendOutput bad;
  bad.sample = {0, 0, 0, 9, 1};
  EXPECT_EQ(std::get<OutputError>(make_frame_output(bad)).detail, "NAL overruns sample");
  // The sample is still malformed, so this also shows that the status is looked at first.
  bad.status = -12911;
  EXPECT_EQ(std::get<OutputError>(make_frame_output(bad)).detail, "encode failed (-12911)");
  BackendOutput dropped;
  dropped.dropped = true;
  EXPECT_TRUE(std::holds_alternative<Dropped>(make_frame_output(dropped)));
}

// A sample the codec already wrote in Annex B is not converted again: a
// delta frame's bytes are handed on as they are (the same buffer), a key
// frame's follow its parameter sets.
TEST(FrameOutput, AnnexBSampleTakenAsItIs) {
  BackendOutput delta;
  delta.framing = AnnexB{};
  delta.sample = {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41, 0x9b};
  delta.parameter_sets = {{0x67, 1}, {0x68, 2}};
  // Taken before the move, so that the check below can tell a handed-on buffer from an equal copy.
  const auto* bytes = delta.sample.data();
  auto d = std::get<CodedFrame>(make_frame_output(std::move(delta)));
  EXPECT_EQ(d.data.data(), bytes);
  EXPECT_EQ(d.data, (Bytes{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41, 0x9b}));

  BackendOutput key;
  key.framing = AnnexB{};
  key.not_sync = false;
  key.sample = {0, 0, 0, 1, 0x65, 0x88};
  key.parameter_sets = {{0x67, 1}, {0x68, 2}};
  const auto k = std::get<CodedFrame>(make_frame_output(key));
  EXPECT_EQ(k.data, (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0x88}));
}

}  // namespace
