// A display capture as the host services start it for a session: the
// request the session's display logic builds, the handle the session gets
// back, and the items that reach the session on the stream's queue.
//
// The daemon forwards the request to the agent that holds the console; the
// agent's encoded frames come back one queue item each, moved, never copied:
// a video stream's straight onto the session's media queue through the
// request's `FrameSink`, a screen stream's on the handle's own queue.
// Commands to the stream (see `DisplayStreamCommand`) travel on the handle's
// unbounded command queue; closing it, or sending `Stop`, ends the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/screen.kova.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/host/desktop_records.hpp"
#include "kova_session/media/display_stream_table.hpp"
#include "kova_session/media/media_input.hpp"

namespace kova_session {

// What the agent reported about a started video stream. Codec values are
// kova.v1 `Codec` values (1 H.264, 2 H.265, 3 AV1, 4 VP9); chroma 1 is 4:2:0,
// 2 is 4:4:4.
struct VideoStreamInfo {
  std::uint32_t codec = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t chroma = 0;
  std::uint32_t bit_depth = 8;
  bool hardware = false;
  bool resizable = false;
  std::string name;
  friend bool operator==(const VideoStreamInfo&, const VideoStreamInfo&) = default;
};

// A video capture: the codecs the viewer decodes, most preferred first.
struct VideoCaptureSource {
  std::vector<std::uint32_t> codecs;
  friend bool operator==(const VideoCaptureSource&, const VideoCaptureSource&) = default;
};
// A lossless screen capture under the viewer's screen capabilities.
struct ScreenCaptureSource {
  kova::v1::ScreenCaps caps;
};

class FrameSink;

struct DisplayStreamRequest {
  std::variant<VideoCaptureSource, ScreenCaptureSource> source;
  std::uint32_t display = 0;
  std::uint32_t epoch = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t bit_depth = 8;  // the highest bit depth the viewer decodes
  std::optional<PixelSize> encode_size;  // none: the display's own size
  // The session's id of the stream as the viewer sees it; copied into every
  // frame item so the session's video sender tells its streams apart.
  std::uint8_t frame_byte = 0;
  bool chroma_444 = false;   // prefer 4:4:4
  // The encoder may keep long-term reference frames for recoveries.
  bool long_term_references = true;
  bool low_latency = false;  // changed later by `stream_command::LowLatency`
  // Where a video stream's frames go (the session's media queue); none: the
  // session takes no frames and they are dropped.
  std::shared_ptr<FrameSink> frames;
};

// One encoded frame of a video stream. `stream` carries the request's
// `frame_byte`.
using VideoFrameItem = kova_flow::EncodedFrame;

// One lossless screen transaction of a screen stream.
struct TileTransaction {
  kova::v1::ScreenUpdateHeader header;
  std::vector<kova_flow::SharedBytes> tiles;  // in message order
  std::optional<kova::v1::ScreenReset> reset;
  std::uint64_t stamp = 0;
};

// Why a running stream ended, and the restarts of its encoder, written by
// the daemon's stream path and read by the session. Shared by the handle and
// the daemon's stream table.
class StreamCell {
 public:
  void set_end_reason(HostError reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
  }
  std::optional<HostError> end_reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  // The running stream's encoder started again (a new size or encoder under
  // the same codec, chroma and bit depth): its new description.
  void announce(VideoStreamInfo info) {
    std::lock_guard lock(mutex_);
    restarted_ = std::move(info);
    restarts_.fetch_add(1, std::memory_order_release);
  }
  // How many restarts were announced; cheap enough to read for every frame.
  std::uint64_t restarts() const { return restarts_.load(std::memory_order_acquire); }
  std::optional<VideoStreamInfo> restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<HostError> reason_;
  std::optional<VideoStreamInfo> restarted_;
  std::atomic<std::uint64_t> restarts_{0};
};

// Where one video stream's frames enter the session: its media queue, which
// the session loop reads itself (no task in between). The daemon's stream
// path holds the sink while the stream runs and hands each frame over
// without waiting; when it lets go of the sink (the stream ended, failed or
// was stopped) the session is told, with the reason in the sink's cell.
// Shared by the request and the daemon's stream table; thread-safe.
class FrameSink {
 public:
  // `ended` runs once, when the last holder lets go; it gets the cell's
  // reason.
  FrameSink(kova_rt::mpsc::Sender<MediaInput> queue, std::function<void(std::optional<HostError>)> ended)
      : queue_(std::move(queue)), ended_(std::move(ended)) {}
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;
  ~FrameSink() {
    if (ended_) ended_(cell_->end_reason());
  }

  // Hands one frame to the session without waiting: Full drops it (the
  // caller asks for a key frame), Closed once the session is gone.
  std::expected<void, kova_rt::TrySendError> try_send(VideoFrameItem frame) {
    auto r = queue_.try_send(MediaInput(std::move(frame)));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The same, waiting for room (a test's capture); false once closed.
  boost::asio::awaitable<bool> send(VideoFrameItem frame) {
    co_return (co_await queue_.send(MediaInput(std::move(frame)))).has_value();
  }
  // Why the stream ended, written by the stream path before it lets go.
  const std::shared_ptr<StreamCell>& cell() const { return cell_; }

 private:
  kova_rt::mpsc::Sender<MediaInput> queue_;
  std::function<void(std::optional<HostError>)> ended_;
  std::shared_ptr<StreamCell> cell_ = std::make_shared<StreamCell>();
};

// Queue size of a started screen stream's item queue.
inline constexpr std::size_t kTileQueue = 16;

struct DisplayStreamHandle {
  // The stream's items: nothing for a video stream (its frames go to the
  // request's sink), the transactions of a screen stream.
  std::variant<std::monostate, kova_rt::mpsc::Receiver<TileTransaction>> items;
  // The agent's description of a video stream; none for screen streams and
  // when the agent sent none.
  std::optional<VideoStreamInfo> info;
  StreamCommandSender commands;  // unbounded
  std::shared_ptr<StreamCell> cell;
};

}  // namespace kova_session
