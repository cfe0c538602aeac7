/*
 * Sends a screen as numbered tile updates under a credit window granted by the viewer.
 * ingest_frame copies captured pixels into one kept frame and notes what changed; pump turns that
 * into an update when rate, credit and acknowledgements allow, and commit books it and queues it
 * for the OutgoingSender. Credits, acknowledgements and resets come in through handle_control and
 * end in another pump, as does the tick thread every few milliseconds. An epoch ties this state
 * together: a new size, a reset or a long silence starts a new one. ScreenPath takes no lock
 * itself, so its callers have to hold the one in SharedScreenPath.
 */
#include "kova_agent/screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <pthread.h>

#include <fmt/format.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/log.hpp"

namespace kova_host::agent::screen {

namespace {

namespace ipc = kova_wire::compact::ipc;
using kova_screen::geom::Image;
using kova_wire::Profile;

const kova_rt::log::Logger kScreenLog("kova_host::agent::screen");

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;
// An update is charged at least this much credit, however small it is; see commit.
constexpr std::uint64_t kMinCharge = 65'536;
constexpr std::size_t kMaxHeader = 65'536;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxReleases = 4;
// The largest header plus its length prefix: 65536 bytes and the 3 bytes that varint_size gives
// for 65536.
constexpr std::uint64_t kFrameOverhead = 65'539;

// Zero means not given and takes the default; other values are capped. With default 2 and cap 4, 0
// gives 2, 3 gives 3 and 9 gives 4.
std::uint64_t given(std::uint64_t v, std::uint64_t dflt, std::uint64_t cap) { return v == 0 ? dflt : std::min(v, cap); }

// Seven bits go into each byte, so 127 takes one byte, 128 takes two and 0 still takes one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string_view as_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

kova::v1::Rect rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  kova::v1::Rect r;
  r.set_x(x);
  r.set_y(y);
  r.set_width(w);
  r.set_height(h);
  return r;
}

kova::v1::Size size(std::uint32_t w, std::uint32_t h) {
  kova::v1::Size s;
  s.set_width(w);
  s.set_height(h);
  return s;
}

double clamp_update_rate(double r) { return std::clamp(r, 1.0, 60.0); }

// Tests a size against its worst case, a frame sent as raw pixels in one update. At the version 2
// defaults 3840 by 2160 passes: 8294400 pixels, 60 * 34 = 2040 tiles and 33243139 bytes.
bool fits(const ScreenLimits& l, std::uint64_t w, std::uint64_t h) {
  const std::uint64_t frame_bytes = w * h * 4 + kFrameOverhead;
  return w * h <= l.max_pixels && ((w + 63) / 64) * ((h + 63) / 64) <= l.max_tiles && w <= l.max_side &&
         h <= l.max_side && frame_bytes <= l.max_inflight_bytes &&
         frame_bytes <= std::min<std::uint64_t>(l.max_update_bytes, 64 * kMiB);
}

// Whether the vertical merge of coalescing would merge anything in `v`
// (sorted by y, then x). In that order the rectangles of one column x come in
// the order the merge meets them after sorting by x, so each only needs the
// one before it in its column, found in a small table by x.
bool vertical_merge_possible(const std::vector<Rect>& v) {
  constexpr std::size_t kSlots = 256;
  // Keeps the table at most half full, so the probing below finds a free slot. Answering true for
  // a longer list costs a merge pass but cannot change the result.
  if (v.size() > kSlots / 2) return true;
  std::int32_t xs[kSlots];
  std::int32_t at[kSlots];
  std::fill_n(at, kSlots, -1);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Rect& r = v[i];
    // The top 8 bits of the product give a slot from 0 to 255, matching kSlots; a change of the
    // table size has to change this shift too.
    std::size_t h = (std::uint32_t(r.x) * 0x9E3779B1u) >> 24;
    while (at[h] >= 0 && xs[h] != r.x) h = (h + 1) % kSlots;
    if (at[h] >= 0) {
      const Rect& k = v[std::size_t(at[h])];
      // Touching is enough: rows 0 to 64 and 64 to 128 of equal width in one column would merge.
      if (k.width == r.width && r.y <= k.bottom() && k.y <= r.bottom()) return true;
    }
    xs[h] = r.x;
    // The later rectangle replaces the earlier one, so the next in this column is compared with
    // its direct predecessor.
    at[h] = std::int32_t(i);
  }
  return false;
}

}  // namespace

