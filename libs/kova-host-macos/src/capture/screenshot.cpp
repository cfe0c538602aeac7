/*
 * Takes one still picture as a PNG by running a short capture stream. take_screenshot starts the
 * stream and waits on a ResultChannel; capture_png takes the sender out of the shared ResultSlot
 * for the first raw frame, encodes that frame and sends the result. The stream is stopped before
 * the caller gets the picture, an error or a timeout.
 */
#include "kova_host_macos/capture/screenshot.hpp"

#include <algorithm>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/png.hpp"

namespace kova_host_macos::screenshot {

// Keeps the first result until it is fetched.
void ResultChannel::send(Result result) {
  std::lock_guard lock(mu_);
  if (!value_) value_.emplace(std::move(result));
  cv_.notify_all();
}

std::optional<Result> ResultChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
  std::optional<Result> out = std::move(value_);
  // Moving from an optional leaves it engaged, so it is reset to make the channel empty again.
  value_.reset();
  return out;
}

void capture_png(ResultSlot& slot, const capture::CapturedFrame& frame) {
  const auto* raw = std::get_if<capture::RawPixels>(&frame.pixels);
  // A frame without raw pixels leaves the sender in place, so a later frame can still answer.
  if (raw == nullptr) return;
  std::shared_ptr<ResultChannel> sender;
  {
    std::lock_guard lock(slot.mu);
    // Taking the sender under the lock lets one frame answer; later frames find none and return.
    // Encoding happens after the lock is released.
    sender = std::move(slot.sender);
    slot.sender.reset();
  }
  if (!sender) return;

  const std::uint64_t w = frame.width, h = frame.height, stride = raw->bytes_per_row;
  // The last row needs no padding: 3 × 2 pixels with a stride of 16 need 12 + 16 = 28 bytes.
  if (w == 0 || h == 0 || stride < 4 * w || raw->data == nullptr || raw->length < 4 * w + (h - 1) * stride) {
    sender->send(std::unexpected(AgentError::failed("screenshot buffer too small")));
    return;
  }
  std::vector<std::uint8_t> rgba(4 * w * h);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* src = raw->data + y * stride;
    std::uint8_t* dst = rgba.data() + y * 4 * w;
    for (std::uint64_t x = 0; x < w; ++x, src += 4, dst += 4) {
      // BGRA to RGBA, with alpha forced to opaque; row padding is left behind.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  auto png = png::encode_rgba(frame.width, frame.height, rgba);
  if (!png) {
    sender->send(std::unexpected(AgentError::failed(std::move(png.error()))));
    return;
  }
  sender->send(std::move(*png));
}

Result take_screenshot(std::shared_ptr<capture::CaptureBackend> backend,
                       std::shared_ptr<display::DisplayPort> displays, std::uint32_t display,
                       std::chrono::milliseconds deadline) {
  const auto active = display::active_displays(*displays);
  auto chosen = std::find_if(active.begin(), active.end(),
                             [&](const display::ActiveDisplay& d) { return d.display_id == display; });
  // An unknown display id falls back to the main display.
  if (chosen == active.end())
    chosen = std::find_if(active.begin(), active.end(), [](const display::ActiveDisplay& d) { return d.main; });
  if (chosen == active.end()) return std::unexpected(AgentError::failed("no display"));

  auto channel = std::make_shared<ResultChannel>();
  auto slot = std::make_shared<ResultSlot>();
  slot->sender = channel;

  capture::CaptureStream stream(std::move(backend), std::move(displays), {"io.orvane.kova.host"}, 3, false);
  capture::CaptureConfig config;
  config.fit = 0;
  config.display = chosen->display_id;
  config.frame_rate = 10;
  config.shows_cursor = true;
  config.captures_audio = false;
  // With video off, the stream delivers BGRA as RawPixels, the one form capture_png accepts.
  config.video = false;
  if (auto started = capture::start_stream(stream, config, std::make_unique<ScreenshotSink>(slot)); !started)
    return std::unexpected(AgentError::failed(started.error().text()));

  // The deadline counts from here, so the time spent starting the stream comes on top of it.
  auto result = channel->wait_until(std::chrono::steady_clock::now() + deadline);
  capture::stop_stream(stream);
  if (!result) return std::unexpected(AgentError::timed_out());
  return std::move(*result);
}

}  // namespace kova_host_macos::screenshot
