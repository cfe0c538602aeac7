// The session's voice port: the media of an accepted call (the playout, the
// microphone stream) and the microphone permission switch that goes with it,
// over the host side's voice pieces (host/voice.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kova_audio/audio_sender.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/session.hpp"

namespace kova_session {

// The `microphone` permission in force becomes `on` (and only if the viewer
// was granted it); the session's tasks and datagram routes see it at once,
// and unless the session is ending the viewer gets `PermissionsChanged`
// with `code` as the reason.
void set_microphone(Session& session, bool on, std::string_view code);

// The session's voice port. Runs on the session's strand, like the loop
// that calls it; `session` outlives it (the session owns it).
class SessionVoice final : public VoicePort {
 public:
  // `mic` is the sending end of the session's microphone channel.
  SessionVoice(Session& session, kova_rt::mpsc::Sender<MicChunk> mic);
  ~SessionVoice() override;
  SessionVoice(const SessionVoice&) = delete;
  SessionVoice& operator=(const SessionVoice&) = delete;

  // The microphone permission (switched on for the call when granted but not
  // in force), the playout while the microphone is in force, the microphone
  // stream while no system audio runs or starts; then state 4.
  void accept_call() override;
  // The microphone stream (audio_stop 64 only when it was announced, the
  // microphone released), state 1, the playout with one empty block, and
  // the microphone permission the call switched on.
  void end_call() override;
  void encode(std::span<const float> mono) override;
  void encode_at(std::span<const float> mono, std::uint64_t capture_us) override;
  bool resampler_in_use() const override;
  std::uint32_t epoch() const override { return lease_; }
  bool takes_lease(std::uint32_t lease) const override { return sender_.has_value() && lease == lease_; }
  void push_datagram(const kova_flow::Audio& datagram, kova_rt::Instant now) override;

  bool has_microphone_stream() const { return sender_.has_value(); }
  const std::shared_ptr<VoicePlayout>& playout() const { return playout_; }

 private:
  void stop_playout();

  Session& s_;
  kova_rt::mpsc::Sender<MicChunk> mic_;
  std::optional<kova_audio::AudioSender> sender_;
  kova_rt::JoinHandle<void> capture_;
  std::uint32_t lease_ = 0;
  std::shared_ptr<VoicePlayout> playout_;
  kova_rt::JoinHandle<void> playout_task_;
  bool microphone_by_call_ = false;
};

}  // namespace kova_session
