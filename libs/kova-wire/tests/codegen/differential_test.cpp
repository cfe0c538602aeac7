// Our codec against libprotobuf's classes for the same schema, on hand-picked
// inputs and on many seeded random ones built from the schema (mostly
// well-formed fields, some with the wrong wire type, unknown numbers, groups,
// invalid UTF-8, and byte-level damage).
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "differential.hpp"
#include "kova/test/v1/all_kinds.kova.hpp"
#include "kova/test/v1/all_kinds.pb.h"
#include "test_support.hpp"

namespace {

namespace pb = google::protobuf;
using kova_wire_test::compare;
using kova_wire_test::unhex;

// Random wire-format input for a message type, driven by its descriptor.
class InputGen {
 public:
  explicit InputGen(std::uint64_t seed) : rng_(seed) {}

  // Concatenates up to six random fields, or up to two once depth passes 3. Depth has no fixed
  // limit. The recursion through value() dies out because those deep messages average one field
  // each, and only some fields nest.
  std::string message(const pb::Descriptor* d, int depth) {
    std::string out;
    const int fields = static_cast<int>(pick(depth > 3 ? 3 : 7));
    for (int i = 0; i < fields; ++i) field(out, d, depth);
    return out;
  }

  // Damage at the byte level: truncate, flip, insert or delete.
  void damage(std::string& s) {
    // Without this return, pick(0) would give index 0 into a string that has no byte there.
    if (s.empty()) return;
    switch (pick(4)) {
      // The new length is at most size - 1, so at least one byte goes.
      case 0: s.resize(pick(s.size())); break;
      // The mask runs from 1 to 255 and is never zero, so the chosen byte really changes.
      case 1: s[pick(s.size())] ^= static_cast<char>(1 + pick(255)); break;
      // size + 1 positions, so that the byte can also land after the last one.
      case 2: s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256))); break;
      default: s.erase(pick(s.size()), 1); break;
    }
  }

  // Returns a number from 0 to n - 1, and 0 for n == 0, where the modulo would be undefined. A
  // plain modulo keeps the sequence for a seed the same on every standard library, which the
  // standard distributions do not promise.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  // Writes seven bits per byte, lowest group first, with the top bit set on each byte but the
  // last. For 300 the loop writes AC (2C with the top bit), and the remaining 2 follows as 02.
  static void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  static void tag(std::string& out, std::uint32_t number, std::uint32_t type) { varint(out, (number << 3) | type); }
  static void len(std::string& out, const std::string& body) {
    varint(out, body.size());
    out += body;
  }

  // Mixes sizes on purpose: flags, values around the step from one byte to two, random bit widths,
  // small negatives and full 64-bit numbers. A negative such as -1 is sign-extended to 64 bits and
  // so takes ten bytes.
  std::uint64_t random_varint() {
    switch (pick(5)) {
      case 0: return pick(2);
      case 1: return pick(300);
      case 2: return rng_() >> pick(64);
      case 3: return static_cast<std::uint64_t>(-static_cast<std::int64_t>(pick(1000)));
      default: return rng_();
    }
  }

  std::string random_text() {
    static const char* pieces[] = {"a", "kova", "", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80", " ", "\x00"};
    std::string s;
    const std::uint64_t n = pick(4);
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[pick(8)];
    if (pick(12) == 0) {  // not UTF-8 (overlong, surrogate, stray continuation, too high)
      static const char* bad[] = {"\xc0\x80", "\xed\xa0\x80", "\x80", "\xf4\x90\x80\x80", "\xe2\x9c"};
      // The last entry is a three-byte character cut after two bytes. Nothing is appended after
      // it, so it stays incomplete.
      s += bad[pick(5)];
    }
    return s;
  }

  std::string random_bytes() {
    std::string s;
    const std::uint64_t n = pick(6);
    for (std::uint64_t i = 0; i < n; ++i) s += static_cast<char>(pick(256));
    return s;
  }

  // A value of wire type `type` with no particular meaning.
  void any_value(std::string& out, std::uint32_t number, std::uint32_t type, int depth) {
    // Writes only the payload, since the caller has already written the tag. For a group (type 3)
    // the payload includes the closing tag.
    switch (type) {
      case 0: varint(out, random_varint()); break;
      case 1: out += std::string(8, static_cast<char>(pick(256))); break;
      case 2: len(out, random_bytes()); break;
      case 3: {
        if (depth < 4) {
          const std::uint64_t n = pick(3);
          for (std::uint64_t i = 0; i < n; ++i) {
            // Type 3 is missing from this list, so a group made here never holds another group.
            const auto t = static_cast<std::uint32_t>(std::array<int, 4>{0, 1, 2, 5}[pick(4)]);
            const auto num = static_cast<std::uint32_t>(1 + pick(40));
            tag(out, num, t);
            any_value(out, num, t, depth + 1);
          }
        }
        // The end tag has to repeat the number of the start tag, or the group would be malformed.
        tag(out, number, 4);
        break;
      }
      default: out += std::string(4, static_cast<char>(pick(256))); break;
    }
  }

  // Writes a payload that fits the declared type, without a tag, so that field() can use it both
  // for a single value and for the entries of a packed list.
  void value(std::string& out, const pb::FieldDescriptor* f, int depth) {
    using FD = pb::FieldDescriptor;
    switch (f->type()) {
      case FD::TYPE_STRING: len(out, random_text()); break;
      case FD::TYPE_BYTES: len(out, random_bytes()); break;
      case FD::TYPE_MESSAGE: len(out, message(f->message_type(), depth + 1)); break;
      case FD::TYPE_FIXED32:
      case FD::TYPE_SFIXED32:
      case FD::TYPE_FLOAT: {
        // Little-endian bit patterns: as floats the first three are -0.0, a quiet NaN and +0.0.
        // They contain zero bytes, hence the explicit length 4 below.
        static const char* special[] = {"\x00\x00\x00\x80", "\x00\x00\xc0\x7f", "\x00\x00\x00\x00", "\x01\x02\x03\x04"};
        out += std::string(special[pick(4)], 4);
        break;
      }
      case FD::TYPE_FIXED64:
      case FD::TYPE_SFIXED64:
      case FD::TYPE_DOUBLE: {
        // The top bit alone is -0.0 as a double and the smallest value as a signed 64-bit integer.
        const std::uint64_t v = pick(2) ? 0x8000000000000000ull : rng_();
        out += std::string(reinterpret_cast<const char*>(&v), 8);
        break;
      }
      default: varint(out, random_varint()); break;
    }
  }

  // Wire type of a single, unpacked value: 0 varint, 1 eight bytes, 2 length-delimited, 5 four
  // bytes.
  static std::uint32_t natural_type(const pb::FieldDescriptor* f) {
    using FD = pb::FieldDescriptor;
    switch (f->type()) {
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES:
      case FD::TYPE_MESSAGE: return 2;
      case FD::TYPE_FIXED32:
      case FD::TYPE_SFIXED32:
      case FD::TYPE_FLOAT: return 5;
      case FD::TYPE_FIXED64:
      case FD::TYPE_SFIXED64:
      case FD::TYPE_DOUBLE: return 1;
      default: return 0;
    }
  }

  void field(std::string& out, const pb::Descriptor* d, int depth) {
    // A message without fields always enters here, and the lookup below then finds nothing, so
    // d->field() is never asked for an entry of an empty list.
    if (d->field_count() == 0 || pick(8) == 0) {
      // Unknown or reserved number, any wire type.
      const auto number = static_cast<std::uint32_t>(pick(2) ? 40 + pick(80) : 1 + pick((1u << 29) - 1));
      // The number is either 40 to 119 or anything up to the largest legal one, 2^29 - 1. If it
      // happens to be declared, control falls through to the ordinary path.
      if (d->FindFieldByNumber(static_cast<int>(number)) == nullptr) {
        const auto type = static_cast<std::uint32_t>(std::array<int, 5>{0, 1, 2, 3, 5}[pick(5)]);
        tag(out, number, type);
        any_value(out, number, type, depth);
        return;
      }
    }
    const pb::FieldDescriptor* f = d->field(static_cast<int>(pick(static_cast<std::uint64_t>(d->field_count()))));
    const auto number = static_cast<std::uint32_t>(f->number());
    if (pick(10) == 0) {  // wrong wire type
      auto type = static_cast<std::uint32_t>(std::array<int, 5>{0, 1, 2, 3, 5}[pick(5)]);
      // A draw that matches the right type is replaced: 0 becomes 5 and anything else becomes 0.
      // Type 2 on a repeated scalar counts as wrong here, so its random bytes reach the decoders
      // as a packed list.
      if (type == natural_type(f)) type = type == 0 ? 5 : 0;
      tag(out, number, type);
      any_value(out, number, type, depth);
      return;
    }
    // Repeated scalars are written packed half of the time and as a single tagged entry otherwise,
    // whatever the schema declares, because parsers must take both. A count of 0 gives an empty
    // packed record.
    if (f->is_packable() && pick(2) == 0) {
      std::string body;
      const std::uint64_t n = pick(4);
      for (std::uint64_t i = 0; i < n; ++i) value(body, f, depth);
      tag(out, number, 2);
      len(out, body);
      return;
    }
    tag(out, number, natural_type(f));
    value(out, f, depth);
  }

  std::mt19937_64 rng_;
};

