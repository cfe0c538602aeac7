// Decodes the same bytes with our generated classes and with libprotobuf's
// classes for the same schema, and reports where the two disagree. Shared by
// the differential test and the codec_diff fuzz target.
//
// What must agree:
// - preserving profile: both accept or both refuse; an input that libprotobuf
//   re-encodes to itself (a canonical input) is re-encoded by us to the same
//   bytes;
// - strict profile: it fails exactly where libprotobuf refuses the input or
//   moves a field with a known number into the unknown fields (a known field
//   with another wire type), at any depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "kova_wire/wire.hpp"

namespace kova_wire_test {

inline std::string deterministic_bytes(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// Whether libprotobuf, parsing `bytes` (which it accepts) as `d`, moves a
// field with a declared number into the unknown fields of some message on
// the way, including messages that a later oneof member or field replaces.
// Walks the input with libprotobuf's own wire-format helpers and descriptors.
// Map entries are entered too: libprotobuf drops a key or value with another
// wire type, which the strict profile refuses.
inline bool moves_known_number_to_unknown(std::string_view bytes, const google::protobuf::Descriptor* d) {
  using google::protobuf::FieldDescriptor;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    const auto type = WireFormatLite::GetTagWireType(tag);
    if (f != nullptr) {
      const auto natural = WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(f->type()));
      const bool packed_form = f->is_packable() && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (type != natural && !packed_form) return true;
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        std::uint32_t n;
        if (!in.ReadVarint32(&n)) return false;
        std::string sub;
        if (!in.ReadString(&sub, static_cast<int>(n))) return false;
        if (moves_known_number_to_unknown(sub, f->message_type())) return true;
        continue;
      }
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// Whether `bytes`, read as `d`, holds a tag whose varint does not fit 32 bits
// (a field number beyond 2^29 - 1) where a decoder reads tags: in the
// message, in its message fields and in groups. libprotobuf cuts such a tag
// down to 32 bits and reads on; our decoders refuse it as a malformed varint
// in both profiles, on purpose.
inline bool has_tag_beyond_limit(std::string_view bytes, const google::protobuf::Descriptor* d) {
  using google::protobuf::FieldDescriptor;
  using google::protobuf::internal::WireFormatLite;
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  google::protobuf::io::CodedInputStream in(begin, static_cast<int>(bytes.size()));
  int groups = 0;
  for (;;) {
    const int at = in.CurrentPosition();
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    std::uint64_t raw = 0;
    int shift = 0;
    for (int i = at; i < in.CurrentPosition(); ++i, shift += 7) {
      if (shift < 64) raw |= static_cast<std::uint64_t>(begin[i] & 0x7F) << shift;
    }
    if (in.CurrentPosition() - at > 5 || raw > 0xFFFFFFFFull) return true;
    const auto type = WireFormatLite::GetTagWireType(tag);
    if (type == WireFormatLite::WIRETYPE_START_GROUP) {
      ++groups;
      continue;
    }
    if (type == WireFormatLite::WIRETYPE_END_GROUP) {
      if (groups-- == 0) return false;
      continue;
    }
    const FieldDescriptor* f =
        groups > 0 ? nullptr : d->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t n;
      if (!in.ReadVarint32(&n)) return false;
      std::string sub;
      if (!in.ReadString(&sub, static_cast<int>(n))) return false;
      if (has_tag_beyond_limit(sub, f->message_type())) return true;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// Empty when both codecs agree on `bytes`, else what differs.
template <class Ours, class Ref>
std::string compare(std::string_view bytes) {
  Ref ref;
  const bool ref_ok = ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  auto ours = Ours::decode(bytes, kova_wire::Profile::Preserving);
  if (ref_ok && !ours && ours.error().kind == kova_wire::DecodeErrorKind::MalformedVarint &&
      has_tag_beyond_limit(bytes, Ref::descriptor())) {
    return {};
  }
  if (ref_ok != ours.has_value()) {
    return std::string("preserving decode: libprotobuf ") + (ref_ok ? "accepts" : "refuses") + ", ours " +
           (ours ? "accepts" : "refuses (" + ours.error().text() + ")");
  }
  if (ref_ok) {
    const std::string canonical = deterministic_bytes(ref);
    if (canonical == bytes && ours->encode(kova_wire::Profile::Preserving) != bytes) {
      return "canonical input re-encoded differently";
    }
    // Our own output is canonical and must survive both codecs unchanged.
    const std::string again = ours->encode(kova_wire::Profile::Preserving);
    Ref ref2;
    if (!ref2.ParseFromString(again)) return "libprotobuf refuses our encoding";
    auto ours2 = Ours::decode(again, kova_wire::Profile::Preserving);
    if (!ours2 || ours2->encode(kova_wire::Profile::Preserving) != again) return "our encoding does not round-trip";
    // The round trip keeps every field bit for bit, so the hash cannot move
    // (equality can, through NaN).
    if (ours2->hash() != ours->hash()) return "hash changed over a round trip";
  }
  auto strict = Ours::decode(bytes, kova_wire::Profile::Strict);
  const bool strict_should_fail = !ref_ok || moves_known_number_to_unknown(bytes, Ref::descriptor());
  if (strict.has_value() == strict_should_fail) {
    return std::string("strict decode ") + (strict ? "accepts" : "refuses (" + strict.error().text() + ")") +
           ", expected the opposite";
  }
  if (strict && !strict->unknown_fields().empty()) return "strict decode kept unknown bytes";
  return {};
}

}  // namespace kova_wire_test
