// Cuts frames out of arbitrary bytes fed in arbitrary pieces and decodes each
// as a viewer control frame, as the control reader does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kova/v1/viewer_message.kova.hpp"
#include "kova_session/control/control_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits inside prefixes are reached.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  kova_session::StreamFrameReader reader(kova_session::kMaxControlFrame);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.append(input.subspan(at, std::min(piece, input.size() - at)));
    while (true) {
      auto frame = reader.next_frame();
      if (!frame || !*frame) break;
      if (!kova_session::decode_control_frame(**frame)) reader.set_failed();
    }
  }
  return 0;
}