// libprotobuf logs every string it refuses; the tests expect many.
class QuietLibprotobuf : public ::testing::Environment {
 public:
  // A null handler turns the library's logging off for the whole test program.
  void SetUp() override { google::protobuf::SetLogHandler(nullptr); }
};
// The initializer registers the environment before main starts the tests. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLibprotobuf);

// Some inputs worked out: "72 02 c0 80" is field 14 with an overlong UTF-8 sequence, "18 81 80 80
// 80 10" is field 3 with the varint 2^32 + 1, "0c" ends a group that never began, and "ab 06 ac
// 07" opens group 101 but closes 117.
TEST(Differential, HandPickedInputs) {
  const char* inputs[] = {
      "",
      "08 01 08 02",
      "0d 01 00 00 00",
      "8a 01 02 10 01",
      "a0 06 01 18 05 ab 06 08 01 ac 06",
      "72 02 c0 80",
      "da 01 06 12 01 76 0a 01 6b",
      "da 01 05 0a 01 6b 18 01",
      "da 01 03 0a 01 ff",
      "da 01 02 08 01",
      "ba 01 03 01 02 03",
      "90 01 01 92 01 01 02",
      "18 81 80 80 80 10",
      "00",
      "0c",
      "ab 06 ac 07",
      "65 00 00 00 80",
      "92 03 02 0a 00",
      "72 81 80 80 80 00",
      "72 80 80 80 80 08",
      "f0 01 05 82 02 01 61 8a 02 00",
      "a5 06 01 02 03 04 a1 06 01 02 03 04 05 06 07 08",
      // Tags beyond 32 bits: libprotobuf cuts them down, ours refuse them.
      "98 80 80 80 10 05",
      "8a 01 06 98 80 80 80 10 05",
      "ab 06 98 80 80 80 10 05 ac 06",
  };
  for (const char* in : inputs) {
    const std::string diff = compare<kova::test::v1::AllKinds, kova_ref::test::v1::AllKinds>(unhex(in));
    EXPECT_EQ(diff, "") << in;
  }
}

