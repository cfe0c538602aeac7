// Differential round trips of every kova.v1 message:
// random values built with libprotobuf's classes of the same schema are
// decoded by ours in both profiles and must encode back to the same bytes,
// decode to equal values and hash alike.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kova/v1/audio.pb.h"
#include "kova/v1/auth.pb.h"
#include "kova/v1/avsync.pb.h"
#include "kova/v1/chat.pb.h"
#include "kova/v1/clipboard.pb.h"
#include "kova/v1/command.pb.h"
#include "kova/v1/common.pb.h"
#include "kova/v1/display.pb.h"
#include "kova/v1/files.pb.h"
#include "kova/v1/hello.pb.h"
#include "kova/v1/host_message.pb.h"
#include "kova/v1/input.pb.h"
#include "kova/v1/screen.pb.h"
#include "kova/v1/session.pb.h"
#include "kova/v1/stats.pb.h"
#include "kova/v1/stream_open.pb.h"
#include "kova/v1/targets.pb.h"
#include "kova/v1/terminal.pb.h"
#include "kova/v1/transfer.pb.h"
#include "kova/v1/video.pb.h"
#include "kova/v1/viewer_message.pb.h"
#include "kova_wire/message.hpp"
#include "kova_wire/registry.hpp"
#include "wire_bytes.hpp"

// Random messages are built through libprotobuf reflection, serialized, and the bytes are handed
// to kova_wire messages that the registry makes by name. schema_files supplies the descriptors to
// walk, Filler fills one message recursively from a seeded generator, and the test compares bytes,
// size, equality, hash and clones before libprotobuf parses the result again. libprotobuf's output
// is the yardstick, so Filler must stay within values that both profiles write the same way. The
// registry has to be filled by this function before a message can be made from it.
void kova_wire_register_kova_wire_v1(kova_wire::TypeRegistry& registry);

