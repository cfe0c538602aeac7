// The platform layer's Encoder behind the pipeline's encoder seam.
#include "kova_agent/mac_capture/encoder.hpp"
#include "kova_host_macos/encode/encoder.hpp"

namespace kova_agent::mac_capture {

namespace {

namespace enc = kova_host_macos::encode;

// Translates between the pipeline's encoder types and those of the platform layer, and owns the
// platform encoder it forwards to. Settings and acknowledgements pass straight through, while
// configurations, frames and results are copied field by field.
class EncoderAdapter final : public VideoEncoder {
 public:
  EncoderAdapter(std::shared_ptr<enc::EncoderBackend> backend, enc::StreamParams params, const kova_rt::Clock* clock)
      : encoder_(std::move(backend), std::move(params), enc::Encoder::Options{clock}) {}

  std::expected<EncoderInfo, MacError> configure(const EncoderConfig& c) override {
    // The codec crosses as a plain number in both directions, so the two sides must number their
    // codecs alike.
    auto info = encoder_.configure(enc::EncoderConfig{static_cast<enc::Codec>(c.codec), c.width, c.height, c.fps,
                                                      c.bitrate, c.low_latency, c.ltr});
    if (!info) return std::unexpected(info.error());
    return EncoderInfo{info->description, static_cast<std::int32_t>(info->codec), info->hardware, info->ltr};
  }

  std::optional<VideoFormat> format() const override {
    const auto& f = encoder_.format();
    // No format from the platform encoder stays an empty result, which refine_step checks for.
    if (!f) return std::nullopt;
    return VideoFormat{static_cast<std::int32_t>(f->codec), f->width, f->height, f->chroma_444, f->bit_depth,
                       f->full_range, f->hardware, f->profile};
  }

  void set_target(std::uint32_t bitrate, std::uint32_t fps) override { encoder_.set_target(bitrate, fps); }
  void set_low_latency(bool on) override { encoder_.set_low_latency(on); }

  void acknowledge_ltr(std::uint32_t frame) override { encoder_.acknowledge_ltr(frame); }

  EncodeOutcome encode_frame(const EncoderFrame& frame, FrameRequest request) override {
    enc::Frame f;
    f.capture_us = frame.capture_us;
    f.width = frame.width;
    f.height = frame.height;
    // Raw pixels fill the bgra fields and a pixel buffer fills native, so one frame carries only
    // one of the two. std::get would throw for a third kind of pixels.
    if (const auto* raw = std::get_if<kova_host_macos::capture::RawPixels>(&frame.pixels)) {
      f.bgra = raw->data;
      f.bgra_length = raw->length;
      f.bytes_per_row = raw->bytes_per_row;
    } else {
      f.native = std::get<std::shared_ptr<const kova_host_macos::capture::PixelBuffer>>(frame.pixels);
    }
    // The request kind is cast by value, so both enums must keep the same numbering.
    auto r = encoder_.encode_frame(f, static_cast<enc::FrameRequest>(request.kind), request.acked_ltr);
    // There are three outcomes: an error, a success without a frame, and an encoded frame.
    if (!r) return r.error();
    if (!*r) return NoFrame{};
    // The reference points into r, so the encoded data can be moved out instead of copied.
    auto& e = **r;
    return EncodedFrame{e.reference_kind, e.reference, std::move(e.data), e.capture_us, e.frame_number, e.flags};
  }

  std::uint64_t timeouts() const override { return encoder_.counters().timeouts; }
  std::uint64_t rebuilds() const override {
    const auto c = encoder_.counters();
    // Rebuilds and renewals are reported as one sum: 2 and 3 give 5.
    return c.rebuilds + c.renewals;
  }
  std::uint64_t forced_keys() const override { return encoder_.counters().forced_keys; }

  std::optional<SessionInfo> session() const override {
    const auto s = encoder_.session();
    if (!s) return std::nullopt;
    return SessionInfo{s->width, s->height, s->low_latency};
  }
  std::uint32_t frame_rate() const override { return encoder_.target_fps(); }

 private:
  enc::Encoder encoder_;
};

}  // namespace

// The returned function can be called many times, and its encoders share one backend. The clock is
// held as a bare pointer, so it must outlive the function and the encoders that use it.
EncoderFactory encoder_factory(std::shared_ptr<enc::EncoderBackend> backend, const kova_rt::Clock* clock) {
  return [backend = std::move(backend), clock](const std::vector<std::int32_t>& codecs, std::uint32_t max_bit_depth,
                                               bool prefer_444) -> std::unique_ptr<VideoEncoder> {
    enc::StreamParams params;
    std::vector<enc::Codec> list;
    for (const std::int32_t c : codecs) list.push_back(static_cast<enc::Codec>(c));
    params.decoders = std::move(list);
    params.max_bit_depth = max_bit_depth;
    params.want_444 = prefer_444;
    // The backend is copied here, not moved, so that it is still there for the next call.
    return std::make_unique<EncoderAdapter>(backend, std::move(params), clock);
  };
}

}  // namespace kova_agent::mac_capture
