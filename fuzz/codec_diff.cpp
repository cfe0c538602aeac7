// Differential fuzz target: the same bytes decoded by our generated classes
// and by libprotobuf's classes for the same schema must be accepted and
// refused alike, canonical inputs re-encoded alike, and the strict profile must
// fail exactly where libprotobuf moves a known field into the unknown fields.
// The first byte picks the message type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "differential.hpp"
#include "kova/test/v1/all_kinds.kova.hpp"
#include "kova/test/v1/all_kinds.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string diff;
  switch (data[0] % 3) {
    case 0: diff = kova_wire_test::compare<kova::test::v1::AllKinds, kova_ref::test::v1::AllKinds>(bytes); break;
    case 1: diff = kova_wire_test::compare<kova::test::v1::Shared, kova_ref::test::v1::Shared>(bytes); break;
    default: diff = kova_wire_test::compare<kova::test::v1::Node, kova_ref::test::v1::Node>(bytes); break;
  }
  if (!diff.empty()) {
    std::fprintf(stderr, "codec_diff: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