// Turns the viewer's numbers into limits; without settings the defaults of ScreenLimits stand.
// Below version 2 the limits for pixels, side, tiles and rate also keep those defaults, whatever
// was sent.
ScreenLimits limits_from_caps(const std::optional<TileSettings>& settings) {
  ScreenLimits l;
  if (!settings) return l;
  const TileSettings& s = *settings;
  // profile version, max pixels, max tiles, max side, max updates per second,
  // cache bytes, max in-flight updates, max in-flight bytes, max update
  // bytes, processing budget, stream
  const bool v2 = s.limit_1 >= 2;
  l.profile = v2 ? 2 : 1;
  const std::uint64_t cache = std::min(s.limit_6, kU32Max);
  const std::uint64_t inflight_bytes = std::min(s.limit_8, kU32Max);
  const std::uint64_t update_bytes = std::min(s.limit_9, kU32Max);
  if (v2) {
    l.max_pixels = given(s.limit_2, 8'388'608, 8'388'608);
    l.max_side = std::uint32_t(given(s.limit_4, 8'192, 8'192));
    l.max_tiles = std::uint32_t(given(s.limit_3, 2'048, 2'048));
    l.max_update_bytes = given(update_bytes, 48 * kMiB, 64 * kMiB);
    l.max_inflight_bytes = given(inflight_bytes, 64 * kMiB, 64 * kMiB);
    l.rate_cap = std::uint32_t(std::max<std::uint64_t>(given(s.limit_5, 60, 60), 1));
  } else {
    l.max_update_bytes = given(update_bytes, 16 * kMiB, 64 * kMiB);
    l.max_inflight_bytes = given(inflight_bytes, 16 * kMiB, 32 * kMiB);
  }
  l.cache_bytes = given(cache, 32 * kMiB, 32 * kMiB);
  l.max_inflight_updates = std::uint32_t(given(s.limit_7, 2, 4));
  // In percent of one second of work per second, so a value above 100 allows a load above 1;
  // RateController divides it by 100.
  l.budget_percent = std::clamp<std::uint32_t>(s.fixed, 5, 400);
  return l;
}

// Finds a scale that keeps the aspect ratio and fits both the viewer and the limits. It does not
// enlarge, and a viewer size with a zero side is ignored.
FrameSize fit_frame_size(const ScreenLimits& limits, std::uint32_t width, std::uint32_t height,
                         std::optional<FrameSize> viewer) {
  const double W = std::max<std::uint32_t>(width, 1), H = std::max<std::uint32_t>(height, 1);
  double s = 1;
  if (viewer && viewer->width != 0 && viewer->height != 0) s = std::min({viewer->width / W, viewer->height / H, 1.0});
  // A first guess from sides and pixels; tiles and bytes are left to the loop. At the version 2
  // defaults 7680 by 4320 starts near 0.5028, giving 3861 by 2172 with 61 * 34 = 2074 tiles, too
  // many for 2048. One step of 0.98 gives 3784 by 2128 with 2040 tiles.
  s = std::min({s, limits.max_side / W, limits.max_side / H, std::sqrt(double(limits.max_pixels) / (W * H))});
  for (;;) {
    std::uint64_t w = std::uint64_t(W), h = std::uint64_t(H);
    if (s < 1) {
      w = std::max<std::uint64_t>(std::uint64_t(std::floor(s * W)), 1);
      h = std::max<std::uint64_t>(std::uint64_t(std::floor(s * H)), 1);
    }
    // The loop also ends at a scale of 0.05, so the size returned then may still exceed the
    // limits; pump tests sides, pixels and tiles again.
    if (fits(limits, w, h) || s <= 0.05) return FrameSize{std::uint32_t(w), std::uint32_t(h)};
    s = std::min(s, 1.0) * 0.98;
  }
}

// ---- RateController

RateController::RateController(double rate, std::uint32_t budget_percent)
    : threshold_(budget_percent / 100.0), target_(rate), current_(rate) {}

// A lower target takes effect at once, without waiting for a measurement.
void RateController::set_target(double target) {
  target_ = target;
  current_ = std::min(current_, target_);
}

// Adds up the working time and judges it once per window. Lasting overload halves the rate,
// lasting underload takes back one halving, and a load in between leaves the rate alone.
void RateController::report(Duration busy, Instant now) {
  using namespace std::chrono;
  busy_ += busy;
  if (!window_start_) window_start_ = now;
  const Duration elapsed = now - *window_start_;
  // Windows last at least half a second. 300 ms of work in 500 ms is a load of 0.6, over a
  // threshold of 0.5 but within one of 0.8.
  if (elapsed < milliseconds(500)) return;
  load_ = duration<double>(busy_).count() / duration<double>(elapsed).count();
  window_start_ = now;
  busy_ = Duration::zero();
  if (load_ > threshold_) {
    underload_since_.reset();
    if (!overload_since_) {
      overload_since_ = now;
    } else if (now - *overload_since_ >= seconds(2) && current_ > 1) {
      current_ = std::max(current_ / 2, 1.0);
      ++halvings_;
      // Set one second ahead, so a further halving needs three more seconds of overload instead of
      // two.
      overload_since_ = now + seconds(1);
    }
    return;
  }
  overload_since_.reset();
  // The gap between 0.8 times the threshold and the threshold keeps the rate from swinging.
  // Without an earlier halving there is nothing to take back.
  if (load_ < 0.8 * threshold_ && halvings_ > 0) {
    if (!underload_since_) {
      underload_since_ = now;
      return;
    }
    if (now - *underload_since_ >= seconds(5)) {
      current_ = std::min(current_ * 2, target_);
      --halvings_;
      // The next doubling needs its own five seconds: from 15 back to 60 takes two of them.
      underload_since_.reset();
    }
    return;
  }
  // A load between the two bounds ends the quiet stretch, which has to start over.
  underload_since_.reset();
}

