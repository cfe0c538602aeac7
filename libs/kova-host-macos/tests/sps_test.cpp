/*
 * Checks the helpers that turn length-prefixed NAL units into Annex B, undo emulation prevention,
 * read Exp-Golomb numbers and find chroma format and bit depths in an H.264 or HEVC SPS. SPS units
 * are synthesised: h264_sps and hevc_sps write the fields in syntax order through SpsWriter, close
 * them with escaped() and put the NAL header in front. annex_b then joins such units with start
 * codes into the streams that parameter_sets reads. The order of the writer calls is the bitstream
 * syntax itself, so moving one shifts every field after it.
 */
#include "kova_host_macos/encode/sps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kova_host_macos::encode::sps::CodedFormat;
using kova_host_macos::encode::sps::parameter_sets;
using kova_host_macos::encode::sps::read_ue;
using kova_host_macos::encode::sps::to_annex_b;
using kova_host_macos::encode::sps::unescape_rbsp;
using Bytes = std::vector<std::uint8_t>;

// Builds RBSP bit strings MSB first, then escapes them as an encoder would.
class SpsWriter {
 public:
  // Writes the low n bits of v, highest first; n may be at most 64.
  SpsWriter& bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) put(static_cast<int>((v >> i) & 1));
    return *this;
  }
  SpsWriter& ue(std::uint32_t v) {
    // Widened to 64 bits so that adding one to the largest 32-bit value does not wrap to zero.
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    // Exp-Golomb: len zeros, then v + 1 in len + 1 bits. For v = 4, v + 1 is 101 in binary and len
    // is 2, which gives 00101.
    bits(0, len);
    return bits(x, len + 1);
  }
  // Stop bit and byte alignment, then emulation prevention.
  Bytes escaped() {
    // The stop bit goes into the writer's own bits, so escaped() may be called only once on a
    // writer.
    put(1);
    while (bit_ % 8 != 0) put(0);
    Bytes out;
    int zeros = 0;
    for (const auto b : raw_) {
      // Two zeros followed by a byte of 0 to 3 could be taken for a start code, so 0, 0, 1 becomes
      // 0, 0, 3, 1. The inserted 3 ends the run of zeros, hence the reset.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void put(int b) {
    if (bit_ % 8 == 0) raw_.push_back(0);
    if (b) raw_.back() |= static_cast<std::uint8_t>(0x80 >> (bit_ % 8));
    ++bit_;
  }
  Bytes raw_;
  std::size_t bit_ = 0;
};

