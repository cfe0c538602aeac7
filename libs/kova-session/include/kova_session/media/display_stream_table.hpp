// The session's table of running display streams, with the commands a
// stream takes and the display starts still pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kova/v1/display.kova.fwd.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/host/display_service.hpp"
#include "kova_session/media/video_rate_window.hpp"

namespace kova_session {

class StreamCell;

// Commands posted to a running display stream, in the order the daemon
// numbers them; each goes on to the agent that holds the console.
namespace stream_command {
struct KeyFrame {
  friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};
// Recover from the long-term reference frame `frame` the viewer holds.
struct Recover {
  std::uint32_t frame = 0;
  friend bool operator==(const Recover&, const Recover&) = default;
};
// The viewer received the long-term reference frame `frame`.
struct AckLongTermRef {
  std::uint32_t frame = 0;
  friend bool operator==(const AckLongTermRef&, const AckLongTermRef&) = default;
};
// The stream's bit rate and frame-rate ceiling.
struct SetRate {
  std::uint32_t bps = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const SetRate&, const SetRate&) = default;
};
// A new encode size bound; none: the display's own size.
struct Resize {
  std::optional<PixelSize> max_size;
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct LowLatency {
  bool on = false;
  friend bool operator==(const LowLatency&, const LowLatency&) = default;
};
// The viewer's acknowledgement, credit and reset of a tiles stream, passed on
// as the encoded kova.v1 message.
struct ScreenAck {
  std::vector<std::uint8_t> message;
  friend bool operator==(const ScreenAck&, const ScreenAck&) = default;
};
struct ScreenCredit {
  std::vector<std::uint8_t> message;
  friend bool operator==(const ScreenCredit&, const ScreenCredit&) = default;
};
struct ScreenReset {
  std::vector<std::uint8_t> message;
  friend bool operator==(const ScreenReset&, const ScreenReset&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace stream_command

using DisplayStreamCommand =
    std::variant<stream_command::KeyFrame, stream_command::Recover, stream_command::AckLongTermRef,
                 stream_command::SetRate, stream_command::Resize, stream_command::LowLatency,
                 stream_command::ScreenAck, stream_command::ScreenCredit, stream_command::ScreenReset,
                 stream_command::Stop>;
using StreamCommandSender = kova_rt::mpsc::Sender<DisplayStreamCommand>;

// One running display stream of the session.
struct DisplayStreamEntry {
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
  bool tiles = false;        // tiles mode rather than video
  bool low_latency = false;  // the value last sent to the stream
  bool change_pending = false;  // a mode switch or restart is under way
  std::optional<StreamCommandSender> commands;  // none: the stream takes no commands
  // The target last sent to the stream; cleared so the next one goes out.
  std::optional<stream_command::SetRate> last_target;
  // The viewer's shown size of this display, if it reported one.
  std::optional<PixelSize> viewport;
  bool stopped = false;
  // A state update the stream posted for itself, sent on by the session.
  std::optional<DisplayStreamCommand> pending_update;

  // How the encode size was chosen.
  enum class SizeMode : std::uint8_t { Native = 0, Scaled = 1, Tiles = 2 };

  // Pixel count of the current encode size: the stream's weight when the
  // session's bit rate is shared out.
  std::uint64_t pixels = 1;
  // The stream's current bit-rate share, read by its bit-rate check.
  std::shared_ptr<std::atomic<std::uint32_t>> target = std::make_shared<std::atomic<std::uint32_t>>(0);
  // A video stream's bit rate without key frames, kept only with adaptive
  // display configured.
  std::optional<VideoRateWindow> rates;
  // Frames taken before the start was answered, sent once it is announced.
  std::vector<kova_flow::EncodedFrame> early_frames;
  std::uint32_t epoch = 0;
  PixelSize capture;  // the display's size when the stream was planned or last re-laid out
  SizeMode size_mode = SizeMode::Native;
  PixelSize scaled;   // the target of the scaled mode
  bool live_resize = false;  // the encode size changes in place
  std::optional<kova_rt::Instant> last_resize;
  // The stream's feed task (a screen stream's writer); aborted when the
  // stream stops.
  kova_rt::JoinHandle<void> task;
  // What the daemon keeps of the stream: its end reason and the restarts
  // of its encoder; `announced` counts the restarts the viewer was told.
  std::shared_ptr<StreamCell> cell;
  std::uint64_t announced = 0;
  // A second stream of the same display, closed with this one.
  struct Companion {
    StreamCommandSender commands;
    kova_rt::JoinHandle<void> task;
    std::uint8_t stream = 0;
  };
  std::optional<Companion> companion;
};

// A display whose stream start has been asked for and not yet answered.
struct PendingDisplayStart {
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
  std::uint64_t pixels = 1;             // of the planned encode size
  std::optional<PixelSize> scaled;      // the encode size when scaled to a viewport
  // A mode switch: the display's running stream stays until this start
  // completes, so this entry is left out of every pixel sum.
  bool switching = false;
  std::uint8_t replaces = 0;  // for a switching start: the stream it replaces
  bool restart = false;       // a restart for a new encode size
  bool low_latency = false;
  bool tiles = false;
  std::uint32_t epoch = 0;
  // Frames that reached the loop before the start was answered (the stream
  // is announced to the viewer first); at most kEarlyFrames.
  std::vector<kova_flow::EncodedFrame> early_frames;
};
inline constexpr std::size_t kEarlyFrames = 16;

struct DisplayStreamTable {
  std::vector<DisplayStreamEntry> entries;  // in start order
  std::vector<PendingDisplayStart> pending_starts;
  std::uint8_t next_stream_id = 0;  // the next stream id to try
  std::uint32_t stream_epoch = 1;   // each start takes it, then it counts up
  std::uint32_t layout_generation = 0;  // of the last layout applied

  DisplayStreamEntry* find(std::uint32_t display) {
    for (auto& e : entries) {
      if (e.display == display) return &e;
    }
    return nullptr;
  }
  DisplayStreamEntry* find_stream(std::uint8_t stream) {
    for (auto& e : entries) {
      if (e.stream == stream) return &e;
    }
    return nullptr;
  }
  bool start_pending(std::uint32_t display) const {
    for (const auto& p : pending_starts) {
      if (p.display == display) return true;
    }
    return false;
  }
};

// Posts `command` to the entry's stream; dropped when the stream has no
// channel or its task has gone.
inline void send_stream_command(DisplayStreamEntry& entry, DisplayStreamCommand command) {
  if (entry.commands) (void)entry.commands->try_send(std::move(command));
}

}  // namespace kova_session
