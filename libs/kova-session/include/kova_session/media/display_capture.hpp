// A display capture as the host services start it for a session: the
// request the session's display logic builds, the handle the session gets
// back, and the items that reach the session on the stream's queue.
//
// The daemon forwards the request to the agent that holds the console; the
// agent's encoded frames come back one queue item each, moved, never copied.
// Commands to the stream (see `DisplayStreamCommand`) travel on the handle's
// unbounded command queue; closing it, or sending `Stop`, ends the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/v1/screen.kova.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/host/host_services.hpp"
#include "kova_session/media/display_service.hpp"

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

// Queue sizes of a started stream's item queue.
inline constexpr std::size_t kVideoFrameQueue = 4;
inline constexpr std::size_t kTileQueue = 16;

struct DisplayStreamHandle {
  // The stream's items: frames of a video stream, transactions of a screen
  // stream.
  std::variant<kova_rt::mpsc::Receiver<VideoFrameItem>, kova_rt::mpsc::Receiver<TileTransaction>> items;
  // The agent's description of a video stream; none for screen streams and
  // when the agent sent none.
  std::optional<VideoStreamInfo> info;
  StreamCommandSender commands;  // unbounded
  std::shared_ptr<StreamCell> cell;
};

}  // namespace kova_session
