/*
 * These tests drive the encoder against a scripted backend, so its choices can be checked without
 * a real codec. The fixture shares one backend among the encoders a test makes. The backend logs
 * each creation attempt, keeps the sessions that were created, and takes its refusals, coded
 * formats and replies from fields the test sets. A typical test sets those fields, builds an
 * encoder, configures it, sends frames, and then reads the returned frames, the counters and the
 * recorded submissions. Time comes from a manual clock, so drop and renewal intervals are exact.
 * Replies must be queued before the frame that is to consume them.
 */
#include "kova_host_macos/encode/encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/encode/sps.hpp"
#include "kova_rt/clock.hpp"
#include "kova_test/fake_encoder.hpp"

namespace {

using namespace kova_host_macos::encode;
using kova_host_macos::MacError;
using kova_test::ScriptedEncoderBackend;
using Reply = ScriptedEncoderBackend::Reply;
using std::chrono::milliseconds;

// The lists also name profiles that no test here expects to be chosen, such as Main10, so a choice
// based merely on what is listed would show up as a wrong profile.
const std::vector<std::string> kHevcProfiles = {"HEVC_Main_AutoLevel", "HEVC_Main10_AutoLevel",
                                                "HEVC_Main444_AutoLevel", "HEVC_Main44410_AutoLevel"};
const std::vector<std::string> kH264Profiles = {"H264_Main_AutoLevel", "H264_High_AutoLevel",
                                                "H264_High444_AutoLevel"};

// Holds one scripted backend, one manual clock and the current encoder, with helpers that submit
// uniform pictures at steadily advancing capture times. Calling make() again replaces the encoder
// but keeps the backend, so attempts and sessions recorded earlier stay until a test clears them.
class EncoderTest : public ::testing::Test {
 protected:
  EncoderTest() {
    backend->profile_lists[BackendCodec::Hevc] = kHevcProfiles;
    backend->profile_lists[BackendCodec::H264] = kH264Profiles;
  }

  // The reference is good only until the next make(), which destroys the encoder it names. The
  // zero duration makes a silent session time out at once: the time-out tests never advance the
  // clock or sleep.
  Encoder& make(StreamParams params = {}) {
    encoder = std::make_unique<Encoder>(backend, std::move(params), Encoder::Options{&clock, milliseconds(0)});
    return *encoder;
  }

  // The default 2 Mbit/s lies far above the bitrate floor of a 64 × 48 picture, so the floor does
  // not interfere with tests that are about something else.
  static EncoderConfig config(Codec codec = Codec::H265, bool low_latency = true, bool ltr = true) {
    return EncoderConfig{codec, 64, 48, 30, 2'000'000, low_latency, ltr};
  }

  std::expected<std::optional<EncodedFrame>, MacError> encode(RequestKind req = RequestKind::Normal,
                                                              std::uint32_t acked = 0, std::uint32_t w = 64,
                                                              std::uint32_t h = 48) {
    // The frame only borrows this memory, so the buffer is a fixture member that outlives the
    // call. At 64 × 48 it holds 64 · 48 · 4 = 12,288 bytes.
    pixels.assign(std::size_t{w} * h * 4, 0x40);
    Frame f;
    f.capture_us = capture_us;
    // Each picture is captured 16,667 µs after the last, about 60 frames a second. This advances
    // independently of the manual clock, which moves only when a test says so.
    capture_us += 16'667;
    f.width = w;
    f.height = h;
    f.pixels = kova_host_macos::capture::RawPixels{pixels.data(), pixels.size(), w * 4};
    return encoder->encode_frame(f, {req, acked});
  }

  // Encodes and expects a frame.
  EncodedFrame frame(RequestKind req = RequestKind::Normal, std::uint32_t acked = 0) {
    // Two layers are checked: the outer value says the call did not fail, the inner one that a
    // picture came out. A dropped or timed-out picture fills the first but not the second.
    auto out = encode(req, acked);
    EXPECT_TRUE(out.has_value() && out->has_value()) << (out ? "no frame" : out.error().detail());
    // After a failure an empty frame is returned, so the caller's later checks still run instead
    // of dereferencing nothing.
    return out && *out ? **out : EncodedFrame{};
  }

  // For drops and time-outs, which are not errors: the call succeeds with an empty result. The
  // ASSERT inside leaves only this helper, so the calling test carries on after a failure.
  void expect_no_frame(RequestKind req = RequestKind::Normal, std::uint32_t acked = 0) {
    auto out = encode(req, acked);
    ASSERT_TRUE(out.has_value()) << out.error().detail();
    EXPECT_FALSE(out->has_value());
  }

