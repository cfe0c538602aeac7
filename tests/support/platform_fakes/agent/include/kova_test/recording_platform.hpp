// A platform for the agent's loop and link tests: records every operation
// with its arguments, in call order, and answers what the test scripted.
//
// Calls arrive from the loop's task and from blocking jobs, so every member
// is guarded by one lock. `start_capture` answers from a per-key script (or
// succeeds with a default), and the test may hold its answer back with a gate
// to keep a start pending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/display.kova.hpp"
#include "kova_agent/platform.hpp"

namespace kova_test {

class RecordingPlatform final : public kova_agent::AgentPlatform {
 public:
  using CaptureResult = kova_agent::CaptureResult;

  // What was called, one line per call: the operation's name and its
  // arguments separated by spaces (for example "stop_capture 3").
  std::vector<std::string> calls() const;
  // The calls whose line starts with `prefix`.
  std::vector<std::string> calls_of(std::string_view prefix) const;
  void clear_calls();
  // The samples of the last voice_out call.
  std::vector<float> last_voice() const;
  // The configurations start_capture was given, in order.
  std::vector<kova_agent::StreamConfig> started() const;

  // Scripted answers.
  void set_console_session(std::optional<kova_agent::ConsoleSession> s);
  void set_permissions(kova_agent::PermissionState p);
  void set_probe(kova_agent::ScreenProbe p);
  void set_on_console(bool on);
  void set_watch_armed(bool armed);
  void set_displays(kova::v1::DisplayLayout layout);
  void push_capture_result(std::uint8_t stream, CaptureResult r);
  void set_inject_failure(std::optional<std::string> text);
  void set_request_result(std::expected<kova_agent::Bytes, kova_agent::AgentError> r);
  void set_audio_failure(std::optional<std::string> text);
  void set_microphone_failure(std::optional<std::string> text);

  // The notifier the loop handed to start_console_watch.
  std::shared_ptr<kova_rt::Notify> console_notify() const;

  // AgentPlatform
  std::optional<kova_agent::ConsoleSession> console_session() override;
  kova_agent::PermissionState permissions() override;
  kova_agent::ScreenProbe probe_screen_permission() override;
  bool session_on_console() override;
  bool start_console_watch(std::shared_ptr<kova_rt::Notify> notify) override;
  kova::v1::DisplayLayout displays() override;
  CaptureResult start_capture(const kova_agent::StreamConfig& config, std::uint64_t lease,
                              kova_agent::OutgoingSender out) override;
  void stop_capture(std::uint8_t stream) override;
  void restore_displays() override;
  void request_key_frame(std::uint8_t stream) override;
  void recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) override;
  void ack_long_term_ref(std::uint8_t stream, std::uint32_t token) override;
  void update_capture(std::uint8_t stream, std::uint32_t first, std::uint32_t second) override;
  void set_max_size(std::uint8_t stream, std::optional<kova_agent::MaxSize> size) override;
  void set_stream_option(std::uint8_t stream, std::uint8_t low_latency) override;
  void voice_out(std::vector<float> samples) override;
  std::expected<void, kova_agent::AgentError> set_microphone(bool on, kova_agent::OutgoingSender out) override;
  void screen_control(std::uint8_t stream, const kova_agent::ScreenControlKind& control) override;
  std::expected<void, kova_agent::AgentError> inject_input(const kova::v1::InputEvent& event) override;
  std::expected<void, kova_agent::AgentError> inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) override;
  void sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) override;
  void release_held_keys() override;
  std::expected<kova_agent::Bytes, kova_agent::AgentError> request(const kova_agent::AgentTask& task) override;
  std::expected<void, kova_agent::AgentError> system_audio(bool on, kova_agent::OutgoingSender out) override;
  void text_focus(kova_agent::OutgoingSender out) override;
  void cursor_shape(kova_agent::OutgoingSender out) override;
  void check_layout(kova_agent::OutgoingSender out) override;

 private:
  void record(std::string line);

  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<float> last_voice_;
  std::vector<kova_agent::StreamConfig> started_;
  std::optional<kova_agent::ConsoleSession> console_;
  kova_agent::PermissionState permissions_{true, true, std::nullopt};
  kova_agent::ScreenProbe probe_ = kova_agent::ScreenProbe::NotGranted;
  bool on_console_ = true;
  bool watch_armed_ = false;
  kova::v1::DisplayLayout displays_;
  std::map<std::uint8_t, std::deque<CaptureResult>> capture_results_;
  std::optional<std::string> inject_failure_;
  std::expected<kova_agent::Bytes, kova_agent::AgentError> request_result_;
  std::optional<std::string> audio_failure_;
  std::optional<std::string> microphone_failure_;
  std::shared_ptr<kova_rt::Notify> notify_;
};

}  // namespace kova_test
