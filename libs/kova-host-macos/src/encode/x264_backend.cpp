#include "kova_host_macos/encode/x264_backend.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "kova_host_macos/encode/x264_params.hpp"
#include "software_session.hpp"

namespace kova_host_macos::encode {

namespace {


constexpr const char* kH264High = "H264_High_AutoLevel";
constexpr const char* kH264High444 = "H264_High444_AutoLevel";

// One slice thread per 640x720 worth of picture (rounded), at most half the
// processors and at most four: two for 720p, four from 1080p. Each thread
// costs CPU of its own on every picture (a slice's set-up and the hand-offs
// between the threads): a 720p picture on two threads takes about nine
// tenths of the CPU it takes on four (on one, three quarters), for about
// half a millisecond more of encode (on one, a millisecond and more).
std::uint32_t x264_slice_threads(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t kPixelsPerThread = 640 * 720;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const auto by_size = static_cast<std::uint32_t>((pixels + kPixelsPerThread / 2) / kPixelsPerThread);
  const std::uint32_t cap = std::clamp<std::uint32_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  return std::clamp<std::uint32_t>(by_size, 1, cap);
}

bool x264_layout(const std::string& profile, software::Layout& layout) {
  if (profile == kH264High) layout = software::Layout::I420;
  else if (profile == kH264High444) layout = software::Layout::I444;
  else return false;
  return true;
}

// The rate is capped at the average: low-latency rate control allows one
// frame of buffer, the ordinary mode one second. (The library changes the
// rate of a running instance only with a buffer.)
void set_x264_rate(x264_param_t& p, std::uint32_t bitrate, bool low_latency) {
  p.rc.i_bitrate = static_cast<int>(std::max<std::uint32_t>(bitrate / 1000, 1));
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = low_latency ? std::max(1, p.rc.i_bitrate / std::max(1, static_cast<int>(p.i_fps_num)))
                                       : p.rc.i_bitrate;
}

// What a key frame may spend under low-latency rate control, in kbit. One
// frame's share of the rate makes a whole screen coarse, and after an outage
// the buffer still holds what the floor rate left in it: a key frame may take
// four shares, and at least 0.1 bit per pixel, as far as an eighth of a
// second of the rate carries it (the frames behind it wait for it), from a
// full buffer.
int x264_key_buffer_kbit(const x264_param_t& p) {
  const double rate = p.rc.i_bitrate;
  const double share = rate / std::max<double>(1, p.i_fps_num);
  const double pixels = static_cast<double>(p.i_width) * static_cast<double>(p.i_height);
  const double wanted = std::min(std::max(4 * share, pixels * 0.1 / 1000), rate / 8);
  return std::max(1, static_cast<int>(std::max(share, wanted)));
}

bool x264_params(const software::Settings& s, x264_param_t& p) {
  return x264_session_params(s.spec, s.profile, s.speed_priority, s.bitrate, p);
}

class X264Session final : public software::Session {
 public:
  X264Session(software::Settings settings, OutputCallback on_output) : Session(std::move(settings), std::move(on_output)) {}
  ~X264Session() override {
    invalidate();
    if (enc_) x264_encoder_close(enc_);
  }

  // Under low-latency rate control the instance starts with a key frame's
  // budget (see open_for_key_frame): the first picture is a key frame, and
  // so needs no instance of its own.
  bool reopen(const software::Settings& s) override {
    x264_param_t p;
    if (!x264_params(s, p)) return false;
    const bool key_budget = s.spec.low_latency_rc;
    if (!open(key_budget ? key_frame_params(p) : p)) return false;
    param_ = p;
    key_budget_ = key_budget;
    return true;
  }

 private:
  // An instance for `p` in place of the current one, with its parameter sets.
  bool open(x264_param_t p) {
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) return false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc, &nals, &count) < 0) {
      x264_encoder_close(enc);
      return false;
    }
    std::vector<std::vector<std::uint8_t>> sets;
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
        software::add_parameter_set(sets, nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
    if (enc_) x264_encoder_close(enc_);
    enc_ = enc;
    headers_ = std::move(sets);
    return true;
  }

  // Under low-latency rate control a key frame starts a new instance whose
  // buffer holds a key frame's budget, full: the library keeps the fill of a
  // running instance across a change of rate, so a key frame after a spell
  // at the floor rate would get only what that rate left. The frames after
  // it go back to one frame's share.
  static x264_param_t key_frame_params(const x264_param_t& p) {
    x264_param_t key = p;
    key.rc.i_vbv_buffer_size = x264_key_buffer_kbit(p);
    key.rc.f_vbv_buffer_init = 1.0f;
    return key;
  }
  bool open_for_key_frame() {
    if (key_budget_) return true;  // fresh, nothing encoded since it opened
    key_budget_ = open(key_frame_params(param_));
    return key_budget_;
  }
  // Back to one frame's share after the key frame, or before a first
  // picture that is not one.
  void end_key_budget() {
    if (!std::exchange(key_budget_, false)) return;
    (void)x264_encoder_reconfig(enc_, &param_);
  }

  bool layout_of(const std::string& profile, software::Layout& layout) const override { return x264_layout(profile, layout); }

  bool reconfigure_bitrate(std::uint32_t bitrate) override {
    x264_param_t p = param_;
    set_x264_rate(p, bitrate, settings_.spec.low_latency_rc);
    if (x264_encoder_reconfig(enc_, &p) != 0) return false;
    param_ = p;
    key_budget_ = false;
    return true;
  }

