/*
 * Runs the codec-independent part of a software encoding session. apply() answers settings, either
 * by comparing them with fixed behaviour or by reopening or reconfiguring the codec through the
 * derived class. encode_inline() checks a picture, converts it into the planes kept in job_, and
 * passes the job to the derived encode(); submit() wraps this and feeds the callback. For 4:2:0,
 * update_i420() reuses the planes of the previous picture, which makes planes_current_ the flag
 * that every path must keep truthful.
 */
#include "software_session.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kova_host_macos::encode::software {

namespace {

constexpr std::uint32_t kBlock = 16;

}  // namespace

Session::Session(Settings settings, OutputCallback on_output)
    : settings_(std::move(settings)), on_output_(std::move(on_output)) {}

Session::~Session() { invalidate(); }

// True means the session behaves as asked, not that something changed: most settings are only
// compared with what it does anyway, so asking for real time off or for another colour standard
// returns false.
bool Session::apply(const SessionSetting& setting) {
  using namespace setting;
  if (const auto* v = std::get_if<RealTime>(&setting)) return v->on;
  if (const auto* v = std::get_if<FrameReordering>(&setting)) return !v->allowed;  // never B-frames
  if (const auto* v = std::get_if<MaxFrameDelay>(&setting)) return v->frames >= 0;  // every picture comes out before the next
  // Only an interval of the largest 32-bit value or more is accepted, so a request for regular key
  // frames is refused.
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
  // Asking again for the current profile or speed succeeds even on a live session, because nothing
  // has to be reopened.
  if (next.profile == settings_.profile && next.speed_priority == settings_.speed_priority) return true;
  if (live_) return false;  // a running codec instance keeps its profile and preset
  // settings_ and layout_ change only after the reopen succeeds, so they keep describing the
  // instance that is in place.
  if (!reopen(next)) return false;
  settings_ = std::move(next);
  layout_ = layout;
  return true;
}

std::int32_t Session::submit(const BgraPicture& picture, const SubmitOptions& options) {
  // On an error the callback is not called; on success it has already run when submit() returns 0.
  auto out = encode_inline(picture, options);
  if (!out) return out.error();
  on_output_(std::move(*out));
  return 0;
}

