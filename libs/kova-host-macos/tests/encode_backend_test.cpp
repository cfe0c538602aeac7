// The software sessions against a real decoder: every frame they emit must
// decode on its own (one picture per packet) from any key frame on, with the
// size, chroma layout and bit depth the profile promises.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "av_decode.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_host_macos/encode/convert.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_host_macos/encode/inflight.hpp"
#include "kova_host_macos/encode/software_backend.hpp"
#include "kova_host_macos/encode/sps.hpp"
#include "kova_host_macos/encode/x264_backend.hpp"
#include "kova_host_macos/encode/x265_backend.hpp"

// The HEVC library keeps a copy of its parameters from every open, and the
// loop-filter buffers of its frame encoders, past the close. Every other
// allocation of it (the encoder objects themselves) is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265_malloc\n"; }

namespace {

using namespace kova_host_macos::encode;
using kova_host_macos::encode::testing::AvDecoder;
using kova_host_macos::encode::testing::plane_squared_error;
using kova_host_macos::encode::testing::psnr_db;
namespace synthetic = kova_agent::synthetic;
using Bytes = std::vector<std::uint8_t>;

Bytes document_picture(std::uint32_t w, std::uint32_t h, std::uint64_t frame) {
  Bytes px(std::size_t{w} * h * 4);
  synthetic::draw_test_picture(px, {.width = w, .height = h, .frame = frame, .capture_ms = 1000 + frame * 33});
  return px;
}

// `px` lent to the encoder as a frame of w × h captured at `capture_us`.
Frame lent_frame(const Bytes& px, std::uint32_t w, std::uint32_t h, std::uint64_t capture_us) {
  Frame frame;
  frame.capture_us = capture_us;
  frame.width = w;
  frame.height = h;
  frame.pixels = kova_host_macos::capture::RawPixels{px.data(), px.size(), w * 4};
  return frame;
}

SubmitOptions submit_options(std::int64_t pts_us, bool force_key, std::uint64_t sequence = 0) {
  SubmitOptions options;
  options.pts_us = pts_us;
  options.force_key = force_key;
  options.sequence = sequence;
  return options;
}

// Collects a session's outputs from its thread.
struct Outputs {
  std::mutex mu;
  std::vector<BackendOutput> list;
  OutputCallback callback() {
    return [this](BackendOutput o) {
      std::lock_guard lock(mu);
      list.push_back(std::move(o));
    };
  }
};

struct ProfileCase {
  const char* profile;
  std::function<std::unique_ptr<EncoderBackend>()> make;
  BackendCodec codec;
  sps::CodedFormat format;
  AVPixelFormat pixels;
};

const ProfileCase kProfiles[] = {
    {"H264_High_AutoLevel", make_x264_backend, BackendCodec::H264, {1, 8, 8}, AV_PIX_FMT_YUV420P},
    {"H264_High444_AutoLevel", make_x264_backend, BackendCodec::H264, {3, 8, 8}, AV_PIX_FMT_YUV444P},
    {"HEVC_Main_AutoLevel", make_x265_backend, BackendCodec::Hevc, {1, 8, 8}, AV_PIX_FMT_YUV420P},
    {"HEVC_Main444_AutoLevel", make_x265_backend, BackendCodec::Hevc, {3, 8, 8}, AV_PIX_FMT_YUV444P},
    {"HEVC_Main44410_AutoLevel", make_x265_backend, BackendCodec::Hevc, {3, 10, 10}, AV_PIX_FMT_YUV444P10LE},
};

// PSNR over all three planes of a decoded picture against what the session
// was given (our conversion of the source).
double picture_psnr(const AVFrame& frame, const Bytes& bgra, std::uint32_t w, std::uint32_t h, const ProfileCase& c) {
  double se = 0, samples = 0, peak = 255;
  if (c.format.chroma_format_idc == 1) {
    I420 ref;
    bgra_to_i420(bgra.data(), w, h, w * 4, ref);
    se = plane_squared_error(frame, 0, ref.y, w, h) + plane_squared_error(frame, 1, ref.u, w / 2, h / 2) +
         plane_squared_error(frame, 2, ref.v, w / 2, h / 2);
    samples = w * h * 1.5;
  } else if (c.format.luma_bit_depth == 8) {
    I444 ref;
    bgra_to_i444(bgra.data(), w, h, w * 4, ref);
    for (int p = 0; p < 3; ++p) se += plane_squared_error(frame, p, p == 0 ? ref.y : p == 1 ? ref.u : ref.v, w, h);
    samples = w * h * 3.0;
  } else {
    I444P10 ref;
    bgra_to_i444p10(bgra.data(), w, h, w * 4, ref);
    for (int p = 0; p < 3; ++p) se += plane_squared_error(frame, p, p == 0 ? ref.y : p == 1 ? ref.u : ref.v, w, h);
    samples = w * h * 3.0;
    peak = 1023;
  }
  return psnr_db(se, samples, peak);
}

class SoftwareProfile : public ::testing::TestWithParam<ProfileCase> {};

// The 1280×720 document picture at 4 Mbit/s, set up the way the encoder sets
// up a session. (Low-latency rate control, with its one-frame buffer, starves
// key frames of this size: they come out near 22–26 dB and the quality
// builds up over the following frames.)
TEST_P(SoftwareProfile, EveryFrameDecodesAtTheProfilesFormat) {
  const ProfileCase& c = GetParam();
  const std::uint32_t w = 1280, h = 720;
  const bool hevc = c.codec == BackendCodec::Hevc;
  auto backend = c.make();
  Outputs outputs;
  auto created = backend->create({.codec = c.codec, .width = w, .height = h, .fps = 30},
                                  outputs.callback());
  ASSERT_TRUE(created.has_value());
  EncoderSession& s = **created;
  EXPECT_TRUE(s.apply(setting::RealTime{true}));
  EXPECT_TRUE(s.apply(setting::FrameReordering{false}));
  EXPECT_TRUE(s.apply(setting::MaxFrameDelay{0}));
  EXPECT_TRUE(s.apply(setting::MaxKeyFrameInterval{2147483647}));
  EXPECT_TRUE(s.apply(setting::Profile{c.profile}));
  EXPECT_TRUE(s.apply(setting::ColourPrimaries{ColourStandard::Bt709}));
  EXPECT_TRUE(s.apply(setting::TransferFunction{ColourStandard::Bt709}));
  EXPECT_TRUE(s.apply(setting::YCbCrMatrix{ColourStandard::Bt709}));
  EXPECT_FALSE(s.apply(setting::LongTermReferences{true}));
  EXPECT_TRUE(s.apply(setting::AverageBitRate{4000000}));

  constexpr int kFrames = 8;
  constexpr int kSecondKey = 5;
  std::vector<Bytes> sources;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(document_picture(w, h, std::uint64_t(i)));
    const auto opt = submit_options(i * 33333, i == 0 || i == kSecondKey, std::uint64_t(i + 1));
    ASSERT_EQ(s.submit({sources.back().data(), w, h, w * 4, std::nullopt}, opt), 0);
    if (i == 2) {
      // Live now: the bitrate still moves, the profile and preset do not.
      EXPECT_TRUE(s.apply(setting::AverageBitRate{3000000}));
      EXPECT_FALSE(s.apply(setting::SpeedPriority{true}));
      const std::string base = hevc ? "HEVC_Main_AutoLevel" : "H264_High_AutoLevel";
      const std::string other = c.profile == base ? (hevc ? "HEVC_Main444_AutoLevel" : "H264_High444_AutoLevel") : base;
      EXPECT_FALSE(s.apply(setting::Profile{other}));
      EXPECT_TRUE(s.apply(setting::Profile{c.profile}));  // unchanged
    }
  }
  s.complete();
  s.invalidate();
  ASSERT_EQ(outputs.list.size(), std::size_t{kFrames});