TEST(Differential, RandomInputsFromTheSchema) {
  // The fixed seed makes each run see the same inputs, so a failure can be repeated.
  InputGen gen(20261213);
  const pb::Descriptor* all = kova_ref::test::v1::AllKinds::descriptor();
  const pb::Descriptor* shared = kova_ref::test::v1::Shared::descriptor();
  int failures = 0;
  int accepted = 0;
  int strict_refused = 0;
  const int runs = 20000;
  for (int i = 0; i < runs && failures < 5; ++i) {
    std::string in = gen.message(i % 2 ? all : shared, 0);
    if (gen.pick(5) == 0) gen.damage(in);
    // Both counters decode as AllKinds on every run, also for the inputs generated from Shared.
    // They measure how varied the bytes are, apart from the comparison below.
    accepted += kova::test::v1::AllKinds::decode(in, kova_wire::Profile::Preserving).has_value();
    strict_refused += !kova::test::v1::AllKinds::decode(in, kova_wire::Profile::Strict).has_value();
    const std::string diff = i % 2 ? compare<kova::test::v1::AllKinds, kova_ref::test::v1::AllKinds>(in)
                                   : compare<kova::test::v1::Shared, kova_ref::test::v1::Shared>(in);
    if (!diff.empty()) {
      ++failures;
      ADD_FAILURE() << diff << "\n  input: " << kova_wire_test::hex(in);
    }
  }
  // The inputs exercise both outcomes.
  EXPECT_GT(accepted, runs / 5);
  // With 20000 runs, strict refusals must lie between 2000 and 18000. A loop stopped early by five
  // failures can miss these bounds as well.
  EXPECT_GT(strict_refused, runs / 10);
  EXPECT_LT(strict_refused, runs * 9 / 10);
}

TEST(Differential, DeepNesting) {
  // 100 nested levels are accepted by both, 101 refused by both.
  for (int levels : {99, 100, 101}) {
    // Built from the inside out: each pass wraps the bytes so far as field 1, length-delimited
    // (tag 0a). The first pass gives 0a 00.
    std::string s;
    for (int i = 0; i < levels; ++i) {
      std::string outer = "\x0a";
      std::size_t n = s.size();
      // The length as a varint, so 130 becomes 82 01. The do loop is needed for length 0, which
      // must still write one byte.
      do {
        outer += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        n >>= 7;
      } while (n);
      s = outer + s;
    }
    const std::string diff = compare<kova::test::v1::Node, kova_ref::test::v1::Node>(s);
    EXPECT_EQ(diff, "") << levels;
  }
}

}  // namespace
