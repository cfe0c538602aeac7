#include "kova_flow/audio_writer.hpp"

#include <algorithm>
#include <span>

namespace kova_flow {

std::optional<std::vector<std::uint8_t>> write_audio_datagram(const AudioRecord& record,
                                                              std::size_t max_datagram) {
  constexpr std::size_t kMaxLength = 0xFFFF;
  std::size_t kept = std::min<std::size_t>(record.red.size(), 2);
  auto size_with = [&](std::size_t blocks) {
    std::size_t size = kAudioFixedSize + record.payload.size();
    for (std::size_t i = 0; i < blocks; ++i) size += kRedBlockHeadSize + record.red[i].data.size();
    return size;
  };
  // Dropping from the back keeps the previous frame, which repairs the most
  // common single loss.
  while (size_with(kept) > max_datagram) {
    if (kept == 0) return std::nullopt;
    --kept;
  }
  // The length fields are 16 bits; a longer payload cannot be described.
  if (record.payload.size() > kMaxLength) return std::nullopt;
  for (std::size_t i = 0; i < kept; ++i) {
    if (record.red[i].data.size() > kMaxLength) return std::nullopt;
  }
  return build_audio(record.flags, record.fields, record.payload,
                     std::span<const RedBlock>(record.red.data(), kept));
}

}  // namespace kova_flow
