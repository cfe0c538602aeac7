/*
 * Tallies frames per key before passing rate samples on, copies outgoing payloads into a queue
 * with a size class, and turns rate state and caps into kbps figures. The effective cap is
 * recomputed whenever a cap setter runs. Separately, a hook walks incoming video reports and
 * leaves key-frame requests in a pending list.
 */
#include "kova_session/media/video_flow.hpp"

#include <algorithm>
#include <bit>

namespace kova_session {

// Below 1024 bytes the class is 1, and each doubling from there adds 4, up to 29 from 65536 on:
// 1200 rounds down to 1024, so s is 1 and the class 5.
std::uint64_t datagram_size_class(std::size_t length) {
  const std::uint64_t x = (static_cast<std::uint64_t>(length) & ~std::uint64_t{1023}) | 512;
  const unsigned s = static_cast<unsigned>(std::bit_width(x)) - 1 - 9;
  return 4 * std::min(7u, s) + 1;
}

void VideoFlow::record_frame(RateSample sample, kova_rt::Instant first, kova_rt::Instant second) {
  auto it = std::find_if(frames_.begin(), frames_.end(), [&](const FrameCount& f) { return f.key == sample.key; });
  if (it == frames_.end()) it = frames_.insert(frames_.end(), FrameCount{0, sample.key, 0});
  // The sample carries the tally from before this frame, so a key's first sample reports 0 and 0.
  sample.count = it->count;
  sample.total = it->total;
  it->count += 1;
  it->total += 48u * sample.units;  // wraps like the counters it feeds
  parts_->push_rate_sample(sample, first, second);
}

void VideoFlow::queue_datagram(std::span<const std::uint8_t> payload, std::uint64_t value, std::uint32_t extra) {
  datagrams_.push_back(QueuedDatagram{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                      datagram_size_class(payload.size()), value, extra});
}

RateShort VideoFlow::snapshot_short() const {
  const RateSnapshot s = parts_->rate_snapshot();
  double kbps = s.target_bps / 1000.0;
  if (!(kbps >= 0)) kbps = 0;  // also NaN
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  kbps = std::min(kbps, 4'294'967'295.0);
  return RateShort{s.sent, static_cast<std::uint32_t>(kbps)};
}

void VideoFlow::set_caps(bool a_on, std::uint32_t a_kbps, bool b_on, std::uint32_t b_kbps) {
  cap_a_ = a_on && a_kbps != 0 ? RateCap(a_kbps) : std::nullopt;
  update_effective();
  cap_b_ = b_on && b_kbps != 0 ? RateCap(b_kbps) : std::nullopt;
}

void VideoFlow::set_other_cap(RateCap kbps) {
  other_ = kbps;
  update_effective();
}

void VideoFlow::update_effective() {
  if (other_) {
    effective_ = cap_a_ ? std::min(*other_, *cap_a_) : *other_;
  } else {
    effective_ = cap_a_;
  }
}

void VideoReportHook::on_video_report(const kova_flow::Datagram& datagram) {
  const auto* report = std::get_if<kova_flow::VideoReport>(&datagram);
  if (!report) return;
  auto rest = report->entries;
  bool key_frame = false;
  for (unsigned i = 0; i < report->entry_count && !rest.empty(); ++i) {
    const std::uint8_t type = rest[0];
    if (type == 1) {
      // A truncated entry, or one with a zero count, ends the walk with no request; with rest[5]
      // at 2 the entry spans 14 bytes.
      if (rest.size() < 6 || rest[5] == 0) return;
      const std::size_t len = 6 + std::size_t{4} * rest[5];
      if (rest.size() < len) return;
      rest = rest.subspan(len);
    } else if (type == 3) {
      if (rest.size() < 5) return;
      rest = rest.subspan(5);
    } else if ((type == 2 && rest.size() >= 5) || type == 4) {
      key_frame = true;
      break;
    } else {
      return;
    }
  }
  if (!key_frame) return;
  const PendingVideoRequest request{kKeyFrameRequest, report->stream};
  // Repeated reports for a stream leave one pending request, not a pile.
  if (std::find(pending_.begin(), pending_.end(), request) == pending_.end()) pending_.push_back(request);
}

}  // namespace kova_session
