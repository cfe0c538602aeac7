// Session-protocol messages on their hot paths, ours beside libprotobuf's
// classes of the same schema in the same run (strict profile on our side):
// decode of an input batch of typical size and of a full input datagram,
// encode of a screen-update stream header with 50 and 1,500 operations, and
// encode of a host statistics report with every sub-message present. Each
// benchmark also reports the heap allocations per operation ("allocs").
// Select with --benchmark_filter=Wire.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "kova/v1/input.kova.hpp"
#include "kova/v1/input.pb.h"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/stats.pb.h"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/stream_open.pb.h"

// ---- allocation counting -----------------------------------------------------

namespace {
// Every message is built once, before timing, by the project's own classes; the libprotobuf side
// decodes the same bytes, or encodes a message parsed from them, so both sides handle equal
// content. This counter links the replaced global operators to AllocationScope: the operators add
// to it for the whole program, and a scope takes the difference across a timed loop. A scope must
// therefore open after the buffers are prepared and close before the other results are stored.
// Relaxed order is enough, as the count guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Out of line, so that the compiler never pairs an inlined free() with a new
// expression.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Counted before malloc, so a failed attempt counts too. Direct malloc calls elsewhere don't
  // pass through here and stay uncounted.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a non-null pointer even for zero
  // bytes, so at least one byte is asked for.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards without counting, since the scalar form already adds one; counting here as well would
// double every array allocation.
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Same rule for zero bytes, but failure is returned as null, because this form may not throw.
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
// Each new form above gets its memory from malloc, so each delete form must return it with free.
// The sized forms ignore the size, and the nothrow forms serve constructors that throw during a
// nothrow new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Used for decoding and encoding on our side, and for producing the bytes that libprotobuf reads.
constexpr auto kStrict = kova_wire::Profile::Strict;

// Counts the allocations of the timed loop and reports them per iteration.
class AllocationScope {
 public:
  explicit AllocationScope(benchmark::State& state)
      : state_(state), start_(g_allocations.load(std::memory_order_relaxed)) {}
  ~AllocationScope() {
    // Read before the counter is stored, so that an allocation made by the insertion below isn't
    // included.
    const auto n = g_allocations.load(std::memory_order_relaxed) - start_;
    // kAvgIterations divides by the number of passes: 300 allocations over 100 passes are reported
    // as 3.
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  }

