/*
 * Wraps libopus encoders and decoders at 48 kHz in handles that own the native state and destroy
 * it with themselves. Creation returns null on failure, while encode and decode pass on libopus's
 * result: a count when positive, an error code when negative.
 */
#include "kova_audio/opus_codec.hpp"

#include <opus.h>

#include <algorithm>
#include <limits>

namespace kova_audio {

std::unique_ptr<OpusEncoderHandle> OpusEncoderHandle::create(const OpusEncoderSettings& s) {
  int err = OPUS_OK;
  const int application = s.voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_RESTRICTED_LOWDELAY;
  OpusEncoder* enc = opus_encoder_create(48000, s.channels, application, &err);
  if (err != OPUS_OK || enc == nullptr) return nullptr;
  // From here the handle owns enc, and the raw pointer is just used for the remaining settings.
  std::unique_ptr<OpusEncoderHandle> handle(new OpusEncoderHandle(enc));
  handle->set_bitrate(s.bitrate);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(s.voice ? 1 : 0));
  // With an expected loss of zero the encoder spends no bits on in-band FEC, even in voice mode,
  // until set_packet_loss_perc raises it.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(s.complexity));
  return handle;
}

OpusEncoderHandle::~OpusEncoderHandle() { opus_encoder_destroy(enc_); }

int OpusEncoderHandle::encode(const float* pcm, int frame_size, std::span<std::uint8_t> out) {
  // libopus takes a signed 32-bit size, so a larger buffer is offered as the maximum rather than
  // wrapping negative.
  const auto cap = static_cast<opus_int32>(
      std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())));
  return opus_encode_float(enc_, pcm, frame_size, out.data(), cap);
}

void OpusEncoderHandle::set_bitrate(std::uint32_t bitrate) {
  const auto capped = static_cast<opus_int32>(std::min<std::uint32_t>(bitrate, 2'147'483'647u));
  opus_encoder_ctl(enc_, OPUS_SET_BITRATE(capped));
}

void OpusEncoderHandle::set_packet_loss_perc(int percent) {
  opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(std::clamp(percent, 0, 100)));
}

std::unique_ptr<OpusDecoderHandle> OpusDecoderHandle::create(int channels) {
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(48000, std::clamp(channels, 1, 2), &err);
  if (err != OPUS_OK || dec == nullptr) return nullptr;
  return std::unique_ptr<OpusDecoderHandle>(new OpusDecoderHandle(dec));
}

OpusDecoderHandle::~OpusDecoderHandle() { opus_decoder_destroy(dec_); }

int OpusDecoderHandle::decode(std::span<const std::uint8_t> packet, float* pcm, int max_frames) {
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) return OPUS_BAD_ARG;
  // A null packet of length zero asks libopus to conceal max_frames of lost audio, which
  // JitterBuffer::conceal relies on. The final 0 means FEC data is not decoded.
  return opus_decode_float(dec_, packet.empty() ? nullptr : packet.data(),
                           static_cast<opus_int32>(packet.size()), pcm, max_frames, 0);
}

}  // namespace kova_audio
