// The system audio of a session: the sender that turns the host's captured
// audio into Opus datagrams for the viewer (stream 0).
//
// The host encodes here, always: there is no `AudioAdapter` (an agent that
// hands over encoded packets), so a session takes the PCM path.
#include "kova_session/media/session_audio.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_flow/audio_writer.hpp"
#include "kova_rt/log.hpp"
#include "kova_session/media/audio_records.hpp"

namespace kova_session {

namespace {

constexpr std::uint8_t kSystemAudioStream = 0;
constexpr kova_rt::log::Logger kSessionAudioLog("kova_host::net::session");

// The encoder takes stereo: mono is doubled, channels past the second are
// left out.
std::vector<float> to_stereo(const std::vector<float>& in, std::uint16_t channels) {
  if (channels == 2) return in;
  const std::size_t frames = in.size() / channels;
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = in[i * channels];
    out[2 * i + 1] = in[i * channels + (channels > 1 ? 1 : 0)];
  }
  return out;
}

void announce(OutboundSender& outbound, std::uint32_t epoch, std::uint32_t pre_skip) {
  kova::v1::AudioStreamStart start;
  start.set_stream(kSystemAudioStream);
  start.set_sample_rate(48'000);
  start.set_channels(2);
  start.set_frame_ms(10);
  start.set_voice(false);
  start.set_epoch(epoch);
  start.set_pre_skip_samples(pre_skip);
  kova::v1::HostMessage m;
  m.set_audio_start(std::move(start));
  queue_host_message(outbound, std::move(m));
}

}  // namespace

void apply_rate_snapshot(kova_audio::AudioSender& sender, const std::optional<kova_flow::RateSnapshot>& snapshot) {
  if (!snapshot) return;
  const double budget = std::clamp(snapshot->target * kAudioBudgetShare, 0.0,
                                   static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  sender.update_loss_peak(static_cast<std::uint32_t>(budget), static_cast<float>(snapshot->loss));
  std::optional<std::chrono::microseconds> burst;
  if (snapshot->longest_burst) burst = std::chrono::duration_cast<std::chrono::microseconds>(*snapshot->longest_burst);
  sender.set_red_depth(burst);
}

boost::asio::awaitable<void> system_audio_task(AudioFeed feed, kova_audio::AudioSender encoder,
                                               std::shared_ptr<AudioOut> out, OutboundSender outbound,
                                               std::shared_ptr<std::atomic<bool>> started,
                                               SessionPost<inbox::AudioCaptureStopped> stopped) {
  for (;;) {
    auto block = co_await feed.recv();
    if (!block) {
      if (stopped) (void)stopped(inbox::AudioCaptureStopped{kSystemAudioStream});
      co_return;
    }
    if (!block->samples || block->channels == 0) continue;
    if (!started->load()) {
      announce(outbound, encoder.epoch(), encoder.pre_skip());
      started->store(true);
    }
    const std::vector<float> stereo = to_stereo(*block->samples, block->channels);
    // The network update from the flow's latest figures, then the frames.
    apply_rate_snapshot(encoder, out->rate_snapshot());
    for (const auto& packet : encoder.send_audio_packet(stereo, block->capture_us)) {
      // Through the session's flow (`send_audio_frame_with`), which paces
      // and counts it and stamps it from the session's one counter; runs on
      // the session's strand.
      out->send_audio(kova_audio::audio_record(packet));
    }
  }
}

std::optional<AudioSender> start_audio_sender(SessionMedia& media, std::shared_ptr<AudioOut> out,
                                              std::optional<AudioFeed> feed,
                                              SessionPost<inbox::AudioCaptureStopped> stopped) {
  if (!feed || !out) {
    kSessionAudioLog.warn("no audio capture on this host");
    return std::nullopt;
  }
  auto encoder = kova_audio::opus_encoder_new(
      {.sample_rate = 48'000, .bitrate = 96'000, .channels = 2, .stream = kSystemAudioStream, .frame_ms = 10,
       .voice = false});
  if (!encoder) {
    kSessionAudioLog.warn("audio encoder unavailable",
                          kova_rt::log::kv("error", kova_audio::error_text(encoder.error())));
    return std::nullopt;
  }
  encoder->set_epoch(media.audio.epochs++);
  encoder->clear_history();
  AudioSender sender;
  sender.stream = kSystemAudioStream;
  sender.task = kova_rt::spawn(media.executor,
                               system_audio_task(std::move(*feed), std::move(*encoder), std::move(out),
                                                 media.outbound, sender.started, std::move(stopped)),
                               "audio-sender");
  return sender;
}

}  // namespace kova_session