 private:
  // A reference, so the scope must end while the benchmark's state is alive.
  benchmark::State& state_;
  std::uint64_t start_;
};

template <class Ref>
Ref as_reference(const std::string& bytes) {
  Ref r;
  // Stops the whole run if libprotobuf rejects our bytes, since a comparison with a partly filled
  // message would mean nothing.
  if (!r.ParseFromString(bytes)) std::abort();
  return r;
}

// ---- inputs -------------------------------------------------------------------

kova::v1::InputEvent key_event(std::uint32_t seq, std::uint32_t usage, bool down) {
  kova::v1::InputEvent e;
  e.set_seq(seq);
  e.set_age_ms(seq % 7);
  kova::v1::KeyInput* k = e.mutable_key();
  k->set_usage(usage);
  k->set_down(down);
  k->set_modifiers(down ? 0x02 : 0);
  return e;
}

kova::v1::InputEvent button_event(std::uint32_t seq, bool down) {
  kova::v1::InputEvent e;
  e.set_seq(seq);
  kova::v1::ButtonInput* b = e.mutable_button();
  b->set_down(down);
  // Moves with the sequence number, so successive clicks carry different positions: 4103 gives
  // 5815.
  b->set_x(1712 + static_cast<std::int32_t>(seq));
  b->set_y(-240);
  return e;
}

kova::v1::InputEvent scroll_event(std::uint32_t seq) {
  kova::v1::InputEvent e;
  e.set_seq(seq);
  e.set_age_ms(3);
  kova::v1::ScrollInput* s = e.mutable_scroll();
  s->set_dy(-2.5f);
  s->set_phase(kova::v1::GesturePhase::GESTURE_PHASE_CHANGED);
  s->set_x(1800);
  s->set_y(600);
  return e;
}

kova::v1::InputEvent text_event(std::uint32_t seq) {
  kova::v1::InputEvent e;
  e.set_seq(seq);
  e.mutable_text()->set_text("ok");
  return e;
}

// The part shared by the typical and the full batch, so the two differ only in their events.
kova::v1::InputBatch batch_head() {
  kova::v1::InputBatch b;
  b.set_layout_generation(3);
  kova::v1::PointerState* p = b.mutable_pointer();
  p->set_x(1733);
  p->set_y(-412);
  p->set_buttons(1);
  p->set_seq(90211);
  b.mutable_held()->set_keys({0x000700e1, 0x00070004});
  b.mutable_held()->set_buttons(1);
  b.set_sent_us(3'912'004'117u);
  b.set_input_epoch(2);
  return b;
}

// A batch as a viewer sends it while someone types and clicks: the pointer,
// held input and a handful of events (the events of the last batch are sent
// again in case it was lost).
std::string typical_batch() {
  kova::v1::InputBatch b = batch_head();
  // Four events: a press and release of one key, then of one button, with consecutive sequence
  // numbers.
  b.add_events(key_event(4101, 0x00070004, true));
  b.add_events(key_event(4102, 0x00070004, false));
  b.add_events(button_event(4103, true));
  b.add_events(button_event(4104, false));
  return b.encode(kStrict);
}

// A batch that fills a datagram: a burst of typing, clicks and scrolls.
std::string full_batch() {
  kova::v1::InputBatch b = batch_head();
  std::uint32_t seq = 5000;
  // Measured before each addition, so the loop ends at the first size of 1,180 bytes or more, and
  // the last event may carry the batch past that mark. The repeated measuring isn't timed.
  while (b.encoded_size(kStrict) < 1180) {
    switch (seq % 5) {
      // The usage cycles through 26 values: 5000 % 26 is 8, which gives 0x0007000C. The release in
      // the next case has its own sequence number and so uses the next value.
      case 0: b.add_events(key_event(seq, 0x00070004 + seq % 26, true)); break;
      case 1: b.add_events(key_event(seq, 0x00070004 + seq % 26, false)); break;
      // This case comes round every five numbers, so the parity alternates: 5002 is a press, 5007
      // a release.
      case 2: b.add_events(button_event(seq, seq % 2 == 0)); break;
      case 3: b.add_events(scroll_event(seq)); break;
      default: b.add_events(text_event(seq)); break;
    }
    ++seq;
  }
  return b.encode(kStrict);
}

// Sets the fixed header fields once and lets ops alone control the size. The four operation kinds
// take turns, so 1,500 operations hold 375 of each, and 50 hold 13, 13, 12 and 12.
kova::v1::StreamOpen screen_update(int ops) {
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_SCREEN_UPDATE);
  kova::v1::ScreenUpdateHeader* h = open.mutable_screen_update();
  h->set_stream(1);
  h->set_display(69734662);
  h->set_epoch(4);
  h->set_update(88123);
  h->set_base_update(88122);
  h->mutable_size()->set_width(3024);
  h->mutable_size()->set_height(1964);
  h->set_capture_us(1'702'468'800'123'456ull);
  h->mutable_source()->set_width(3024);
  h->mutable_source()->set_height(1964);
  for (int i = 0; i < ops; ++i) {
    kova::v1::ScreenOp op;
    kova::v1::Rect* dest = op.mutable_dest();
    // Fills rows of 47 tiles, the whole tiles that fit in 3,024 pixels (47 × 64 = 3,008).
    // Operation 48 lands at (64, 64).
    dest->set_x((i % 47) * 64);
    dest->set_y((i / 47) * 64);
    dest->set_width(64);
    dest->set_height(64);
    switch (i % 4) {
      case 0: {
        kova::v1::ScreenTile* t = op.mutable_tile();
        // Sixteen copies of the low byte of i, so ids repeat after 256 operations: 0 and 256 share
        // one.
        t->set_id(std::string(16, static_cast<char>(i)));
        t->set_compression(kova::v1::TileCompression::TILE_COMPRESSION_LZ4);
        // Varies with i, so the tile operations aren't all alike. The decoded size below is that
        // of a full tile, 64 × 64 × 4 bytes.
        t->set_payload_bytes(4096 + static_cast<std::uint32_t>(i));
        t->set_decoded_bytes(16384);
        t->set_cache(true);
        break;
      }
      case 1: op.set_tile_ref(std::string(16, static_cast<char>(i + 1))); break;
      case 2: op.mutable_copy_source()->set_y(i); break;
      default: op.set_fill_bgra(0xFF202020u); break;
    }
    // op is built anew on each turn, so it can be moved from, which spares a copy of its strings.
    h->add_ops(std::move(op));
  }
  kova::v1::ScreenRegion region;
  region.mutable_rect()->set_width(1280);
  region.mutable_rect()->set_height(720);
  region.set_video_stream(2);
  region.set_video_epoch(4);
  h->add_regions(region);
  return open;
}

// Fills the top-level fields and the four sub-messages with constants, so each run encodes the
// same report. The pointers from the mutable_ calls point into s and are used only while it is
// alive.
kova::v1::HostStats full_host_stats() {
  kova::v1::HostStats s;
  s.set_capture_fps(60);
  s.set_encode_ms_p50(3.2f);
  s.set_encode_ms_p95(6.9f);
  s.set_target_kbps(18000);
  s.set_sent_kbps(17250);
  s.set_fec_kbps(900);
  s.set_loss_pct(0.4f);
  s.set_rtt_ms(23.5f);
  s.set_queue_delay_ms(1.5f);
  s.set_frames_skipped(2);
  s.set_encoder("videotoolbox-hevc");
  s.set_hardware(true);
  s.set_cpu_pct(12.5f);
  s.set_direct(true);
  s.set_path("direct-udp");
  s.set_cpu_budget_pct(40.0f);
  s.set_steal_pct(0.1f);
  s.set_governor_level(1);
  kova::v1::DeviceClass* d = s.mutable_device();
  d->set_logical_cpus(10);
  d->set_hardware_video_decode(true);
  d->set_hardware_video_encode(true);
  kova::v1::HostResources* r = s.mutable_resources();
  r->set_cpu_total_pct(31.0f);
  r->set_cpu_kova_pct(9.5f);
  r->set_memory_total_bytes(34'359'738'368ull);
  r->set_memory_used_bytes(21'474'836'480ull);
  r->set_memory_kova_bytes(412'000'000ull);
  r->set_disk_total_bytes(994'662'584'320ull);
  r->set_disk_used_bytes(512'000'000'000ull);
  r->set_disk_kova_bytes(88'000'000ull);
  kova::v1::HostVideoPipeline* v = s.mutable_video();
  v->set_captured_fps(59.9f);
  v->set_idle_fps(5.0f);
  v->set_encode_ms_p50(3.2f);
  v->set_encode_ms_p95(6.9f);
  v->set_encode_ms_max(14.1f);
  v->set_encoder_dropped(1);
  v->set_encoder_timeouts(0);
  v->set_link_dropped(3);
  v->set_service_dropped(2);
  v->set_key_frames(4);
  v->set_sent_kbps(17250);
  v->set_encoder_target_kbps(18000);
  v->set_encoder_target_fps(60);
  v->set_capture_fps_limit(60);
  v->set_width(3024);
  v->set_height(1964);
  v->set_chroma(kova::v1::Chroma::CHROMA_420);
  v->set_bit_depth(8);
  v->set_rate_control("cbr");
  v->set_forced_keys(1);
  v->set_encoder_rebuilds(1);
  v->set_floor_kbps(1500);
  v->set_native_width(3024);
  v->set_native_height(1964);
  v->set_capture_delay_ms_p50(2.1f);
  v->set_capture_delay_ms_p95(4.4f);
  v->set_capture_delay_ms_max(9.8f);
  kova::v1::HostRateControl* rc = s.mutable_rate();
  rc->set_mode("low-latency");
  rc->set_limiter("delay");
  rc->set_loss_limit_kbps(25000);
  rc->set_loss_limit_hold_s(2.5f);
  rc->set_competitive(true);
  rc->set_pushback_pct(10);
  rc->set_fps_limiter("capture");
  rc->set_fps_limit(60);
  rc->set_random_loss_pct(0.2f);
  s.set_capture_restarts(1);
  return s;
}

// ---- decode ---------------------------------------------------------------------

template <class Ours>
void decode_ours(benchmark::State& state, const std::string& bytes) {
  {
    // The braces around this end the scope right after the loop, before the results below can
    // allocate.
    AllocationScope allocs(state);
    for (auto _ : state) {
      // The message is created and destroyed within the pass, so both costs are timed, as they are
      // on the libprotobuf side.
      auto m = Ours::decode(bytes, kStrict);
      if (!m) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

template <class Ref>
void decode_reference(benchmark::State& state, const std::string& bytes) {
  {
    AllocationScope allocs(state);
    for (auto _ : state) {
      // A new message for each pass, to match the fresh result of our decode. A reused one could
      // keep storage from the last pass and show fewer allocations.
      Ref m;
      if (!m.ParseFromString(bytes)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void Wire_InputBatchDecode_Typical_Ours(benchmark::State& state) {
  // The temporary string lives until the call returns, so building the batch happens once, outside
  // the timed loop.
  decode_ours<kova::v1::InputBatch>(state, typical_batch());
}
void Wire_InputBatchDecode_Typical_Libprotobuf(benchmark::State& state) {
  decode_reference<kova_ref::v1::InputBatch>(state, typical_batch());
}
void Wire_InputBatchDecode_FullDatagram_Ours(benchmark::State& state) {
  decode_ours<kova::v1::InputBatch>(state, full_batch());
}
void Wire_InputBatchDecode_FullDatagram_Libprotobuf(benchmark::State& state) {
  decode_reference<kova_ref::v1::InputBatch>(state, full_batch());
}

// ---- encode ---------------------------------------------------------------------

// Both sides write into one reused output buffer, as a sender does.
template <class Ours>
void encode_ours(benchmark::State& state, const Ours& m) {
  std::string out;
  // Reserved before the scope opens, so the output buffer itself adds nothing to the count. What
  // remains is allocated by the encoding.
  out.reserve(m.encoded_size(kStrict));
  {
    AllocationScope allocs(state);
    for (auto _ : state) {
      // Empties the string but keeps its capacity, so each pass starts from an empty buffer that
      // already fits the message.
      out.clear();
      m.encode_to(out, kStrict);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // out still holds the message of the last pass, so its size is the encoded size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

template <class Ref>
void encode_reference(benchmark::State& state, const Ref& m) {
  std::string out;
  // Asks libprotobuf for its own size, so that its buffer fits too, whatever size our encoder
  // computes.
  out.reserve(m.ByteSizeLong());
  {
    AllocationScope allocs(state);
    for (auto _ : state) {
      out.clear();
      m.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

void Wire_StreamOpenEncode_ScreenUpdate_Ours(benchmark::State& state) {
  encode_ours(state, screen_update(static_cast<int>(state.range(0))));
}
void Wire_StreamOpenEncode_ScreenUpdate_Libprotobuf(benchmark::State& state) {
  const auto m = screen_update(static_cast<int>(state.range(0)));
  // Our message goes through its encoded form to become the libprotobuf one. This happens before
  // encode_reference starts timing.
  encode_reference(state, as_reference<kova_ref::v1::StreamOpen>(m.encode(kStrict)));
}
void Wire_HostStatsEncode_Full_Ours(benchmark::State& state) { encode_ours(state, full_host_stats()); }
void Wire_HostStatsEncode_Full_Libprotobuf(benchmark::State& state) {
  // The same route as for the stream header: encode with our classes, parse with libprotobuf's,
  // then time only the second encoding.
  encode_reference(state, as_reference<kova_ref::v1::HostStats>(full_host_stats().encode(kStrict)));
}

BENCHMARK(Wire_InputBatchDecode_Typical_Ours);
BENCHMARK(Wire_InputBatchDecode_Typical_Libprotobuf);
BENCHMARK(Wire_InputBatchDecode_FullDatagram_Ours);
BENCHMARK(Wire_InputBatchDecode_FullDatagram_Libprotobuf);
// These two read state.range(0), so each needs an Arg; the value becomes the number of operations.
// Keep both lists equal, or a size has no counterpart to compare with.
BENCHMARK(Wire_StreamOpenEncode_ScreenUpdate_Ours)->Arg(50)->Arg(1500);
BENCHMARK(Wire_StreamOpenEncode_ScreenUpdate_Libprotobuf)->Arg(50)->Arg(1500);
BENCHMARK(Wire_HostStatsEncode_Full_Ours);
BENCHMARK(Wire_HostStatsEncode_Full_Libprotobuf);

}  // namespace
