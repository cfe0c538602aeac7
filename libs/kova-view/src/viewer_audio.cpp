// The host's sound as a viewer plays it: AUDIO datagrams into the jitter
// buffer, which decodes the Opus frames, conceals what is missing and keeps
// the delay at its target; a playout tick takes the samples out on time.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "action_parts.hpp"
#include "kova/v1/audio.kova.hpp"
#include "kova_audio/delay_estimator.hpp"
#include "kova_audio/jitter_buffer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_view/viewer_actions.hpp"

namespace kova_view {

namespace audio_parts {

namespace asio = boost::asio;
using kova::v1::Feature;
using kova::v1::HostMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Samples (of all channels together) one playout tick takes.
constexpr std::size_t kTickSamples = 480;
constexpr double kRate = 48'000;

struct Listening {
  explicit Listening(std::uint16_t channels) : buffer(kova_audio::PlayoutMode::Normal, channels) {}
  kova_audio::JitterBuffer buffer;
  std::uint64_t packets = 0;
  std::uint64_t unreadable = 0;
  // The (epoch, counter) pairs of the first and the latest packet.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first;
  std::pair<std::uint32_t, std::uint32_t> last;
};

// The AUDIO datagrams of `stream` into the buffer, as they arrive; the
// others (the video, above all its first key frame) are set aside for the
// stay. The session outlives the action, which aborts this reader.
asio::awaitable<void> listen(ViewerSession& s, std::shared_ptr<kova_net::Link> link, std::shared_ptr<Listening> l,
                             std::uint32_t stream) {
  for (;;) {
    auto d = co_await link->read_datagram();
    if (!d) co_return;
    auto parsed = kova_flow::parse_datagram(*d);
    if (!parsed) {
      ++l->unreadable;
      continue;
    }
    const auto* audio = std::get_if<kova_flow::Audio>(&*parsed);
    if (audio == nullptr) {
      s.set_aside(std::move(*d));
      continue;
    }
    if (audio->stream != stream) continue;
    l->buffer.push_datagram(*audio, s.clock().now());
    ++l->packets;
    l->last = {audio->epoch, audio->counter};
    if (!l->first) l->first = l->last;
  }
}

asio::awaitable<std::string> run_audio(ViewerSession& s, seconds how_long) {
  if (!s.negotiated(Feature::FEATURE_AUDIO_OUT)) co_return "audio: the host sends no sound";
  if (!s.ready().permissions().audio()) co_return "audio: this session may not hear the host";
  // The stream's announcement may have passed while another action read.
  std::optional<kova::v1::AudioStreamStart> start = s.audio_started();
  if (!start) {
    auto awaiting = action_parts::await_message(
        s, seconds(15), [](const HostMessage& m) { return m.has_audio_start(); }, "audio stream from the host");
    auto m = co_await std::move(awaiting);
    if (!m) co_return "audio: " + m.error();
    start = m->audio_start();
  }
  const auto channels = start->channels();
  if (channels != 1 && channels != 2) co_return fmt::format("audio: a stream of {} channels", channels);
  s.result("audio_stream", fmt::format("{} Hz, {} channels, {} ms frames", start->sample_rate(), channels,
                                       start->frame_ms()));
  auto l = std::make_shared<Listening>(static_cast<std::uint16_t>(channels));
  auto reader = kova_rt::spawn(co_await asio::this_coro::executor, listen(s, s.link(), l, start->stream()),
                               "viewer-audio");
  struct AbortReader {
    kova_rt::JoinHandle<void>& task;
    ~AbortReader() { task.abort(); }
  } abort_reader{reader};

  // The playout clock: one tick per 480 samples, on time.
  const auto tick = std::chrono::duration_cast<kova_rt::Duration>(
      std::chrono::duration<double>(static_cast<double>(kTickSamples / channels) / kRate));
  std::vector<float> out(kTickSamples);
  double squares = 0;
  std::uint64_t counted = 0;
  float peak = 0;
  bool playing = false;
  const auto end = s.clock().now() + how_long;
  auto next_tick = s.clock().now();
  auto next_look = next_tick;
  while (next_tick < end) {
    co_await kova_rt::sleep_until(s.clock(), next_tick);
    l->buffer.tick(s.clock().now(), out);
    for (const float x : out) {
      playing = playing || x != 0.0f;
      if (!playing) continue;
      squares += static_cast<double>(x) * x;
      ++counted;
      peak = std::max(peak, std::abs(x));
    }
    next_tick += tick;
    // The session goes on meanwhile: its end ends the listening.
    if (s.clock().now() >= next_look) {
      next_look = s.clock().now() + milliseconds(200);
      for (;;) {
        auto m = co_await s.next(milliseconds(0));
        if (!m) co_return "audio: " + m.error();
        if (!*m) break;
      }
    }
  }
  const auto& stats = l->buffer.stats();
  s.result("audio_packets", std::to_string(l->packets));
  s.result("audio_played_ms", fmt::format("{:.0f}", static_cast<double>(stats.frames_played) * 1000 / kRate));
  s.result("audio_concealed_ms", fmt::format("{:.0f}", static_cast<double>(stats.concealed) * 1000 / kRate));
  s.result("audio_delay_ms", fmt::format("{:.0f}", l->buffer.current_delay() * 1000));
  if (l->packets == 0) co_return std::string("audio: no audio came");
  s.result("audio_first", fmt::format("{}:{}", l->first->first, l->first->second));
  s.result("audio_last", fmt::format("{}:{}", l->last.first, l->last.second));
  const double rms = counted == 0 ? 0 : std::sqrt(squares / static_cast<double>(counted));
  const double dbfs = rms > 0 ? 20 * std::log10(rms) : -200;
  s.result("audio_level_dbfs", fmt::format("{:.1f}", dbfs));
  s.result("audio_peak", fmt::format("{:.3f}", peak));
  if (dbfs < -60) co_return std::string("audio: only silence decoded");
  co_return std::string();
}

}  // namespace audio_parts

ViewerAction audio_action(std::chrono::seconds how_long) {
  return [how_long](ViewerSession& s) { return audio_parts::run_audio(s, how_long); };
}

}  // namespace kova_view
