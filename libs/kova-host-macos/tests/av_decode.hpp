// Decoding what the software sessions emit with libavcodec, the reference
// the encode tests hold the output against.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kova_host_macos::encode::testing {

// A low-delay decoder: every packet must give its picture at once.
class AvDecoder {
 public:
  explicit AvDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~AvDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // Decodes one Annex B access unit; true when it gave exactly its picture.
  bool decode(const std::vector<std::uint8_t>& annex_b) {
    if (!ok_) return false;
    std::vector<std::uint8_t> padded(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), annex_b.data(), annex_b.size());
    pkt_->data = padded.data();
    pkt_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  const AVFrame& frame() const { return *frame_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool ok_ = false;
};

// Squared error of one decoded plane against a reference plane of the same
// size (samples of `Sample` type, one byte or two).
template <typename Sample>
double plane_squared_error(const AVFrame& frame, int plane, const std::vector<Sample>& ref, std::uint32_t width,
                           std::uint32_t height) {
  double se = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const Sample*>(frame.data[plane] + std::ptrdiff_t(y) * frame.linesize[plane]);
    for (std::uint32_t x = 0; x < width; ++x) {
      const double d = double(row[x]) - double(ref[std::size_t(y) * width + x]);
      se += d * d;
    }
  }
  return se;
}

inline double psnr_db(double squared_error, double samples, double peak) {
  if (squared_error == 0) return 99;
  return 10 * std::log10(peak * peak * samples / squared_error);
}

}  // namespace kova_host_macos::encode::testing
