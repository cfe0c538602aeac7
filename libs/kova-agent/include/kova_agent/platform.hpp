// The agent's platform interface: everything the agent does to the machine.
//
// The message loop is the only caller. It calls some operations on its own
// task and runs others (capture starts, requests, the Screen Recording probe
// and the periodic "cursor", "watcher" and "layout check" jobs) on blocking
// threads, so an implementation is called concurrently and guards its own
// state. The object is shared by reference count and lives until the agent
// ends; the operations are declared in their fixed order. Operations that
// can fail answer an `AgentError`; the service reads its display text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/display.kova.fwd.hpp"
#include "kova/v1/input.kova.fwd.hpp"
#include "kova_agent/errors.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_rt/expected.hpp"

namespace kova_rt {
class Notify;
}

namespace kova_agent {

// The three permission values of `Hello` and `OsPermissions`. `microphone`:
// true authorised, false denied, absent when not yet asked or unknown.
struct PermissionState {
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// What the Screen Recording probe (a fresh process's preflight) answered.
enum class ScreenProbe : std::uint8_t { Granted, NotGranted, Unknown };

// A capture that did not start: the failure's text, and whether a missing
// macOS permission was the cause.
struct CaptureFailure {
  std::string text;
  bool permission = false;
  friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

// A capture that started answers the `StreamStarted` to send, of which the
// message loop fills in the stream key and the start number.
using CaptureResult = std::expected<StreamStarted, CaptureFailure>;

struct MaxSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MaxSize&, const MaxSize&) = default;
};

class AgentPlatform {
 public:
  virtual ~AgentPlatform() = default;

  // 0: the login session this process runs in, if one is found.
  virtual std::optional<ConsoleSession> console_session() = 0;
  // 1: the current permission state.
  virtual PermissionState permissions() = 0;
  // 2: asks a fresh process whether Screen Recording is granted (blocking).
  virtual ScreenProbe probe_screen_permission() = 0;
  // 3: whether this process's login session is on the console now.
  virtual bool session_on_console() = 0;
  // 4: starts watching the console; `notify` is signalled (from any thread) on
  // every change. True when the watch is armed.
  virtual bool start_console_watch(std::shared_ptr<kova_rt::Notify> notify) = 0;
  // 5: the display layout as it is published to viewers.
  virtual kova::v1::DisplayLayout displays() = 0;
  // 6: starts the capture of one stream (blocking); frames go to `out`.
  virtual CaptureResult start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) = 0;
  // 7: stops the stream with `stream`, running or not.
  virtual void stop_capture(std::uint8_t stream) = 0;
  // 8: puts changed display modes back and ends every running capture.
  virtual void restore_displays() = 0;
  // 9..14: controls of a running stream; a key without a running stream is
  // ignored.
  virtual void request_key_frame(std::uint8_t stream) = 0;
  virtual void recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) = 0;
  virtual void ack_long_term_ref(std::uint8_t stream, std::uint32_t token) = 0;
  virtual void update_capture(std::uint8_t stream, std::uint32_t first, std::uint32_t second) = 0;
  virtual void set_max_size(std::uint8_t stream, std::optional<MaxSize> size) = 0;
  virtual void set_stream_option(std::uint8_t stream, std::uint8_t low_latency) = 0;
  // 15: plays mono 48 kHz voice samples; an empty list stops playback.
  virtual void voice_out(std::vector<float> samples) = 0;
  // 16: turns the microphone capture on or off; chunks go to `out`.
  virtual std::expected<void, AgentError> set_microphone(bool on, OutgoingSender out) = 0;
  // 17: hands a viewer's control message to the lossless path of `stream`.
  virtual void screen_control(std::uint8_t stream, const ScreenControlKind& control) = 0;
  // 18, 19: input injection.
  virtual std::expected<void, AgentError> inject_input(const kova::v1::InputEvent& event) = 0;
  virtual std::expected<void, AgentError> inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) = 0;
  // 20: releases every held key and button not listed.
  virtual void sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) = 0;
  // 21: releases every held key and button.
  virtual void release_held_keys() = 0;
  // 22: one request of the service (blocking).
  virtual std::expected<Bytes, AgentError> request(const AgentTask& task) = 0;
  // 23: turns system audio capture on or off; chunks go to `out`.
  virtual std::expected<void, AgentError> system_audio(bool on, OutgoingSender out) = 0;
  // 24..26: the periodic jobs (blocking); they send their own messages.
  virtual void text_focus(OutgoingSender out) = 0;
  virtual void cursor_shape(OutgoingSender out) = 0;
  virtual void check_layout(OutgoingSender out) = 0;
};

}  // namespace kova_agent
