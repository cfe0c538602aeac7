/*
 * Encodes pictures to HEVC on the CPU through libx265. The backend's create checks the requested
 * format and opens a session on the Main profile. Opening builds a parameter block, starts an
 * encoder from it and collects the VPS, SPS and PPS, which are then attached to each coded
 * picture. The library comes in separate builds for 8 and 10 bits, so the encoder and its
 * parameter block must come from the same build and are replaced together. Each encode call turns
 * one picture into one Annex B sample, a dropped result or an error status.
 */
#include "kova_host_macos/encode/x265_backend.hpp"

#include <x265.h>

#include <algorithm>
#include <type_traits>

#include "software_session.hpp"

namespace kova_host_macos::encode {

namespace {


constexpr const char* kHevcMain = "HEVC_Main_AutoLevel";
constexpr const char* kHevcMain444 = "HEVC_Main444_AutoLevel";
constexpr const char* kHevcMain44410 = "HEVC_Main44410_AutoLevel";

// An unknown profile name returns false and leaves layout as it was. The layout later decides the
// chroma format and which library build is loaded.
bool x265_layout(const std::string& profile, software::Layout& layout) {
  if (profile == kHevcMain) layout = software::Layout::I420;
  else if (profile == kHevcMain444) layout = software::Layout::I444;
  else if (profile == kHevcMain44410) layout = software::Layout::I444P10;
  else return false;
  return true;
}

// The library build for a bit depth; none when the installed library has no
// such build.
const x265_api* x265_for(int bit_depth) {
  const x265_api* api = x265_api_get(bit_depth);
  return api && api->bit_depth == bit_depth ? api : nullptr;
}

// A parameter block of one library build.
struct X265Params {
  const x265_api* api = nullptr;
  x265_param* param = nullptr;
  X265Params() = default;
  X265Params(const X265Params&) = delete;
  X265Params& operator=(const X265Params&) = delete;
  // Starts from null members and swaps, so the moved-from block holds null and its destructor
  // frees nothing.
  X265Params(X265Params&& other) noexcept { *this = std::move(other); }
  // The target's former block ends up in other and is freed when other goes. The api pointer
  // travels with the block, so each block is freed by the build that allocated it.
  X265Params& operator=(X265Params&& other) noexcept {
    std::swap(api, other.api);
    std::swap(param, other.param);
    return *this;
  }
  ~X265Params() {
    if (param) api->param_free(param);
  }
};

// The rate is capped at the average: low-latency rate control allows one
// frame of buffer, the ordinary mode one second.
void set_x265_rate(x265_param& p, std::uint32_t bitrate, bool low_latency) {
  // The library counts in kbit: 8,000,000 bit/s at 60 fps gives a rate of 8000 and a buffer of
  // 8000 / 60 = 133 under low-latency control, 8000 otherwise. The lower bounds of 1 matter
  // because a buffer size of 0 turns the buffer limit off.
  p.rc.bitrate = static_cast<int>(std::max<std::uint32_t>(bitrate / 1000, 1));
  p.rc.vbvMaxBitrate = p.rc.bitrate;
  p.rc.vbvBufferSize =
      low_latency ? std::max(1, p.rc.bitrate / std::max(1, static_cast<int>(p.fpsNum))) : p.rc.bitrate;
}

// Low delay: no B-frames, no lookahead, no scene cuts, an infinite key
// interval; BT.709 video range in the VUI; NAL units written with 4-byte
// lengths (start codes in the sample), the parameter sets apart from them.
bool x265_params(const software::Settings& s, X265Params& out) {
  software::Layout layout = software::Layout::I420;
  if (!x265_layout(s.profile, layout)) return false;
  X265Params params;
  params.api = x265_for(layout == software::Layout::I444P10 ? 10 : 8);
  // From here params owns the block, so each early return below frees it.
  if (!params.api || !(params.param = params.api->param_alloc())) return false;
  x265_param& p = *params.param;
  // The preset rewrites the whole block, so it has to come before the individual settings that
  // override it.
  if (params.api->param_default_preset(&p, s.speed_priority ? "ultrafast" : "superfast", "zerolatency") < 0)
    return false;
  p.logLevel = X265_LOG_WARNING;
  p.sourceWidth = static_cast<int>(s.spec.width);
  p.sourceHeight = static_cast<int>(s.spec.height);
  p.internalCsp = layout == software::Layout::I420 ? X265_CSP_I420 : X265_CSP_I444;
  p.fpsNum = std::max<std::uint32_t>(s.spec.fps, 1);
  p.fpsDenom = 1;
  p.bframes = 0;
  p.lookaheadDepth = 0;
  // With no B-frames and no lookahead, a single frame thread lets the library return a picture's
  // output from the call that took it in. The encode method depends on this, since it reports an
  // empty answer as a dropped picture.
  p.frameNumThreads = 1;
  p.keyframeMax = -1;  // infinite: key frames only when asked
  p.keyframeMin = 0;
  p.scenecutThreshold = 0;
  p.bOpenGOP = 0;
  p.bAnnexB = 0;
  p.bRepeatHeaders = 0;
  p.bEmitInfoSEI = 0;
  p.vui.bEnableVideoSignalTypePresentFlag = 1;
  p.vui.videoFormat = 5;  // unspecified
  p.vui.bEnableVideoFullRangeFlag = 0;
  p.vui.bEnableColorDescriptionPresentFlag = 1;
  p.vui.colorPrimaries = 1;  // BT.709
  p.vui.transferCharacteristics = 1;
  p.vui.matrixCoeffs = 1;
  p.rc.rateControlMode = X265_RC_ABR;
  // The floor of 100 kbit/s applies when an encoder is opened; reconfigure_bitrate does not apply
  // it.
  set_x265_rate(p, std::max<std::uint32_t>(s.bitrate, 100000), s.spec.low_latency_rc);
  const char* profile = layout == software::Layout::I420 ? "main" : layout == software::Layout::I444 ? "main444-8" : "main444-10";
  // The profile goes last because it checks the settings made above. A refusal leaves out
  // untouched.
  if (params.api->param_apply_profile(&p, profile) < 0) return false;
  out = std::move(params);
  return true;
}

class X265Session final : public software::Session {
 public:
  X265Session(software::Settings settings, OutputCallback on_output) : Session(std::move(settings), std::move(on_output)) {}
  ~X265Session() override {
    // The encoder is closed through params_.api, which is still valid here because members are
    // destroyed only after this body.
    invalidate();
    if (enc_) params_.api->encoder_close(enc_);
  }