namespace {

namespace pb = google::protobuf;
using namespace kova_test;

// One message of each schema file; the files' other messages are found
// through their descriptors.
std::vector<const pb::FileDescriptor*> schema_files() {
  // Only file() of each descriptor is used, so which message stands for a file does not matter. A
  // new schema file needs its include, an entry here and a new type count at the end of the test.
  return {
      kova_ref::v1::AuthPrompt::descriptor()->file(),       kova_ref::v1::Rect::descriptor()->file(),
      kova_ref::v1::ViewerHello::descriptor()->file(),      kova_ref::v1::HostMessage::descriptor()->file(),
      kova_ref::v1::SessionReady::descriptor()->file(),     kova_ref::v1::StreamOpen::descriptor()->file(),
      kova_ref::v1::ViewerMessage::descriptor()->file(),
      kova_ref::v1::AudioStreamStart::descriptor()->file(), kova_ref::v1::MediaClock::descriptor()->file(),
      kova_ref::v1::ChatMessage::descriptor()->file(),      kova_ref::v1::ClipOffer::descriptor()->file(),
      kova_ref::v1::HostCommand::descriptor()->file(),      kova_ref::v1::DisplayInfo::descriptor()->file(),
      kova_ref::v1::FilesRequest::descriptor()->file(),     kova_ref::v1::InputBatch::descriptor()->file(),
      kova_ref::v1::ScreenOp::descriptor()->file(),         kova_ref::v1::HostStats::descriptor()->file(),
      kova_ref::v1::SessionTarget::descriptor()->file(),    kova_ref::v1::TerminalCommand::descriptor()->file(),
      kova_ref::v1::TransferPlan::descriptor()->file(),     kova_ref::v1::VideoControl::descriptor()->file(),
  };
}

// Fills messages with random content that both profiles encode alike: no
// -0.0 or NaN, no empty map key or value, at most one map entry (the order of
// map entries on the wire is free).
class Filler {
 public:
  // The seed alone fixes the sequence of draws, so a failing case can be repeated from the seed in
  // its trace.
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  // Recursive: set_singular and add_element call back into this for submessages, with depth one
  // higher. Oneofs are settled first, then the fields outside them.
  void fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      // -1 leaves the oneof unset. With three members the draw is from -1 to 2, so each member and
      // the unset state have one chance in four.
      const int pick = pick_int(-1, o->field_count() - 1);
      if (pick >= 0) set_singular(m, o->field(pick), depth);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Oneof members are skipped because setting a second one here would replace the member
      // picked above. Other fields are filled about 60 times in 100, so absent fields get tested
      // too.
      if (f->containing_oneof() != nullptr || !chance(60)) continue;
      // A map field also counts as repeated in libprotobuf, so this test has to come before
      // is_repeated.
      if (f->is_map()) {
        pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
        const pb::Reflection* er = entry->GetReflection();
        // Field 0 of an entry is its key and field 1 its value. The prefix keeps both non-empty
        // even when text() gives "", and SetString means that only maps from string to string can
        // be filled here.
        er->SetString(entry, entry->GetDescriptor()->field(0), "K" + text());
        er->SetString(entry, entry->GetDescriptor()->field(1), "V" + text());
      } else if (f->is_repeated()) {
        // At least one element, so a repeated field that passed the 60 percent draw is never left
        // empty.
        const int n = pick_int(1, 3);
        for (int k = 0; k < n; ++k) add_element(m, f, depth);
      } else {
        set_singular(m, f, depth);
      }
    }
  }

 private:
  // pick_int includes both ends, so 0 to 99 gives a hundred outcomes and exactly pct of them pass.
  bool chance(int pct) { return pick_int(0, 99) < pct; }
  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::uint64_t bits() { return rng_(); }
  // Spreads values over many varint lengths, since plain 64-bit draws would nearly all be long.
  // Shift 14 leaves up to 50 bits, and the further 40 cuts that to 10. The two shifts stay
  // separate because 63 + 40 in one step would exceed the width of the type, which is undefined.
  std::uint64_t number() {
    static constexpr std::uint64_t kShifts[] = {0, 7, 14, 31, 32, 63};
    return bits() >> kShifts[pick_int(0, 5)] >> (pick_int(0, 1) * 40);
  }
  // Finite values only, and the zero is positive: strict drops -0.0 where preserving writes it,
  // and a NaN would break the equality checks.
  float real() {
    static constexpr float kValues[] = {0.0f, 0.5f, -1.25f, 3.0e9f, 1.0e-3f, 60.0f, -7.0e-38f};
    return kValues[pick_int(0, 6)];
  }
  // The entries must be valid UTF-8, since libprotobuf refuses to parse a proto3 string that is
  // not. Arbitrary bytes belong in blob().
  std::string text() {
    static const char* const kTexts[] = {"", "a", "é", "text/plain", "kova-clip:4", "\xe2\x82\xac", "/Users/x y"};
    return kTexts[pick_int(0, 6)];
  }
  std::string blob() {
    std::string s(static_cast<std::size_t>(pick_int(0, 33)), '\0');
    for (char& c : s) c = static_cast<char>(bits());
    return s;
  }
  // Besides zero and a listed value, this gives 99 and -1 whether or not the enum lists them, so
  // numbers without a name must survive the round trip. A negative enum number is sign-extended
  // and takes ten bytes as a varint.
  int enum_value(const pb::EnumDescriptor* e) {
    switch (pick_int(0, 3)) {
      case 0: return 0;
      case 1: return e->value(pick_int(0, e->value_count() - 1))->number();
      case 2: return 99;
      default: return -1;
    }
  }

  // Serves plain fields and the picked member of a oneof. A drawn zero is still written for a
  // oneof member, because there being set counts and not the value.
  void set_singular(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, number()); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, real()); break;
      // The factor gives nonzero values digits that a float cannot hold, so a double narrowed to
      // float on the way would change the bytes.
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, real() * 1.000001); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, chance(50)); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_value(f->enum_type())); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        // libprotobuf reports string and bytes fields under the same C++ type; only type() tells
        // them apart.
        r->SetString(&m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? blob() : text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // MutableMessage marks the field present even if nothing is filled in. From depth 0,
        // submessages are filled at depths 1, 2 and 3, and the next level stays empty. Without the
        // limit, a type that contains itself could recurse with no fixed bound.
        pb::Message* sub = r->MutableMessage(&m, f);
        if (depth < 3) fill(*sub, depth + 1);
        break;
      }
    }
  }

  // The repeated counterpart of set_singular. Zero and empty elements stay on the wire here,
  // because dropping one would change the length of the list.
  void add_element(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<std::int64_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(number())); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, f, number()); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, f, real()); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, real()); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, chance(50)); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_value(f->enum_type())); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? blob() : text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        pb::Message* sub = r->AddMessage(&m, f);
        if (depth < 3) fill(*sub, depth + 1);
        break;
      }
    }
  }

  // One generator feeds all draws, nested messages included, so adding or moving a draw changes
  // the content that follows it for the same seed.
  std::mt19937_64 rng_;
};

