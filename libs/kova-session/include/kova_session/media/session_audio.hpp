// The system audio of a session: the sender that turns the host's captured
// audio into Opus datagrams for the viewer (stream 0), and what it needs of
// the session's data plane.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_audio/audio_sender.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_flow/rate_snapshot.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_session/session_post.hpp"

namespace kova_session {

namespace inbox {
// The feed of a system audio sender closed.
struct AudioCaptureStopped {
  std::uint8_t stream = 0;
};
}  // namespace inbox

// Where a session's audio goes: its data plane, seen through the two calls
// an audio sender makes. Used on the session's strand only.
class AudioOut {
 public:
  virtual ~AudioOut() = default;
  // The flow's latest figures; none before the flow has any.
  virtual std::optional<kova_flow::RateSnapshot> rate_snapshot() const = 0;
  // One encoded audio frame through the session's flow, then what is due.
  virtual void send_audio(const kova_flow::AudioRecord& record) = 0;
};

// The sender of stream 0 (48 kHz stereo Opus, 10 ms frames) over the
// session's queue of captured blocks, its task spawned on `media.executor`.
// None when the host has no capture, there is no `out`, or the encoder
// cannot be made.
std::optional<AudioSender> start_audio_sender(SessionMedia& media, std::shared_ptr<AudioOut> out,
                                              std::optional<AudioFeed> feed,
                                              SessionPost<inbox::AudioCaptureStopped> stopped);
// The sender's task: announces the stream with its first block, encodes
// each block and sends the audio through `out` (it runs on the session's
// strand); when the feed closes it posts AudioCaptureStopped for stream 0.
boost::asio::awaitable<void> system_audio_task(AudioFeed feed, kova_audio::AudioSender encoder,
                                               std::shared_ptr<AudioOut> out, OutboundSender outbound,
                                               std::shared_ptr<std::atomic<bool>> started,
                                               SessionPost<inbox::AudioCaptureStopped> stopped);

}  // namespace kova_session