  // Everything new is built in locals, and the members change only after the parameter sets have
  // been read. A failure at any earlier step therefore leaves the running encoder in use.
  bool reopen(const software::Settings& s) override {
    X265Params params;
    if (!x265_params(s, params)) return false;
    x265_encoder* enc = params.api->encoder_open(params.param);
    if (!enc) return false;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (params.api->encoder_headers(enc, &nals, &count) < 0) {
      params.api->encoder_close(enc);
      return false;
    }
    std::vector<std::vector<std::uint8_t>> sets;
    for (std::uint32_t i = 0; i < count; ++i)
      if (nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS || nals[i].type == NAL_UNIT_PPS)
        software::add_parameter_set(sets, nals[i].payload, nals[i].sizeBytes);
    // The old encoder must be closed before params_ is replaced, because the new block may belong
    // to the build for another bit depth.
    if (enc_) params_.api->encoder_close(enc_);
    enc_ = enc;
    params_ = std::move(params);
    headers_ = std::move(sets);
    return true;
  }

 private:
  bool layout_of(const std::string& profile, software::Layout& layout) const override { return x265_layout(profile, layout); }

  bool reconfigure_bitrate(std::uint32_t bitrate) override {
    x265_param& p = *params_.param;
    // The block is edited in place, so a refused change is undone from this copy and params_ goes
    // on describing the running encoder.
    const auto saved = p.rc;
    set_x265_rate(p, bitrate, settings_.spec.low_latency_rc);
    // A positive answer means an earlier change is still being applied;
    // this one then follows with the next picture's parameters.
    if (params_.api->encoder_reconfig(enc_, &p) < 0) {
      p.rc = saved;
      return false;
    }
    return true;
  }

