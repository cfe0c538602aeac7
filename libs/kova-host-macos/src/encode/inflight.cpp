/*
 * Hands the output of an encoder callback to the thread that submitted the picture, one picture at
 * a time. submit_and_wait() takes a sequence number from begin(), submits the picture under it and
 * blocks in wait(), while the callback converts the output to a frame and calls deliver(). The
 * number ties the two together, so an output that arrives after a timeout cannot pass for the next
 * picture's. A mutex guards the shared slot.
 */
#include "kova_host_macos/encode/inflight.hpp"

#include <limits>

#include "kova_host_macos/encode/sps.hpp"

namespace kova_host_macos::encode::inflight {

FrameOutput make_frame_output(BackendOutput out) {
  if (out.status != 0) return OutputError{"encode failed (" + std::to_string(out.status) + ")"};
  if (out.dropped) return Dropped{};
  CodedFrame frame;
  frame.key = !out.not_sync;
  frame.ltr_token = out.ltr_token;
  const bool annex_b = std::holds_alternative<AnnexB>(out.framing);
  // Such a sample needs nothing in front of it, so its buffer is moved rather than copied.
  if (annex_b && !frame.key) {
    frame.data = std::move(out.sample);
    return frame;
  }
  frame.data.reserve(out.sample.size() + 256);
  if (frame.key) {
    frame.colour_primaries = out.colour_primaries;
    frame.transfer_function = out.transfer_function;
    frame.ycbcr_matrix = out.ycbcr_matrix;
    const std::size_t n = std::min(out.parameter_sets.size(), kMaxParameterSets);
    for (std::size_t i = 0; i < n; ++i) {
      // Parameter sets arrive bare and go ahead of the picture data, each behind its own start
      // code.
      frame.data.insert(frame.data.end(), {0, 0, 0, 1});
      frame.data.insert(frame.data.end(), out.parameter_sets[i].begin(), out.parameter_sets[i].end());
    }
  }
  if (annex_b) {
    frame.data.insert(frame.data.end(), out.sample.begin(), out.sample.end());
    return frame;
  }
  auto converted = sps::to_annex_b(out.sample, std::get<LengthPrefixed>(out.framing).size, frame.data);
  if (!converted) return OutputError{converted.error()};
  return frame;
}

std::uint64_t InFlight::begin() {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = next_;
  // Wrapping goes to 1, so 0 is never handed out as a sequence.
  next_ = next_ == std::numeric_limits<std::uint64_t>::max() ? 1 : next_ + 1;
  waiting_ = true;
  expected_ = seq;
  slot_.reset();
  return seq;
}

void InFlight::abandon(std::uint64_t sequence) {
  std::lock_guard lock(mu_);
  if (waiting_ && expected_ == sequence) {
    waiting_ = false;
    slot_.reset();
  }
}

bool InFlight::deliver(std::uint64_t sequence, FrameOutput output) {
  {
    std::lock_guard lock(mu_);
    // Refuses late outputs, those of another picture, and a second output for the same one.
    if (!waiting_ || expected_ != sequence || slot_) return false;
    slot_ = std::move(output);
  }
  cv_.notify_all();
  return true;
}

std::optional<FrameOutput> InFlight::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  cv_.wait_until(lock, deadline, [this] { return slot_.has_value(); });
  // Set under the same lock whether or not an output came, so a delivery after the timeout is
  // refused.
  waiting_ = false;
  std::optional<FrameOutput> out = std::move(slot_);
  slot_.reset();
  return out;
}

void InFlight::set_next_sequence(std::uint64_t next) {
  std::lock_guard lock(mu_);
  next_ = next == 0 ? 1 : next;
}

OutputCallback output_callback(std::shared_ptr<InFlight> record) {
  return [record = std::move(record)](BackendOutput out) {
    // Read before the move below, which gives the output away.
    const std::uint64_t seq = out.sequence;
    record->deliver(seq, make_frame_output(std::move(out)));
  };
}

Completion submit_and_wait(InFlight& record, EncoderSession& session, const BgraPicture& picture,
                           SubmitOptions options, std::chrono::steady_clock::duration limit) {
  // begin() must precede submit(): the callback may run before submit() returns, and deliver()
  // accepts only a number already expected.
  options.sequence = record.begin();
  if (const std::int32_t status = session.submit(picture, options); status != 0) {
    record.abandon(options.sequence);
    return SubmitError{"VTCompressionSessionEncodeFrame failed (" + std::to_string(status) + ")"};
  }
  auto out = record.wait(limit);
  if (!out) return TimedOut{};
  return std::move(*out);
}

}  // namespace kova_host_macos::encode::inflight