// ---- ScreenPath

ScreenPath::ScreenPath(const StreamConfig& config, std::uint64_t lease, OutgoingSender out,
                       std::function<Instant()> work_clock)
    : key_(config.stream),
      stream_(config.screen ? config.screen->frame_byte : config.stream),
      start_(config.epoch),
      display_(config.display),
      lease_(lease),
      limits_(limits_from_caps(config.screen)),
      out_(std::move(out)),
      work_clock_(std::move(work_clock)),
      epoch_base_(config.epoch * 1024u + 1u),
      rate_(std::min<double>(config.fps == 0 ? 1 : std::min<std::uint32_t>(config.fps, 60), limits_.rate_cap),
            limits_.budget_percent) {
  tiles_.codec.profile = limits_.profile;
  // Makes the first pump with a frame open an epoch, since no grid exists yet.
  tiles_.valid = false;
}

// The frame is kept as a tightly packed copy, so pump can encode it long after the caller's buffer
// has gone. A call with bad dimensions or too few bytes changes nothing.
void ScreenPath::ingest_frame(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint32_t width,
                              std::uint32_t height, std::optional<std::span<const Rect>> dirty,
                              std::uint64_t capture_us, Instant now) {
  const std::size_t row = std::size_t(width) * 4;
  // The last row needs no padding: 100 by 10 pixels with a stride of 512 need 400 + 512 * 9 = 5008
  // bytes.
  if (width == 0 || height == 0 || stride < row || pixels.size() < row + stride * (height - 1)) return;
  const auto copy_rows = [&](std::uint32_t y0, std::uint32_t y1, std::size_t x0, std::size_t bytes) {
    kova_screen::geom::copy_rows(frame_.data() + std::size_t(y0) * row + x0, row,
                                 pixels.data() + std::size_t(y0) * stride + x0, stride, y1 - y0, bytes);
  };
  if (width != frame_w_ || height != frame_h_) {
    frame_w_ = width;
    frame_h_ = height;
    frame_.assign(row * height, 0);
    full_refresh_ = true;
    copy_rows(0, height, 0, row);
  } else if (!dirty || full_refresh_) {
    // Without a list anything may have changed: every tile is a candidate.
    if (!dirty) full_refresh_ = true;
    copy_rows(0, height, 0, row);
  } else {
    for (const Rect& r : *dirty) {
      // Computed in 64 bits, because x plus width could overflow 32. What lies outside the frame
      // is cut off before it is used as an offset.
      const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.width, width);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.height, height);
      if (x1 <= x0 || y1 <= y0) continue;
      copy_rows(std::uint32_t(y0), std::uint32_t(y1), std::size_t(x0) * 4, std::size_t(x1 - x0) * 4);
      pending_.push_back(Rect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0)});
      // Even when this ends in a full refresh the loop goes on, since the remaining rectangles
      // still have to be copied. After coalescing, more than 64 can be left only if the changes
      // span over 4096 rows.
      if (pending_.size() > kMaxPending) {
        coalesce();
        if (pending_.size() > kMaxPending) full_refresh_ = true;
      }
    }
  }
  // A full refresh covers the single rectangles.
  if (full_refresh_) pending_.clear();
  capture_us_ = capture_us;
  frame_pending_ = true;
  pump(now);
}

