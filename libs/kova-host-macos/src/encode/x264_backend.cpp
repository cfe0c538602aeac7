#include "kova_host_macos/encode/x264_backend.hpp"

#include <x264.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kova_host_macos/encode/convert.hpp"

namespace kova_host_macos::encode {

namespace {

constexpr std::int32_t kStatusParam = -12902;     // bad parameter
constexpr std::int32_t kStatusNoEncoder = -12908;  // no encoder for the requested session
constexpr std::int32_t kStatusEncode = -12911;     // encoding failed
constexpr std::int32_t kStatusInvalid = -12903;    // session invalidated

struct X264Job {
  I420 picture;
  SubmitOptions options;
};

class X264Session final : public EncoderSession {
 public:
  X264Session(x264_t* enc, x264_param_t param, std::vector<std::vector<std::uint8_t>> headers, OutputCallback cb)
      : enc_(enc), param_(param), headers_(std::move(headers)), on_output_(std::move(cb)) {
    thread_ = std::thread([this] { run(); });
  }
  ~X264Session() override {
    invalidate();
    x264_encoder_close(enc_);
  }

  bool set_property(const std::string& name, const PropertyValue& value) override {
    std::lock_guard lock(enc_mu_);
    if (name == "AverageBitRate") {
      const auto* bps = std::get_if<std::int64_t>(&value);
      if (!bps || *bps <= 0) return false;
      param_.rc.i_bitrate = static_cast<int>(std::max<std::int64_t>(*bps / 1000, 1));
      if (param_.rc.i_vbv_max_bitrate > 0) {
        param_.rc.i_vbv_max_bitrate = param_.rc.i_bitrate;
        param_.rc.i_vbv_buffer_size = std::max(1, param_.rc.i_bitrate / std::max(1, static_cast<int>(param_.i_fps_num)));
      }
      return x264_encoder_reconfig(enc_, &param_) == 0;
    }
    if (name == "AllowFrameReordering") return std::holds_alternative<bool>(value);
    if (name == "RealTime") return std::holds_alternative<bool>(value);
    return false;  // EnableLTR, speed priority on a live session, and anything else
  }

  std::int32_t submit(const BgraPicture& picture, const SubmitOptions& options) override {
    if (picture.width != static_cast<std::uint32_t>(param_.i_width) ||
        picture.height != static_cast<std::uint32_t>(param_.i_height))
      return kStatusParam;
    X264Job job;
    bgra_to_i420(picture.data, picture.width, picture.height, picture.stride, job.picture);
    job.options = options;
    std::lock_guard lock(mu_);
    if (stopped_) return kStatusInvalid;
    jobs_.push_back(std::move(job));
    ++pending_;
    cv_.notify_all();
    return 0;
  }

  void complete() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0 || stopped_; });
  }

  void invalidate() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      jobs_.clear();
      pending_ = 0;
      cv_.notify_all();
      idle_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    while (true) {
      X264Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      BackendOutput out = encode(job);
      std::lock_guard lock(mu_);
      if (stopped_) return;
      on_output_(std::move(out));
      if (pending_ > 0) --pending_;
      if (pending_ == 0) idle_.notify_all();
    }
  }

  BackendOutput encode(X264Job& job) {
    BackendOutput out;
    out.sequence = job.options.sequence;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = job.picture.y.data();
    in.img.plane[1] = job.picture.u.data();
    in.img.plane[2] = job.picture.v.data();
    in.img.i_stride[0] = static_cast<int>(job.picture.width);
    in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(job.picture.width / 2);
    in.i_pts = job.options.pts_us;
    in.i_type = job.options.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t pic_out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size;
    {
      std::lock_guard lock(enc_mu_);  // reconfig may run at the same time
      size = x264_encoder_encode(enc_, &nals, &count, &in, &pic_out);
    }
    if (size < 0) {
      out.status = kStatusEncode;
      return out;
    }
    if (size == 0) {
      out.dropped = true;
      return out;
    }
    // Annex B off: every payload already carries a 4-byte big-endian length.
    for (int i = 0; i < count; ++i) out.sample.insert(out.sample.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    out.not_sync = pic_out.i_type != X264_TYPE_IDR;
    out.parameter_sets = headers_;
    out.colour_primaries = "ITU_R_709_2";
    out.transfer_function = "ITU_R_709_2";
    out.ycbcr_matrix = "ITU_R_709_2";
    return out;
  }

  x264_t* enc_;
  x264_param_t param_;
  const std::vector<std::vector<std::uint8_t>> headers_;
  OutputCallback on_output_;
  std::mutex enc_mu_;  // the x264 handle: encode and reconfigure
  std::mutex mu_;      // the queue; held while the output callback runs
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<X264Job> jobs_;
  std::size_t pending_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

class X264Backend final : public EncoderBackend {
 public:
  std::vector<std::string> profiles(BackendCodec codec) const override {
    if (codec != BackendCodec::H264) return {};
    return {"H264_High_AutoLevel", "H264_High444_AutoLevel"};
  }

  std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                      OutputCallback on_output) override {
    if (spec.codec != BackendCodec::H264 || spec.require_hardware) return std::unexpected(kStatusNoEncoder);
    if (spec.width < 2 || spec.height < 2 || spec.width % 2 || spec.height % 2) return std::unexpected(kStatusParam);
    x264_param_t p;
    // Speed priority is fixed at creation: a faster preset.
    if (x264_param_default_preset(&p, spec.speed_priority ? "superfast" : "veryfast", "zerolatency") < 0) return std::unexpected(kStatusParam);
    p.i_width = static_cast<int>(spec.width);
    p.i_height = static_cast<int>(spec.height);
    p.i_csp = X264_CSP_I420;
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
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.i_log_level = X264_LOG_WARNING;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(std::max<std::uint32_t>(spec.bitrate / 1000, 100));
    if (spec.low_latency_rc) {
      p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
      p.rc.i_vbv_buffer_size = std::max(1, p.rc.i_bitrate / static_cast<int>(p.i_fps_num));
    }
    if (x264_param_apply_profile(&p, "high") < 0) return std::unexpected(kStatusParam);
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) return std::unexpected(kStatusNoEncoder);
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc, &nals, &count) < 0) {
      x264_encoder_close(enc);
      return std::unexpected(kStatusEncode);
    }
    std::vector<std::vector<std::uint8_t>> headers;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      // Length-prefixed like the samples: drop the 4-byte prefix.
      const std::uint8_t* b = nals[i].p_payload;
      const int n = nals[i].i_payload;
      if (n > 4) headers.emplace_back(b + 4, b + n);
    }
    return std::unique_ptr<EncoderSession>(std::make_unique<X264Session>(enc, p, std::move(headers), std::move(on_output)));
  }
};

}  // namespace

std::unique_ptr<EncoderBackend> make_x264_backend() { return std::make_unique<X264Backend>(); }

}  // namespace kova_host_macos::encode
