// The encoder target step of the transmit call: the target bit rate and
// frame rate for the encoders, the app-limited decision, bandwidth probes,
// the pacer rate and the spare capacity.
#include <algorithm>
#include <cmath>

#include "kova_flow/encoder_target.hpp"
#include "kova_flow/flow_sender.hpp"
#include "flow_math.hpp"

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using detail::secs;

// Trims a window to its last second at `now` and returns its bytes: amortised
// constant work, where summing the second on every transmit call would walk
// thousands of entries.
double trimmed_bits(ByteWindow& w, Instant now) {
  // An entry exactly one second old still counts. The first time test skips entries stamped later
  // than `now`, and each pop takes the same bytes off `sum`, so the sum keeps matching the entries
  // left.
  while (!w.entries.empty() && now > w.entries.front().first && now - w.entries.front().first > seconds(1)) {
    w.sum -= w.entries.front().second;
    w.entries.pop_front();
  }
  // The result is in bits over one second, so it reads as a bit rate: 125'000 bytes give
  // 1'000'000.
  return 8.0 * static_cast<double>(w.sum);
}

}  // namespace

// Each step includes its lower bound: 2'000'000 gives 60, one bit less gives 30. The result is
// never 0.
std::uint32_t fps_for(double bps) {
  if (bps >= 8'000'000) return 240;
  if (bps >= 4'000'000) return 120;
  if (bps >= 2'000'000) return 60;
  if (bps >= 250'000) return 30;
  if (bps >= 125'000) return 15;
  return 5;
}

// Runs on each poll_transmit call before its gates, because it sets the pacer rate and may start
// the probe that those gates then read.
void FlowSender::target_step(Instant now) {
  sync_inputs();
  auto& t = target_;
  const double R = capped_rate();
  // Looks only at the newest entry, so it works on a window not yet trimmed. An entry stamped
  // after `now` counts as recent.
  const auto recent = [&](const ByteWindow& w) {
    return !w.entries.empty() && (w.entries.back().first >= now || now - w.entries.back().first <= seconds(1));
  };
  const bool large_recent = recent(win_large_);
  const bool audio_recent = last_audio_time_ && (*last_audio_time_ >= now || now - *last_audio_time_ <= seconds(1));
  const bool media_active = large_recent || audio_recent;
  const double small_bits = trimmed_bits(win_small_, now);
  const double external_bits = trimmed_bits(win_external_, now);
  const double other_bits = trimmed_bits(win_other_, now);
  // Kept between 0 and a tenth of R. With R = 1'000'000, other = 150'000 and external = 20'000,
  // the difference of 130'000 is cut to 100'000.
  const double overhead = std::min(0.1 * R, std::max(other_bits - external_bits, 0.0));
  // Video keeps at least 65 % of R however much the small classes send: R = 1'000'000 with 400'000
  // of small traffic gives 650'000, not 600'000.
  const double base = std::max(std::max(R - small_bits - overhead, 0.65 * R), 0.0);

  const double r0 = video_.repair_level();
  // A repair level of 0 gives 0.05, 0.1 gives 0.25, and from 0.225 up the result stays at 0.5.
  const double r_capped = std::min(std::max(2 * r0 + 0.05, 0.05), 0.5);
  const Duration min_rtt = min_rtt_window_.empty() ? Duration::zero() : min_rtt_window_.front().second;
  const Duration frame_window =
      std::max(std::min<Duration>(2 * min_rtt + milliseconds(20), milliseconds(500)),
               std::min<Duration>(std::max<Duration>(2 * rtt_ + milliseconds(20), milliseconds(60)), milliseconds(150)));
  // With a minimum RTT of 40 ms, an RTT of 50 ms gives a window of 120 ms and just fits. At 100 ms
  // the window stops at 150 ms while 220 ms are needed, so it doesn't.
  const bool rtt_fits = 2 * rtt_ + milliseconds(20) <= frame_window;

  // 1, 2. The share of the video bytes the parity is expected to take.
  const double v1 = repair_enabled_ ? base * 0.95 / (1 + r_capped) : base * 0.95;
  double p = 0;
  if (repair_enabled_) {
    if (r0 < 0.005 && rtt_fits) {
      p = r_capped;
    } else {
      // The estimate uses v1, which assumes the full capped parity share, because the real share p
      // isn't known until the shards are counted.
      const double est_fps = priority_mode_ ? frame_rate_ : std::min(frame_rate_, fps_for(v1));
      const double budget = second_limit_ ? std::min(v1, *second_limit_) : v1;
      const double frame_bytes = budget * 0.125 / std::max(est_fps, 1.0);
      const std::size_t d = max_datagram_ & ~std::size_t{1};
      // The size is rounded down to even before 40 is taken off, so 1200 gives 1160. Outside the
      // range the fallback of 2 keeps the division below from meeting zero or a wrapped value.
      const std::uint64_t L = (max_datagram_ >= 42 && max_datagram_ <= 65'575) ? d - 40 : 2;
      std::uint64_t remaining = static_cast<std::uint64_t>(std::ceil(std::max(frame_bytes, 1.0) / static_cast<double>(L)));
      std::uint64_t sum_k = 0, sum_m = 0;
      // Splits one average frame into blocks and counts their parity. At 2'000'000 bit/s and 60
      // fps a frame has about 4'167 bytes, so 4 shards of 1160; with r_capped = 0.25 that adds 1
      // parity shard and p is 0.25.
      while (remaining > 0) {
        const std::uint64_t k = std::min<std::uint64_t>(remaining, kDataShardsPerBlock);
        std::uint64_t m;
        // A tail of one or two shards gets a single parity shard, and only from a repair level of
        // 0.01, since rounding up would otherwise always add one.
        if (remaining >= 3)
          m = std::min<std::uint64_t>({static_cast<std::uint64_t>(std::ceil(r_capped * static_cast<double>(k))), k,
                                       kMaxParityShards});
        else
          m = r0 >= 0.01 ? 1 : 0;
        sum_k += k;
        sum_m += m;
        remaining -= k;
      }
      p = static_cast<double>(sum_m) / static_cast<double>(std::max<std::uint64_t>(sum_k, 1));
    }
  }
  const double v2 = base * 0.95 / (1 + p);
  t.parity_estimate = p;
  t.video_budget = v2;

  // 3.
  rate_.app_limited = trimmed_bits(video_.offered_window(), now) < 0.5 * v2;

  // 4. Probes.
  const bool overuse_recent = rate_.last_overuse && now - *rate_.last_overuse < seconds(1);
  bool wanted = false;
  if (rate_.queue_delay < milliseconds(10)) {
    // A peak older than a minute counts as 0, which leaves only the fixed 1'500'000 limit to allow
    // the app-limited case.
    const double peak = rate_.peak_time && now - *rate_.peak_time < seconds(60) ? rate_.peak_rate : 0;
    const bool app_case = rate_.app_limited && !rate_.competitive && !video_.streams().empty() &&
                          (R < 1'500'000 || R < 0.5 * peak) && (!path_cap_ || R < 0.9 * *path_cap_) &&
                          (!rate_limit_ || R < 0.9 * *rate_limit_);
    const bool active_case =
        large_recent && (second_limit_ ? *second_limit_ > 1.1 * v2 : !rate_.app_limited);
    wanted = app_case || active_case;
  }
  // The 0.9 factors stop probing close to a known limit: with a path cap of 1'000'000, R must be
  // below 900'000. A running probe is never replaced.
  if (wanted && !overuse_recent && !rate_.feedback_timed_out(now) &&
      (!rate_.policer_hold_active(now) || R < 0.9 * rate_.policer_rate) && (!path_cap_ || R < 0.9 * *path_cap_) &&
      (!first_limit_ || R < 0.9 * *first_limit_) && !probe_.probing) {
    Duration spacing;
    if (rate_.probe_again) spacing = priority_mode_ ? milliseconds(500) : seconds(1);
    else spacing = (priority_mode_ && low_rtt_) ? seconds(1) : seconds(5);
    if (!t.last_probe || now - *t.last_probe >= spacing) {
      rate_.probes.clear();
      const std::uint32_t id = ++rate_.probe_count;
      const double probe_rate = 2 * R;
      // Enough datagrams for 15 ms at the probe rate, and at least 5. For R = 4'000'000 and
      // 1200-byte datagrams, 15'000 bytes make 12.
      const auto count = std::max<std::uint32_t>(
          static_cast<std::uint32_t>(std::floor(probe_rate / 8 * 0.015 / static_cast<double>(max_datagram_))), 5);
      ProbeCluster c;
      c.expected = count;
      c.target = probe_rate;
      rate_.probes.emplace(id, c);
      // This flag and the one in `probe_` are set together here and cleared together by
      // poll_transmit after the last padding datagram.
      rate_.probing = true;
      probe_ = ProbeState{true, probe_rate, count, max_datagram_, 0, id, now};
      t.last_probe = now;
    }
  }

  // 5. The pacer runs at 1.25 R, or at the probe rate while probing.
  const double pace_bits = probe_.probing ? probe_.rate : std::trunc(1.25 * R);
  // The pacer takes bytes per second, and the lower bound of 1 keeps its rate above zero when R is
  // 0.
  set_pacer_rate(std::max(pace_bits / 8, 1.0));
  pacer_.tokens = std::min(pacer_.tokens, pacer_.cap);
  pacing_active_ = probe_.probing;

  // 6. Pushback while the send queue takes long to drain.
  const double x = std::max(secs(video_.budget_drain_time() - milliseconds(50)), 0.0);
  // A drain time up to 50 ms costs nothing, 200 ms leaves 75 % of v2, and from 350 ms on the
  // target stays at half.
  const double T = std::max(v2 * std::max(1 - x / 0.6, 0.5), 0.0);
  const double T_capped = second_limit_ ? std::min(T, *second_limit_) : T;
  // Clamped before the cast, because converting a double outside the 32-bit range is undefined.
  const auto target = static_cast<std::uint32_t>(std::clamp(std::trunc(T_capped), 0.0, 4'294'967'295.0));

  // 7. Frame rate, raised only with 10 % to spare.
  std::uint32_t F = priority_mode_ ? frame_rate_ : std::min(frame_rate_, fps_for(T));
  // From a published 30 fps, T = 2'100'000 would allow 60, but T / 1.1 is still in the 30 step, so
  // the rate stays. The outer max keeps this check from lowering the published rate.
  if (t.published_at && F > t.published_fps && !priority_mode_)
    F = std::max(std::min(frame_rate_, fps_for(T / 1.1)), t.published_fps);
  const std::uint32_t floor_fps = priority_mode_ ? 30 : 10;

  // 8. Frame-size limiter over the last second's frames.
  // The window is trimmed when frames are pushed; only its stale front is
  // left out here, so the running sums serve.
  const auto& fb = video_.frame_budget();
  std::uint64_t frames = fb.entries.size(), frame_bytes = fb.frame_sum;
  double budget_sum = fb.budget_sum;
  // Entries are oldest first, so the walk can stop at the first one inside the second.
  for (const auto& e : fb.entries) {
    if (!(e.at < now && now - e.at > seconds(1))) break;
    --frames;
    frame_bytes -= e.frame_bytes;
    budget_sum -= e.budget_bytes;
  }
  // Floating-point subtraction can leave a small remainder, so an empty window is set to exactly
  // 0.
  if (frames == 0) budget_sum = 0;
  if (t.budget && frames >= 10) {
    const double avg = static_cast<double>(frame_bytes) / static_cast<double>(frames);
    const double allowed = priority_mode_ ? t.budget->rate / 8 / std::max(t.budget->frame_rate, 1.0)
                                          : budget_sum / static_cast<double>(frames);
    if (avg > 1.25 * allowed) {
      // Frames that grow too large again soon after a relaxation double the hold, up to 16 s, so
      // the limiter doesn't swing back and forth.
      if (t.relaxed && (!t.engaged || *t.engaged < *t.relaxed) && now - *t.relaxed < 2 * t.hold)
        t.hold = std::min<Duration>(2 * t.hold, seconds(16));
      // While already limiting, the size limit can only rise here; relaxation is what lowers it.
      t.size_limit = t.fps_limited ? std::max(t.size_limit, avg) : avg;
      t.fps_limited = true;
      t.engaged = now;
      t.relaxed.reset();
    } else if (avg < 0.5 * allowed || (t.fps_limited && avg < 0.5 * t.size_limit)) {
      t.fps_limited = false;
    }
  }
  std::uint32_t fps = F;
  FrameRateReason reason = F < frame_rate_ ? FrameRateReason::Budget : FrameRateReason::None;
  if (t.fps_limited) {
    const auto since = t.relaxed ? t.relaxed : t.engaged;
    if (since && now - *since >= t.hold) {
      // Each full hold without a new engagement lowers the assumed frame size by 15 %, 10'000 to
      // 8'500 to 7'225, which lets the frame rate climb in steps.
      t.size_limit *= 0.85;
      t.relaxed = now;
    }
    if (t.engaged && now - *t.engaged >= seconds(32)) t.hold = seconds(2);
    // The frame rate that T can carry at this frame size: 1'000'000 bit/s is 125'000 bytes, so
    // 10'000-byte frames allow 12 fps.
    const double g = std::floor(T / 8 / std::max(t.size_limit, 1.0));
    if (g >= F) {
      t.fps_limited = false;
    } else {
      // The inner min keeps the floor from lifting the result above F when F is itself below the
      // floor.
      fps = std::max(std::min<std::uint32_t>(F, floor_fps), static_cast<std::uint32_t>(g));
      if (floor_fps < F) reason = FrameRateReason::FrameSize;
    }
  }
  t.reason = reason;

  // 9. Publish when the frame rate changes, the target falls 5 %, or it
  // moves 2 % and the last update is 100 ms old.
  const double prev = t.published_rate;
  // From 1'000'000, a fall to 940'000 goes out at once, 970'000 waits until the last update is 100
  // ms old, and 985'000 isn't published on its own.
  const bool publish = !t.published_at || fps != t.published_fps || target < 0.95 * prev ||
                       (std::abs(target - prev) > 0.02 * prev && now - *t.published_at >= milliseconds(100));
  if (publish) {
    t.published_at = now;
    t.published_rate = target;
    t.published_fps = fps;
    events_.push_back({0, 0, target, fps});
    if (t.budget) {
      const double old_bpf = t.budget->rate / 8 / std::max(t.budget->frame_rate, 1.0);
      const double new_bpf = T / 8 / std::max<double>(fps, 1);
      if (new_bpf < old_bpf) {
        // If an earlier override still has frames left, the larger figure is kept, so two falls in
        // a row don't shrink the allowance at once.
        const double figure = video_.budget_override_frames() > 0
                                  ? std::max(old_bpf, video_.budget_override_bytes())
                                  : old_bpf;
        video_.arm_budget_override(3, figure);
      }
    }
    // Holds T before the `second_limit_` cut, unlike `published_rate`.
    t.budget = VideoSenderInputs::EncoderTarget{T, static_cast<double>(fps)};
  }

  // 10. Spare capacity.
  std::optional<double> spare;
  if (media_active) {
    const bool late_audio = last_late_audio_ && now - *last_late_audio_ <= seconds(1);
    if (late_audio || rate_.feedback_timed_out(now) || rate_.queue_delay > milliseconds(10)) {
      spare = 0;
    } else {
      const double used = trimmed_bits(win_all_, now) + external_bits;
      // At most a tenth of R, in bytes per second: R = 1'000'000 with 950'000 used leaves 6'250.
      spare = std::min(std::max(R - used, 0.0), 0.1 * R) / 8;
    }
  } else {
    std::optional<double> limit;
    if (first_limit_) limit = path_cap_ ? std::min(*first_limit_, *path_cap_) : *first_limit_;
    else limit = path_cap_;
    // Without media the limits stand in for the measured rate; with neither limit set, the spare
    // capacity stays empty rather than 0.
    if (limit) spare = std::max(*limit - small_bits, 0.0) / 8;
  }
  if (spare) spare = std::trunc(*spare);
  spare_capacity_ = spare;
  sync_inputs();
}

}  // namespace kova_flow