// Shortens pending_ without losing a changed pixel: exact merges in rows and columns first, then
// neighbours whose common box is mostly covered, and at last one box per band of rows. The result
// may cover more than the input.
void ScreenPath::coalesce() {
  const Rect frame{0, 0, std::int32_t(frame_w_), std::int32_t(frame_h_)};
  // The lists live in the path, so that coalescing allocates nothing once
  // they have grown; the result is built in `pending_` itself.
  std::vector<Rect>& v = coalesce_list_;
  std::vector<Rect>& kept = coalesce_kept_;
  v.clear();
  // Whether the clipped list is already in order by y, then x, and no
  // rectangle meets the one before it in a row: then the horizontal merge
  // would leave it as it is.
  bool ordered = true, row_merge = false;
  for (const Rect& r : pending_) {
    const Rect c = kova_screen::geom::intersect(r, frame);
    if (c.empty()) continue;
    if (!v.empty()) {
      const Rect& k = v.back();
      ordered = ordered && (k.y != c.y ? k.y < c.y : k.x <= c.x);
      row_merge = row_merge || (c.y == k.y && c.height == k.height && c.x <= k.right() && k.x <= c.right());
    }
    v.push_back(c);
  }
  // Sorting by one coordinate, then the other: the rectangles are ordered by
  // one 64-bit key each (both coordinates above their place in the list, so
  // equal corners keep their order), then moved in that order.
  std::vector<std::uint64_t>& keys = coalesce_keys_;
  const bool packable = frame_w_ < (1u << 24) && frame_h_ < (1u << 24);
  const auto sort = [&](std::vector<Rect>& list, bool y_first) {
    const auto before = [y_first](const Rect& a, const Rect& b) {
      const std::int32_t a1 = y_first ? a.y : a.x, b1 = y_first ? b.y : b.x;
      return a1 != b1 ? a1 < b1 : (y_first ? a.x < b.x : a.y < b.y);
    };
    if (std::is_sorted(list.begin(), list.end(), before)) return;
    if (!packable || list.size() >= (1u << 16)) {
      std::stable_sort(list.begin(), list.end(), before);
      return;
    }
    keys.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Rect& r = list[i];
      const std::uint64_t first = std::uint32_t(y_first ? r.y : r.x), second = std::uint32_t(y_first ? r.x : r.y);
      // The first coordinate sits from bit 40 up, the second in bits 16 to 39 and the place in the
      // low 16 bits. That is why packable asks for sides below 2^24 and longer lists take the
      // other sort; clipping has made the coordinates non-negative.
      keys.push_back(first << 40 | second << 16 | i);
    }
    std::sort(keys.begin(), keys.end());
    kept.clear();
    for (const std::uint64_t k : keys) kept.push_back(list[k & 0xFFFF]);
    list.swap(kept);
  };
  // Nothing to merge in rows or columns: the passes below would change nothing.
  const bool settled = ordered && !row_merge && !vertical_merge_possible(v);
  if (!settled) sort(v, true);
  // Two passes, because a merge in a column can give two neighbours the same height and so make a
  // new merge in a row possible.
  for (int pass = 0; pass < (settled ? 0 : 2); ++pass) {
    const std::size_t before = v.size();
    kept.clear();
    for (const Rect& r : v) {
      if (!kept.empty()) {
        Rect& k = kept.back();
        // Same top, same height, and touching or overlapping: the union is then exactly a
        // rectangle.
        if (r.y == k.y && r.height == k.height && r.x <= k.right() && k.x <= r.right()) {
          const std::int32_t x0 = std::min(k.x, r.x), x1 = std::max(k.right(), r.right());
          k.x = x0;
          k.width = x1 - x0;
          continue;
        }
      }
      kept.push_back(r);
    }
    v.swap(kept);
    if (!vertical_merge_possible(v)) {
      // Sorting by x, merging nothing and sorting back would give the list
      // as it is.
      if (v.size() == before) break;
      continue;
    }
    sort(v, false);
    kept.clear();
    for (const Rect& r : v) {
      if (!kept.empty()) {
        Rect& k = kept.back();
        if (r.x == k.x && r.width == k.width && r.y <= k.bottom() && k.y <= r.bottom()) {
          const std::int32_t y0 = std::min(k.y, r.y), y1 = std::max(k.bottom(), r.bottom());
          k.y = y0;
          k.height = y1 - y0;
          continue;
        }
      }
      kept.push_back(r);
    }
    v.swap(kept);
    sort(v, true);
    // A pass that merged nothing leaves the list as it found it: a second
    // one would do the same.
    if (v.size() == before) break;
  }
  std::vector<Rect>& merged = pending_;
  merged.clear();
  for (const Rect& r : v) {
    if (!merged.empty()) {
      Rect& k = merged.back();
      const Rect box = kova_screen::geom::bounding(k, r);
      // Joins when the two areas reach four fifths of their box. Two strips of 100 by 10 with a
      // gap of 5 rows just do, 5 * 2000 against 4 * 2500; with a gap of 6 they stay apart. Overlap
      // counts twice, which favours joining.
      if (r.empty() || 5 * (k.area() + r.area()) >= 4 * box.area()) {
        k = box;
        continue;
      }
    }
    if (!r.empty()) merged.push_back(r);
  }
  if (merged.size() > kMaxPending) {
    std::int32_t top = merged.front().y, bottom = merged.front().bottom();
    for (const Rect& r : merged) {
      top = std::min(top, r.y);
      bottom = std::max(bottom, r.bottom());
    }
    // Each band of 64 rows becomes the box of what the rectangles cover in
    // it; a rectangle only visits the bands it reaches.
    std::vector<Rect>& boxes = kept;
    boxes.assign(std::size_t((bottom - top + 63) / 64), Rect{});
    for (const Rect& r : merged) {
      // The last row is bottom - 1: with top 0 a rectangle over rows 70 to 199 visits the bands 1
      // to 3.
      for (std::int32_t b = (r.y - top) / 64; b <= (r.bottom() - 1 - top) / 64; ++b) {
        const std::int32_t y = top + b * 64;
        const Rect band{0, y, std::int32_t(frame_w_), std::min(64, bottom - y)};
        boxes[std::size_t(b)] = kova_screen::geom::bounding(boxes[std::size_t(b)], kova_screen::geom::intersect(r, band));
      }
    }
    merged.clear();
    for (const Rect& box : boxes)
      if (!box.empty()) merged.push_back(box);
  }
}