  BackendOutput encode(Job& job) override {
    BackendOutput out;
    const x265_api& api = *params_.api;
    x265_picture in;
    x265_picture pic_out;
    api.picture_init(params_.param, &in);
    api.picture_init(params_.param, &pic_out);
    auto set_planes = [&](auto& pic, int csp, int depth, std::size_t chroma_width) {
      using Sample = typename std::remove_reference_t<decltype(pic.y)>::value_type;
      in.colorSpace = csp;
      in.bitDepth = depth;
      in.planes[0] = pic.y.data();
      in.planes[1] = pic.u.data();
      in.planes[2] = pic.v.data();
      // Strides are in bytes, not samples: a plane 1920 samples wide has a stride of 3840 when
      // each sample takes two bytes.
      in.stride[0] = static_cast<int>(pic.width * sizeof(Sample));
      in.stride[1] = in.stride[2] = static_cast<int>(chroma_width * sizeof(Sample));
    };
    // Only I420 halves the chroma width, so a 1920-wide picture has 960 samples per chroma row;
    // both 4:4:4 layouts keep the full width.
    if (auto* pic = std::get_if<I420>(&job.picture)) set_planes(*pic, X265_CSP_I420, 8, pic->width / 2);
    else if (auto* p8 = std::get_if<I444>(&job.picture)) set_planes(*p8, X265_CSP_I444, 8, p8->width);
    else if (auto* p10 = std::get_if<I444P10>(&job.picture)) set_planes(*p10, X265_CSP_I444, 10, p10->width);
    in.pts = job.options.pts_us;
    in.sliceType = job.options.force_key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int produced = api.encoder_encode(enc_, &nals, &count, &in, &pic_out);
    if (produced < 0) {
      out.status = software::kStatusEncode;
      return out;
    }
    if (produced == 0 || count == 0) {
      out.dropped = true;
      return out;
    }
    // Every payload carries a 4-byte big-endian length, which becomes the
    // four-byte start code as the payloads are copied out.
    for (std::uint32_t i = 0; i < count; ++i)
      software::append_annex_b(out.sample, nals[i].payload, nals[i].sizeBytes);
    out.framing = AnnexB{};
    out.not_sync = pic_out.sliceType != X265_TYPE_IDR;
    // The encoder does not repeat the parameter sets in its output (bRepeatHeaders is 0), so they
    // are handed over from the copy taken at opening.
    tag(out, headers_);
    return out;
  }

  x265_encoder* enc_ = nullptr;
  X265Params params_;
  std::vector<std::vector<std::uint8_t>> headers_;
};

class X265Backend final : public EncoderBackend {
 public:
  std::vector<std::string> profiles(BackendCodec codec) const override {
    if (codec != BackendCodec::Hevc) return {};
    return {kHevcMain, kHevcMain444, kHevcMain44410};
  }

  std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                      OutputCallback on_output) override {
    if (spec.codec != BackendCodec::Hevc || spec.require_hardware) return std::unexpected(software::kStatusNoEncoder);
    // Even sides are needed because 4:2:0 chroma has half the width and half the height.
    if (spec.width < 8 || spec.height < 8 || spec.width % 2 || spec.height % 2)
      return std::unexpected(software::kStatusParam);
    software::Settings settings{.spec = spec, .profile = kHevcMain, .speed_priority = spec.speed_priority, .bitrate = spec.bitrate};
    auto session = std::make_unique<X265Session>(settings, std::move(on_output));
    // Opening the encoder here makes a failure show up as a creation error instead of at the first
    // picture.
    if (!session->reopen(settings)) return std::unexpected(software::kStatusNoEncoder);
    return std::unique_ptr<EncoderSession>(std::move(session));
  }
};

}  // namespace

std::unique_ptr<EncoderBackend> make_x265_backend() { return std::make_unique<X265Backend>(); }

}  // namespace kova_host_macos::encode
