// Decoders of the compact encoding take bytes from children, the broker and
// the grants file. Any input must decode or be refused without a crash or an
// allocation beyond what the input can hold; a value that decodes must encode
// back to the same bytes or to a canonical form that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_wire/compact/broker.hpp"
#include "kova_wire/compact/codec.hpp"
#include "kova_wire/compact/grant_record.hpp"

namespace {

using namespace kova_wire::compact;

// A schema that reaches every column kind and nesting.
struct Inner {
  std::int16_t small = 0;
  std::int32_t signed_value = 0;
  std::vector<float> floats;
  std::array<std::uint8_t, 4> fixed{};
  bool operator==(const Inner&) const = default;
};
KOVA_COMPACT_RECORD(Inner, small, signed_value, floats, fixed)

struct Outer {
  std::uint8_t byte = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::optional<std::uint64_t> u64;
  std::vector<std::string> texts;
  std::vector<Bytes> blobs;
  std::expected<Inner, std::string> result;
  bool operator==(const Outer&) const = default;
};
KOVA_COMPACT_RECORD(Outer, byte, u16, u32, u64, texts, blobs, result)

using Message = std::variant<std::monostate, Outer, std::vector<Inner>, bool, std::uint64_t, std::vector<std::int16_t>,
                             std::vector<std::uint64_t>, std::monostate, std::monostate, std::monostate, std::monostate,
                             std::monostate, std::monostate, std::monostate, std::monostate, std::monostate,
                             std::monostate, Bytes>;

template <class T>
void check(std::span<const std::uint8_t> bytes) {
  auto value = decode<T>(bytes);
  if (!value) return;
  const Bytes again = encode(*value);
  auto round = decode<T>(again);
  if (!round) __builtin_trap();
  // Floats compare by bit pattern through the re-encoding, not by value (NaN).
  if (encode(*round) != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check<Message>(bytes); break;
    case 1: check<std::vector<GrantRecord>>(bytes); break;
    case 2: check<BrokerReply>(bytes); break;
    default: check<BrokerRequest>(bytes); break;
  }
  return 0;
}