// Sends at most one update. What changed is first marked in tiles_, so an attempt held back by
// credit or pending acknowledgements loses nothing and a later call resumes it.
void ScreenPath::pump(Instant now) {
  flush();
  if (!frame_pending_ || frame_w_ == 0) return;
  // A tenth early is accepted: at 30 updates per second the next may follow after 30 ms instead of
  // 33.
  if (last_produced_ && now - *last_produced_ < std::chrono::duration<double>(0.9 / std::max(rate_.current_rate(), 1.0)))
    return;
  std::vector<Rect> dirty;
  dirty.swap(pending_);
  const bool full_refresh = full_refresh_;
  full_refresh_ = false;
  const std::uint32_t w = frame_w_, h = frame_h_;
  const Instant work_start = work_clock_();

  bool produced = false;
  // A lambda so that each early return still reaches the bookkeeping after it.
  [&] {
    if (!(tiles_.valid && tiles_.grid.width == w && tiles_.grid.height == h)) {
      // A frame beyond the limits opens no epoch and sends nothing.
      if (w <= limits_.max_side && h <= limits_.max_side && std::uint64_t(w) * h <= limits_.max_pixels &&
          std::uint64_t((w + 63) / 64) * ((h + 63) / 64) <= limits_.max_tiles) {
        begin_epoch(w, h);
      } else {
        return;
      }
    }
    if (full_refresh) {
      tiles_.all_dirty = true;
    } else {
      for (const Rect& r : dirty) tiles_.mark_dirty(r);
    }
    // A lost acknowledgement or release would hold the screen for good:
    // after a long enough wait on the viewer alone, start over.
    if (waiting_on_viewer()) {
      if (!waiting_since_) {
        waiting_since_ = now;
      } else if (now - *waiting_since_ >= kViewerSilenceLimit) {
        kScreenLog.debug("no word from the viewer: new epoch",
                         kova_rt::log::kv("committed", committed_), kova_rt::log::kv("in_flight", inflight_.size()));
        begin_epoch(w, h);
        return;
      }
    } else {
      waiting_since_.reset();
    }
    // An epoch begun in this call has no window yet, so it stops here and its reset goes out
    // before any update of it.
    if (!can_send(now)) return;
    // The states the viewer still has to keep: the committed one and those on which unacknowledged
    // updates build. With 6 committed, 7 built on 4 and 8 built on 5, there are three, and nothing
    // more is sent.
    std::set<std::uint64_t> bases{committed_};
    for (const SentRecord& s : sent_)
      if (s.update > committed_) bases.insert(s.base);
    if (bases.size() > 2 || stalled_) return;

    const Image frame{frame_.data(), std::size_t(w) * 4, w, h};
    std::optional<kova_screen::tile::BuiltUpdate> built;
    std::uint64_t base = 0;
    // A full update has base 0. Later ones build on the committed update, so nothing is built
    // between the first full update and its acknowledgement.
    if (tiles_.full_pending) {
      built = kova_screen::tile::screen_tiles_full(tiles_, frame);
    } else if (committed_ != 0) {
      // The base is the last committed update, not the last one sent, so the encoder is also told
      // which tiles the updates still under way have changed.
      kova_screen::geom::TileSet in_flight(tiles_.grid.tiles());
      for (const SentRecord& s : sent_)
        if (s.update > committed_) in_flight.unite(s.changed);
      built = kova_screen::tile::screen_tiles_encode(tiles_, frame, in_flight, limits_.max_tiles);
      base = committed_;
    }
    if (!built) return;
    const bool ok = commit(*built, base, capture_us_, now);
    // Called after a failed commit too, so the tile state learns whether the update went out.
    kova_screen::tile::finish(tiles_, *built, frame, ok);
    produced = ok;
  }();

  // The list's storage serves the next frame's rectangles.
  if (pending_.empty()) {
    dirty.clear();
    pending_.swap(dirty);
  }
  if (pending_reset_) send_reset();
  if (produced) {
    last_produced_ = now;
    rate_.report(work_clock_() - work_start, now);
    frame_pending_ = false;
  } else if (!tiles_.full_pending && !tiles_.all_dirty) {
    // Nothing is left to send, so the frame is done. Otherwise it stays pending and the next tick
    // tries again.
    if (!(tiles_.dirty.allocated() && tiles_.dirty.any())) {
      rate_.report(work_clock_() - work_start, now);
      frame_pending_ = false;
    }
  }
}

