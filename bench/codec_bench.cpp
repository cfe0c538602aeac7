// Encode and decode of a representative message (scalars, a string, a
// repeated message, a oneof) with our generated classes and with libprotobuf's
// classes for the same schema, in the same run. Select with
// --benchmark_filter=Codec.
#include <string>

#include <benchmark/benchmark.h>

#include "kova/test/v1/all_kinds.kova.hpp"
#include "kova/test/v1/all_kinds.pb.h"

namespace {


// Two builders fill the same message, one with each library's classes, and four benchmarks time
// encoding and decoding of it. The builders must stay equal field by field: the figures are
// comparable only while both sides handle the same bytes, which the first decode benchmark checks
// before it starts timing.
kova::test::v1::BenchFrame ours_frame() {
  kova::test::v1::BenchFrame m;
  m.set_seq(123456789);
  m.set_display(2);
  m.set_captured_us(1702468800123456);
  m.set_rate(59.94);
  m.set_key(true);
  m.set_codec("h264");
  for (int i = 0; i < 8; ++i) {
    kova::test::v1::BenchItem item;
    item.set_id(static_cast<std::uint32_t>(1000 + i));
    // Items are 16667 µs apart, about one frame at 60 Hz. The last one, i = 7, gets id 1007, an
    // offset of 116669 µs, score 7.5 and label region-7.
    item.set_ts_us(1702468800000000 + i * 16667);
    item.set_score(0.5f + static_cast<float>(i));
    item.set_label("region-" + std::to_string(i));
    m.add_items(std::move(item));
  }
  m.mutable_primary()->set_id(7);
  m.mutable_primary()->set_label("primary");
  return m;
}

// A value changed here must be changed in ours_frame too, or the encodings no longer match.
kova_ref::test::v1::BenchFrame ref_frame() {
  kova_ref::test::v1::BenchFrame m;
  m.set_seq(123456789);
  m.set_display(2);
  m.set_captured_us(1702468800123456);
  m.set_rate(59.94);
  m.set_key(true);
  m.set_codec("h264");
  for (int i = 0; i < 8; ++i) {
    // Returns a pointer to the new element inside the message, so the item is filled in place
    // rather than moved in.
    auto* item = m.add_items();
    item->set_id(static_cast<std::uint32_t>(1000 + i));
    item->set_ts_us(1702468800000000 + i * 16667);
    item->set_score(0.5f + static_cast<float>(i));
    item->set_label("region-" + std::to_string(i));
  }
  m.mutable_primary()->set_id(7);
  m.mutable_primary()->set_label("primary");
  return m;
}

void Codec_Encode_Ours(benchmark::State& state) {
  // Built outside the loop, so only encoding is timed, including the allocation of a new string on
  // each pass.
  const auto m = ours_frame();
  for (auto _ : state) {
    std::string out = m.encode(kova_wire::Profile::Strict);
    benchmark::DoNotOptimize(out);
  }
}

void Codec_Encode_Libprotobuf(benchmark::State& state) {
  const auto m = ref_frame();
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}

void Codec_Decode_Ours(benchmark::State& state) {
  const std::string bytes = ours_frame().encode(kova_wire::Profile::Strict);
  // Compares the two encodings byte for byte. On a difference the benchmark is marked as failed
  // and its loop does not run.
  if (bytes != ref_frame().SerializeAsString()) state.SkipWithError("encodings differ");
  for (auto _ : state) {
    auto m = kova::test::v1::BenchFrame::decode(bytes, kova_wire::Profile::Strict);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Codec_Decode_Libprotobuf(benchmark::State& state) {
  const std::string bytes = ref_frame().SerializeAsString();
  for (auto _ : state) {
    // Made anew on each pass so that construction and destruction are timed, as they are for our
    // decode, which returns a new object.
    kova_ref::test::v1::BenchFrame m;
    const bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(Codec_Encode_Ours);
BENCHMARK(Codec_Encode_Libprotobuf);
BENCHMARK(Codec_Decode_Ours);
BENCHMARK(Codec_Decode_Libprotobuf);

}  // namespace