  // Needs at least one created session. The backend keeps its sessions after the encoder has let
  // go of them, so an invalidated session can still be inspected.
  ScriptedEncoderBackend::Session& last_session() { return *backend->sessions.back(); }

  // Declared before the encoder, which holds a pointer to it: members are destroyed in reverse
  // order, so the encoder goes first.
  kova_rt::ManualClock clock;
  std::shared_ptr<ScriptedEncoderBackend> backend = std::make_shared<ScriptedEncoderBackend>();
  std::unique_ptr<Encoder> encoder;
  std::vector<std::uint8_t> pixels;
  std::uint64_t capture_us = 1'000'000;
};

// A rejected size must leave the running session and its announced format untouched, so the size
// has to be checked before anything is torn down.
TEST_F(EncoderTest, SizeCheckKeepsThePreviousState) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config()));
  const auto format = enc.format();
  // Each pair breaks one limit by the smallest step: zero, or one more than 16384. The limit
  // itself is accepted further down.
  const std::pair<std::uint32_t, std::uint32_t> bad[] = {{0, 48}, {64, 0}, {16385, 48}, {64, 16385}};
  for (const auto& [w, h] : bad) {
    auto c = config();
    c.width = w;
    c.height = h;
    const auto r = enc.configure(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (MacError{MacError::Kind::Codec, "bad size " + std::to_string(w) + "\u00d7" +
                                                              std::to_string(h)}));
    EXPECT_TRUE(enc.has_session());
    EXPECT_EQ(enc.format(), format);
  }
  auto big = config();
  big.width = big.height = 16384;
  EXPECT_TRUE(enc.configure(big));
  // Without a configuration there is no codec or rate to build from, so creating a session
  // directly is an error even though the size is fine.
  Encoder unconfigured(backend, {});
  EXPECT_EQ(unconfigured.create_session(64, 48).error(), (MacError{MacError::Kind::Codec, "encoder not configured"}));
}

TEST_F(EncoderTest, AttemptOrderCodecsThenHardwareThenRateControl) {
  // Failing every creation keeps the search from stopping early, so the whole order gets recorded.
  backend->create_failure = [](const auto&) { return std::optional<std::int32_t>(-12908); };
  struct Case {
    bool low_latency;
    std::vector<std::tuple<BackendCodec, bool, bool>> want;  // codec, hardware required, low-latency RC
  };
  // The loops nest with codec outermost, then hardware, then rate control: 2 · 2 · 2 = 8 attempts
  // with low latency and 2 · 2 = 4 without. Hardware without low-latency rate control therefore
  // comes before any attempt that does not insist on hardware.
  const Case cases[] = {
      {true,
       {{BackendCodec::Hevc, true, true},
        {BackendCodec::Hevc, true, false},
        {BackendCodec::Hevc, false, true},
        {BackendCodec::Hevc, false, false},
        {BackendCodec::H264, true, true},
        {BackendCodec::H264, true, false},
        {BackendCodec::H264, false, true},
        {BackendCodec::H264, false, false}}},
      {false,
       {{BackendCodec::Hevc, true, false},
        {BackendCodec::Hevc, false, false},
        {BackendCodec::H264, true, false},
        {BackendCodec::H264, false, false}}},
  };
  for (const auto& c : cases) {
    backend->attempts.clear();
    auto& enc = make();
    const auto r = enc.configure(config(Codec::H265, c.low_latency));
    ASSERT_FALSE(r);
    // The error reported is that of the last attempt, hence H.264 although HEVC was asked for.
    EXPECT_EQ(r.error(), (MacError{MacError::Kind::Codec, "VTCompressionSessionCreate H.264 failed (-12908)"}));
    EXPECT_FALSE(enc.has_session());
    ASSERT_EQ(backend->attempts.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& a = backend->attempts[i];
      EXPECT_EQ(std::tuple(a.codec, a.require_hardware, a.low_latency_rc), c.want[i]) << i;
      // Attempts that do not require hardware still allow it; they are not restricted to software.
      EXPECT_TRUE(a.allow_hardware);
    }
  }
}