// True when only an acknowledgement or release can move things on. A closed or paused window does
// not count, so the silence limit does not run then.
bool ScreenPath::waiting_on_viewer() const {
  if (!window_open_ || paused_) return false;
  if (inflight_.size() >= limits_.max_inflight_updates) return true;
  std::set<std::uint64_t> bases{committed_};
  for (const SentRecord& s : sent_)
    if (s.update > committed_) bases.insert(s.base);
  return bases.size() > 2;
}

// The totals count from the start of the epoch, so the difference between granted and sent is what
// is left. A credit rate below 1 sets no spacing.
bool ScreenPath::can_send(Instant now) const {
  if (!window_open_ || paused_ || sent_updates_ >= granted_updates_ || inflight_.size() >= limits_.max_inflight_updates)
    return false;
  if (credit_rate_ >= 1 && last_send_ && now - *last_send_ < std::chrono::duration<double>(0.9 / credit_rate_))
    return false;
  return true;
}

// Checks the limits with the real sizes, then books and sends the update. A refused update takes
// back its cache offers and uses up no number, so the numbers sent have no gaps.
bool ScreenPath::commit(kova_screen::tile::BuiltUpdate& update, std::uint64_t base, std::uint64_t capture_us,
                        Instant now) {
  kova::v1::ScreenUpdateHeader header;
  header.set_stream(stream_);
  header.set_display(display_);
  header.set_epoch(epoch_);
  header.set_update(next_update_);
  header.set_base_update(base);
  header.set_size(size(tiles_.grid.width, tiles_.grid.height));
  header.set_capture_us(capture_us);
  header.set_source(rect(0, 0, tiles_.grid.width, tiles_.grid.height));
  header.set_ops(std::move(update.content.ops));
  update.content.ops.clear();
  std::string encoded = header.encode(Profile::Strict);
  const std::size_t g = encoded.size();
  std::uint64_t p = 0;
  for (const auto& t : update.content.payloads) p += t.size();
  // Header 200 and tiles 1000 make 1202 with the prefix and are charged 65536; header 300 and
  // tiles 100000 are charged 100302. The viewer's release has to name this same amount.
  const std::uint64_t charge = std::max<std::uint64_t>(p + g + varint_size(g), kMinCharge);

  bool ok = true;
  if (g > kMaxHeader || p + g > limits_.max_update_bytes) {
    // Too large for one update: the next attempt is a full one.
    tiles_.full_pending = true;
    ok = false;
  } else {
    std::uint64_t flying = 0;
    for (const auto& [n, c] : inflight_) flying += c;
    if (!can_send(now) || sent_bytes_ + charge > granted_bytes_ || flying + charge > limits_.max_inflight_bytes) {
      // Keeps pump from building updates in vain until a credit or a new epoch clears it.
      stalled_ = true;
      ok = false;
    }
  }
  if (!ok) {
    tiles_.codec.cache.withdraw(update.content.offered);
    return false;
  }
  const std::uint64_t number = next_update_++;
  sent_updates_ += 1;
  sent_bytes_ += charge;
  inflight_[number] = charge;
  last_send_ = now;
  // The changed tiles and the offers are copied, because pump still passes the update to finish.
  sent_.push_back(SentRecord{number, base, update.changed});
  if (!update.content.offered.empty()) offers_[number] = update.content.offered;

  ipc::ScreenUpdate message;
  message.stream = key_;
  message.start = start_;
  message.lease = lease_;
  message.header = to_bytes(encoded);
  message.tiles = std::move(update.content.payloads);
  update.content.payloads.clear();
  message.charge = charge;
  send(AgentMessage(std::in_place_type<ipc::ScreenUpdate>, std::move(message)));
  return true;
}

// Drops the tile state, the cache and the credit window, and prepares the reset message without
// sending it. Until the viewer grants a new window, no update can go out.
void ScreenPath::begin_epoch(std::uint32_t width, std::uint32_t height) {
  // The first epoch comes from the stream's start: a config epoch of 3 begins at 3 * 1024 + 1 =
  // 3073, which leaves room for 1023 more before the range of start 4.
  epoch_ = have_epoch_ ? epoch_ + 1 : epoch_base_;
  // Keeps 0 from being used as an epoch if the number wraps.
  if (epoch_ < 2) epoch_ = 1;
  have_epoch_ = true;
  tiles_.reset(width, height);
  stalled_ = false;
  waiting_since_.reset();
  sent_.clear();
  offers_.clear();
  committed_ = 0;
  // Update numbers go on rising across epochs, so this bound lets on_ack reject numbers sent
  // before the reset.
  epoch_first_update_ = next_update_;
  inflight_.clear();
  tiles_.codec.cache.reset(limits_.cache_bytes);
  window_open_ = false;
  last_send_.reset();
  granted_updates_ = granted_bytes_ = sent_updates_ = sent_bytes_ = 0;
  credit_rate_ = 0;
  paused_ = false;
  window_epoch_ = epoch_;

  kova::v1::ScreenReset reset;
  reset.set_stream(stream_);
  reset.set_epoch(epoch_);
  reset.set_display(display_);
  reset.set_size(size(width, height));
  reset.set_source(rect(0, 0, width, height));
  pending_reset_ = to_bytes(reset.encode(Profile::Strict));
}

