#include "software_session.hpp"

#include <algorithm>
#include <limits>

namespace kova_host_macos::encode::software {

Session::Session(Settings settings, OutputCallback on_output)
    : settings_(std::move(settings)), on_output_(std::move(on_output)) {
  thread_ = std::thread([this] { run(); });
}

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
  {
    std::lock_guard lock(mu_);
    if (stopped_) return kStatusInvalid;
  }
  live_ = true;
  Job job;
  job.options = options;
  switch (layout_) {
    case Layout::I420:
      bgra_to_i420(picture.data, picture.width, picture.height, picture.stride, job.picture.emplace<I420>());
      break;
    case Layout::I444:
      bgra_to_i444(picture.data, picture.width, picture.height, picture.stride, job.picture.emplace<I444>());
      break;
    case Layout::I444P10:
      bgra_to_i444p10(picture.data, picture.width, picture.height, picture.stride, job.picture.emplace<I444P10>());
      break;
  }
  std::lock_guard lock(mu_);
  if (stopped_) return kStatusInvalid;
  jobs_.push_back(std::move(job));
  ++pending_;
  cv_.notify_all();
  return 0;
}

void Session::complete() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_ == 0 || stopped_; });
}

void Session::invalidate() {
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

void Session::run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    BackendOutput out;
    {
      std::lock_guard lock(codec_mu_);
      out = encode(job);
    }
    out.sequence = job.options.sequence;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    on_output_(std::move(out));
    if (pending_ > 0) --pending_;
    if (pending_ == 0) idle_.notify_all();
  }
}

void add_parameter_set(std::vector<std::vector<std::uint8_t>>& sets, const std::uint8_t* nal, std::size_t size) {
  if (size > 4) sets.emplace_back(nal + 4, nal + size);
}

}  // namespace kova_host_macos::encode::software
