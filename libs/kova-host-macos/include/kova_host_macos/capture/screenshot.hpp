// Screenshots (module `kova_host_macos::screenshot`): one still picture of a
// display as a PNG, taken from the first raw frame of a short-lived capture
// stream that leaves the host application's windows out and draws the cursor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/platform_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_macos::capture {
class CaptureBackend;
}

namespace kova_host_macos::screenshot {

using Result = std::expected<std::vector<std::uint8_t>, AgentError>;

// The channel for the one result between the sink and the waiting request.
class ResultChannel {
 public:
  void send(Result result);
  // None when nothing came before `deadline`.
  std::optional<Result> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> value_;
};

// Shared by the sink and the request: the sender, taken out by the first
// frame that counts, so later frames do nothing.
struct ResultSlot {
  std::mutex mu;
  std::shared_ptr<ResultChannel> sender;
};

// The sink's `on_frame`: a frame with raw BGRA pixels becomes the PNG (alpha
// 255) or "screenshot buffer too small"; frames without raw pixels wait for a
// later one.
void capture_png(ResultSlot& slot, const capture::CapturedFrame& frame);

class ScreenshotSink final : public capture::StreamSink {
 public:
  explicit ScreenshotSink(std::shared_ptr<ResultSlot> slot) : slot_(std::move(slot)) {}
  void on_frame(const capture::CapturedFrame& frame) override { capture_png(*slot_, frame); }
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {}
  std::expected<void, MacError> on_stopped(const MacError& error) override { return std::unexpected(error); }

 private:
  std::shared_ptr<ResultSlot> slot_;
};

// The PNG of `display` (the main display when no active display has that id);
// "no display" without displays, the capture start's text, "timed out" when
// no frame came within `deadline`. The stream is stopped in every case.
// Blocks the calling thread.
[[nodiscard]] Result take_screenshot(std::shared_ptr<capture::CaptureBackend> backend,
                                     std::shared_ptr<display::DisplayPort> displays, std::uint32_t display,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace kova_host_macos::screenshot