TEST_F(EncoderTest, CodecChoiceFollowsTheViewer) {
  struct Case {
    Codec wanted;
    std::optional<std::vector<Codec>> decoders;
    std::optional<MacError> error;
    Codec got = Codec::Unspecified;
  };
  // An H.265 wish may fall back to H.264 when that is all the viewer decodes, but an H.264 wish
  // does not move up to H.265. AV1 and VP9 are refused by name, even with no decoder list.
  const Case cases[] = {
      {Codec::Av1, std::nullopt, MacError{MacError::Kind::Unsupported, "VideoToolbox cannot encode Av1"}},
      {Codec::Vp9, std::nullopt, MacError{MacError::Kind::Unsupported, "VideoToolbox cannot encode Vp9"}},
      {Codec::H265, std::vector{Codec::H264}, std::nullopt, Codec::H264},
      {Codec::Unspecified, std::nullopt, std::nullopt, Codec::H265},
      {Codec::H264, std::vector{Codec::H265}, MacError{MacError::Kind::Unsupported,
                                                       "no VideoToolbox encoder the viewer decodes"}},
      {Codec::H265, std::vector{Codec::Av1}, MacError{MacError::Kind::Unsupported,
                                                      "no VideoToolbox encoder the viewer decodes"}},
  };
  for (const auto& c : cases) {
    auto& enc = make(StreamParams{c.decoders, 8, false});
    const auto r = enc.configure(config(c.wanted));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().detail();
      EXPECT_EQ(r->codec, c.got);
      EXPECT_EQ(enc.format()->codec, c.got);
    }
  }
}

TEST_F(EncoderTest, RungsAndDescriptions) {
  // Hardware is available only to H.264 here, and only without low-latency RC.
  backend->create_failure = [](const ScriptedEncoderBackend::SessionSpec& s) -> std::optional<std::int32_t> {
    // Makes the ladder stop at different places: HEVC ends on software with low-latency rate
    // control, while H.264 ends on hardware without it, because that attempt comes before the
    // software ones.
    if (s.require_hardware && (s.codec == BackendCodec::Hevc || s.low_latency_rc)) return -12908;
    return std::nullopt;
  };
  struct Case {
    Codec codec;
    std::uint32_t depth;
    bool want_444;
    bool low_latency;
    std::string description;
    std::optional<std::string> profile;
  };
  const Case cases[] = {
      {Codec::H265, 10, true, true, "VideoToolbox HEVC 4:4:4 10-bit (software, low-latency RC)",
       "HEVC_Main44410_AutoLevel"},
      // Depth 8 never gets the 10-bit rung.
      {Codec::H265, 8, true, true, "VideoToolbox HEVC 4:4:4 (software, low-latency RC)", "HEVC_Main444_AutoLevel"},
      {Codec::H265, 10, false, false, "VideoToolbox HEVC (software)", std::nullopt},
      {Codec::H264, 10, true, true, "VideoToolbox H.264 4:4:4 (hardware)", "H264_High444_AutoLevel"},
      {Codec::H264, 8, false, false, "VideoToolbox H.264 (hardware)", std::nullopt},
  };
  for (const auto& c : cases) {
    backend->sessions.clear();
    auto& enc = make(StreamParams{std::nullopt, c.depth, c.want_444});
    const auto r = enc.configure(config(c.codec, c.low_latency));
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(r->description, c.description);
    const auto& f = *enc.format();
    EXPECT_EQ(f.profile, c.profile);
    EXPECT_EQ(f.chroma_444, c.profile.has_value());
    // The expected depth is read from the description: 10 only for the rung that says so. H.264
    // asked for depth 10 still announces 8.
    EXPECT_EQ(f.bit_depth, c.description.find("10-bit") != std::string::npos ? 10u : 8u);
    if (!c.profile) {
      EXPECT_EQ(last_session().profile(), c.codec == Codec::H265 ? "HEVC_Main_AutoLevel" : "H264_High_AutoLevel");
    }
    // Only sessions of the profile that won were kept after the probe.
    if (c.profile) {
      // The winning session has exactly one submission before any real picture: the probe's test
      // frame, forced to be a key frame so that its parameter sets can be compared with the rung.
      EXPECT_EQ(last_session().profile(), c.profile);
      ASSERT_EQ(last_session().submits.size(), 1u);
      EXPECT_TRUE(last_session().submits[0].force_key);
    }
  }
}

