// Parameter sets and the Annex B byte stream.
//
// The encoder session hands out samples whose NAL units carry a big-endian
// length prefix; the viewer wants an Annex B stream. This module converts
// one into the other and reads chroma format and bit depths from an H.264
// or HEVC sequence parameter set, so the agent knows what the encoder really
// produced. Everything here reads untrusted bytes: no read ever leaves the
// span it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include "kova_rt/expected.hpp"
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kova_host_macos::encode::sps {

// What a sequence parameter set says about the picture format.
struct CodedFormat {
  std::uint32_t chroma_format_idc = 0;
  std::uint32_t luma_bit_depth = 0;
  std::uint32_t chroma_bit_depth = 0;
  friend bool operator==(const CodedFormat&, const CodedFormat&) = default;
};

// Appends each length-prefixed NAL unit of `sample` to `out` behind a
// 00 00 00 01 start code and returns how many units were written. The error
// is the detail text of a codec error ("NAL length size {n}", "NAL overruns
// sample", "truncated NAL length"); `out` may then hold the units before the
// bad one.
[[nodiscard]] std::expected<std::size_t, std::string> to_annex_b(std::span<const std::uint8_t> sample,
                                                                 std::size_t nal_length_size,
                                                                 std::vector<std::uint8_t>& out);

// The format of the first sequence parameter set in the Annex B stream that
// can be read in full (HEVC when `hevc`, else H.264), or none.
[[nodiscard]] std::optional<CodedFormat> parameter_sets(std::span<const std::uint8_t> annex_b, bool hevc);

// The payload without its emulation-prevention bytes.
[[nodiscard]] std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload);

// Reads one unsigned Exp-Golomb value at bit position `pos` (MSB first) and
// advances `pos` past it; none when the data ends first or the prefix has
// more than 31 zeros (then `pos` is unspecified).
[[nodiscard]] std::optional<std::uint32_t> read_ue(std::span<const std::uint8_t> data, std::size_t& pos);

}  // namespace kova_host_macos::encode::sps
