// A seeded simulated link between a voice sender and a jitter buffer, in
// virtual time: the sender's clock may run off ours, datagrams are delayed
// with jitter, lost, or held back and released at once.
#pragma once

#include <algorithm>
#include <functional>
#include <random>

#include "audio_test_support.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_audio/jitter_buffer.hpp"
#include "kova_flow/audio_writer.hpp"
#include "kova_flow/media_flow.hpp"

namespace kova_audio::test {

struct LinkParams {
  double seconds = 10;
  double delay = 0.040;
  double jitter = 0;       // uniform extra delay, 0..jitter seconds
  double loss = 0;         // random loss ratio
  double clock = 1.0;      // sender samples per local sample (>1: sender runs fast)
  std::uint32_t seed = 1;
  float reported_loss = 0; // what the sender is told, for its redundancy
  std::function<bool(std::uint32_t counter)> drop;            // deterministic loss
  std::function<double(double send_time)> extra_delay;         // e.g. a held burst
  std::function<std::vector<float>(std::size_t start, std::size_t frames)> signal;
};

struct LinkRun {
  std::vector<float> out;  // everything the ticks produced
  std::size_t sent = 0;
  std::size_t lost = 0;
  // per tick, after it: the buffer's current and target delay
  std::vector<std::pair<double, double>> delays;
};

inline const Instant kLinkStart = Instant{} + std::chrono::hours(2);

inline Instant link_at(double s) {
  return kLinkStart + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(s));
}

inline LinkRun run_link(JitterBuffer& jb, const LinkParams& p,
                        const std::function<void(double t, JitterBuffer&)>& after_tick = {}) {
  auto sender = opus_encoder_new({48000, 32000, 1, 64, 20, true}).value();
  sender.set_epoch(7);
  sender.update_loss_peak(0, p.reported_loss);
  std::mt19937 rng(p.seed);
  std::uniform_real_distribution<double> uni(0, 1);

  struct Arrival {
    double at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Arrival> arrivals;
  LinkRun run;
  const std::size_t frames_total = static_cast<std::size_t>(p.seconds * 50);
  for (std::size_t f = 0; f < frames_total; ++f) {
    const double send_time = static_cast<double>(f) * 0.020 / p.clock;
    const auto pcm = p.signal ? p.signal(f * 960, 960) : sine(440, 960, 1, 0.5, f * 960);
    for (auto& packet : sender.send_audio_packet(pcm, static_cast<std::uint64_t>(send_time * 1e6))) {
      auto bytes = kova_flow::write_audio_datagram(audio_record(packet), 1200);
      if (!bytes) continue;
      ++run.sent;
      const bool lost = (p.drop && p.drop(packet.counter)) || uni(rng) < p.loss;
      const double jitter = uni(rng) * p.jitter;
      if (lost) {
        ++run.lost;
        continue;
      }
      double at = send_time + p.delay + jitter;
      if (p.extra_delay) at += p.extra_delay(send_time);
      arrivals.push_back({at, std::move(*bytes)});
    }
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  std::size_t next = 0;
  std::vector<float> block(480);
  const double end = p.seconds + 0.5;
  for (int tick = 0; tick * 0.010 < end; ++tick) {
    const double t = tick * 0.010;
    while (next < arrivals.size() && arrivals[next].at <= t) {
      const auto d = read_audio(arrivals[next].bytes);
      if (d) jb.push_datagram(*d, link_at(arrivals[next].at));
      ++next;
    }
    jb.tick(link_at(t), block);
    run.out.insert(run.out.end(), block.begin(), block.end());
    run.delays.emplace_back(jb.current_delay(), jb.target_delay());
    if (after_tick) after_tick(t, jb);
  }
  return run;
}

inline double max_step(std::span<const float> x) {
  double m = 0;
  for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::abs(double(x[i]) - x[i - 1]));
  return m;
}

}  // namespace kova_audio::test