// Needs pending_reset_ to be set, which begin_epoch does; it is used up here, so a reset goes out
// once.
void ScreenPath::send_reset() {
  ipc::ScreenUpdate message;
  message.stream = key_;
  message.start = start_;
  message.lease = lease_;
  message.reset = std::move(*pending_reset_);
  pending_reset_.reset();
  send(AgentMessage(std::in_place_type<ipc::ScreenUpdate>, std::move(message)));
}

// Goes through the outbox even when there is room, so a new message cannot overtake one that
// waits.
void ScreenPath::send(AgentMessage message) {
  if (!fit_for_link(message)) return;
  outbox_.push_back(std::move(message));
  flush();
}

void ScreenPath::flush() {
  while (!outbox_.empty()) {
    // The message is taken from the front only on success. OutgoingSender's direct path moves it
    // only after it has found a place, so with a full queue the front stays whole for the next
    // try.
    auto r = out_.try_send(std::move(outbox_.front()));
    if (r) {
      outbox_.pop_front();
    } else if (r.error() == kova_rt::TrySendError::Closed) {
      outbox_.clear();
    } else {
      return;  // full: the rest waits for the next flush
    }
  }
}

// Zero leaves the rate as it is, unlike in apply_rate, where it stands for the cap.
void ScreenPath::change_rate(std::uint32_t frame_rate) {
  if (frame_rate == 0) return;
  rate_.set_target(clamp_update_rate(std::min<double>(frame_rate, limits_.rate_cap)));
}

void ScreenPath::apply_rate(std::uint32_t max_updates_per_second) {
  const double target = max_updates_per_second == 0 ? limits_.rate_cap
                                                    : std::min<double>(max_updates_per_second, limits_.rate_cap);
  rate_.set_target(clamp_update_rate(target));
}

void ScreenPath::handle_control(const ScreenControlKind& control, Instant now) {
  if (const auto* credit = std::get_if<ipc::ScreenCredit>(&control)) {
    on_credit(credit->message);
  } else if (const auto* ack = std::get_if<ipc::ScreenAck>(&control)) {
    on_ack(ack->message);
  } else if (const auto* reset = std::get_if<ipc::ScreenReset>(&control)) {
    if (kova::v1::ScreenReset::decode(as_view(reset->message), Profile::Preserving)) {
      // The viewer's reset only has to decode; its fields are not used. The epoch restarts at the
      // current size, and the full refresh makes every tile a candidate again.
      begin_epoch(tiles_.valid ? tiles_.grid.width : 0, tiles_.valid ? tiles_.grid.height : 0);
      send_reset();
      full_refresh_ = true;
    }
  }
  // The news may have lifted a hold, so pump looks at the kept frame again even if it was done.
  frame_pending_ = true;
  pump(now);
}

void ScreenPath::on_credit(const Bytes& bytes) {
  auto decoded = kova::v1::ScreenCredit::decode(as_view(bytes), Profile::Preserving);
  if (!decoded) return;
  const kova::v1::ScreenCredit& credit = *decoded;
  apply_rate(credit.max_updates_per_second());
  if (credit.stream() != stream_) return;
  if (credit.epoch() != window_epoch_) {
    stalled_ = false;
    return;
  }
  const auto refuse = [this](std::string reason) {
    ++refused_credits_;
    const ScreenProtocolError e{"credit: " + reason};
    kScreenLog.debug(fmt::format("screen credit refused: {}", e.text));
  };
  // The first credit of an epoch opens the window: it may release nothing and has to grant both
  // updates and bytes.
  if (!window_open_) {
    if (credit.released_size() > kMaxReleases) return refuse("more than 4 releases");
    if (credit.released_size() != 0 || credit.total_updates_granted() == 0 || credit.total_bytes_granted() == 0)
      return refuse("first grant must open a window");
    granted_updates_ = credit.total_updates_granted();
    granted_bytes_ = credit.total_bytes_granted();
  } else {
    // Credits have to come with rising sequence numbers; a repeated or late one changes no totals
    // but permits another attempt.
    if (credit.credit_sequence() <= last_sequence_) {
      stalled_ = false;
      return;
    }
    if (credit.released_size() > kMaxReleases) return refuse("more than 4 releases");
    // The whole credit is checked before any release leaves the in-flight
    // map, so a refused credit changes nothing.
    std::vector<std::uint64_t> released;
    std::uint64_t n = 0, c = 0;
    for (const kova::v1::ScreenRelease& r : credit.released()) {
      const auto it = inflight_.find(r.update());
      // An unknown update, or one named twice in the same credit, adds nothing to the expected
      // increase.
      if (it == inflight_.end() || std::find(released.begin(), released.end(), r.update()) != released.end()) continue;
      if (it->second != r.charged_bytes()) return refuse(fmt::format("wrong charge for update {}", r.update()));
      released.push_back(r.update());
      n += 1;
      c += it->second;
    }
    if (credit.total_updates_granted() < granted_updates_ || credit.total_bytes_granted() < granted_bytes_)
      return refuse("credit totals went backwards");
    // The window keeps its size: totals grow by exactly what was released. Releasing one update
    // charged 65536 has to raise the updates by 1 and the bytes by 65536, otherwise the credit is
    // refused.
    if (credit.total_updates_granted() - granted_updates_ != n || credit.total_bytes_granted() - granted_bytes_ != c)
      return refuse("unexplained credit increase");
    for (const std::uint64_t u : released) inflight_.erase(u);
    if (!released.empty()) waiting_since_.reset();
    granted_updates_ = credit.total_updates_granted();
    granted_bytes_ = credit.total_bytes_granted();
  }
  last_sequence_ = credit.credit_sequence();
  credit_rate_ = credit.max_updates_per_second();
  paused_ = credit.paused();
  window_open_ = true;
  stalled_ = false;
}

