/*
 * Turns the backend's samples into sink calls. on_sample sorts audio from screen samples, converts
 * times, dirty rectangles and audio layout through the free functions here, and passes the result
 * on; on_stop turns a stop into one MacError. Every sink call is bracketed by enter and leave,
 * which count the calls inside, so disable can refuse new ones and wait for the rest. After
 * disable returns, the sink is not called again.
 */
#include "kova_host_macos/capture/output.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kova_rt/log.hpp"

namespace kova_host_macos::capture::output {
namespace {

constexpr kova_rt::log::Logger kOutputLog("kova_host_macos::capture::output");

// Capture times use the monotonic clock the whole agent uses.
std::uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The stop code that on_stop reports as a missing permission instead of a device failure.
constexpr long kUserDeclined = -3801;

}  // namespace

// Maps rectangles to whole pixels inside the frame. None means the changed area is unknown, which
// differs from an empty list, where no rectangle touched the frame.
std::optional<std::vector<DirtyRect>> dirty_rects(const std::optional<std::vector<RawDirtyRect>>& raw,
                                                  std::uint32_t width, std::uint32_t height) {
  if (!raw) return std::nullopt;
  // A list cut short would leave changed pixels unreported: with more
  // rectangles than the cap the whole frame counts as changed.
  if (raw->size() > kMaxDirtyRects) return std::nullopt;
  std::vector<DirtyRect> out;
  out.reserve(raw->size());
  const double w = width, h = height;
  for (const RawDirtyRect& r : *raw) {
    // NaN or infinity can't be mapped to pixels, so one such value gives up the whole list instead
    // of dropping just that rectangle.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
      return std::nullopt;
    // Edges round outward so that partly covered pixels count: x 10.4 with width 5.2 spans 10.4 to
    // 15.6 and becomes 10 to 16, a width of 6. Clamping comes before the conversion because a
    // negative or too large double has no defined unsigned value.
    const double x0 = std::min(w, std::max(std::floor(r.x), 0.0));
    const double x1 = std::min(w, std::max(std::ceil(r.x + r.width), 0.0));
    const double y0 = std::min(h, std::max(std::floor(r.y), 0.0));
    const double y1 = std::min(h, std::max(std::ceil(r.y + r.height), 0.0));
    // A rectangle that is empty or lies outside the frame has no extent left after clamping and is
    // dropped.
    if (x0 < x1 && y0 < y1)
      out.push_back(DirtyRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                              static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
  }
  return out;
}

// Converts value / timescale seconds to microseconds, rounded down: 3003 at 90000 gives 33366. A
// negative value or a timescale below 1 is no usable time, so the current time stands in.
std::uint64_t capture_time_us(std::int64_t value, std::int32_t timescale, std::uint64_t now_us) {
  if (timescale < 1 || value < 0) return now_us;
  // value × 1'000'000 can exceed 64 bits, hence the 128-bit product; a quotient that still doesn't
  // fit is capped at the largest value.
  const unsigned __int128 us = static_cast<unsigned __int128>(value) * 1'000'000u / static_cast<unsigned>(timescale);
  if (us > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(us);
}

// Fills `out` with interleaved 32-bit float samples and returns the channel count, or none for
// another format. `out` is cleared first but keeps its capacity, so a caller that reuses it saves
// allocations.
std::optional<std::uint16_t> audio_samples(const AudioSampleBuffer& buffer, std::vector<float>& out) {
  out.clear();
  if (!buffer.has_format) return std::nullopt;
  if ((buffer.format_flags & AudioSampleBuffer::kFormatIsFloat) == 0 || buffer.bits_per_channel != 32)
    return std::nullopt;
  // A reported count of 0 is treated as one channel.
  const std::uint32_t channels = std::clamp<std::uint32_t>(buffer.channels_per_frame, 1, 8);
  // The list's size as the system reports it: a header and one record per
  // buffer (room for one even when there is none).
  if (!buffer.buffers) return std::nullopt;
  const std::size_t count = buffer.buffers->size();
  // Eight buffers give 8 + 16 × 8 = 136, the largest size accepted; nine give 152 and are refused.
  const std::size_t list_size = 8 + 16 * std::max<std::size_t>(count, 1);
  if (list_size < 1 || list_size > 136 || count == 0) return std::nullopt;
  const auto& list = *buffer.buffers;
  const auto floats_in = [](const std::vector<std::uint8_t>& b) { return b.size() / sizeof(float); };
  const auto float_at = [](const std::vector<std::uint8_t>& b, std::size_t i) {
    float v;
    // Copied bytewise, since reading a float through a pointer to byte storage would break the
    // aliasing rules.
    std::memcpy(&v, b.data() + i * sizeof(float), sizeof v);
    return v;
  };
  if ((buffer.format_flags & AudioSampleBuffer::kFormatIsNonInterleaved) != 0 && count >= channels) {
    // The shortest channel sets the frame count, so no buffer is read past its end. Two channels
    // holding L0 L1 and R0 R1 come out as L0 R0 L1 R1.
    std::size_t frames = floats_in(list[0]);
    for (std::uint32_t c = 1; c < channels; ++c) frames = std::min(frames, floats_in(list[c]));
    out.reserve(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) out.push_back(float_at(list[c], f));
  } else {
    // The samples are taken in the order they have in the first buffer; a tail shorter than one
    // float is dropped by the division.
    const std::size_t n = floats_in(list[0]);
    out.resize(n);
    if (n > 0) std::memcpy(out.data(), list[0].data(), n * sizeof(float));
  }
  return static_cast<std::uint16_t>(channels);
}

StreamOutput::StreamOutput(std::unique_ptr<StreamSink> sink, std::shared_ptr<FrameCounters> counters,
                           std::uint32_t display, bool raw_bgra)
    : sink_(std::move(sink)), counters_(std::move(counters)), display_(display), raw_bgra_(raw_bgra) {}

// Counts the call before looking at running_. The other way round, disable could find a count of
// zero and return while this call goes on into the sink. Each true result needs one leave.
bool StreamOutput::enter() {
  inside_.fetch_add(1, std::memory_order_seq_cst);
  if (running_.load(std::memory_order_seq_cst)) return true;
  leave();
  return false;
}

void StreamOutput::leave() {
  // fetch_sub returns the previous count, so 1 means that the last call has left and disable may
  // go on.
  if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1) inside_.notify_all();
}

// Must not be called from inside a sink callback: that call is itself counted in inside_, and the
// wait would never end.
void StreamOutput::disable() {
  // Either a call that is entering sees running cleared, or this sees it
  // counted and waits for it.
  running_.store(false, std::memory_order_seq_cst);
  for (std::uint32_t n = inside_.load(std::memory_order_seq_cst); n != 0; n = inside_.load(std::memory_order_seq_cst))
    inside_.wait(n, std::memory_order_seq_cst);
}

void StreamOutput::on_sample(const Sample& sample) {
  // Only an early way out that saves the conversion work; enter makes the binding check just
  // before the sink is called.
  if (!running_.load()) return;
  if (sample.type == static_cast<int>(OutputType::Audio)) {
    // Held until the sink returns, because the sink reads straight from audio_, which the next
    // audio sample overwrites.
    std::lock_guard lock(mu_);
    const auto channels = audio_samples(sample.audio, audio_);
    // An empty buffer carries nothing worth a message.
    if (!channels || audio_.empty()) return;
    const std::uint64_t at_us = capture_time_us(sample.pts_value, sample.pts_timescale, monotonic_us());
    if (!enter()) return;
    sink_->on_audio(audio_.data(), audio_.size(), *channels, at_us);
    leave();
    return;
  }
  if (sample.type != static_cast<int>(OutputType::Screen)) return;
  // Only status 0 carries a picture to pass on; a missing status or another value is counted as
  // skipped.
  if (!sample.status || *sample.status != 0) {
    counters_->skipped.fetch_add(1);
    return;
  }
  if (!sample.image) return;
  const PixelBuffer& image = *sample.image;

  CapturedFrame frame;
  frame.dirty = dirty_rects(sample.dirty, image.width, image.height);
  frame.capture_us = capture_time_us(sample.pts_value, sample.pts_timescale, monotonic_us());
  frame.display = display_;
  frame.width = image.width;
  frame.height = image.height;

  if (!enter()) return;
  if (raw_bgra_ && image.format == PixelBuffer::Format::Bgra) {
    // The full height × stride must be present. The frame only borrows these bytes from the
    // sample, so a sink that needs them after the call has to copy them.
    const std::size_t length = static_cast<std::size_t>(image.height) * image.bytes_per_row;
    if (!image.bytes.empty() && image.bytes.size() >= length) {
      frame.pixels = RawPixels{image.bytes.data(), length, image.bytes_per_row};
      sink_->on_frame(frame);
    }
  } else {
    frame.pixels = sample.image;
    sink_->on_frame(frame);
  }
  leave();
  counters_->delivered.fetch_add(1);
}

void StreamOutput::on_stop(long code, const std::string& description) {
  // A stop reported after disable is expected and goes to the debug log, not to the sink.
  if (!running_.load()) {
    kOutputLog.debug(fmt::format("stopped stream reported {}", description), kova_rt::log::kv("display", display_),
                     kova_rt::log::kv("code", code));
    return;
  }
  // The exchange lets one report through, even when several threads deliver one at the same time.
  if (stop_reported_.exchange(true)) return;
  const MacError error = code == kUserDeclined
                             ? MacError{MacError::Kind::PermissionMissing,
                                        fmt::format("screen capture stopped: {}", description)}
                             : MacError{MacError::Kind::Device,
                                        fmt::format("screen capture stopped ({}): {}", code, description)};
  if (!enter()) return;
  if (auto handled = sink_->on_stopped(error); !handled)
    kOutputLog.warn(fmt::format("capture stopped, unhandled: {}", handled.error().detail()),
                    kova_rt::log::kv("display", display_), kova_rt::log::kv("code", code));
  leave();
}

}  // namespace kova_host_macos::capture::output