// name() is the short name without any enclosing message, which suits the top-level messages the
// test walks.
std::string our_name(const pb::Descriptor* d) {
  // kova_ref.v1.X is kova.v1.X on our side.
  return "kova.v1." + d->name();
}

TEST(ReferenceRoundTrip, EveryMessageRoundTripsInBothProfiles) {
  kova_wire::TypeRegistry registry;
  kova_wire_register_kova_wire_v1(registry);
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();

  int types = 0;
  // Summed over 135 types with 40 seeds each, that is 5400 messages; the check at the end wants
  // more than 54000 bytes.
  std::size_t total_bytes = 0;
  for (const pb::FileDescriptor* file : schema_files()) {
    for (int t = 0; t < file->message_type_count(); ++t) {
      const pb::Descriptor* d = file->message_type(t);
      ++types;
      const std::string name = our_name(d);
      // Stops the test at a type missing from the registry, because the loop below dereferences
      // what make returns.
      ASSERT_NE(registry.make(name), nullptr) << name;
      for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(name + " seed " + std::to_string(seed));
        std::unique_ptr<pb::Message> ref(factory->GetPrototype(d)->New());
        // The type's index gives the messages of one file different content for the same seed:
        // seed 2 at index 5 starts from 15843.
        Filler(seed * 7919u + static_cast<std::uint32_t>(t)).fill(*ref, 0);
        const std::string wire = ref->SerializeAsString();
        total_bytes += wire.size();

        // Slot p holds the message read under kProfiles[p], so slot 0 is preserving and slot 1
        // strict.
        std::unique_ptr<kova_wire::Message> in_profile[2];
        for (int p = 0; p < 2; ++p) {
          in_profile[p] = registry.make(name);
          const auto merged = in_profile[p]->merge(wire, kProfiles[p]);
          ASSERT_TRUE(merged.has_value()) << profile_name(kProfiles[p]) << ": " << merged.error().text();
          EXPECT_EQ(hex(in_profile[p]->encode(kProfiles[p])), hex(wire)) << profile_name(kProfiles[p]);
          // The size is computed apart from the encoding, so it is held to the reference length on
          // its own.
          EXPECT_EQ(in_profile[p]->encoded_size(kProfiles[p]), wire.size());
        }
        EXPECT_TRUE(kova_wire::equal(*in_profile[0], *in_profile[1]));
        // Equal messages have to hash alike, whichever profile read them.
        EXPECT_EQ(in_profile[0]->hash(), in_profile[1]->hash());
        const std::unique_ptr<kova_wire::Message> copy = in_profile[0]->clone();
        EXPECT_TRUE(kova_wire::equal(*copy, *in_profile[0]));

        // libprotobuf reads back what we wrote.
        std::unique_ptr<pb::Message> back(factory->GetPrototype(d)->New());
        ASSERT_TRUE(back->ParseFromString(in_profile[1]->encode(kStrict)));
        EXPECT_EQ(hex(back->SerializeAsString()), hex(wire));
      }
    }
  }
  // Catches a message added to or removed from the listed files, and a file dropped from
  // schema_files.
  EXPECT_EQ(types, 135);
  // The filler really fills: on average well over ten bytes a message.
  EXPECT_GT(total_bytes, static_cast<std::size_t>(types) * 40u * 10u);
  std::printf("%d types, %zu bytes in total\n", types, total_bytes);
}

}  // namespace
