#include "software_session.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kova_host_macos::encode::software {

Session::Session(Settings settings, OutputCallback on_output)
    : settings_(std::move(settings)), on_output_(std::move(on_output)) {}

Session::~Session() { invalidate(); }

bool Session::apply(const SessionSetting& setting) {
  using namespace setting;
  if (const auto* v = std::get_if<RealTime>(&setting)) return v->on;
  if (const auto* v = std::get_if<FrameReordering>(&setting)) return !v->allowed;  // never B-frames
  if (const auto* v = std::get_if<MaxFrameDelay>(&setting)) return v->frames >= 0;  // every picture comes out before the next
  if (const auto* v = std::get_if<MaxKeyFrameInterval>(&setting))
    return v->frames >= std::numeric_limits<std::int32_t>::max();
  if (const auto* v = std::get_if<PowerEfficiency>(&setting)) return !v->maximize;
  if (const auto* v = std::get_if<ColourPrimaries>(&setting)) return v->standard == ColourStandard::Bt709;
  if (const auto* v = std::get_if<TransferFunction>(&setting)) return v->standard == ColourStandard::Bt709;
  if (const auto* v = std::get_if<YCbCrMatrix>(&setting)) return v->standard == ColourStandard::Bt709;
  if (const auto* v = std::get_if<AverageBitRate>(&setting)) {
    if (v->bps <= 0) return false;
    const auto bitrate =
        static_cast<std::uint32_t>(std::min<std::int64_t>(v->bps, std::numeric_limits<std::uint32_t>::max()));
    // Before the first picture a new instance starts its rate control at the
    // right rate; changing a fresh one would make it start from the old.
    if (live_ ? !reconfigure_bitrate(bitrate) : !reopen_with(bitrate)) return false;
    settings_.bitrate = bitrate;
    return true;
  }
  const auto* profile = std::get_if<Profile>(&setting);
  const auto* speed = std::get_if<SpeedPriority>(&setting);
  if (!profile && !speed) return false;  // long-term references
  Settings next = settings_;
  Layout layout = layout_;
  if (profile) {
    if (!layout_of(profile->name, layout)) return false;
    next.profile = profile->name;
  } else {
    next.speed_priority = speed->on;
  }
  if (next.profile == settings_.profile && next.speed_priority == settings_.speed_priority) return true;
  if (live_) return false;  // a running codec instance keeps its profile and preset
  if (!reopen(next)) return false;
  settings_ = std::move(next);
  layout_ = layout;
  return true;
}

std::int32_t Session::submit(const BgraPicture& picture, const SubmitOptions& options) {
  auto out = encode_inline(picture, options);
  if (!out) return out.error();
  on_output_(std::move(*out));
  return 0;
}

std::expected<BackendOutput, std::int32_t> Session::encode_inline(const BgraPicture& picture,
                                                                  const SubmitOptions& options) {
  if (picture.width != settings_.spec.width || picture.height != settings_.spec.height || !picture.data ||
      picture.stride < picture.width * 4)
    return std::unexpected(kStatusParam);
  if (stopped_) return std::unexpected(kStatusInvalid);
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
  return out;
}

void Session::complete() {
  // Every output came out before its picture's call returned: nothing is queued.
}

void Session::invalidate() { stopped_ = true; }

bool Session::reopen_with(std::uint32_t bitrate) {
  Settings next = settings_;
  next.bitrate = bitrate;
  return next.bitrate == settings_.bitrate || reopen(next);
}

void Session::tag(BackendOutput& out, const std::vector<std::vector<std::uint8_t>>& parameter_sets) const {
  if (!out.not_sync) out.parameter_sets = parameter_sets;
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
