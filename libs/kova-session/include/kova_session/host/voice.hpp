// Voice calls, host side: the media of an accepted
// call, and the microphone permission switch that goes with it.
//
// Once a call is accepted the viewer's voice (AUDIO datagrams of stream 64)
// goes into the call's jitter buffer, and the playout task takes a 10 ms
// block out of it every 10 ms for the agent to play. While the Mac's system
// audio is not streamed, the Mac's microphone goes to the viewer as a mono
// Opus stream on stream 64: a capture task feeds the session's microphone
// channel, the loop announces the stream with its first chunk and the voice
// sender encodes each chunk into the session's media flow.
//
// The call state itself moves in the session loop (`set_call_state`); the
// voice port starts and ends the media and moves the state to 4 and 1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kova_audio/audio_sender.hpp"
#include "kova_audio/jitter_buffer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/host_services.hpp"
#include "kova_session/loop/session.hpp"

namespace kova_session {

inline constexpr std::uint8_t kVoiceStream = 64;
inline constexpr std::size_t kVoiceBlock = 480;  // 10 ms of mono at 48 kHz
inline constexpr kova_rt::Duration kVoiceTick = std::chrono::milliseconds(10);
// Chunks of the microphone waiting for the session loop.
inline constexpr std::size_t kMicQueue = 32;

// The call's jitter buffer (`LowLatency`, mono) behind its mutex: the
// datagram path pushes into it, the playout task ticks it. The mutex is held
// for the buffer's work only, never across a wait.
class VoicePlayout {
 public:
  VoicePlayout();
  // One voice AUDIO datagram of the viewer, arrived at `arrival`.
  void push(const kova_flow::Audio& datagram, kova_rt::Instant arrival);
  // One playout tick at `at` into `out` (480 samples).
  void tick(kova_rt::Instant at, std::span<float> out);
  // Runs `f` on the buffer under the mutex (for tests and statistics).
  template <class F>
  auto with_buffer(F&& f) {
    std::lock_guard lock(mutex_);
    return f(buffer_);
  }

 private:
  std::mutex mutex_;
  kova_audio::JitterBuffer buffer_;
};

// The playout task: every 10 ms a 480-sample block out of the buffer to
// `HostServices::voice_playback`. A playback error ends it with one warning
// "voice playback stopped: {error}"; the call stays as it is.
boost::asio::awaitable<void> run_voice_playout(std::shared_ptr<VoicePlayout> playout,
                                               std::shared_ptr<HostServices> host, kova_rt::Clock& clock);

// Switches the microphone on and forwards its chunks to the session's
// microphone channel as `MicChunk`s of stream 64 under `lease`, waiting
// while the channel is full. Ends silently when the microphone cannot be
// had (an error, or no feed), when its feed ends, or when the channel has
// closed.
boost::asio::awaitable<void> run_voice_capture(std::shared_ptr<HostServices> host, kova_rt::mpsc::Sender<MicChunk> mic,
                                               std::uint32_t lease);
// Switches the microphone off; the outcome is not used.
boost::asio::awaitable<void> release_voice_capture(std::shared_ptr<HostServices> host);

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