TEST_F(EncoderTest, FailedProbesFallThroughToFourTwoZeroAndTheDecisionSticks) {
  // The encoder lists both 4:4:4 profiles but codes neither as asked.
  backend->coded_format = [](BackendCodec, const std::optional<std::string>& p) {
    // The two rungs fail for different reasons: the 10-bit one comes back as 4:4:4 with only 8
    // bits, the 8-bit one as 4:2:0. A probe that compared chroma alone would accept the first.
    return p && p->find("44410") != std::string::npos ? kova_host_macos::encode::sps::CodedFormat{3, 8, 8}
                                                      : kova_host_macos::encode::sps::CodedFormat{1, 8, 8};
  };
  backend->create_failure = [](const auto& s) {
    return s.require_hardware ? std::optional<std::int32_t>(-12908) : std::nullopt;
  };
  auto& enc = make(StreamParams{std::nullopt, 10, true});
  const auto r = enc.configure(config(Codec::H265, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "VideoToolbox HEVC (software)");
  // One session for each rung. The refused hardware attempts created none and are counted only in
  // the attempts.
  ASSERT_EQ(backend->sessions.size(), 3u);
  EXPECT_EQ(backend->sessions[0]->profile(), "HEVC_Main44410_AutoLevel");
  EXPECT_EQ(backend->sessions[1]->profile(), "HEVC_Main444_AutoLevel");
  EXPECT_EQ(backend->sessions[2]->profile(), "HEVC_Main_AutoLevel");
  EXPECT_TRUE(backend->sessions[0]->invalidated);
  EXPECT_TRUE(backend->sessions[1]->invalidated);
  EXPECT_FALSE(backend->sessions[2]->invalidated);

  // A new size reuses the decision: no probing, one session.
  backend->attempts.clear();
  EXPECT_TRUE(encode(RequestKind::Normal, 0, 32, 32));
  EXPECT_EQ(backend->sessions.size(), 4u);
  EXPECT_EQ(last_session().profile(), "HEVC_Main_AutoLevel");
  EXPECT_EQ(backend->attempts.size(), 2u);  // the hardware attempt still fails first
}

TEST_F(EncoderTest, RefusedPropertiesAndProfiles) {
  // Two of these refusals are merely recorded, whereas the refusal of EnableLTR is reported
  // through the ltr flag.
  backend->refuse = {"RealTime", "MaxKeyFrameInterval", "EnableLTR"};
  backend->refuse_profile = {"HEVC_Main44410_AutoLevel"};
  auto& enc = make(StreamParams{std::nullopt, 10, true});
  auto r = enc.configure(config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "VideoToolbox HEVC 4:4:4 (hardware, low-latency RC)");
  EXPECT_FALSE(r->ltr);  // EnableLTR refused: no long-term references, and not listed
  EXPECT_EQ(enc.refused_properties(), (std::vector<std::string>{"RealTime", "MaxKeyFrameInterval"}));
  const auto& s = last_session();
  EXPECT_EQ(s.get<setting::PowerEfficiency>()->maximize, false);
  EXPECT_EQ(s.get<setting::MaxFrameDelay>()->frames, 0);
  EXPECT_EQ(s.get<setting::YCbCrMatrix>()->standard, ColourStandard::Bt709);

  // B-frames that cannot be switched off fail every attempt.
  backend->refuse = {"AllowFrameReordering"};
  // Frame reordering is a hard requirement, unlike the properties refused above: no attempt can
  // succeed without turning it off.
  r = make().configure(config(Codec::H264, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MacError{MacError::Kind::Codec, "encoder cannot disable B-frames"}));

  // A refused rung profile is an unsupported error of that attempt.
  backend->refuse = {};
  // The same refusal has two outcomes. On the 4:4:4 rung it rules the rung out; on the 4:2:0 rung,
  // the last one left, the session is kept and the property only listed.
  backend->refuse_profile = {"H264_High444_AutoLevel", "H264_High_AutoLevel"};
  r = make(StreamParams{std::nullopt, 8, true}).configure(config(Codec::H264, false));
  ASSERT_TRUE(r);  // the 4:2:0 profile's refusal is only listed
  EXPECT_EQ(r->description, "VideoToolbox H.264 (hardware)");
  EXPECT_EQ(encoder->refused_properties(), (std::vector<std::string>{"ProfileLevel"}));
}

TEST_F(EncoderTest, BitrateRuleAndTargetChanges) {
  struct Case {
    std::uint32_t w, h, fps, target;
    std::int64_t written;
  };
  // The floor fits 0.3 bits per pixel per second at 30 fps, scaled by the square root of the frame
  // rate. For 1920 × 1080 that is 622,080, and at 60 fps 622,080 · √2 = 879,753 after truncation.
  // The small picture's result would lie far below 150,000, which is the least that is written,
  // also at 0 fps.
  const Case cases[] = {
      {1920, 1080, 60, 800'000, 879'753},
      {1920, 1080, 60, 1'000'000, 1'000'000},
      {320, 240, 1, 10'000, 150'000},
      {320, 240, 0, 10'000, 150'000},
  };
  for (const auto& c : cases) {
    auto& enc = make();
    ASSERT_TRUE(enc.configure(EncoderConfig{Codec::H264, c.w, c.h, c.fps, c.target, false, false}));
    EXPECT_EQ(last_session().get<setting::AverageBitRate>()->bps, c.written) << c.w << " " << c.fps;
  }
  auto& enc = make();
  ASSERT_TRUE(enc.configure(EncoderConfig{Codec::H264, 1920, 1080, 60, 2'000'000, false, false}));
  auto rates = [&] {
    std::vector<std::int64_t> v;
    for (const auto& rate : last_session().all<setting::AverageBitRate>()) v.push_back(rate.bps);
    return v;
  };
  EXPECT_EQ(enc.session_floor(), 879'753u);
  enc.set_target(2'000'000, 60);  // unchanged: nothing written
  // Changing the frame rate moves the floor as well: 500,000 is raised to the 30 fps floor of
  // 622,080, not to the 879,753 that held at 60 fps.
  enc.set_target(500'000, 30);    // below the 30 fps floor
  enc.set_target(3'000'000, 30);
  EXPECT_EQ(rates(), (std::vector<std::int64_t>{2'000'000, 622'080, 3'000'000}));
  EXPECT_EQ(enc.session_floor(), 622'080u);
  EXPECT_EQ(enc.target_bitrate(), 3'000'000u);
  EXPECT_EQ(enc.target_fps(), 30u);
}

TEST_F(EncoderTest, LowLatencySwitch) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264, true)));
  const auto sessions = backend->sessions.size();
  // The first call writes the property to the live session without replacing it; the repeated one
  // must write nothing, which the count of one below checks.
  enc.set_low_latency(true);  // same mode: only the speed priority
  EXPECT_TRUE(enc.has_session());
  EXPECT_EQ(last_session().get<setting::SpeedPriority>()->on, true);
  enc.set_low_latency(true);  // cached: written once
  EXPECT_EQ(last_session().all<setting::SpeedPriority>().size(), 1u);

  EXPECT_TRUE(enc.session()->low_latency);
  // The rate control mode is part of the session's creation spec, so changing it drops the
  // session. No replacement is created here: the session count stays the same until the next frame
  // builds one, which then starts with a key frame.
  enc.set_low_latency(false);  // mode change: the session goes
  EXPECT_FALSE(enc.has_session());
  EXPECT_EQ(enc.session_floor(), 0u);
  EXPECT_EQ(backend->sessions.size(), sessions);
  const auto f = frame();
  EXPECT_EQ(f.flags & frame_flags::kKey, frame_flags::kKey);
  EXPECT_FALSE(last_session().spec.low_latency_rc);
  EXPECT_FALSE(last_session().spec.speed_priority);
}

TEST_F(EncoderTest, FramesNumbersReferencesAndPresentationTimes) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  const auto k = frame();
  EXPECT_EQ(k.flags & frame_flags::kKey, frame_flags::kKey);
  EXPECT_EQ(k.reference_kind, 0u);
  EXPECT_EQ(k.frame_number, 0u);
  EXPECT_EQ(kova_host_macos::encode::sps::parameter_sets(k.data, false),
            (kova_host_macos::encode::sps::CodedFormat{1, 8, 8}));
  EXPECT_EQ(enc.colour_tags().matrix, "ITU_R_709_2");
  // Parameter sets, then the slice, each behind a four-byte start code.
  EXPECT_EQ(std::vector<std::uint8_t>(k.data.end() - 7, k.data.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 1}));

  capture_us -= 16'667;  // the same capture time again
  const auto p = frame();
  EXPECT_EQ(p.flags & frame_flags::kKey, 0);
  EXPECT_EQ(p.reference_kind, 1u);
  EXPECT_EQ(p.reference, 0u);
  EXPECT_EQ(p.frame_number, 1u);
  const auto& submits = last_session().submits;
  // Presentation times must rise strictly, so a repeated capture time is moved on by 1 µs.
  EXPECT_EQ(submits[1].pts_us, submits[0].pts_us + 1);
  EXPECT_TRUE(submits[0].force_key);
  EXPECT_FALSE(submits[1].force_key);

  // A frame of another size gets a new session and starts with a key frame.
  auto other = encode(RequestKind::Normal, 0, 32, 16);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->flags & frame_flags::kKey, frame_flags::kKey);
  EXPECT_EQ((*other)->frame_number, 2u);
  EXPECT_EQ(last_session().spec.width, 32u);
  EXPECT_TRUE(backend->sessions[0]->invalidated);

  // A key request, and a reconfiguration, do not reset frame numbers.
  EXPECT_EQ(frame(RequestKind::Key).flags & frame_flags::kKey, frame_flags::kKey);
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  // Numbers so far: 0 key, 1 delta, 2 at the other size, 3 on request, so the first frame after
  // reconfiguring is 4. Viewers name references by these numbers, so a restart would make them
  // ambiguous.
  EXPECT_EQ(frame().frame_number, 4u);
}