  BackendOutput encode(Job& job) override {
    BackendOutput out;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_plane = 3;
    if (auto* pic = std::get_if<I420>(&job.picture)) {
      in.img.i_csp = X264_CSP_I420;
      in.img.plane[0] = pic->y.data();
      in.img.plane[1] = pic->u.data();
      in.img.plane[2] = pic->v.data();
      in.img.i_stride[0] = static_cast<int>(pic->width);
      in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(pic->width / 2);
    } else if (auto* pic444 = std::get_if<I444>(&job.picture)) {
      in.img.i_csp = X264_CSP_I444;
      in.img.plane[0] = pic444->y.data();
      in.img.plane[1] = pic444->u.data();
      in.img.plane[2] = pic444->v.data();
      in.img.i_stride[0] = in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(pic444->width);
    } else {
      out.status = software::kStatusParam;
      return out;
    }
    in.i_pts = job.options.pts_us;
    in.i_type = job.options.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Unchanged blocks: the library codes them as skipped without analysing
    // them, but only where the reference is the picture before and was coded
    // at least as finely as this one would be, so a still area is refined
    // as before. The map is read before the call returns.
    static_assert(software::kUnchangedBlock == X264_MBINFO_CONSTANT);
    if (job.unchanged) in.prop.mb_info = const_cast<std::uint8_t*>(job.unchanged->data());
    // Without a new instance the key frame still comes, at one frame's share.
    if (!(job.options.force_key && settings_.spec.low_latency_rc && open_for_key_frame())) end_key_budget();
    x264_picture_t pic_out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc_, &nals, &count, &in, &pic_out);
    end_key_budget();
    if (size < 0) {
      out.status = software::kStatusEncode;
      return out;
    }
    if (size == 0) {
      out.dropped = true;
      return out;
    }
    // The library's Annex B mode writes three-byte start codes inside a
    // picture; its payloads carry a 4-byte length instead, which becomes
    // the four-byte start code as the payloads are copied out.
    out.sample.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < count; ++i)
      software::append_annex_b(out.sample, nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
    out.framing = AnnexB{};
    out.not_sync = pic_out.i_type != X264_TYPE_IDR;
    tag(out, headers_);
    return out;
  }

  x264_t* enc_ = nullptr;
  x264_param_t param_{};
  bool key_budget_ = false;  // the instance holds a key frame's budget, unused
  std::vector<std::vector<std::uint8_t>> headers_;
};

class X264Backend final : public EncoderBackend {
 public:
  std::vector<std::string> profiles(BackendCodec codec) const override {
    if (codec != BackendCodec::H264) return {};
    return {kH264High, kH264High444};
  }

  std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                      OutputCallback on_output) override {
    if (spec.codec != BackendCodec::H264 || spec.require_hardware) return std::unexpected(software::kStatusNoEncoder);
    if (spec.width < 2 || spec.height < 2 || spec.width % 2 || spec.height % 2)
      return std::unexpected(software::kStatusParam);
    software::Settings settings{.spec = spec, .profile = kH264High, .speed_priority = spec.speed_priority, .bitrate = spec.bitrate};
    auto session = std::make_unique<X264Session>(settings, std::move(on_output));
    if (!session->reopen(settings)) return std::unexpected(software::kStatusNoEncoder);
    return std::unique_ptr<EncoderSession>(std::move(session));
  }
};

}  // namespace

// Low delay: no B-frames, no lookahead, no scene cuts, key frames only when
// asked; BT.709 video range in the VUI; NAL units written with 4-byte
// lengths (start codes in the sample), the parameter sets apart from them.
// The speed priority takes the library's fastest analysis, which costs about
// half the CPU time of the ordinary one, with arithmetic coding kept. A
// picture is cut into slices that the library's own threads encode side by
// side (the caller still gets the whole picture from one call), so one
// picture takes a fraction of its interval where cores are free
// (x264_slice_threads).
bool x264_session_params(const SessionSpec& spec, const std::string& profile, bool speed_priority,
                         std::uint32_t bitrate, x264_param_t& p) {
  if (x264_param_default_preset(&p, speed_priority ? "ultrafast" : "veryfast", "zerolatency") < 0) return false;
  p.b_cabac = 1;  // left out by the fastest analysis; its cost follows the few bits a picture has
  software::Layout layout = software::Layout::I420;
  if (!x264_layout(profile, layout)) return false;
  p.i_width = static_cast<int>(spec.width);
  p.i_height = static_cast<int>(spec.height);
  p.i_csp = layout == software::Layout::I444 ? X264_CSP_I444 : X264_CSP_I420;
  p.i_fps_num = std::max<std::uint32_t>(spec.fps, 1);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  p.b_vfr_input = 0;  // variable-rate input costs one frame of delay; rate control goes by fps
  p.i_bframe = 0;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.i_threads = static_cast<int>(x264_slice_threads(spec.width, spec.height));
  p.b_sliced_threads = p.i_threads > 1 ? 1 : 0;
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.analyse.b_mb_info = 1;  // pictures may say which blocks are unchanged
  p.i_log_level = X264_LOG_WARNING;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  set_x264_rate(p, std::max<std::uint32_t>(bitrate, 100000), spec.low_latency_rc);
  return x264_param_apply_profile(&p, layout == software::Layout::I444 ? "high444" : "high") == 0;
}

std::unique_ptr<EncoderBackend> make_x264_backend() { return std::make_unique<X264Backend>(); }

}  // namespace kova_host_macos::encode
