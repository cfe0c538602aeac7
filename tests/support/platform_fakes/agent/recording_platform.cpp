/*
 * Records each platform call as a line of text and answers it from values the test set beforehand.
 * An operation first writes its line through record(), then takes the lock again to store an
 * argument or read its scripted answer. Most answers stay in force until they are set again, but
 * capture results are queued per stream and used once each. Failing calls are recorded just like
 * successful ones, and the senders passed in are ignored.
 */
#include "kova_test/recording_platform.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kova/v1/input.kova.hpp"

namespace kova_test {

using namespace kova_agent;

// Takes the lock itself, and std::mutex is not recursive, so callers must record before they lock.
void RecordingPlatform::record(std::string line) {
  std::lock_guard lock(m_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingPlatform::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

// Matches plain text, not whole words: "stop_capture 1" also finds "stop_capture 12". An empty
// prefix returns every line.
std::vector<std::string> RecordingPlatform::calls_of(std::string_view prefix) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

// Clears the lines only; started configurations, the last voice samples and scripted answers
// remain.
void RecordingPlatform::clear_calls() {
  std::lock_guard lock(m_);
  calls_.clear();
}

std::vector<float> RecordingPlatform::last_voice() const {
  std::lock_guard lock(m_);
  return last_voice_;
}

std::vector<StreamConfig> RecordingPlatform::started() const {
  std::lock_guard lock(m_);
  return started_;
}

void RecordingPlatform::set_console_session(std::optional<ConsoleSession> s) {
  std::lock_guard lock(m_);
  console_ = std::move(s);
}
void RecordingPlatform::set_permissions(PermissionState p) {
  std::lock_guard lock(m_);
  permissions_ = p;
}
void RecordingPlatform::set_probe(ScreenProbe p) {
  std::lock_guard lock(m_);
  probe_ = p;
}
void RecordingPlatform::set_on_console(bool on) {
  std::lock_guard lock(m_);
  on_console_ = on;
}
// Sets only what start_console_watch() returns; the notifier is kept either way.
void RecordingPlatform::set_watch_armed(bool armed) {
  std::lock_guard lock(m_);
  watch_armed_ = armed;
}
void RecordingPlatform::set_displays(kova::v1::DisplayLayout layout) {
  std::lock_guard lock(m_);
  displays_ = std::move(layout);
}
// Queues one answer for one start on this stream; answers come out in the order they were pushed.
void RecordingPlatform::push_capture_result(std::uint8_t stream, CaptureResult r) {
  std::lock_guard lock(m_);
  capture_results_[stream].push_back(std::move(r));
}
// Shared by inject_input() and inject_pointer(). The failure repeats on every call until it is set
// to no value.
void RecordingPlatform::set_inject_failure(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  inject_failure_ = std::move(text);
}
// Answers every later request, whatever its task. Until it is set, a request succeeds with empty
// bytes.
void RecordingPlatform::set_request_result(std::expected<Bytes, AgentError> r) {
  std::lock_guard lock(m_);
  request_result_ = std::move(r);
}
void RecordingPlatform::set_audio_failure(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  audio_failure_ = std::move(text);
}
void RecordingPlatform::set_microphone_failure(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  microphone_failure_ = std::move(text);
}
// Null until start_console_watch() has been called with a notifier; the test then shares it with
// the loop.
std::shared_ptr<kova_rt::Notify> RecordingPlatform::console_notify() const {
  std::lock_guard lock(m_);
  return notify_;
}

// AgentPlatform

std::optional<ConsoleSession> RecordingPlatform::console_session() {
  record("console_session");
  std::lock_guard lock(m_);
  return console_;
}

PermissionState RecordingPlatform::permissions() {
  record("permissions");
  std::lock_guard lock(m_);
  return permissions_;
}

ScreenProbe RecordingPlatform::probe_screen_permission() {
  record("probe_screen_permission");
  std::lock_guard lock(m_);
  return probe_;
}

bool RecordingPlatform::session_on_console() {
  record("session_on_console");
  std::lock_guard lock(m_);
  return on_console_;
}

bool RecordingPlatform::start_console_watch(std::shared_ptr<kova_rt::Notify> notify) {
  record("start_console_watch");
  std::lock_guard lock(m_);
  notify_ = std::move(notify);
  return watch_armed_;
}

kova::v1::DisplayLayout RecordingPlatform::displays() {
  record("displays");
  std::lock_guard lock(m_);
  return displays_;
}

// The lease is kept only in the recorded line, the full configuration only in started(). Both are
// stored before the answer is chosen, so refused starts appear too.
CaptureResult RecordingPlatform::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender) {
  // Names every field of the configuration, so adding or removing one stops this from compiling
  // until it is looked at again.
  const auto& [stream, start, display, codecs, fps, size, bitrate, p444, depth, ltr, low, tiles] = config;
  (void)display, (void)codecs, (void)fps, (void)size, (void)bitrate, (void)p444, (void)depth, (void)ltr, (void)low,
      (void)tiles;
  record(fmt::format("start_capture {} {} {}", stream, start, lease));
  std::lock_guard lock(m_);
  started_.push_back(config);
  auto& script = capture_results_[stream];
  // With two results pushed for stream 3, its first two starts take them and the third gets this
  // 1280 by 720 default. Other streams are unaffected.
  if (script.empty()) return kova_agent::StreamStarted{0, 0, 1, 1, 8, false, 1280, 720, "recorded", false};
  // Move the answer out before the pop destroys its place in the queue.
  CaptureResult r = std::move(script.front());
  script.pop_front();
  return r;
}

// fmt prints an 8-bit unsigned integer as a number, so stream 3 gives "stop_capture 3" and not a
// control character.
void RecordingPlatform::stop_capture(std::uint8_t stream) { record(fmt::format("stop_capture {}", stream)); }
void RecordingPlatform::restore_displays() { record("restore_displays"); }
void RecordingPlatform::request_key_frame(std::uint8_t stream) {
  record(fmt::format("request_key_frame {}", stream));
}
void RecordingPlatform::recover_stream(std::uint8_t stream, std::uint32_t ref) {
  record(fmt::format("recover_stream {} {}", stream, ref));
}
void RecordingPlatform::ack_long_term_ref(std::uint8_t stream, std::uint32_t token) {
  record(fmt::format("ack_long_term_ref {} {}", stream, token));
}
void RecordingPlatform::update_capture(std::uint8_t stream, std::uint32_t first, std::uint32_t second) {
  record(fmt::format("update_capture {} {} {}", stream, first, second));
}
void RecordingPlatform::set_max_size(std::uint8_t stream, std::optional<MaxSize> size) {
  // Gives "set_max_size 3 1920x1080", or "set_max_size 3 none" when the limit is lifted.
  record(size ? fmt::format("set_max_size {} {}x{}", stream, size->width, size->height)
              : fmt::format("set_max_size {} none", stream));
}
void RecordingPlatform::set_stream_option(std::uint8_t stream, std::uint8_t low_latency) {
  record(fmt::format("set_stream_option {} {}", stream, low_latency));
}
void RecordingPlatform::voice_out(std::vector<float> samples) {
  // The line holds only the sample count, read before the samples are moved away below;
  // last_voice() has the samples of the latest call.
  record(fmt::format("voice_out {}", samples.size()));
  std::lock_guard lock(m_);
  last_voice_ = std::move(samples);
}
std::expected<void, kova_agent::AgentError> RecordingPlatform::set_microphone(bool on, OutgoingSender) {
  // The flag prints as "true" or "false".
  record(fmt::format("set_microphone {}", on));
  std::lock_guard lock(m_);
  if (microphone_failure_) return std::unexpected(AgentError::failed(*microphone_failure_));
  return {};
}
void RecordingPlatform::screen_control(std::uint8_t stream, const ScreenControlKind& control) {
  // Only the index of the control's kind is recorded, not its contents.
  record(fmt::format("screen_control {} {}", stream, control.index()));
}
std::expected<void, kova_agent::AgentError> RecordingPlatform::inject_input(const kova::v1::InputEvent& event) {
  // Identifies the event by its sequence number alone; a test that checks the content needs
  // another way to see it.
  record(fmt::format("inject_input {}", event.seq()));
  std::lock_guard lock(m_);
  if (inject_failure_) return std::unexpected(AgentError::failed(*inject_failure_));
  return {};
}
std::expected<void, kova_agent::AgentError> RecordingPlatform::inject_pointer(std::int32_t x, std::int32_t y,
                                                                  std::uint32_t buttons) {
  record(fmt::format("inject_pointer {} {} {}", x, y, buttons));
  std::lock_guard lock(m_);
  if (inject_failure_) return std::unexpected(AgentError::failed(*inject_failure_));
  return {};
}
void RecordingPlatform::sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) {
  // Keys 4 and 7 with no buttons give "sync_held_keys [4,7] 0", and no keys give "[]". The order
  // is the caller's.
  record(fmt::format("sync_held_keys [{}] {}", fmt::join(keys, ","), buttons));
}
void RecordingPlatform::release_held_keys() { record("release_held_keys"); }
std::expected<Bytes, AgentError> RecordingPlatform::request(const AgentTask& task) {
  // As with screen controls, the line tells which kind of task was asked for but not its fields.
  record(fmt::format("request {}", task.index()));
  std::lock_guard lock(m_);
  return request_result_;
}
std::expected<void, kova_agent::AgentError> RecordingPlatform::system_audio(bool on, OutgoingSender) {
  record(fmt::format("system_audio {}", on));
  std::lock_guard lock(m_);
  // Fails both switching on and switching off while a text is set.
  if (audio_failure_) return std::unexpected(AgentError::failed(*audio_failure_));
  return {};
}
void RecordingPlatform::text_focus(OutgoingSender) { record("text_focus"); }
void RecordingPlatform::cursor_shape(OutgoingSender) { record("cursor_shape"); }
void RecordingPlatform::check_layout(OutgoingSender) { record("check_layout"); }

}  // namespace kova_test
