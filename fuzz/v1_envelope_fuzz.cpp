// Fuzz target for the session-protocol frames a viewer controls: the two
// control-stream envelopes, the header of a typed stream and the input batch
// that arrives in datagrams. The first byte
// picks the type; the rest is decoded in both profiles. Whatever decodes must
// re-encode to bytes that decode again and re-encode to the same bytes, and
// input the strict profile accepts must be accepted by the preserving one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"

namespace {

using kova_wire::Profile;

[[noreturn]] void fail(std::string_view type, const char* what) {
  std::fprintf(stderr, "v1_envelope: %.*s: %s\n", static_cast<int>(type.size()), type.data(), what);
  std::abort();
}

template <class M>
bool stable(std::string_view bytes, Profile profile) {
  auto first = M::decode(bytes, profile);
  if (!first) return false;
  const std::string once = first->encode(profile);
  if (once.size() != first->encoded_size(profile)) fail(M::kFullName, "encoded_size disagrees with encode");
  auto second = M::decode(once, profile);
  if (!second) fail(M::kFullName, "own encoding does not decode");
  if (second->encode(profile) != once) fail(M::kFullName, "re-encoding is not stable");
  (void)first->to_text();
  return true;
}

template <class M>
void check(std::string_view bytes) {
  const bool strict = stable<M>(bytes, Profile::Strict);
  const bool preserving = stable<M>(bytes, Profile::Preserving);
  if (strict && !preserving) fail(M::kFullName, "strict accepts what preserving refuses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check<kova::v1::ViewerMessage>(bytes); break;
    case 1: check<kova::v1::HostMessage>(bytes); break;
    case 2: check<kova::v1::InputBatch>(bytes); break;
    default: check<kova::v1::StreamOpen>(bytes); break;
  }
  return 0;
}
