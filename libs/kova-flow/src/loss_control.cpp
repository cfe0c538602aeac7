// Loss control: the loss records every feedback feeds, the gate that lets
// loss without a congestion sign leave the increase alone, the random-loss
// estimate, loss cuts with their episodes (a loss that outlives halving the
// rate is benign), the policer hold and the app-limited hold.
#include <algorithm>

#include "kova_flow/rate_controller.hpp"

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Bin width of 250 ms: a packet sent at 1,100,000 us falls in bin 4. detect_policer turns bytes
// per bin into bytes per second with a factor of 4, so the two must change together.
constexpr std::int64_t kBinUs = 250'000;

}  // namespace

// Below ten records there is no ratio. Callers must treat that as unknown, which is not the same
// as no loss. lost_count has to equal the number of lost entries in loss_window at every call.
std::optional<double> RateController::loss_ratio() const {
  if (loss_window.size() < 10) return std::nullopt;
  return static_cast<double>(lost_count) / static_cast<double>(loss_window.size());
}

// An expired hold keeps its value in policer_hold, because policer_step doubles that length and
// probe_step still checks it. Time or policer_ended is what makes it inactive.
bool RateController::policer_hold_active(Instant now) const {
  return policer_hold && !policer_ended && now - policer_set < *policer_hold;
}

bool RateController::benign_recent(Instant now) const {
  return episode_benign && episode_time && (*episode_time > now || now - *episode_time < seconds(10));
}

// The verdict is computed on demand and kept, so the several checks made during one feedback share
// a single scan. Code that changes the bins must reset the cache.
PolicerVerdict RateController::policer() const {
  if (!policer_cache_) policer_cache_ = detect_policer(bins);
  return *policer_cache_;
}

void RateController::loss_bookkeeping(const FeedbackResult& r, std::int64_t send_us, Instant now) {
  const bool lost = !r.received;
  loss_window.push_back({now, lost, r.send_time});

  // Only a lost packet opens a run, and a later received one closes it. With 10 and 11 lost and 12
  // received, the burst lasts from the send time of 10 to that of 12. A single loss leaves no
  // burst, and a sequence number not above run_seq is ignored.
  if (!run_start) {
    if (lost) run_start = r.send_time;
    run_seq = r.seq;
    run_length = 1;
  } else if (r.seq > run_seq) {
    if (lost) {
      run_seq = r.seq;
      ++run_length;
    } else {
      if (run_length >= 2)
        bursts.emplace_back(now, r.send_time > *run_start ? r.send_time - *run_start : Duration::zero());
      run_start.reset();
    }
  }
  while (!bursts.empty() && now - bursts.front().first > seconds(30)) bursts.pop_front();

  if (lost) {
    last_loss = now;
    ++lost_count;
    // Losses 100 and 103 are clustered, 100 and 104 are not.
    const bool clustered = prev_loss_seq && r.seq > *prev_loss_seq && r.seq - *prev_loss_seq < 4;
    prev_loss_seq = r.seq;
    losses.emplace_back(now, clustered);
    while (!losses.empty() && now - losses.front().first > seconds(5)) losses.pop_front();
    const auto c = static_cast<double>(std::count_if(losses.begin(), losses.end(), [](const auto& e) { return e.second; }));
    const auto n = static_cast<double>(losses.size());
    const auto ratio = loss_ratio();
    // Frequent losses land close together by chance, so the limit grows with the ratio: 5% loss
    // needs more than 60% clustered, while 1% needs more than 15%.
    const double limit = ratio ? std::max(12 * *ratio, 0.15) : 0.15;
    if (c >= 2 && c / n > limit) bursty_time = now;
  }

  if (r.kind != 0) return;
  const std::int64_t b = send_us / kBinUs;
  // The search starts at the back, where new packets usually belong. Late ones are inserted in
  // place, which keeps bins sorted and unique, as the trimming below and detect_policer need.
  auto it = bins.end();
  while (it != bins.begin() && std::prev(it)->bin > b) --it;
  if (it == bins.begin() || std::prev(it)->bin != b) it = bins.insert(it, SendBin{b, 0, 0, 0});
  else --it;
  it->bytes += r.size;
  it->packets += 1;
  if (lost) it->lost += 1;
  while (bins.size() > 1 && kBinUs * (bins.back().bin - bins.front().bin) >= 10'000'001) bins.pop_front();
  policer_cache_.reset();
}

// Below 2% loss never holds the rate. From 10% it does on its own, unless it was recently found
// benign. In between, say at 5%, it takes a second sign such as a recent mark or 10 ms of queue,
// or hold_on_loss.
RateSignal RateController::loss_gate(Instant now) const {
  const auto ratio = loss_ratio();
  if (!ratio || *ratio < 0.02 || benign_recent(now)) return RateSignal::Normal;
  if (hold_on_loss || *ratio >= 0.1 || mark_recent(now) || queue_delay >= milliseconds(10) || policer().detected)
    return RateSignal::Hold;
  return RateSignal::Normal;
}