TEST_F(EncoderTest, BadFrames) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  Frame f;
  f.width = 64;
  f.height = 48;
  // One byte short: 47 full rows of 256 bytes plus a last row of 255 give 12,287 where 12,288 are
  // needed.
  pixels.assign(64 * 4 * 47 + 255, 0);
  f.pixels = kova_host_macos::capture::RawPixels{pixels.data(), pixels.size(), 64 * 4};
  EXPECT_EQ(enc.encode_frame(f, {RequestKind::Normal, 0}).error(),
            (MacError{MacError::Kind::Codec, "BGRA buffer smaller than its frame"}));
  // Here the stride is the fault: 255 bytes cannot hold a row of 64 four-byte pixels.
  f.pixels = kova_host_macos::capture::RawPixels{pixels.data(), pixels.size(), 64 * 4 - 1};
  EXPECT_EQ(enc.encode_frame(f, {RequestKind::Normal, 0}).error().detail(), "BGRA buffer smaller than its frame");
  // Height 0 needs only one row.
  f.height = 0;
  // The huge stride shows that the last row is counted by its pixels, 256 bytes, and not by the
  // full stride.
  f.pixels = kova_host_macos::capture::RawPixels{pixels.data(), 64 * 4, 1 << 20};
  EXPECT_TRUE(enc.encode_frame(f, {RequestKind::Normal, 0}));
  // A native frame must be a BGRA picture as large as the frame.
  auto yuv = std::make_shared<kova_host_macos::capture::PixelBuffer>();
  yuv->format = kova_host_macos::capture::PixelBuffer::Format::Yuv420;
  Frame n;
  n.width = 64;
  n.height = 48;
  n.pixels = std::shared_ptr<const kova_host_macos::capture::PixelBuffer>(yuv);
  EXPECT_EQ(enc.encode_frame(n, {RequestKind::Normal, 0}).error(),
            (MacError{MacError::Kind::Codec, "native frame is not a CVPixelBuffer"}));
}

