/*
 * Reads the chroma format and bit depths out of H.264 and HEVC sequence parameter sets, and
 * rewrites length-prefixed samples as Annex B. parameter_sets() splits a stream at its start codes
 * and hands each candidate unit to the reader for its codec. That reader first strips the escape
 * bytes with unescape_rbsp(), then walks the fields in order, since variable-length fields leave
 * no fixed offsets to jump to. Input that ends early yields no format.
 */
#include "kova_host_macos/encode/sps.hpp"

#include <string>

namespace kova_host_macos::encode::sps {

namespace {

// MSB-first bit reader over a byte span; every read checks the end.
class SpsBits {
 public:
  // Keeps a view, not a copy, so the unescaped bytes must outlive the reader.
  SpsBits(std::span<const std::uint8_t> data, std::size_t pos) : data_(data), pos_(pos) {}

  std::optional<std::uint32_t> bit() {
    if (pos_ >= data_.size() * 8) return std::nullopt;
    const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  bool skip(std::size_t n) {
    // Checking n first keeps the subtraction from wrapping below zero.
    if (n > data_.size() * 8 || pos_ > data_.size() * 8 - n) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint32_t> ue() { return read_ue(data_, pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

std::optional<CodedFormat> read_h264_sps(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2) return std::nullopt;
  const auto rbsp = unescape_rbsp(nal.subspan(1));
  if (rbsp.empty()) return std::nullopt;
  const std::uint8_t profile_idc = rbsp[0];
  SpsBits bits(rbsp, 0);
  if (!bits.skip(24) || !bits.ue()) return std::nullopt;  // profile, flags, level; seq_parameter_set_id
  switch (profile_idc) {
    // These profiles code their chroma format and bit depths in the SPS; the others omit them and
    // mean 4:2:0 at 8 bits.
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135: {
      const auto chroma = bits.ue();
      if (!chroma) return std::nullopt;
      if (*chroma == 3 && !bits.skip(1)) return std::nullopt;  // separate_colour_plane_flag
      const auto luma = bits.ue();
      const auto chroma_depth = bits.ue();
      if (!luma || !chroma_depth) return std::nullopt;
      // Depths are coded as an offset from 8, so a coded 2 means 10 bits.
      return CodedFormat{*chroma, *luma + 8, *chroma_depth + 8};
    }
    default:
      return CodedFormat{1, 8, 8};
  }
}

std::optional<CodedFormat> read_hevc_sps(std::span<const std::uint8_t> nal) {
  // Needs at least the two header bytes, which parameter_sets() checks before the call.
  const auto rbsp = unescape_rbsp(nal.subspan(2));
  if (rbsp.size() < 13) return std::nullopt;
  const std::uint32_t sub_layers = (rbsp[0] >> 1) & 7;
  // One byte of ids and flags plus 12 bytes of general profile, tier and level make 13 bytes, or
  // 104 bits.
  SpsBits bits(rbsp, 104);  // past the general profile, tier and level
  if (sub_layers > 0) {
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (std::uint32_t i = 0; i < sub_layers; ++i) {
      const auto p = bits.bit();
      const auto l = bits.bit();
      if (!p || !l) return std::nullopt;
      profile_present[i] = *p == 1;
      level_present[i] = *l == 1;
    }
    // Flags are padded to eight pairs: with 2 sub-layers, 4 bits are read and 12 skipped. Missing
    // this would shift every later field.
    if (!bits.skip(2 * (8 - sub_layers))) return std::nullopt;  // reserved padding to 16 bits
    for (std::uint32_t i = 0; i < sub_layers; ++i) {
      if (profile_present[i] && !bits.skip(88)) return std::nullopt;
      if (level_present[i] && !bits.skip(8)) return std::nullopt;
    }
  }
  if (!bits.ue()) return std::nullopt;  // sps_seq_parameter_set_id
  const auto chroma = bits.ue();
  if (!chroma) return std::nullopt;
  if (*chroma == 3 && !bits.skip(1)) return std::nullopt;
  if (!bits.ue() || !bits.ue()) return std::nullopt;  // picture width and height
  const auto window = bits.bit();
  if (!window) return std::nullopt;
  if (*window == 1) {
    for (int i = 0; i < 4; ++i)
      if (!bits.ue()) return std::nullopt;
  }
  const auto luma = bits.ue();
  const auto chroma_depth = bits.ue();
  if (!luma || !chroma_depth) return std::nullopt;
  return CodedFormat{*chroma, *luma + 8, *chroma_depth + 8};
}

}  // namespace

// Appends to out and returns the number of units. With a length size of 2, the bytes 00 01 65
// become 00 00 00 01 65 and count as one. On an error, units already appended stay in out.
std::expected<std::size_t, std::string> to_annex_b(std::span<const std::uint8_t> sample,
                                                   std::size_t nal_length_size,
                                                   std::vector<std::uint8_t>& out) {
  const std::size_t n = nal_length_size;
  if (n < 1 || n > 4) return std::unexpected("NAL length size " + std::to_string(n));
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::size_t pos = 0;
  std::size_t units = 0;
  while (sample.size() - pos >= n) {
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | sample[pos + i];
    pos += n;
    if (len > sample.size() - pos) return std::unexpected(std::string("NAL overruns sample"));
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(pos),
               sample.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += static_cast<std::size_t>(len);
    ++units;
  }
  // One to n - 1 leftover bytes cannot hold a length, so the sample was cut short.
  if (pos != sample.size()) return std::unexpected(std::string("truncated NAL length"));
  return units;
}

std::optional<CodedFormat> parameter_sets(std::span<const std::uint8_t> s, bool hevc) {
  if (s.size() < 3) return std::nullopt;
  // Where each unit starts (just past a 00 00 01) and where its start code
  // begins, so the previous unit can end before it.
  struct Mark {
    std::size_t code;
    std::size_t body;
  };
  std::vector<Mark> marks;
  std::size_t i = 0;
  // Both exits leave at least three bytes ahead of i, so reading s[i + 2] stays within the span.
  while (true) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      marks.push_back({i, i + 3});
      i += 3;
      if (s.size() - i < 3) break;
    } else {
      ++i;
      if (s.size() - i < 4) break;
    }
  }
  for (std::size_t m = 0; m < marks.size(); ++m) {
    const std::size_t begin = marks[m].body;
    std::size_t end = s.size();
    if (m + 1 < marks.size()) {
      // A four-byte start code is marked at its second zero, so its first zero falls at the end of
      // the previous unit; the loop below drops it with any other trailing zeros.
      end = marks[m + 1].code;
      while (end > begin && s[end - 1] == 0) --end;
    }
    if (begin >= end) continue;
    const auto nal = s.subspan(begin, end - begin);
    std::optional<CodedFormat> format;
    if (hevc) {
      // The HEVC unit type sits in bits 1 to 6, so 0x42 is type 33, the SPS; H.264 keeps its type
      // in the low five bits, where 7 is the SPS.
      if ((nal[0] & 0x7E) == 0x42 && nal.size() > 1) format = read_hevc_sps(nal);
    } else if ((nal[0] & 0x1F) == 7) {
      format = read_h264_sps(nal);
    }
    // An SPS that cannot be read does not end the search; a later one may still supply the format.
    if (format) return format;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t b : payload) {
    // Drops the 3 that escapes two zeros: 00 00 03 01 becomes 00 00 01. The count restarts, so the
    // next escape needs two new zeros.
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Decodes an unsigned Exp-Golomb number and moves pos past it. For the bits 00101, two zeros and
// then the value 1 give 4 - 1 + 1 = 4. On failure pos stays where reading stopped.
std::optional<std::uint32_t> read_ue(std::span<const std::uint8_t> data, std::size_t& pos) {
  const std::size_t total = data.size() * 8;
  auto bit = [&]() -> std::optional<std::uint32_t> {
    if (pos >= total) return std::nullopt;
    const std::uint32_t b = (data[pos / 8] >> (7 - pos % 8)) & 1u;
    ++pos;
    return b;
  };
  std::uint32_t zeros = 0;
  while (true) {
    const auto b = bit();
    if (!b) return std::nullopt;
    if (*b == 1) break;
    // With at most 31 leading zeros the largest result is 2^32 - 2, which still fits the return
    // type.
    if (++zeros > 31) return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::uint32_t k = 0; k < zeros; ++k) {
    const auto b = bit();
    if (!b) return std::nullopt;
    value = (value << 1) | *b;
  }
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + value);
}

}  // namespace kova_host_macos::encode::sps
