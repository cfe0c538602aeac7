// Audio on PulseAudio: the audio devices (microphone from the default source
// at its own rate and channels, voice to the configured sink or else the
// default sink, 48 kHz) and the system-audio capture backend (the monitor of
// the default sink, 32-bit float, as the stream asks: stereo, 48 kHz).
//
// Each stream has a connection and a mainloop thread of its own; its
// callbacks run there. A monitor hears everything the sink plays, the
// agent's own voice included when voice goes to that same sink: route voice
// to a sink of its own to keep it out of system audio.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kova_host_macos/audio.hpp"
#include "kova_host_macos/capture/backend.hpp"

namespace kova_host_macos::audio {

struct PulseOptions {
  // The server as libpulse takes it ("unix:/path"); empty: the default.
  std::string server;
  // The sink the voice plays on; empty: the default sink.
  std::string voice_sink;
  // Each wait for the server (connection, queries, stream set-up).
  std::chrono::milliseconds wait{3000};
};

[[nodiscard]] std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseOptions options);

// A system-audio stream whose server connection fails stops with code -1
// ("the sound server failed: …"). The display list comes from `displays`.
[[nodiscard]] std::shared_ptr<capture::CaptureBackend> make_pulse_system_audio_backend(
    std::shared_ptr<display::DisplayPort> displays, PulseOptions options);

}  // namespace kova_host_macos::audio
