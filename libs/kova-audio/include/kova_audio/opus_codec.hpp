// Owning handles over the Opus encoder and decoder at 48 kHz.
//
// The codec library's header stays out of this one: the handles hold the
// codec's opaque state by pointer only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct OpusEncoder;
struct OpusDecoder;

namespace kova_audio {

struct OpusEncoderSettings {
  int channels = 1;
  bool voice = false;  // voice application and in-band FEC; else restricted low delay
  std::uint32_t bitrate = 32000;
  int complexity = 9;
};

class OpusEncoderHandle {
 public:
  // Null when the codec refuses the settings.
  static std::unique_ptr<OpusEncoderHandle> create(const OpusEncoderSettings& settings);
  ~OpusEncoderHandle();
  OpusEncoderHandle(const OpusEncoderHandle&) = delete;
  OpusEncoderHandle& operator=(const OpusEncoderHandle&) = delete;

  // Encodes `frame_size` frames of interleaved PCM into `out`; the packet's
  // length, or a negative codec error.
  int encode(const float* pcm, int frame_size, std::span<std::uint8_t> out);
  void set_bitrate(std::uint32_t bitrate);
  void set_packet_loss_perc(int percent);

 private:
  explicit OpusEncoderHandle(OpusEncoder* enc) : enc_(enc) {}
  OpusEncoder* enc_;
};

class OpusDecoderHandle {
 public:
  // Null when the decoder cannot be made.
  static std::unique_ptr<OpusDecoderHandle> create(int channels);
  ~OpusDecoderHandle();
  OpusDecoderHandle(const OpusDecoderHandle&) = delete;
  OpusDecoderHandle& operator=(const OpusDecoderHandle&) = delete;

  // Decodes one packet into at most `max_frames` frames of `pcm`; frames
  // decoded, or a negative codec error. An empty packet runs loss concealment.
  int decode(std::span<const std::uint8_t> packet, float* pcm, int max_frames);

 private:
  explicit OpusDecoderHandle(OpusDecoder* dec) : dec_(dec) {}
  OpusDecoder* dec_;
};

}  // namespace kova_audio
