// The header and reset of a screen update as the daemon takes them from the
// agent: the first byte says whether a reset comes (bit 0) and the second its
// length; the reset's bytes follow, then the header's. Whatever decodes
// re-encodes to bytes that decode to the same message, and the header alone
// decides whether the update is kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kova_host/service/agent_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kova_wire::Profile;
  if (size < 2) return 0;
  kova_host::service::msg::ScreenUpdate update;
  std::size_t at = 2;
  if ((data[0] & 1) != 0) {
    const std::size_t length = std::min<std::size_t>(data[1], size - at);
    update.reset.emplace(data + at, data + at + length);
    at += length;
  }
  update.header.assign(data + at, data + size);

  const auto parts = kova_host::service::decode_screen_update(update);
  if (!parts) return 0;
  const auto again = kova::v1::ScreenUpdateHeader::decode(parts->header.encode(Profile::Strict), Profile::Strict);
  if (!again || !(*again == parts->header)) std::abort();
  if (parts->reset) {
    if (!update.reset) std::abort();
    const auto reset = kova::v1::ScreenReset::decode(parts->reset->encode(Profile::Strict), Profile::Strict);
    if (!reset || !(*reset == *parts->reset)) std::abort();
  }
  // The same header without its reset is kept all the same.
  auto bare = update;
  bare.reset.reset();
  if (!kova_host::service::decode_screen_update(bare)) std::abort();
  return 0;
}