Bytes h264_sps(std::uint8_t profile, std::uint32_t chroma, std::uint32_t luma_minus8, std::uint32_t chroma_minus8) {
  SpsWriter w;
  // Profile, constraint flags, level and SPS id, which are present for every profile.
  w.bits(profile, 8).bits(0, 8).bits(40, 8).ue(0);
  // Only the high profiles carry chroma format and bit depths; of those, this builder knows 100
  // and 244. For any other profile the three arguments are ignored.
  if (profile == 100 || profile == 244) {
    w.ue(chroma);
    // The separate colour plane flag exists only for 4:4:4, and one bit too many or too few would
    // shift the depths.
    if (chroma == 3) w.bits(0, 1);
    w.ue(luma_minus8).ue(chroma_minus8).bits(0, 1).bits(0, 1);
  }
  w.ue(0).ue(0).ue(0).ue(4).bits(0, 1);  // a little of what follows
  // The low five bits of 0x67 are 7, the H.264 type of an SPS.
  Bytes nal{0x67};
  const auto body = w.escaped();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

// An HEVC SPS with `sub_layers` sub-layers, each with profile and level
// present, and a conformance window.
Bytes hevc_sps(std::uint32_t sub_layers, std::uint32_t chroma, std::uint32_t luma_minus8, std::uint32_t chroma_minus8) {
  SpsWriter w;
  w.bits(0, 4).bits(sub_layers, 3).bits(1, 1);
  // The general profile, tier and level take 96 bits: 2 + 1 + 5 + 32 + 48 + 8.
  w.bits(0, 2).bits(0, 1).bits(4, 5).bits(0x08000000, 32).bits(0, 48).bits(120, 8);  // general PTL
  if (sub_layers > 0) {
    // Two presence flags for each sub-layer, filled up with empty pairs to eight. For 2 sub-layers
    // that is 4 + 12 = 16 bits, followed by 88 bits of profile and 8 of level for each, all of
    // which a reader has to skip.
    for (std::uint32_t i = 0; i < sub_layers; ++i) w.bits(1, 1).bits(1, 1);
    for (std::uint32_t i = sub_layers; i < 8; ++i) w.bits(0, 2);
    for (std::uint32_t i = 0; i < sub_layers; ++i) w.bits(0x5A5A5A5A5A5A5AULL & ((1ULL << 44) - 1), 44).bits(0, 44).bits(90, 8);
  }
  w.ue(0).ue(chroma);
  if (chroma == 3) w.bits(0, 1);
  // The picture size, the window flag with its four offsets, then the two depths. The offsets are
  // present only because the flag is 1.
  w.ue(1280).ue(720).bits(1, 1).ue(0).ue(0).ue(0).ue(4).ue(luma_minus8).ue(chroma_minus8).ue(4);
  // HEVC has a two-byte NAL header with the type in bits 1 to 6 of the first byte: 0x42 >> 1 is
  // 33, an SPS.
  Bytes nal{0x42, 0x01};
  const auto body = w.escaped();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(ToAnnexB, ConvertsAndRefusesBadLengths) {
  struct Case {
    std::string name;
    Bytes sample;
    std::size_t size;
    std::string error;  // empty: success
    Bytes expected;
    std::size_t units;
  };
  // An empty unit still gives a start code and counts, so the first case returns 2. In "cut
  // length" one byte is left where a two-byte length should begin.
  const std::vector<Case> cases = {
      {"five and empty", {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0}, 4, "",
       {0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1}, 2},
      {"one-byte lengths", {2, 9, 8, 1, 7}, 1, "", {0, 0, 0, 1, 9, 8, 0, 0, 0, 1, 7}, 2},
      {"three-byte lengths", {0, 0, 1, 0xAA}, 3, "", {0, 0, 0, 1, 0xAA}, 1},
      {"empty sample", {}, 2, "", {}, 0},
      {"size 0", {0, 1, 0}, 0, "NAL length size 0", {}, 0},
      {"size 5", {0, 1, 0}, 5, "NAL length size 5", {}, 0},
      {"cut length", {0, 1, 7, 0}, 2, "truncated NAL length", {}, 0},
      {"overrun", {0, 0, 0, 9, 1, 2}, 4, "NAL overruns sample", {}, 0},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1}, 4, "NAL overruns sample", {}, 0},
  };
  for (const auto& c : cases) {
    Bytes out{0xEE};  // appends, never replaces
    const auto r = to_annex_b(c.sample, c.size, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.units) << c.name;
      Bytes want{0xEE};
      want.insert(want.end(), c.expected.begin(), c.expected.end());
      EXPECT_EQ(out, want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Rbsp, UnescapesAndReadsExpGolomb) {
  // A 3 is dropped only after two zeros, even as the last byte. A 3 after a single zero stays, and
  // so does the second of two 3s in a row.
  EXPECT_EQ(unescape_rbsp(Bytes{0, 0, 3, 0, 0, 3, 1}), (Bytes{0, 0, 0, 0, 1}));
  EXPECT_EQ(unescape_rbsp(Bytes{0, 3, 0, 0, 3}), (Bytes{0, 3, 0, 0}));
  EXPECT_EQ(unescape_rbsp(Bytes{0, 0, 0, 3, 3}), (Bytes{0, 0, 0, 3}));

  // 1 | 010 | 011 | 00100 | 0000 1000 0 -> 0, 1, 2, 3, 15
  const Bytes data{0b10100110, 0b01000000, 0b10000000};
  // The position counts bits, and read_ue moves it past each number, so the five reads follow on
  // from one another.
  std::size_t pos = 0;
  for (const std::uint32_t want : {0u, 1u, 2u, 3u, 15u}) {
    const auto v = read_ue(data, pos);
    ASSERT_TRUE(v.has_value()) << want;
    EXPECT_EQ(*v, want);
  }
  // The five numbers took 21 of 24 bits; the three zeros left have no closing one.
  EXPECT_FALSE(read_ue(data, pos).has_value());  // runs off the end

  // 31 zeros is the longest prefix; 32 fails.
  Bytes max31(8, 0);
  max31[3] = 0x01;  // bit 31 set
  max31[4] = 0xFF;
  max31[5] = 0xFF;
  max31[6] = 0xFF;
  max31[7] = 0xFE;
  pos = 0;
  // 31 zeros, a one and 31 more ones make 2^32 - 1; less one that is 0xFFFFFFFE.
  EXPECT_EQ(read_ue(max31, pos), std::optional<std::uint32_t>(0xFFFFFFFEu));
  // Nine bytes are more than the 65 bits such a number would need, so it is the prefix that fails
  // and not the end of the data.
  const Bytes zeros32{0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  pos = 0;
  EXPECT_FALSE(read_ue(zeros32, pos).has_value());
}

TEST(ParameterSets, ReadsH264AndHevc) {
  struct Case {
    std::string name;
    Bytes stream;
    bool hevc;
    std::optional<CodedFormat> want;
  };
  const Bytes pps{0x68, 0xCE, 0x38, 0x80};
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Depths are coded minus 8, so 2 means 10 bits. Baseline has no such fields and yields 4:2:0
  // with 8 bits. An SPS that ends too early is passed over for the next one.
  const std::vector<Case> cases = {
      {"baseline reads nothing more", annex_b({{0x67, 66, 0xC0, 30, 0x80}}), false, CodedFormat{1, 8, 8}},
      {"high 4:2:0", annex_b({h264_sps(100, 1, 0, 0), pps}), false, CodedFormat{1, 8, 8}},
      {"high 4:4:4 10-bit", annex_b({h264_sps(244, 3, 2, 2), pps}), false, CodedFormat{3, 10, 10}},
      {"three-byte start code", Bytes{0, 0, 1, 0x67, 66, 0xC0, 30, 0x80}, false, CodedFormat{1, 8, 8}},
      {"first SPS cut, second whole", annex_b({{0x67, 100, 0}, h264_sps(244, 3, 0, 0)}), false, CodedFormat{3, 8, 8}},
      {"no SPS", annex_b({pps, {0x65, 0x88, 0x84}}), false, std::nullopt},
      {"hevc main", annex_b({{0x40, 0x01, 0x0C}, hevc_sps(0, 1, 0, 0), {0x44, 0x01, 0xC0}}), true, CodedFormat{1, 8, 8}},
      {"hevc 4:4:4 10-bit", annex_b({hevc_sps(0, 3, 2, 2)}), true, CodedFormat{3, 10, 10}},
      {"hevc sub-layers", annex_b({hevc_sps(2, 3, 0, 2)}), true, CodedFormat{3, 8, 10}},
      {"hevc cut then whole", annex_b({cut(hevc_sps(0, 3, 2, 2), 14), hevc_sps(0, 1, 2, 2)}), true, CodedFormat{1, 10, 10}},
      {"hevc header only", annex_b({{0x42}}), true, std::nullopt},
      {"h264 SPS in an HEVC stream", annex_b({h264_sps(100, 1, 0, 0)}), true, std::nullopt},
      {"too short", Bytes{0, 0}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parameter_sets(c.stream, c.hevc), c.want) << c.name;
}

TEST(ParameterSets, TrailingZerosBelongToNoUnit) {
  // A unit followed by padding zeros and a four-byte start code still parses;
  // an SPS cut at every length never reads past the stream.
  const auto sps = h264_sps(244, 3, 2, 2);
  Bytes s{0, 0, 0, 1};
  s.insert(s.end(), sps.begin(), sps.end());
  s.insert(s.end(), {0, 0, 0, 0, 0, 1, 0x68, 0xCE});
  EXPECT_EQ(parameter_sets(s, false), (CodedFormat{3, 10, 10}));
  for (std::size_t n = 0; n < 4 + sps.size(); ++n) {
    // Each prefix gets a vector of its own, so a read past its end leaves that vector instead of
    // landing on the rest of s.
    const Bytes part(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    (void)parameter_sets(part, false);
  }
}

}  // namespace
