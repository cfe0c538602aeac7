// The synthetic platform of `kova-agent --fake`: touches no screen, input
// device, pasteboard or audio hardware, so the agent, the link and the daemon
// run together on any machine.
//
// Video streams send marker payloads (4096 bytes on a key frame, 256 else,
// every byte the frame number mod 256) at the requested rate; audio is a pair
// of tone generators; the clipboard lives in memory; input and played voice
// become log lines. Each stream and tone runs on a thread of its own, paced by
// an injected clock so tests can step it.
//
// With `--synthetic-vt` a video stream encodes the synthetic test picture
// with the real encoder on the platform layer's encoder backend (the
// software codecs here) instead of sending markers.
//
// A lossless stream runs the real screen path over the synthetic office
// screen, fed by a thread of its own on the same injected clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kova_agent/platform.hpp"

namespace kova_host_macos::encode {
class EncoderBackend;
}

namespace kova_agent::fake {

// The clock of the fake's threads.
class FakeClock {
 public:
  virtual ~FakeClock() = default;
  // Microseconds of the monotonic clock.
  virtual std::uint64_t uptime_us() = 0;
  // Sleeps until `uptime_us()` reaches `deadline_us`; returns early (soon,
  // within tens of milliseconds) once `running` reads false.
  virtual void sleep_until_us(std::uint64_t deadline_us, const std::atomic<bool>& running) = 0;
};

// CLOCK_MONOTONIC and real sleeps.
std::shared_ptr<FakeClock> monotonic_clock();

// One chunk of the tones, as their threads send them.
std::vector<float> microphone_chunk(std::uint64_t k);    // 480 mono samples
std::vector<float> system_audio_chunk(std::uint64_t b);  // 480 stereo frames, interleaved

// The marker payload of frame `frame`.
Bytes marker_payload(std::uint32_t frame, bool key);

class FakePlatform final : public AgentPlatform {
 public:
  // `synthetic_encoder`: the backend that encodes the synthetic picture;
  // none: marker frames. `encoder_wait` bounds one frame's wait for it.
  FakePlatform(std::uint32_t width, std::uint32_t height,
               std::shared_ptr<kova_host_macos::encode::EncoderBackend> synthetic_encoder,
               std::optional<ConsoleSession> session,
               std::shared_ptr<FakeClock> clock = monotonic_clock(),
               std::chrono::milliseconds encoder_wait = std::chrono::milliseconds(250));
  // Stops every stream and tone and waits for their threads.
  ~FakePlatform() override;

  // AgentPlatform
  std::optional<ConsoleSession> console_session() override { return session_; }
  PermissionState permissions() override { return {true, true, std::nullopt}; }
  ScreenProbe probe_screen_permission() override { return ScreenProbe::Unknown; }
  bool session_on_console() override { return true; }
  bool start_console_watch(std::shared_ptr<kova_rt::Notify> notify) override;
  kova::v1::DisplayLayout displays() override;
  CaptureResult start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) override;
  void stop_capture(std::uint8_t stream) override;
  void restore_displays() override;
  void request_key_frame(std::uint8_t stream) override;
  void recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) override;
  void ack_long_term_ref(std::uint8_t stream, std::uint32_t token) override;
  void update_capture(std::uint8_t stream, std::uint32_t bitrate, std::uint32_t frame_rate) override;
  void set_max_size(std::uint8_t, std::optional<MaxSize>) override {}
  void set_stream_option(std::uint8_t, std::uint8_t) override {}
  void voice_out(std::vector<float> samples) override;
  std::expected<void, AgentError> set_microphone(bool on, OutgoingSender out) override;
  void screen_control(std::uint8_t stream, const ScreenControlKind& control) override;
  std::expected<void, AgentError> inject_input(const kova::v1::InputEvent& event) override;
  std::expected<void, AgentError> inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) override;
  void sync_held_keys(std::vector<std::uint32_t>, std::uint32_t) override {}
  void release_held_keys() override {}
  std::expected<Bytes, AgentError> request(const AgentTask& task) override;
  std::expected<void, AgentError> system_audio(bool on, OutgoingSender out) override;
  void text_focus(OutgoingSender out) override;
  void cursor_shape(OutgoingSender) override {}
  void check_layout(OutgoingSender) override {}

  // The request tables the video threads read. Writers change them under
  // `lock` and then count the change, so a video thread looks at them (under
  // the lock, once) only in a frame after something changed.
  struct Tables {
    std::mutex lock;
    std::atomic<std::uint64_t> changes{0};
    std::set<std::uint8_t> key_frames;
    std::map<std::uint8_t, std::uint32_t> recoveries;
    std::map<std::uint8_t, std::vector<std::uint32_t>> acknowledged;
    std::map<std::uint8_t, std::pair<std::uint32_t, std::uint32_t>> updates;  // bitrate, frame rate
  };

 private:
  struct Runner {
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
  };
  struct ClipItem {
    std::string mime;
    Bytes data;
  };

  // A lossless stream: its screen path with the tick thread, and the feed.
  struct Lossless;

  // Clears the flag of `runner` and waits for its thread.
  static void finish(Runner& runner);
  CaptureResult start_lossless(const StreamConfig& config, std::uint64_t lease, OutgoingSender out);
  void stop_lossless(std::uint8_t stream);
  void start_tone(Runner& slot, bool system, OutgoingSender out);

  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<ConsoleSession> session_;
  std::shared_ptr<FakeClock> clock_;
  std::chrono::milliseconds encoder_wait_;
  std::shared_ptr<kova_host_macos::encode::EncoderBackend> encoder_backend_;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();

  std::mutex video_lock_;
  std::map<std::uint8_t, Runner> video_;
  std::mutex lossless_lock_;
  std::map<std::uint8_t, std::shared_ptr<Lossless>> lossless_;

  std::mutex microphone_lock_;
  Runner microphone_;
  std::mutex system_audio_lock_;
  Runner system_audio_;

  std::mutex clipboard_lock_;
  std::vector<ClipItem> clipboard_;
  std::atomic<bool> clipboard_echo_{false};
  std::atomic<std::uint64_t> voice_samples_{0};
};

}  // namespace kova_agent::fake