std::expected<BackendOutput, std::int32_t> Session::encode_inline(const BgraPicture& picture,
                                                                  const SubmitOptions& options) {
  // The planes are current again only once this picture is in them: the
  // next one's dirty rectangles describe it against this one.
  const bool was_current = std::exchange(planes_current_, false);
  if (picture.width != settings_.spec.width || picture.height != settings_.spec.height || !picture.data ||
      picture.stride < picture.width * 4)
    return std::unexpected(kStatusParam);
  if (stopped_) return std::unexpected(kStatusInvalid);
  live_ = true;
  job_.options = options;
  job_.unchanged = nullptr;
  // Reuses the planes when the variant already holds the wanted layout; otherwise emplace()
  // replaces them.
  const auto planes = [this]<typename P>(std::type_identity<P>) -> P& {
    if (auto* p = std::get_if<P>(&job_.picture)) return *p;
    return job_.picture.emplace<P>();
  };
  const auto* before = std::get_if<I420>(&job_.picture);
  const bool from_before = was_current && before && before->width == picture.width && before->height == picture.height;
  switch (layout_) {
    case Layout::I420:
      if (from_before && !options.force_key && !options.ltr_refresh) {
        update_i420(picture, std::get<I420>(job_.picture));
        job_.unchanged = &unchanged_;
      } else {
        bgra_to_i420(picture.data, picture.width, picture.height, picture.stride, planes(std::type_identity<I420>{}));
      }
      // Set for 4:2:0 alone: the 4:4:4 layouts are converted whole each time and carry no map of
      // unchanged blocks.
      planes_current_ = true;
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

void Session::update_i420(const BgraPicture& picture, I420& planes) {
  const std::uint32_t w = picture.width, h = picture.height;
  // Rounded up so that a partial block counts: 1920×1080 gives 120 across and 68 down, the last
  // row being 8 lines high.
  const std::uint32_t across = (w + kBlock - 1) / kBlock, down = (h + kBlock - 1) / kBlock;
  unchanged_.assign(std::size_t{across} * down, kUnchangedBlock);
  // Without dirty rectangles every block is converted, but comparing the samples can still find
  // unchanged ones.
  touched_.assign(unchanged_.size(), picture.dirty ? 0 : 1);
  if (picture.dirty) {
    for (const capture::DirtyRect& r : *picture.dirty) {
      if (r.x >= w || r.y >= h) continue;
      // Clipping against the space left, rather than adding first, keeps a huge width from
      // wrapping around.
      const std::uint32_t x1 = r.x + std::min(r.width, w - r.x), y1 = r.y + std::min(r.height, h - r.y);
      if (r.x == x1 || r.y == y1) continue;
      // The end is exclusive, hence the - 1: x = 10 with width 10 ends at 20 and touches blocks 0
      // and 1, since 19 / 16 = 1.
      for (std::uint32_t by = r.y / kBlock; by <= (y1 - 1) / kBlock; ++by)
        std::fill_n(touched_.begin() + std::ptrdiff_t{by} * across + r.x / kBlock, (x1 - 1) / kBlock - r.x / kBlock + 1,
                    std::uint8_t{1});
    }
  }
  changed_.resize(across);
  const std::size_t cw = w / 2;
  for (std::uint32_t by = 0; by < down; ++by) {
    const std::uint32_t top = by * kBlock, rows = std::min(kBlock, h - top);
    const std::uint8_t* touched = touched_.data() + std::size_t{by} * across;
    for (std::uint32_t bx = 0; bx < across;) {
      if (!touched[bx]) {
        ++bx;
        continue;
      }
      // A run of touched blocks is converted in one go, straight into the
      // planes, which tells the blocks whose samples changed.
      const std::uint32_t first = bx;
      while (bx < across && touched[bx]) ++bx;
      const std::uint32_t left = first * kBlock, width = std::min(bx * kBlock, w) - left;
      std::fill(changed_.begin() + first, changed_.begin() + bx, std::uint8_t{0});
      // Chroma has half the resolution both ways: at top 16 and left 32 in a 1920-wide picture the
      // offset is 8 × 960 + 16 = 7696.
      const std::size_t chroma = std::size_t{top / 2} * cw + left / 2;
      bgra_to_i420_area_changes(
          picture.data + std::size_t{top} * picture.stride + std::size_t{left} * 4, width, rows, picture.stride,
          I420Area{planes.y.data() + std::size_t{top} * w + left, planes.u.data() + chroma, planes.v.data() + chroma, w, cw},
          changed_.data() + first);
      // Touched blocks whose samples came out the same keep their unchanged mark.
      for (std::uint32_t b = first; b < bx; ++b)
        if (changed_[b]) unchanged_[std::size_t{by} * across + b] = 0;
    }
  }
}

void Session::complete() {
  // Every output came out before its picture's call returned: nothing is queued.
}

// Only sets a flag, so repeated calls do no harm; later pictures that pass the size checks get
// kStatusInvalid.
void Session::invalidate() { stopped_ = true; }

bool Session::reopen_with(std::uint32_t bitrate) {
  Settings next = settings_;
  next.bitrate = bitrate;
  // An equal bitrate counts as success without opening a new instance. The caller stores the new
  // value.
  return next.bitrate == settings_.bitrate || reopen(next);
}

void Session::tag(BackendOutput& out, const std::vector<std::vector<std::uint8_t>>& parameter_sets) const {
  if (!out.not_sync) out.parameter_sets = parameter_sets;
  out.colour_primaries = kBt709;
  out.transfer_function = kBt709;
  out.ycbcr_matrix = kBt709;
}

void add_parameter_set(std::vector<std::vector<std::uint8_t>>& sets, const std::uint8_t* nal, std::size_t size) {
  // A unit of 4 bytes or fewer has nothing after its prefix and is left out.
  if (size > 4) sets.emplace_back(nal + 4, nal + size);
}

void append_annex_b(std::vector<std::uint8_t>& sample, const std::uint8_t* nal, std::size_t size) {
  if (size <= 4) return;
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  sample.insert(sample.end(), std::begin(kStartCode), std::end(kStartCode));
  // The length bytes are skipped, not read, so size must cover exactly one unit including its
  // prefix.
  sample.insert(sample.end(), nal + 4, nal + size);
}

}  // namespace kova_host_macos::encode::software
