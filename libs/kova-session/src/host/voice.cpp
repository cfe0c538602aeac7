#include "kova_session/host/voice.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/interval.hpp"
#include "kova_rt/log.hpp"

namespace kova_session {

namespace {

constexpr kova_rt::log::Logger kVoiceLog("kova_session::host::voice");

}  // namespace

VoicePlayout::VoicePlayout() : buffer_(kova_audio::PlayoutMode::LowLatency, 1) {}

void VoicePlayout::push(const kova_flow::Audio& datagram, kova_rt::Instant arrival) {
  std::lock_guard lock(mutex_);
  buffer_.push_datagram(datagram, arrival);
}

void VoicePlayout::tick(kova_rt::Instant at, std::span<float> out) {
  std::lock_guard lock(mutex_);
  buffer_.tick(at, out);
}

boost::asio::awaitable<void> run_voice_playout(std::shared_ptr<VoicePlayout> playout,
                                               Desktop& host, kova_rt::Clock& clock) {
  // Missed ticks come back to back: the block count keeps pace with time.
  kova_rt::Interval timer(clock, kVoiceTick, kova_rt::MissedTickPolicy::Burst);
  std::vector<float> block(kVoiceBlock, 0.0f);
  for (;;) {
    (void)co_await timer.tick();
    playout->tick(clock.now(), block);  // locks for the buffer's work only
    auto played = host.voice_playback(block);
    if (!played) {
      // The call stays as it is; the viewer's datagrams keep going into the
      // buffer until it ends.
      kVoiceLog.warn(fmt::format("voice playback stopped: {}", played.error().display()));
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_voice_capture(Desktop& host, kova_rt::mpsc::Sender<MicChunk> mic,
                                               std::uint32_t lease) {
  auto started = co_await host.voice_capture(true);
  if (!started || !*started) co_return;
  AudioFeed feed = std::move(**started);
  for (;;) {
    auto chunk = co_await feed.recv();
    if (!chunk) co_return;
    if (!chunk->samples || chunk->channels == 0) continue;
    // Named first: a temporary in a co_await argument is destroyed twice by this compiler.
    MicChunk tagged{kVoiceStream, lease, std::move(*chunk)};
    auto sent = co_await mic.send(std::move(tagged));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> release_voice_capture(Desktop& host) {
  (void)co_await host.voice_capture(false);
}

}  // namespace kova_session
