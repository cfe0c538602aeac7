// A key-rotation record arrives inside a viewer's device certificate. Any
// input must decode or be refused without a crash; a record that decodes
// must survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kova_trust/credentials/key_rotation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kova_trust::KeyRotationBody;
  auto body = KeyRotationBody::decode({data, size});
  if (!body) return 0;
  const auto encoded = body->encode();
  auto again = KeyRotationBody::decode(encoded);
  if (!again || again->encode() != encoded || again->device_id != body->device_id ||
      again->generation != body->generation || again->directory_key_id != body->directory_key_id) {
    std::abort();
  }
  return 0;
}