TEST_F(EncoderTest, LongTermReferencesAndRecovery) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  auto f0 = frame();
  EXPECT_EQ(f0.flags, frame_flags::kKey | frame_flags::kLtr);
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(frame().flags, frame_flags::kLtr);
  // Frames 1..8 were pushed out of the map of 32; 20 is still there.
  const auto& s = last_session();
  // Acknowledging a frame twice yields one token on the next submission, and acknowledging an
  // evicted frame yields none.
  enc.acknowledge_ltr(20);
  enc.acknowledge_ltr(20);
  enc.acknowledge_ltr(3);  // evicted: nothing
  frame();
  EXPECT_EQ(s.submits.back().ltr_acks.size(), 1u);
  EXPECT_FALSE(s.submits.back().ltr_refresh);

  // Recovery refreshes from the named frame instead of forcing a key. Frame 30 was never
  // acknowledged separately; the request itself counts as its acknowledgement, hence the single
  // token.
  const auto r = frame(RequestKind::RecoverFrom, 30);
  EXPECT_EQ(r.flags, frame_flags::kRecovery | frame_flags::kLtr);
  EXPECT_EQ(r.reference, 30u);
  EXPECT_TRUE(s.submits.back().ltr_refresh);
  EXPECT_FALSE(s.submits.back().force_key);
  EXPECT_EQ(s.submits.back().ltr_acks.size(), 1u);

  // Recovering from an evicted frame gives a key frame.
  const auto k = frame(RequestKind::RecoverFrom, 5);
  EXPECT_EQ(k.flags & (frame_flags::kKey | frame_flags::kRecovery), frame_flags::kKey);
  EXPECT_TRUE(s.submits.back().force_key);

  // A recovery frame that comes back as a key frame is redone as a plain key.
  const auto before = s.submits.size();
  const std::uint32_t held = k.frame_number;
  backend->replies = {Reply::Key};
  const auto redone = frame(RequestKind::RecoverFrom, held);
  EXPECT_EQ(redone.flags & frame_flags::kKey, frame_flags::kKey);
  // One call makes two submissions: the refresh that came back as a key frame, then a forced key
  // without tokens and with a later presentation time.
  ASSERT_EQ(s.submits.size(), before + 2);
  EXPECT_TRUE(s.submits.back().force_key);
  EXPECT_TRUE(s.submits.back().ltr_acks.empty());
  EXPECT_GT(s.submits.back().pts_us, s.submits[before].pts_us);
}

