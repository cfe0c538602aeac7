// Playout tick and encoder cost of the audio path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "kova_audio/audio_sender.hpp"
#include "kova_audio/jitter_buffer.hpp"

namespace {

using kova_audio::Instant;

// Both benchmarks feed a 300 Hz sine to the Opus encoder. The first times the encoding of one
// fixed 20 ms block; the second encodes its packets beforehand and replays them through a jitter
// buffer on a simulated clock, so that only playout is timed.
std::vector<float> tone(std::size_t start, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase comes from the absolute position, so tone(960, 960) continues tone(0, 960) without
    // a jump.
    out[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 300 * double(start + i) / 48000.0));
  }
  return out;
}

void AudioOpusEncode20ms(benchmark::State& state) {
  auto sender = kova_audio::opus_encoder_new({48000, 32000, 1, 64, 20, true}).value();
  // 960 samples are 20 ms at 48 kHz.
  const auto pcm = tone(0, 960);
  for (auto _ : state) {
    auto packets = sender.send_audio_packet(pcm, 0);
    benchmark::DoNotOptimize(packets);
  }
}
BENCHMARK(AudioOpusEncode20ms);

// One 10 ms tick that resamples at a corrected speed and runs a WSOLA search.
void AudioJitterTickWithWsola(benchmark::State& state) {
  auto sender = kova_audio::opus_encoder_new({48000, 32000, 1, 64, 20, true}).value();
  std::vector<std::vector<std::uint8_t>> payloads;
  // Fifty blocks make one second of sound, which push repeats by taking the frame number modulo
  // the packet count.
  for (std::size_t f = 0; f < 50; ++f) {
    for (auto& p : sender.send_audio_packet(tone(f * 960, 960), 0)) payloads.push_back(*p.payload);
  }
  kova_audio::JitterBuffer jb(kova_audio::PlayoutMode::LowLatency, 1);
  const Instant t0{};
  std::uint32_t frame = 0;
  int tick = 0;
  std::vector<float> out(480);
  auto push = [&](Instant at) {
    kova_flow::Audio a;
    a.flags = kova_flow::datagram_flags::kAudioVoice;
    a.stream = 64;
    a.duration_ms = 20;
    a.counter = frame;
    a.sample_pos = frame * 960;
    a.epoch = 1;
    a.payload = payloads[frame % payloads.size()];
    jb.push_datagram(a, at);
    ++frame;
  };
  // Time advances 10 ms per pass whatever the real speed. Tick 0 pushes frames 0 to 4, tick 1
  // pushes one more, tick 2 none, and so on alternately.
  for (auto _ : state) {
    const Instant at = t0 + std::chrono::milliseconds(10 * tick);
    // keep 100 ms ahead so the search always has material
    while (frame * 20 < static_cast<std::uint32_t>(10 * tick) + 100) push(at);
    jb.tick(at, out);
    benchmark::DoNotOptimize(jb.wsola((tick & 1) != 0));
    benchmark::DoNotOptimize(out.data());
    ++tick;
  }
}
BENCHMARK(AudioJitterTickWithWsola);

}  // namespace