// Moves the base for later updates forward and settles which offered tiles the viewer keeps.
// Acknowledgements of another epoch or stream are ignored.
void ScreenPath::on_ack(const Bytes& bytes) {
  auto decoded = kova::v1::ScreenAck::decode(as_view(bytes), Profile::Preserving);
  if (!decoded) return;
  const kova::v1::ScreenAck& ack = *decoded;
  if (!have_epoch_ || ack.epoch() != epoch_ || ack.stream() != stream_) return;
  // Only an update sent in this epoch can be acknowledged.
  if (ack.update() < epoch_first_update_ || ack.update() >= next_update_) return;
  std::vector<kova_screen::codec::TileId> offered;
  if (const auto it = offers_.find(ack.update()); it != offers_.end()) {
    // Taken out of the map, so a second acknowledgement of the same update finds no offers.
    offered = std::move(it->second);
    offers_.erase(it);
  }
  auto& cache = tiles_.codec.cache;
  if (!ack.committed()) {
    cache.withdraw(offered);
    return;
  }
  for (const std::string& a : ack.admitted_tiles()) {
    if (a.size() != 16) continue;
    kova_screen::codec::TileId id;
    std::memcpy(id.data(), a.data(), 16);
    // Only a tile that is in transit can become cached, so an id that was not offered has no
    // effect.
    if (const auto it = cache.in_transit.find(id); it != cache.in_transit.end()) {
      cache.in_transit.erase(it);
      cache.cached.insert(id);
    }
  }
  // A late acknowledgement of an older update still admits its tiles but does not move the base
  // back.
  if (ack.update() > committed_) {
    waiting_since_.reset();
    // commit appends rising numbers, so the settled updates are all at the front.
    committed_ = ack.update();
    while (!sent_.empty() && sent_.front().update <= committed_) sent_.pop_front();
  }
}

// ---- the tick thread

TickClock TickClock::steady() {
  // This sleep ignores the stop flag, so stopping can take as long as one full sleep.
  return TickClock{&std::chrono::steady_clock::now, [](Duration d, const std::atomic<bool>&) {
                     std::this_thread::sleep_for(d);
                   }};
}

ScreenTick::ScreenTick(std::shared_ptr<SharedScreenPath> path, std::shared_ptr<std::atomic<bool>> running,
                       TickClock clock)
    : running_(running) {
  try {
    thread_ = std::thread([path = std::move(path), running = std::move(running), clock = std::move(clock)] {
      pthread_setname_np(pthread_self(), "kova-screen-tick");
      while (running->load()) {
        clock.sleep(std::chrono::milliseconds(5), *running);
        // Asked again after the sleep, so that no pump starts once the stop has been seen.
        if (!running->load()) break;
        // The lock is taken after the sleep, leaving the path free for frames and control messages
        // in between.
        std::lock_guard lock(path->lock);
        path->path.pump(clock.now());
      }
    });
  } catch (const std::system_error&) {
    // Without the thread the path still runs on frames and control messages.
    kScreenLog.warn("screen tick thread did not start");
  }
}

ScreenTick::~ScreenTick() {
  // The flag goes first, or the join would not end. The caller must not hold the path's lock here:
  // the thread may be waiting for it.
  running_->store(false);
  if (thread_.joinable()) thread_.join();
}

SpawnedPath spawn_screen_tick(const StreamConfig& config, std::uint64_t lease, OutgoingSender out, TickClock clock) {
  SpawnedPath s;
  s.path = std::make_shared<SharedScreenPath>(config, lease, std::move(out));
  s.running = std::make_shared<std::atomic<bool>>(true);
  // Comes last, because the thread starts in this constructor and uses both the path and the flag.
  // It shares ownership of them, so they live at least as long as it runs.
  s.tick = std::make_unique<ScreenTick>(s.path, s.running, std::move(clock));
  return s;
}

}  // namespace kova_host::agent::screen