// With long-term references off, acknowledgements are ignored and a recovery request can be met
// only by a key frame, whose flags carry neither the recovery nor the long-term bit.
TEST_F(EncoderTest, WithoutLongTermReferencesRecoveryIsAKeyFrame) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264, true, false)));
  frame();
  EXPECT_EQ(frame().flags, 0);
  enc.acknowledge_ltr(0);
  const auto k = frame(RequestKind::RecoverFrom, 0);
  EXPECT_EQ(k.flags, frame_flags::kKey);
  EXPECT_TRUE(last_session().submits.back().ltr_acks.empty());
}

TEST_F(EncoderTest, TimeOutsRebuildAfterThree) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  frame();
  // Time-out, then a frame: the count starts again.
  backend->replies = {Reply::Silent, Reply::Frame, Reply::Silent, Reply::Silent};
  expect_no_frame();
  EXPECT_EQ(frame().flags & frame_flags::kKey, frame_flags::kKey);  // a time-out owes a key frame
  expect_no_frame();
  expect_no_frame();
  EXPECT_TRUE(enc.has_session());
  EXPECT_EQ(enc.counters().rebuilds, 0u);
  backend->replies = {Reply::Silent};
  expect_no_frame();
  EXPECT_FALSE(enc.has_session());
  EXPECT_EQ(enc.counters().timeouts, 4u);
  EXPECT_EQ(enc.counters().rebuilds, 1u);
  EXPECT_EQ(backend->sessions.front()->completes, 0);  // a stalled session is not waited for
  EXPECT_TRUE(backend->sessions.front()->invalidated);
  const auto sessions = backend->sessions.size();
  EXPECT_EQ(frame().flags & frame_flags::kKey, frame_flags::kKey);
  EXPECT_EQ(backend->sessions.size(), sessions + 1);
}

TEST_F(EncoderTest, LateOutputNeverReachesALaterFrame) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  frame();
  backend->replies = {Reply::Late, Reply::Silent};
  expect_no_frame();  // timed out; its output comes later
  expect_no_frame();  // it arrives while this frame waits, and is discarded
  const auto f = frame();
  // The scripted slice ends with the number of its submission. Four were made here, so the byte
  // must be 4; an output matched to the wrong frame would carry a smaller number. Two time-outs
  // stay below the limit of three, so the session is still the same one.
  EXPECT_EQ(f.data.back(), last_session().submits.size());  // the slice names its own submission
  EXPECT_EQ(enc.counters().timeouts, 2u);
}

TEST_F(EncoderTest, DroppedFramesRenewOnlyAfterThreeAndOneSecond) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  frame();
  // These three drops span 0.9 s, so the count is reached but the second is not. The fourth comes
  // at 1.1 s, when both conditions hold.
  backend->replies = {Reply::Drop, Reply::Drop, Reply::Drop};
  for (int i = 0; i < 3; ++i) {
    clock.advance(milliseconds(300));
    expect_no_frame();
  }
  EXPECT_EQ(enc.counters().renewals, 0u);
  clock.advance(milliseconds(200));  // 1.1 s without a good frame, fourth drop
  const auto sessions = backend->sessions.size();
  backend->replies = {Reply::Drop};
  // The drop and its cure happen within one call: the old session drops the picture, a new session
  // is made, and the same picture is submitted again as a key frame and returned.
  const auto k = frame();
  EXPECT_EQ(k.flags & frame_flags::kKey, frame_flags::kKey);
  EXPECT_EQ(enc.counters().renewals, 1u);
  EXPECT_EQ(enc.counters().forced_keys, 0u);  // the dropped frame was not owed
  EXPECT_EQ(backend->sessions.size(), sessions + 1);
  EXPECT_TRUE(last_session().submits[0].force_key);
  EXPECT_TRUE(last_session().submits[0].ltr_acks.empty());

  // After a good frame an owed key that drops renews once 0.25 s have passed.
  backend->replies = {Reply::Drop, Reply::Drop, Reply::Drop};
  // The drops fall 0.1, 0.2 and 0.25 s after the last good frame. Owing a key frame shortens the
  // wait from one second to a quarter, since the viewer cannot go on without it.
  clock.advance(milliseconds(100));
  expect_no_frame(RequestKind::Key);
  clock.advance(milliseconds(100));
  expect_no_frame();  // still owed
  EXPECT_EQ(enc.counters().renewals, 1u);
  clock.advance(milliseconds(50));  // the third drop, then the renewal's key frame
  frame();
  EXPECT_EQ(enc.counters().renewals, 2u);
  EXPECT_EQ(enc.counters().forced_keys, 1u);
}

