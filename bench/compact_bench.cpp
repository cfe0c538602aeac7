// Compact encoding: the grants file's record list and an IPC-sized record with
// a large byte payload (copied once on encode, once on decode).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kova_wire/compact/codec.hpp"
#include "kova_wire/compact/grant_record.hpp"

namespace {

using kova_wire::compact::Bytes;
using kova_wire::compact::GrantRecord;

// Measures the compact codec at two extremes: a list of 1000 small records with optional fields,
// where per-field work counts, and one record dominated by a 1 MiB payload, where copying counts.
// The input comes from fixed formulas, so each run handles the same data, and it is built before
// the timed loops.
std::vector<GrantRecord> grants(std::size_t n) {
  std::vector<GrantRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    GrantRecord r;
    // The cast wraps at 256, so record 20 is filled with 260 - 256 = 4.
    r.key = Bytes(91, static_cast<std::uint8_t>(i * 13));
    // Together with the expiry below this mixes present and absent fields: record 4 has both,
    // record 2 only the detail, record 1 neither.
    if (i % 2 == 0) r.detail = "MacBook Pro " + std::to_string(i);
    r.name = "viewer " + std::to_string(i);
    r.permissions = {0x08, 0x01, 0x10, 0x01, 0x18, 0x01, 0x20, 0x01};
    r.user = 501 + static_cast<std::uint32_t>(i % 3);
    r.created_unix_s = 1'765'000'000 + i;
    if (i % 4 == 0) r.expires_unix_s = 1'800'000'000;
    records.push_back(std::move(r));
  }
  return records;
}

void CompactEncodeGrants1000(benchmark::State& state) {
  const auto records = grants(1000);
  for (auto _ : state) {
    Bytes out = kova_wire::compact::encode_grant_records(records);
    benchmark::DoNotOptimize(out.data());
  }
  // Must match the count given to grants, or the items per second come out wrong.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(CompactEncodeGrants1000);

void CompactDecodeGrants1000(benchmark::State& state) {
  const Bytes file = kova_wire::compact::encode_grant_records(grants(1000));
  for (auto _ : state) {
    auto records = kova_wire::compact::decode_grant_records(file);
    benchmark::DoNotOptimize(records->data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(CompactDecodeGrants1000);

// The shape of an encoded video frame on the child link.
struct Frame {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint32_t frame = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> request;
  std::uint64_t stamp = 0;
  std::uint64_t lease = 0;
  Bytes data;
};
// Names the members for the codec, so a member added to the struct has to be listed here as well.
KOVA_COMPACT_RECORD(Frame, stream, epoch, frame, flags, request, stamp, lease, data)

Frame big_frame() {
  // The values follow the order of the members; the request is left absent.
  Frame f{3, 9, 120, 1, std::nullopt, 5'000'000, 4, Bytes(1 << 20)};
  std::uint32_t x = 12345;
  for (auto& b : f.data) {
    // A linear congruential generator relying on unsigned wraparound. The top byte is used because
    // the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return f;
}

void CompactEncodeFrame1MiB(benchmark::State& state) {
  const Frame f = big_frame();
  Bytes out;
  for (auto _ : state) {
    // One buffer is reused across passes, so the previous output has to be emptied first.
    out.clear();
    kova_wire::compact::encode_into(out, f);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the payload alone, while the decode benchmark counts the whole encoded record, which is
  // slightly larger.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.data.size()));
}
BENCHMARK(CompactEncodeFrame1MiB);

void CompactDecodeFrame1MiB(benchmark::State& state) {
  const Bytes bytes = kova_wire::compact::encode(big_frame());
  for (auto _ : state) {
    auto f = kova_wire::compact::decode<Frame>(bytes);
    benchmark::DoNotOptimize(f->data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(CompactDecodeFrame1MiB);

}  // namespace
