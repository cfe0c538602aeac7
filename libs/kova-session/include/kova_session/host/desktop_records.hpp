// The records a session and its desktop exchange: the desktop's error, the
// input, audio and clipboard records it takes and gives, the terminals and
// the worker link it opens (the desktop itself is in desktop.hpp).
#pragma once

#include <cstdint>
#include "kova_rt/expected.hpp"
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/command.kova.fwd.hpp"
#include "kova/v1/display.kova.fwd.hpp"
#include "kova/v1/input.kova.fwd.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/mpsc.hpp"

namespace kova_session {

// The error of a session's desktop and of its display and audio streams.
// Kinds keep their numbers: the display-stream end reasons quote them.
class HostError {
 public:
  enum class Kind : std::uint8_t {
    NoConsoleUser = 0,
    PermissionDenied = 1,
    Unsupported = 2,  // carries what is unsupported
    Busy = 3,
    NotFound = 4,
    TimedOut = 5,
    Message = 6,  // carries the whole text
    OsPermissionMissing = 7,  // carries the missing permission
    NotImplemented = 8,
  };

  HostError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The text shown to the viewer and written to logs.
  std::string display() const;

  friend bool operator==(const HostError&, const HostError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Why the console user's agent did not take a batch of input.
enum class InputError : std::uint8_t {
  Unavailable,  // "unavailable": no agent can take it
  Refused,      // "refused": the agent refused it
};
std::string_view input_error_text(InputError error);

// How a terminal's process ended, or what went wrong with it.
struct TerminalExited {
  std::int32_t status = 0;
};
struct TerminalFailed {
  std::string text;
};
using TerminalNotice = std::variant<TerminalExited, TerminalFailed>;

// A running terminal as the terminal service hands it over. Dropping it, or
// closing its command queue, ends the terminal.
struct OpenedTerminal {
  // The terminal's output in arrival order; closed at end of output.
  kova_rt::mpsc::Receiver<std::vector<std::uint8_t>> output;
  // Keystrokes and pasted bytes for the terminal.
  kova_rt::mpsc::Sender<std::vector<std::uint8_t>> input;
  // Resize and close requests (unbounded).
  kova_rt::mpsc::Sender<kova::v1::TerminalCommand> commands;
  kova_rt::mpsc::Receiver<TerminalNotice> notices;
};

// A block of captured audio, the host's system audio or its microphone:
// interleaved 32-bit float PCM at 48 kHz, its channel count and the capture
// time of its first sample. The samples are shared and never change, so
// every session that listens to a capture holds the one copy of each block.
struct AudioBlock {
  std::shared_ptr<const std::vector<float>> samples;
  std::uint16_t channels = 1;
  std::uint64_t capture_us = 0;
};
// A feed of audio blocks; it ends when its producer closes it.
using AudioFeed = kova_rt::mpsc::Receiver<AudioBlock>;

// One clipboard format and its data.
struct ClipboardEntry {
  std::string format;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
};
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A block of the host's microphone on its way into a voice call: the audio
// stream it is for and the voice capture it came from.
struct MicChunk {
  std::uint8_t stream = 0;
  std::uint32_t lease = 0;
  AudioBlock block;
};
using MicReceiver = kova_rt::mpsc::Receiver<MicChunk>;

// The session user's worker as a session reaches it.
class WorkerLink {
 public:
  virtual ~WorkerLink() = default;
  virtual boost::asio::awaitable<std::expected<OpenedTerminal, HostError>> open_terminal(
      std::uint32_t terminal, kova::v1::TerminalOpen request) = 0;
};

struct DisplayStreamRequest;
struct DisplayStreamHandle;
class FileWorker;

// The absolute pointer state that goes with a batch of input: where the
// pointer is, which buttons the host holds, and the viewer's pointer seq.
struct InputPointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t buttons = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const InputPointer&, const InputPointer&) = default;
};

// One input event encoded as a kova.v1 `InputEvent`: the viewer's own bytes
// where the viewer sent the event, handed to the agent as they are.
using EncodedInputEvent = std::vector<std::uint8_t>;

}  // namespace kova_session
