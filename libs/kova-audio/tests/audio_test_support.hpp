// Synthetic signals and a reader of written audio datagrams for the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "kova_audio/audio_packet.hpp"

namespace kova_audio::test {

inline std::vector<float> sine(double hz, std::size_t frames, std::size_t channels = 1, double amp = 0.5,
                               std::size_t start = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000.0));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Speech-like: noise bursts of 200 ms under a smooth envelope, 100 ms apart.
inline std::vector<float> bursts(std::size_t frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t phase = i % 14400;
    const double env = phase < 9600 ? std::sin(std::numbers::pi * static_cast<double>(phase) / 9600.0) : 0.0;
    out[i] = static_cast<float>(env) * noise(rng);
  }
  return out;
}

// Reads back an AUDIO datagram as the writer lays it out; the spans view `d`.
inline std::optional<ReceivedAudio> read_audio(std::span<const std::uint8_t> d) {
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(d[o] << 8 | d[o + 1]); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(d[o]) << 24 | static_cast<std::uint32_t>(d[o + 1]) << 16 |
           static_cast<std::uint32_t>(d[o + 2]) << 8 | d[o + 3];
  };
  if (d.size() < 24 || d[0] != 3) return std::nullopt;
  ReceivedAudio a;
  a.flags = d[1];
  a.stream = d[4];
  a.duration_ms = d[5];
  const std::size_t len = u16(6);
  a.counter = u32(8);
  a.sample_pos = u32(12);
  a.epoch = u32(16);
  a.capture_us = u32(20);
  if (d.size() < 24 + len) return std::nullopt;
  a.payload = d.subspan(24, len);
  std::size_t at = 24 + len;
  while (at < d.size()) {
    if (a.red_count == 2 || d.size() - at < 11) return std::nullopt;
    ReceivedRedBlock& b = a.red[a.red_count++];
    b.counter = u32(at);
    b.sample_pos = u32(at + 4);
    b.duration_ms = d[at + 8];
    const std::size_t blen = u16(at + 9);
    if (d.size() - at - 11 < blen) return std::nullopt;
    b.payload = d.subspan(at + 11, blen);
    at += 11 + blen;
  }
  return a;
}

}  // namespace kova_audio::test