  AvDecoder from_start(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AvDecoder from_second_key(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const BackendOutput& o = outputs.list[std::size_t(i)];
    ASSERT_EQ(o.status, 0) << i;
    ASSERT_FALSE(o.dropped) << i;
    EXPECT_EQ(o.sequence, std::uint64_t(i + 1));
    EXPECT_EQ(!o.not_sync, i == 0 || i == kSecondKey) << "frame " << i;
    // Only a key frame carries them (nothing reads them from other frames).
    EXPECT_EQ(o.parameter_sets.size(), o.not_sync ? 0u : hevc ? 3u : 2u);
    // Annex B as it comes out of the codec, every start code four bytes
    // (a three-byte one cannot occur inside a unit).
    EXPECT_TRUE(std::holds_alternative<AnnexB>(o.framing));
    std::size_t short_codes = 0, long_codes = 0;
    for (std::size_t at = 0; at + 3 <= o.sample.size(); ++at) {
      if (o.sample[at] != 0 || o.sample[at + 1] != 0 || o.sample[at + 2] != 1) continue;
      ++short_codes;
      if (at > 0 && o.sample[at - 1] == 0) ++long_codes;
    }
    EXPECT_GE(long_codes, 1u);
    EXPECT_EQ(short_codes, long_codes);
    EXPECT_EQ(o.sample[0] | o.sample[1] | o.sample[2], 0);
    auto made = inflight::make_frame_output(o);
    ASSERT_TRUE(std::holds_alternative<inflight::CodedFrame>(made)) << i;
    const auto& frame = std::get<inflight::CodedFrame>(made);
    if (frame.key) {
      EXPECT_EQ(sps::parameter_sets(frame.data, hevc), c.format) << "frame " << i;
      EXPECT_EQ(frame.ycbcr_matrix, "ITU_R_709_2");
    }
    ASSERT_TRUE(from_start.decode(frame.data)) << "frame " << i;
    const AVFrame& pic = from_start.frame();
    EXPECT_EQ(pic.width, int(w));
    EXPECT_EQ(pic.height, int(h));
    EXPECT_EQ(pic.format, c.pixels) << av_get_pix_fmt_name(AVPixelFormat(pic.format));
    EXPECT_EQ(pic.color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(pic.colorspace, AVCOL_SPC_BT709);
    EXPECT_GE(picture_psnr(pic, sources[std::size_t(i)], w, h, c), 35) << "frame " << i;
    if (i >= kSecondKey) {
      EXPECT_TRUE(from_second_key.decode(frame.data)) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SoftwareProfile, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.profile); });

// What a session accepts, refuses and fails, per backend.
TEST(SoftwareSession, CreationAndProperties) {
  struct Case {
    std::function<std::unique_ptr<EncoderBackend>()> make;
    BackendCodec codec, other;
    std::vector<std::string> profiles;
    AVPixelFormat last_profile_pixels;
  };
  const Case cases[] = {
      {make_x264_backend, BackendCodec::H264, BackendCodec::Hevc, {"H264_High_AutoLevel", "H264_High444_AutoLevel"}, AV_PIX_FMT_YUV444P},
      {make_x265_backend, BackendCodec::Hevc, BackendCodec::H264,
       {"HEVC_Main_AutoLevel", "HEVC_Main444_AutoLevel", "HEVC_Main44410_AutoLevel"}, AV_PIX_FMT_YUV444P10LE},
  };
  for (const auto& c : cases) {
    auto backend = c.make();
    EXPECT_EQ(backend->profiles(c.codec), c.profiles);
    EXPECT_TRUE(backend->profiles(c.other).empty());
    const SessionSpec spec{.codec = c.codec, .width = 256, .height = 144, .low_latency_rc = true, .bitrate = 1000000};
    SessionSpec hardware = spec;
    hardware.require_hardware = true;
    EXPECT_FALSE(backend->create(hardware, [](BackendOutput) {}).has_value());
    SessionSpec wrong = spec;
    wrong.codec = c.other;
    EXPECT_FALSE(backend->create(wrong, [](BackendOutput) {}).has_value());
    SessionSpec odd = spec;
    odd.width = 255;
    EXPECT_FALSE(backend->create(odd, [](BackendOutput) {}).has_value());

    Outputs outputs;
    auto created = backend->create(spec, outputs.callback());
    ASSERT_TRUE(created.has_value());
    EncoderSession& s = **created;
    EXPECT_FALSE(s.apply(setting::Profile{"HEVC_Main10_AutoLevel"}));
    EXPECT_FALSE(s.apply(setting::FrameReordering{true}));
    EXPECT_FALSE(s.apply(setting::MaxKeyFrameInterval{60}));
    EXPECT_FALSE(s.apply(setting::MaxFrameDelay{-1}));
    EXPECT_FALSE(s.apply(setting::PowerEfficiency{true}));
    EXPECT_FALSE(s.apply(setting::AverageBitRate{0}));
    // Before the first picture the profile and the preset may still change.
    EXPECT_TRUE(s.apply(setting::SpeedPriority{true}));
    EXPECT_TRUE(s.apply(setting::Profile{c.profiles.back()}));

    // A picture of another size is refused, and nothing comes out for it.
    const Bytes small(64 * 64 * 4);
    EXPECT_EQ(s.submit({small.data(), 64, 64, 256, std::nullopt}, {}), -12902);

    // Scene cuts every other frame bring no key frames of their own.
    const synthetic::MotionTexture texture(256, 144);
    for (int i = 0; i < 6; ++i) {
      Bytes px(256 * 144 * 4);
      synthetic::draw_test_picture(px, {.width = 256, .height = 144, .frame = std::uint64_t(i),
                                        .mode = synthetic::MotionMode::Video, .cut_period = 2, .texture = &texture});
      ASSERT_EQ(s.submit({px.data(), 256, 144, 1024, std::nullopt}, submit_options(i * 16667, i == 0)), 0);
    }
    s.complete();
    EXPECT_FALSE(s.apply(setting::SpeedPriority{false}));
    s.invalidate();
    const Bytes full(256 * 144 * 4);
    EXPECT_NE(s.submit({full.data(), 256, 144, 1024, std::nullopt}, {}), 0);
    ASSERT_EQ(outputs.list.size(), 6u);
    AvDecoder decoder(c.codec == BackendCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(!outputs.list[i].not_sync, i == 0) << i;
      auto made = inflight::make_frame_output(outputs.list[i]);
      ASSERT_TRUE(std::holds_alternative<inflight::CodedFrame>(made)) << i;
      ASSERT_TRUE(decoder.decode(std::get<inflight::CodedFrame>(made).data)) << i;
      EXPECT_EQ(decoder.frame().width, 256);
      EXPECT_EQ(decoder.frame().format, c.last_profile_pixels);
    }
  }
}

TEST(X264Backend, ThroughTheInFlightRecord) {
  const std::uint32_t w = 256, h = 144;
  auto backend = make_x264_backend();
  auto record = std::make_shared<inflight::InFlight>();
  auto session = backend->create({.codec = BackendCodec::H264, .width = w, .height = h, .bitrate = 2000000},
                                 inflight::output_callback(record));
  ASSERT_TRUE(session.has_value());
  AvDecoder dec(AV_CODEC_ID_H264);
  for (int i = 0; i < 4; ++i) {
    const Bytes px = document_picture(w, h, std::uint64_t(i));
    // A generous limit: the output arrives long before it.
    auto done = inflight::submit_and_wait(*record, **session, {px.data(), w, h, w * 4, std::nullopt},
                                          submit_options(i * 33333, i == 0), std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<inflight::FrameOutput>(done)) << i;
    auto& frame = std::get<inflight::CodedFrame>(std::get<inflight::FrameOutput>(done));
    EXPECT_EQ(frame.key, i == 0);
    ASSERT_TRUE(dec.decode(frame.data)) << i;
  }
  // A picture of the wrong size is refused, and nothing is left waiting.
  const Bytes small = document_picture(64, 64, 0);
  auto refused = inflight::submit_and_wait(*record, **session, {small.data(), 64, 64, 256, std::nullopt}, {});
  ASSERT_TRUE(std::holds_alternative<inflight::SubmitError>(refused));
  EXPECT_EQ(std::get<inflight::SubmitError>(refused).detail, "VTCompressionSessionEncodeFrame failed (-12902)");
  (*session)->invalidate();
}

// The encoder's attempt ladder and 4:4:4 probe over the real codecs: each
// rung is proven by its test frame and what leaves encode_frame decodes at
// the rung's format.
TEST(EncoderOnSoftware, RungsAndDescriptions) {
  struct Case {
    Codec wanted;
    StreamParams params;
    bool low_latency;
    const char* description;
    AVPixelFormat pixels;
  };
  const Case cases[] = {
      {Codec::H265, {std::nullopt, 10, true}, true, "VideoToolbox HEVC 4:4:4 10-bit (software, low-latency RC)",
       AV_PIX_FMT_YUV444P10LE},
      {Codec::H265, {std::nullopt, 8, true}, true, "VideoToolbox HEVC 4:4:4 (software, low-latency RC)",
       AV_PIX_FMT_YUV444P},
      {Codec::Unspecified, {std::nullopt, 10, false}, false, "VideoToolbox HEVC (software)", AV_PIX_FMT_YUV420P},
      {Codec::H264, {std::nullopt, 10, true}, false, "VideoToolbox H.264 4:4:4 (software)", AV_PIX_FMT_YUV444P},
      {Codec::H265, {std::vector{Codec::H264}, 10, true}, true, "VideoToolbox H.264 4:4:4 (software, low-latency RC)",
       AV_PIX_FMT_YUV444P},
  };
  const std::uint32_t w = 256, h = 144;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Encoder encoder(make_software_backend(), c.params, Encoder::Options{nullptr, std::chrono::seconds(30)});
    const auto info = encoder.configure({c.wanted, w, h, 30, 1'000'000, c.low_latency, true});
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->description, c.description);
    AvDecoder decoder(info->codec == Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    for (std::uint32_t i = 0; i < 3; ++i) {
      const Bytes px = document_picture(w, h, i);
      auto out = encoder.encode_frame(lent_frame(px, w, h, 1'000'000 + i * 33'333), {RequestKind::Normal, 0});
      ASSERT_TRUE(out.has_value() && out->has_value()) << i;
      EXPECT_EQ(((*out)->flags & frame_flags::kKey) != 0, i == 0) << i;
      ASSERT_TRUE(decoder.decode((*out)->data)) << i;
      EXPECT_EQ(decoder.frame().format, c.pixels) << i;
    }
  }
}

// The software sessions encode on the caller's thread: the encoder takes each
// output straight back (its in-flight callback never runs, so nothing waits
// for a wake-up), on the probe of a 4:4:4 rung as on every frame. A session
// stopped by invalidate() refuses the next picture.
TEST(EncoderOnSoftware, OutputsComeBackWithoutTheCallback) {
  struct CountingBackend final : EncoderBackend {
    std::unique_ptr<EncoderBackend> inner = make_software_backend();
    std::shared_ptr<int> callbacks = std::make_shared<int>(0);
    std::vector<std::string> profiles(BackendCodec codec) const override { return inner->profiles(codec); }
    std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                        OutputCallback on_output) override {
      return inner->create(spec, [count = callbacks, on_output](BackendOutput out) {
        ++*count;
        on_output(std::move(out));
      });
    }
  };
  auto backend = std::make_shared<CountingBackend>();
  const std::uint32_t w = 256, h = 144;
  Encoder encoder(backend, {std::nullopt, 8, true}, Encoder::Options{nullptr, std::chrono::seconds(30)});
  const auto info = encoder.configure({Codec::H265, w, h, 30, 1'000'000, false, false});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->description, "VideoToolbox HEVC 4:4:4 (software)");
  AvDecoder decoder(AV_CODEC_ID_HEVC);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Bytes px = document_picture(w, h, i);
    auto out = encoder.encode_frame(lent_frame(px, w, h, 1'000'000 + i * 33'333), {i == 2 ? RequestKind::Key : RequestKind::Normal, 0});
    ASSERT_TRUE(out.has_value() && out->has_value()) << i;
    EXPECT_EQ(((*out)->flags & frame_flags::kKey) != 0, i != 1) << i;
    ASSERT_TRUE(decoder.decode((*out)->data)) << i;
  }
  EXPECT_EQ(*backend->callbacks, 0);
  EXPECT_EQ(encoder.counters().timeouts, 0u);

  auto session = make_x264_backend()->create({.codec = BackendCodec::H264, .width = w, .height = h}, [](BackendOutput) {
    ADD_FAILURE() << "callback";
  });
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)->completes_inline());
  const Bytes px = document_picture(w, h, 0);
  auto first = (*session)->encode_inline({px.data(), w, h, w * 4, std::nullopt}, submit_options(0, true, 7));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, 7u);
  EXPECT_FALSE(first->not_sync);
  EXPECT_FALSE(first->parameter_sets.empty());
  auto second = (*session)->encode_inline({px.data(), w, h, w * 4, std::nullopt}, submit_options(33'333, false, 8));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->not_sync);
  EXPECT_TRUE(second->parameter_sets.empty());  // only key frames carry them
  (*session)->invalidate();
  auto refused = (*session)->encode_inline({px.data(), w, h, w * 4, std::nullopt}, submit_options(66'666, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), -12903);
}

}  // namespace
