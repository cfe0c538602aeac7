// Decodes the synthetic encoder's frames in the agent's tests: one picture
// per packet (low delay), as a viewer decodes them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <span>
#include <vector>

namespace kova_agent::testing {

// Feeds one encoded frame at a time to a libavcodec context and keeps the resulting picture in a
// single AVFrame. The next decode() overwrites that picture, so frame() and grey_bgra() are
// meaningful only after a decode() that returned true, and the reference from frame() shows
// whatever was decoded last.
class VtDecoder {
 public:
  explicit VtDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threading would hold pictures back, and decode() expects the picture of the packet it
    // has just sent.
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  ~VtDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool decode(std::span<const std::uint8_t> annex_b) {
    if (!ok_) return false;
    padded_.assign(annex_b.begin(), annex_b.end());
    // libavcodec may read past the end of a packet, so the copy gets zeroed padding; the packet
    // size below still counts only the real bytes.
    padded_.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded_.data();
    pkt_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  const AVFrame& frame() const { return *frame_; }

  // The luma plane as grey BGRA, enough for the time bar.
  std::vector<std::uint8_t> grey_bgra() const {
    const auto w = static_cast<std::size_t>(frame_->width);
    const auto h = static_cast<std::size_t>(frame_->height);
    std::vector<std::uint8_t> out(w * h * 4, 255);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // Rows are linesize bytes apart, which can be more than the width.
        const std::uint8_t l = frame_->data[0][y * static_cast<std::size_t>(frame_->linesize[0]) + x];
        std::uint8_t* p = &out[(y * w + x) * 4];
        p[0] = p[1] = p[2] = l;
      }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* pkt_ = av_packet_alloc();
  std::vector<std::uint8_t> padded_;
  bool ok_ = false;
};

}  // namespace kova_agent::testing
