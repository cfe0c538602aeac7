// Length-prefixed samples and Annex B streams from an encoder are bytes we
// did not write: conversion and the parameter-set reader must stay inside
// them whatever they hold. The first byte picks the NAL length size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kova_host_macos/encode/sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace sps = kova_host_macos::encode::sps;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t length_size = data[0] % 6;
  std::vector<std::uint8_t> out;
  const auto units = sps::to_annex_b(in, length_size, out);
  if (units && out.size() != in.size() + *units * (4 - length_size)) std::abort();
  (void)sps::parameter_sets(in, false);
  (void)sps::parameter_sets(in, true);
  if (units) (void)sps::parameter_sets(out, (data[0] & 0x80) != 0);
  return 0;
}