TEST_F(EncoderTest, RenewalsInARowBackOff) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  frame();
  clock.advance(std::chrono::seconds(10));
  std::vector<double> renewed_at;
  const auto t0 = clock.now();
  for (int i = 0; i < 240; ++i) {  // 60 s of dropped frames, a frame every 0.25 s
    // Two drops are queued for each call: one for the picture itself and one for the key frame of
    // a renewed session. If there is no renewal the second is unused and replaced on the next
    // round.
    backend->replies = {Reply::Drop, Reply::Drop};
    const auto before = enc.counters().renewals;
    expect_no_frame(i == 0 ? RequestKind::Key : RequestKind::Normal);
    if (enc.counters().renewals != before)
      renewed_at.push_back(std::chrono::duration<double>(clock.now() - t0).count());
    clock.advance(milliseconds(250));
  }
  // The gaps double and then stay at 16 s: 1, 2, 4, 8, 16, 16. The next renewal would come at 63
  // s, after the last frame at 59.75 s. The first comes at once, because a key frame is owed and
  // 10 s have passed since the last good frame.
  EXPECT_EQ(renewed_at, (std::vector<double>{0, 1, 3, 7, 15, 31, 47}));
  EXPECT_EQ(enc.counters().forced_keys, 0u);
}

TEST_F(EncoderTest, DropOfARecoveryKeepsItPendingAndErrorsOweAKey) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H264)));
  frame();
  frame();
  enc.acknowledge_ltr(1);
  backend->replies = {Reply::Drop};
  // A drop leaves the viewer still waiting, so the request and its token must be kept until a
  // frame really comes out.
  expect_no_frame(RequestKind::RecoverFrom, 1);
  // The next plain frame carries the recovery and the tokens again.
  const auto r = frame();
  EXPECT_EQ(r.flags & frame_flags::kRecovery, frame_flags::kRecovery);
  EXPECT_EQ(r.reference, 1u);
  EXPECT_EQ(last_session().submits.back().ltr_acks.size(), 1u);

  backend->replies = {Reply::Error};
  const auto e = encode();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (MacError{MacError::Kind::Codec, "encode failed (-12911)"}));
  // The failing picture was submitted as an ordinary one; the key frame is owed by the next
  // picture, not retried within the failing call.
  EXPECT_TRUE(last_session().submits.back().force_key == false);
  EXPECT_EQ(frame().flags & frame_flags::kKey, frame_flags::kKey);

  // Here the submission itself is refused, so the error text differs from that of a picture
  // accepted and then failed by the encoder.
  backend->replies = {Reply::Refuse};
  EXPECT_EQ(encode().error().detail(), "VTCompressionSessionEncodeFrame failed (-12902)");
}

TEST_F(EncoderTest, KeyFrameThatDisagreesWithTheAnnouncementCorrectsIt) {
  auto& enc = make();
  ASSERT_TRUE(enc.configure(config(Codec::H265)));
  EXPECT_EQ(enc.format()->bit_depth, 8u);
  // The format is changed only after configuring. No 4:4:4 was asked for, so no probe runs, and
  // the first key frame is where the parameter sets can contradict the announced 8-bit 4:2:0.
  backend->coded_format = [](BackendCodec, const std::optional<std::string>&) {
    return kova_host_macos::encode::sps::CodedFormat{3, 10, 10};
  };
  frame();
  EXPECT_EQ(enc.format()->bit_depth, 10u);
  EXPECT_TRUE(enc.format()->chroma_444);
}

}  // namespace
