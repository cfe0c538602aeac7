#include "software_session.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kova_host_macos::encode::software {

Session::Session(Settings settings, OutputCallback on_output)
    : settings_(std::move(settings)), on_output_(std::move(on_output)) {}

Session::~Session() { invalidate(); }

bool Session::set_property(const std::string& name, const PropertyValue& value) {
  const auto* flag = std::get_if<bool>(&value);
  const auto* number = std::get_if<std::int64_t>(&value);
  const auto* text = std::get_if<std::string>(&value);
  if (name == "RealTime") return flag && *flag;
  if (name == "AllowFrameReordering") return flag && !*flag;  // never B-frames
  if (name == "MaxFrameDelayCount") return number && *number >= 0;  // every picture comes out before the next
  if (name == "MaxKeyFrameInterval") return number && *number >= std::numeric_limits<std::int32_t>::max();
  if (name == "MaximizePowerEfficiency") return flag && !*flag;
  if (name == "ColorPrimaries" || name == "TransferFunction" || name == "YCbCrMatrix") return text && *text == kBt709;
  if (name == "AverageBitRate") {
    if (!number || *number <= 0) return false;
    const auto bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(*number, std::numeric_limits<std::uint32_t>::max()));
    std::lock_guard lock(codec_mu_);
    // Before the first picture a new instance starts its rate control at the
    // right rate; changing a fresh one would make it start from the old.
    if (live_ ? !reconfigure_bitrate(bitrate) : !reopen_with(bitrate)) return false;
    settings_.bitrate = bitrate;
    return true;
  }
  if (name == "ProfileLevel" || name == "PrioritizeEncodingSpeedOverQuality") {
    Settings next = settings_;
    Layout layout = layout_;
    if (name == "ProfileLevel") {
      if (!text || !layout_of(*text, layout)) return false;
      next.profile = *text;
    } else {
      if (!flag) return false;
      next.speed_priority = *flag;
    }
    if (next.profile == settings_.profile && next.speed_priority == settings_.speed_priority) return true;
    if (live_) return false;  // a running codec instance keeps its profile and preset
    std::lock_guard lock(codec_mu_);
    if (!reopen(next)) return false;
    settings_ = std::move(next);
    layout_ = layout;
    return true;
  }
  return false;  // EnableLTR and anything else
}

std::int32_t Session::submit(const BgraPicture& picture, const SubmitOptions& options) {
  if (picture.width != settings_.spec.width || picture.height != settings_.spec.height || !picture.data ||
      picture.stride < picture.width * 4)
    return kStatusParam;
  std::lock_guard codec(codec_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return kStatusInvalid;
  }
  live_ = true;
  job_.options = options;
  const auto planes = [this]<typename P>(std::type_identity<P>) -> P& {
    if (auto* p = std::get_if<P>(&job_.picture)) return *p;
    return job_.picture.emplace<P>();
  };
  switch (layout_) {
    case Layout::I420:
      bgra_to_i420(picture.data, picture.width, picture.height, picture.stride, planes(std::type_identity<I420>{}));
      break;
    case Layout::I444:
      bgra_to_i444(picture.data, picture.width, picture.height, picture.stride, planes(std::type_identity<I444>{}));
      break;
    case Layout::I444P10:
      bgra_to_i444p10(picture.data, picture.width, picture.height, picture.stride,
                      planes(std::type_identity<I444P10>{}));
      break;
  }
  BackendOutput out = encode(job_);
  out.sequence = options.sequence;
  std::lock_guard lock(mu_);
  if (!stopped_) on_output_(std::move(out));
  return 0;
}

void Session::complete() {
  // Every output went to the callback before its submit returned; this only
  // waits for a submit still running on another thread.
  std::lock_guard codec(codec_mu_);
}

void Session::invalidate() {
  // After a submit still running on another thread: the codec instance may
  // be closed once this returns.
  std::lock_guard codec(codec_mu_);
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool Session::reopen_with(std::uint32_t bitrate) {
  Settings next = settings_;
  next.bitrate = bitrate;
  return next.bitrate == settings_.bitrate || reopen(next);
}

void Session::tag(BackendOutput& out, const std::vector<std::vector<std::uint8_t>>& parameter_sets) const {
  out.parameter_sets = parameter_sets;
  out.colour_primaries = kBt709;
  out.transfer_function = kBt709;
  out.ycbcr_matrix = kBt709;
}

void add_parameter_set(std::vector<std::vector<std::uint8_t>>& sets, const std::uint8_t* nal, std::size_t size) {
  if (size > 4) sets.emplace_back(nal + 4, nal + size);
}

void append_annex_b(std::vector<std::uint8_t>& sample, const std::uint8_t* nal, std::size_t size) {
  if (size <= 4) return;
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  sample.insert(sample.end(), std::begin(kStartCode), std::end(kStartCode));
  sample.insert(sample.end(), nal + 4, nal + size);
}

}  // namespace kova_host_macos::encode::software
