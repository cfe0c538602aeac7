// A viewer's control messages (credits, acknowledgements, resets) and the
// capture's dirty rectangles are not ours: whatever order and content they
// come in, the screen path must neither crash nor read outside a frame.
// Each command: one byte of kind, then its bytes (a length byte first).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova_agent/screen.hpp"
#include "kova_rt/mpsc.hpp"

namespace {

namespace ipc = kova_wire::compact::ipc;
using namespace kova_agent::screen;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_agent::StreamConfig config;
  config.stream = 1;
  config.epoch = 1;
  config.fps = 60;
  ipc::ScreenLimits caps;
  caps.limit_1 = size > 0 ? data[0] % 3 : 1;
  caps.limit_7 = 4;
  config.screen = caps;
  auto [tx, rx] = kova_rt::mpsc::channel<kova_agent::AgentMessage>(8);
  ScreenPath path(config, 1, tx, [] { return Instant{}; });
  Instant now = Instant{} + std::chrono::hours(1);
  std::uint32_t w = 200, h = 130;
  std::vector<std::uint8_t> frame(std::size_t(w) * h * 4, 7);
  path.ingest_frame(frame, w * 4, w, h, std::nullopt, 0, now);

  std::size_t i = 1;
  const auto take = [&](std::size_t n) {
    std::vector<std::uint8_t> out(data + std::min(i, size), data + std::min(i + n, size));
    i += n;
    return out;
  };
  while (i < size) {
    const std::uint8_t kind = data[i++];
    const std::size_t len = i < size ? data[i++] : 0;
    std::vector<std::uint8_t> bytes = take(len);
    switch (kind % 6) {
      case 0: path.handle_control(ipc::ScreenCredit{bytes}, now); break;
      case 1: path.handle_control(ipc::ScreenAck{bytes}, now); break;
      case 2: path.handle_control(ipc::ScreenReset{bytes}, now); break;
      case 3: {
        // Rectangles of 4 signed 16-bit values each, anywhere.
        std::vector<Rect> rects;
        for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
          const auto v = [&](std::size_t o) { return std::int32_t(std::int16_t(bytes[k + o] | bytes[k + o + 1] << 8)); };
          rects.push_back(Rect{v(0), v(2), v(4), v(6)});
        }
        for (std::size_t k = 0; k < bytes.size(); ++k) frame[(k * 977) % frame.size()] = bytes[k];
        path.ingest_frame(frame, w * 4, w, h, std::span<const Rect>(rects), 0, now);
        break;
      }
      case 4:
        if (!bytes.empty() && bytes[0] < 8) {
          w = 64 + bytes[0] * 40;
          h = 64 + (bytes.size() > 1 ? bytes[1] % 8 : 0) * 30;
          frame.assign(std::size_t(w) * h * 4, bytes[0]);
          path.ingest_frame(frame, w * 4, w, h, std::nullopt, 0, now);
        }
        break;
      default:
        now += std::chrono::milliseconds(len);
        path.pump(now);
        while (rx.try_recv()) {
        }
    }
  }
  return 0;
}
