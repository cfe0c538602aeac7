// Synthetic signals and a reader of written audio datagrams for the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "kova_audio/audio_packet.hpp"
#include "kova_flow/datagram.hpp"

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

// Reads back an AUDIO datagram as every receiver does; the spans view `d`.
inline std::optional<kova_flow::Audio> read_audio(std::span<const std::uint8_t> d) {
  auto parsed = kova_flow::parse_datagram(d);
  if (!parsed) return std::nullopt;
  if (const auto* audio = std::get_if<kova_flow::Audio>(&*parsed)) return *audio;
  return std::nullopt;
}

}  // namespace kova_audio::test
