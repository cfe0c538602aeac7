// The agent's sound: system audio capture (a capture stream whose audio goes
// out as `SystemAudioChunk`s), the microphone (mixed to mono, 48 kHz, sent in
// 480-sample `MicrophoneChunk`s) and the viewer's voice played on the output
// device. Each part keeps its state behind a lock of its own; the device
// callbacks never block on the outgoing queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kova_agent/ipc_types.hpp"
#include "kova_agent/platform.hpp"
#include "kova_audio/resample.hpp"
#include "kova_host_macos/capture/capture.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host_macos::audio {
class AudioDevices;
}
namespace kova_host_macos::capture {
class CaptureBackend;
}

namespace kova_agent::mac_audio {

// The monotonic clock of the microphone's time stamps.
using Now = std::function<kova_rt::Instant()>;

// --- System audio ---

// The sink of the system-audio stream: chunks and the failure notice are
// offered to the outgoing queue without waiting.
class SystemAudioSink final : public kova_host_macos::capture::StreamSink {
 public:
  explicit SystemAudioSink(OutgoingSender out) : out_(std::move(out)) {}
  void on_frame(const kova_host_macos::capture::CapturedFrame&) override {}
  void on_audio(const float* samples, std::size_t count, std::uint16_t channels, std::uint64_t capture_us) override;
  std::expected<void, kova_host_macos::MacError> on_stopped(const kova_host_macos::MacError& error) override;

 private:
  OutgoingSender out_;
};

class SystemAudio {
 public:
  SystemAudio(std::shared_ptr<kova_host_macos::capture::CaptureBackend> backend,
              std::shared_ptr<kova_host_macos::display::DisplayPort> displays);
  ~SystemAudio();

  // Stops what runs; with `enable` starts a stream on the main display whose
  // sink takes `out`.
  std::expected<void, AgentError> set(bool enable, OutgoingSender out);
  bool running();

 private:
  std::mutex mu_;
  std::shared_ptr<kova_host_macos::capture::CaptureBackend> backend_;
  std::shared_ptr<kova_host_macos::display::DisplayPort> displays_;
  std::unique_ptr<kova_host_macos::capture::CaptureStream> stream_;
};

// --- Microphone ---

inline constexpr std::size_t kMicChunk = 480;

// The input callback's state: mono mix, resampling to 48 kHz and 480-sample
// chunks stamped with the time since `start`. Owned by the device callback.
class MicChunker {
 public:
  MicChunker(std::uint64_t channels, double ratio, kova_rt::Instant start, OutgoingSender out, Now now);

  // One device buffer of interleaved samples.
  void on_input(const float* samples, std::size_t count);

  std::size_t pending() const { return pending_.size(); }
  const kova_audio::resample::LinearResampler& resampler() const { return resampler_; }

 private:
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<float> pending_;
  kova_rt::Instant start_;
  OutgoingSender out_;
  std::uint64_t channels_;
  kova_audio::resample::LinearResampler resampler_;
  Now now_;
};

// One-way stop signal of a device thread: the thread ends on a stop message
// or when the sender is gone.
struct StopSignal;
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignal> signal);
  ~StopSender();
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  void send();

 private:
  std::shared_ptr<StopSignal> signal_;
};

class MicCapture {
 public:
  MicCapture(std::shared_ptr<kova_host_macos::audio::AudioDevices> devices, Now now,
             std::chrono::milliseconds start_wait = std::chrono::seconds(5));
  ~MicCapture();

  // Stops a running recording (without waiting for its thread); with
  // `enable` starts the "kova-host-mic" thread and waits for its start.
  std::expected<void, AgentError> set(bool enable, OutgoingSender out);
  bool recording();

 private:
  std::mutex mu_;
  std::shared_ptr<kova_host_macos::audio::AudioDevices> devices_;
  Now now_;
  std::chrono::milliseconds start_wait_;
  std::unique_ptr<StopSender> stop_;
};

// --- Voice ---

inline constexpr std::size_t kVoiceQueueMax = 9600;

// The samples waiting to be played: at most 9600, the newest kept. A ring of
// fixed size, so the output callback never allocates.
class VoiceQueue {
 public:
  void push(std::span<const float> samples);
  void clear();
  std::size_t size();
  // Fills `count` interleaved samples of `channels` channels: each frame gets
  // the next queued sample (0 when none is left) on every channel.
  void fill(float* out, std::size_t count, std::size_t channels);

 private:
  std::mutex mu_;
  std::array<float, kVoiceQueueMax> ring_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class VoiceOutput {
 public:
  explicit VoiceOutput(std::shared_ptr<kova_host_macos::audio::AudioDevices> devices);
  ~VoiceOutput();

  // Queues samples (starting the "kova-voice-out" thread when none is
  // held); an empty list stops playback and clears the queue.
  void play(std::vector<float> samples);
  const std::shared_ptr<VoiceQueue>& queue() const { return queue_; }
  bool thread_held();

 private:
  std::mutex mu_;
  std::shared_ptr<kova_host_macos::audio::AudioDevices> devices_;
  std::shared_ptr<VoiceQueue> queue_ = std::make_shared<VoiceQueue>();
  std::unique_ptr<StopSender> stop_;
};

}  // namespace kova_agent::mac_audio