// The order matters: old records go first so that the steps read current ratios, and loss_cut
// precedes policer_step, which acts only after a recent last_loss_cut. The path cap comes last
// because earlier steps can raise the rate.
void RateController::end_of_feedback(Instant now) {
  while (!loss_window.empty() && now - loss_window.front().fed > seconds(1)) {
    if (loss_window.front().lost) --lost_count;
    loss_window.pop_front();
  }
  if (!acked.empty()) {
    const std::int64_t newest = acked.back().first;
    while (!acked.empty() && newest - acked.front().first >= 250'001) {
      acked_bytes -= acked.front().second;
      acked.pop_front();
    }
  }

  const auto ratio = loss_ratio();
  // Clean or unknown loss fades the estimate by 2% per feedback, and moderate loss without a
  // congestion sign moves it a tenth of the way. From 0, a ratio of 0.05 gives 0.005. Other loss
  // clears it.
  if (!ratio || *ratio == 0) random_loss *= 0.98;
  else if (*ratio < 0.1 && !mark_recent(now) && queue_delay < milliseconds(10) && !competitive && !policer().detected)
    random_loss = 0.9 * random_loss + 0.1 * *ratio;
  else random_loss = 0;

  loss_cut(now);
  policer_step(now);
  competitive_step(now);
  app_limited_hold(now);
  if (path_cap) set_rate(std::min(rate, *path_cap));
}

void RateController::loss_cut(Instant now) {
  if (last_loss_cut && now - *last_loss_cut < std::max<Duration>(rtt, milliseconds(300))) return;
  // Only packets sent since the last cut can show what that cut achieved.
  std::uint64_t n = 0, lost = 0;
  for (const auto& e : loss_window) {
    if (last_loss_cut ? e.send_time < *last_loss_cut : e.send_time < epoch) continue;
    ++n;
    if (e.lost) ++lost;
  }
  // Fewer than 60 packets are too small a sample to act on.
  if (n < 60) return;
  const double loss = static_cast<double>(lost) / static_cast<double>(n);

  if (competitive) {
    if (loss >= 0.02) {
      // Here the cut is at least 15%: 2% loss gives a factor of 0.85, 40% gives 0.8. Episodes are
      // not consulted in this mode.
      set_rate(rate * std::min(1 - 0.5 * loss, 0.85));
      state = ControlState::Hold;
      last_loss_cut = now;
    }
    return;
  }
  const auto ratio = loss_ratio();
  if (loss <= 0.1) return;
  if (!((ratio && *ratio >= 0.1) || mark_recent(now) || queue_delay >= milliseconds(10) || policer().detected)) return;

  const auto new_episode = [&] {
    episode_rate = rate;
    episode_loss = loss;
    episode_benign = false;
  };
  bool cut = true;
  // An episode lapses ten seconds after episode_time, which each later pass renews.
  if (!episode_time || (now > *episode_time && now - *episode_time >= seconds(10))) {
    new_episode();
  } else if (episode_benign) {
    // A benign episode that began at 20% loss tolerates up to 35%. Above that the loss counts as
    // new and is cut again.
    if (loss > 1.5 * episode_loss + 0.05) {
      new_episode();
    } else if (loss < 0.4) {
      cut = false;
      policer_ended = true;
    }
  } else if (loss < 0.4 && rate <= 0.5 * episode_rate && loss >= 0.6 * episode_loss) {
    // Halving the rate did not make the loss go away: it is not ours.
    episode_benign = true;
    // For example, an episode opened at 4 Mbit/s with 20% loss turns benign if 12% or more, but
    // under 40%, remains at 2 Mbit/s.
    cut = false;
    policer_ended = true;
  }
  episode_time = now;
  // Set even when no cut follows, so the next judgement waits and uses only packets sent from here
  // on.
  last_loss_cut = now;
  if (!cut) return;
  // 20% loss takes off 10%. The acked rate can push the cut deeper, though not below half the
  // rate. It is ignored while app-limited, since it then shows what was offered and not what the
  // path carries.
  double next = (1 - 0.5 * loss) * rate;
  if (const auto ack = acked_rate(); ack && !app_limited) next = std::min(next, std::max(*ack, 0.5 * rate));
  set_rate(next);
  state = ControlState::Hold;
}

void RateController::policer_step(Instant now) {
  if (!policer_enabled || !last_loss_cut || now - *last_loss_cut >= seconds(10) || app_limited ||
      policer_hold_active(now) || queue_delay >= milliseconds(10))
    return;
  const auto v = policer();
  if (!v.detected) return;
  // Capacity is kept in kbit/s, rates in bit/s.
  capacity_update(v.rate / 1000);
  set_rate(std::min(rate, v.rate));
  const double ratio = v.rate / std::max(policer_rate, 1.0);
  // The same policer seen again holds twice as long.
  Duration hold = seconds(10);
  // Repeated finds within this band hold for 10, 20, 40 and then 60 seconds.
  if (policer_hold && ratio >= 0.75 && ratio < 1.33) hold = std::min<Duration>(2 * *policer_hold, seconds(60));
  policer_hold = hold;
  policer_ended = false;
  policer_rate = v.rate;
  policer_set = now;
}

void RateController::app_limited_hold(Instant now) {
  if (queue_delay <= queue_threshold || competitive) queue_over_since.reset();
  else if (!queue_over_since) queue_over_since = now;

  const auto ratio = loss_ratio();
  if (app_limited && saved_rate) {
    // A lasting queue or 40% loss shows that the path no longer carries the saved rate, so it is
    // lowered before it could be restored.
    if ((queue_over_since && now - *queue_over_since >= seconds(1)) || (ratio && *ratio >= 0.4)) {
      saved_rate = std::min(*saved_rate, rate);
    } else if (rate < *saved_rate && !pending_restore) {
      set_rate(*saved_rate);
      state = ControlState::Hold;
    }
  }
  // An outage or a stall distorts the rate, so neither may overwrite the value to return to.
  if (!app_limited && !pending_restore && !stall_open()) {
    saved_rate = rate;
    if (!peak_time || rate >= peak_rate || now - *peak_time > seconds(60)) {
      peak_rate = rate;
      peak_time = now;
    }
  }
}

}  // namespace kova_flow
