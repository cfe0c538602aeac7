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
// session's voice port (loop/session_voice.hpp) starts and ends the media
// and moves the state to 4 and 1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_audio/audio_sender.hpp"
#include "kova_audio/jitter_buffer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/desktop.hpp"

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
// `Desktop::voice_playback`. A playback error ends it with one warning
// "voice playback stopped: {error}"; the call stays as it is.
boost::asio::awaitable<void> run_voice_playout(std::shared_ptr<VoicePlayout> playout,
                                               Desktop& host, kova_rt::Clock& clock);

// Switches the microphone on and forwards its chunks to the session's
// microphone channel as `MicChunk`s of stream 64 under `lease`, waiting
// while the channel is full. Ends silently when the microphone cannot be
// had (an error, or no feed), when its feed ends, or when the channel has
// closed.
boost::asio::awaitable<void> run_voice_capture(Desktop& host, kova_rt::mpsc::Sender<MicChunk> mic,
                                               std::uint32_t lease);
// Switches the microphone off; the outcome is not used.
boost::asio::awaitable<void> release_voice_capture(Desktop& host);

}  // namespace kova_session
