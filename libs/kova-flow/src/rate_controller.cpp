// The controller's own steps: the order of one feedback, the signal, the
// AIMD update with the capacity estimate, probe results, the feedback-timeout
// halving and the reset. The delay, loss and competitive steps live in
// delay_detector.cpp, loss_control.cpp and competitive.cpp.
#include "kova_flow/rate_controller.hpp"
#include "flow_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using detail::secs;

}  // namespace

// std::clamp requires min_rate not to exceed max_rate.
void RateController::set_rate(double r) { rate = std::clamp(r, min_rate, max_rate); }

std::int64_t RateController::send_us_of(Instant send_time) const {
  if (send_time <= epoch) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(send_time - epoch).count();
  return std::min<std::int64_t>(us, std::numeric_limits<std::int64_t>::max());
}

bool RateController::mark_recent(Instant now) const {
  return congestion_mark_time && (*congestion_mark_time > now || now - *congestion_mark_time < milliseconds(100));
}

// A 50 ms rtt allows 250 ms of silence, a 200 ms rtt allows 600 ms. Without a last_feedback there
// is no timeout.
bool RateController::feedback_timed_out(Instant now) const {
  return last_feedback && now - *last_feedback > std::max<Duration>(3 * rtt, milliseconds(250));
}

// The first entry only marks the start of the span, so its bytes are left out. A span under 100 ms
// gives no rate.
std::optional<double> RateController::acked_rate() const {
  if (acked.empty()) return std::nullopt;
  const std::int64_t span = acked.back().first - acked.front().first;
  if (span < 100'000) return std::nullopt;
  return 8.0 * static_cast<double>(acked_bytes - acked.front().second) / (static_cast<double>(span) / 1e6);
}

// A sample more than three deviations away replaces the estimate, a nearer one moves it by 5%. At
// 2,000 kbit/s with a variance of 1 the border is about 134: 2,200 replaces it, 2,100 gives 2,005.
void RateController::capacity_update(double s) {
  if (!capacity_set || std::abs(s - capacity) > 3 * std::sqrt(capacity * capacity_var)) capacity = s;
  else capacity = 0.95 * capacity + 0.05 * s;
  capacity_var = std::clamp(0.95 * capacity_var + 0.05 * (capacity - s) * (capacity - s) / std::max(capacity, 1.0),
                            0.4, 2.5);
  capacity_set = true;
}

void RateController::on_feedback(std::span<const FeedbackResult> results, std::uint16_t congestion_mark,
                                 Instant now) {
  policer_cache_.reset();  // the bins are public; never trust an old verdict
  last_feedback = now;
  feedback_seen = true;
  if (pending_restore) {
    // The restore runs before the results are read, since setting reset_time makes the loop skip
    // losses from the outage. Clearing last_halving lets a new outage halve the rate without
    // waiting.
    const double r = *pending_restore;
    pending_restore.reset();
    reset_time = now;
    if (r > rate) {
      set_rate(r);
      state = ControlState::Hold;
    }
    last_halving.reset();
    restored = true;
  }
  if (congestion_mark != 0) congestion_mark_time = now;

  std::optional<std::int64_t> lowest_owd;  // of this feedback's media packets
  for (const auto& r : results) {
    // Packets sent before a reset or a restore belong to the old path (or the
    // outage); their losses say nothing about now.
    if (reset_time && r.send_time < *reset_time && !r.received) continue;
    const std::int64_t send_us = send_us_of(r.send_time);
    loss_bookkeeping(r, send_us, now);
    if (!r.received) continue;
    const std::int64_t owd = r.arrival_us - send_us;
    acked.emplace_back(r.arrival_us, r.size);
    acked_bytes += r.size;
    stall_step(send_us, r.arrival_us, owd, now);
    // Probe packets stop here, so they stay out of the delay minimums and the group detector.
    if (r.kind != 0) {
      probe_step(r, send_us, now);
      continue;
    }
    min_windows(r.arrival_us, owd, now);
    lowest_owd = std::min(lowest_owd.value_or(owd), owd);
    // A single feedback can complete several groups and so update the rate more than once.
    if (group_step(send_us, r.arrival_us)) signal_and_update(now);
  }
  if (lowest_owd && !long_min.empty()) {
    // Subtracting the long-term minimum cancels the fixed offset between the two clocks.
    feedback_delay = std::chrono::microseconds(std::max<std::int64_t>(*lowest_owd - long_min.front().second, 0));
    feedback_delay_at = now;
  }
  end_of_feedback(now);
}

void RateController::signal_and_update(Instant now) {
  // The queue delay counts during a stall only once it clearly exceeds the
  // stall's own level: then the "stall" was congestion after all.
  bool queue_counts = !stall_open();
  if (stall_open() && !short_min.empty() &&
      short_min.front().second - stall_min > std::chrono::duration_cast<std::chrono::microseconds>(queue_threshold).count()) {
    queue_counts = true;
    stall_start.reset();
  }

  // The order sets the priority: a mark overrides everything, while competitive mode ignores both
  // delay and loss here. The loss gate is asked only when delay shows nothing.
  RateSignal sig;
  if (mark_recent(now)) sig = RateSignal::Overuse;
  else if (competitive) sig = RateSignal::Normal;
  else if (detector == Detector::Underuse) sig = RateSignal::Hold;
  else if (detector == Detector::Overuse || (queue_counts && queue_delay > queue_threshold)) sig = RateSignal::Overuse;
  else sig = loss_gate(now);

  // One overuse may cut the rate during a stall. Once stall_cut is set, further signals become
  // Hold.
  if (stall_open()) {
    if (sig == RateSignal::Overuse && !stall_cut) stall_cut = true;
    else sig = RateSignal::Hold;
  }
  if (sig == RateSignal::Overuse) {
    last_overuse = now;
    probing = false;
    probe_again = false;
  }

  double dt = 0;
  // Capped at one second, so a long gap cannot add up to one large increase.
  if (last_update && now > *last_update) dt = std::min(secs(now - *last_update), 1.0);
  last_update = now;
  const double before = rate;
  const auto ack = acked_rate();

  if (sig == RateSignal::Normal) {
    state = ControlState::Increase;
    const double sample = ack.value_or(rate) / 1000;
    const double bound = capacity + 3 * std::sqrt(capacity * capacity_var);
    // An acked rate above the band means the path has grown, so the estimate is dropped and growth
    // turns multiplicative.
    if (capacity_set && sample > bound) capacity_set = false;
    double next;
    // Near the known capacity growth is linear: with a 100 ms rtt it adds 48 kbit/s per second.
    // Elsewhere it is 8% per second.
    if (capacity_set && sample < bound) next = rate + 9600 / (secs(std::max<Duration>(rtt, milliseconds(10))) + 0.1) * dt;
    else next = rate * std::pow(1.08, dt);
    // Growth stops at about one and a half times what is acked. Using the current rate as a floor
    // keeps this limit from turning an increase into a cut.
    if (ack) next = std::min(next, std::max(1.5 * *ack + 10'000, rate));
    set_rate(next);
  } else if (sig == RateSignal::Overuse &&
             (!last_decrease || now - *last_decrease >= std::max<Duration>(rtt, milliseconds(100)))) {
    double next = 0.85 * rate;
    if (ack && *ack > 0) {
      // An acked rate under half the rate is not taken as capacity, and the cut stops at half. At
      // 2 Mbit/s, 0.8 acked gives 1.0, while 1.6 acked gives 1.36 and updates the capacity.
      if (*ack < 0.5 * rate) {
        next = std::max(0.85 * *ack, 0.5 * rate);
      } else {
        capacity_update(*ack / 1000);
        next = std::max(std::min(0.85 * rate, 0.85 * *ack), 0.5 * *ack);
      }
    }
    set_rate(std::min(next, rate));
    last_decrease = now;
    state = ControlState::Hold;
  } else {
    state = ControlState::Hold;
  }
  // During a hold the rate may not climb past the policer's rate, but one that was already above
  // it is not lowered here.
  if (policer_hold_active(now)) set_rate(std::min(rate, std::max(policer_rate, before)));
}

double RateController::peak_rate_60s(Instant now) const {
  return peak_time && now - *peak_time <= seconds(60) ? peak_rate : 0;
}

// Results gather per cluster until 80% have arrived, for example four of five. The cluster is then
// erased, so later packets from it are ignored.
void RateController::probe_step(const FeedbackResult& r, std::int64_t send_us, Instant now) {
  auto it = probes.find(r.cluster);
  if (it == probes.end()) return;
  ProbeCluster& p = it->second;
  if (p.received == 0) {
    p.first_size = r.size;
    p.min_send_us = p.max_send_us = send_us;
    p.min_arrival_us = p.max_arrival_us = r.arrival_us;
  } else {
    p.min_send_us = std::min(p.min_send_us, send_us);
    p.max_send_us = std::max(p.max_send_us, send_us);
    p.min_arrival_us = std::min(p.min_arrival_us, r.arrival_us);
    p.max_arrival_us = std::max(p.max_arrival_us, r.arrival_us);
  }
  p.received += 1;
  p.bytes += r.size;
  if (p.received * 5 < p.expected * 4) return;
  // Copied first, because erasing the entry leaves p dangling.
  const ProbeCluster c = p;
  probes.erase(it);

  const double send_span = static_cast<double>(c.max_send_us - c.min_send_us) / 1e6;
  const double recv_span = static_cast<double>(c.max_arrival_us - c.min_arrival_us) / 1e6;
  if (send_span <= 0 || recv_span <= 0) return;
  const double before = rate;
  // Right after an overuse a probe measures the queue it built, not the path.
  if (!(last_overuse && now - *last_overuse < seconds(1))) {
    // The first packet marks the start of both spans, so its size is not counted.
    const double bits = 8.0 * static_cast<double>(c.bytes - c.first_size);
    double estimate = std::min({bits / send_span, bits / recv_span, 1.05 * c.target});
    if (estimate > rate) {
      if (policer_hold) {
        // During a hold, probes may pass the policer's rate by only 5%. After it, up to 60 seconds
        // from when it was set, they may pass it by 25%.
        if (policer_hold_active(now)) estimate = std::min(estimate, 1.05 * policer_rate);
        else if (now - policer_set < seconds(60)) estimate = std::min(estimate, 1.25 * policer_rate);
      }
      // A tenth is kept as margin, and a probe never lowers the rate.
      if (0.9 * estimate > rate) {
        set_rate(0.9 * estimate);
        state = ControlState::Hold;
      }
    }
  }

  // Another probe is worthwhile only if this one raised the rate by more than 10% and room remains
  // below the path cap.
  bool again = rate > 1.1 * before && (!path_cap || rate < 0.9 * *path_cap);
  if (again && app_limited) {
    double bounded = rate;
    if (path_cap) bounded = std::min(bounded, *path_cap);
    if (rate_limit) bounded = std::min(bounded, *rate_limit);
    // While app-limited, probing goes on only below 1.5 Mbit/s or below half the recent peak, and
    // not close to rate_limit.
    again = !competitive && (bounded < 1'500'000 || bounded < 0.5 * peak_rate_60s(now)) &&
            (!rate_limit || bounded < 0.9 * *rate_limit);
  }
  probe_again = again;
}

// Can be called repeatedly: each halving waits at least one rtt or 50 ms. Only the first records
// the rate to restore, so later ones do not overwrite it with a halved value.
void RateController::on_feedback_timeout(Instant now) {
  if (!feedback_timed_out(now)) return;
  probing = false;
  probe_again = false;
  if (last_halving && now - *last_halving < std::max<Duration>(rtt, milliseconds(50))) return;
  // The rate held before the outage comes back with the next feedback.
  if (!pending_restore) pending_restore = stall_open() ? stall_rate : rate;
  set_rate(std::max(0.5 * rate, min_rate));
  state = ControlState::Hold;
  last_halving = now;
}

double RateController::reset(bool force, Instant now, double start_rate) {
  clear_delay_state();
  threshold = 12.5;
  last_threshold_update_us.reset();
  clear_min_windows();
  queue_delay60 = Duration::zero();
  // What the old path's queue was says nothing of the new one.
  feedback_delay_at.reset();
  last_send_us.reset();
  last_arrival_us.reset();
  stall_start.reset();

  // The queue and its byte sum must be cleared together, as must loss_window and lost_count below,
  // or later ratios and rates would be wrong.
  acked.clear();
  acked_bytes = 0;
  probing = false;
  probe_again = false;

  loss_window.clear();
  lost_count = 0;
  run_start.reset();
  run_seq = 0;
  run_length = 0;
  bursts.clear();
  prev_loss_seq.reset();
  losses.clear();
  last_loss.reset();
  bursty_time.reset();
  bins.clear();
  policer_cache_.reset();
  random_loss = 0;
  saved_rate.reset();
  peak_rate = 0;
  peak_time.reset();

  window_start.reset();
  window_samples.clear();
  recent.clear();
  low_since.reset();
  last_stall_seen.reset();
  competitive = false;

  // Unless forced, a reset after feedback has been seen can only lower the rate.
  set_rate((force || !feedback_seen) ? start_rate : std::min(start_rate, rate));
  // An outage that spans the reset must not bring back more than the new start rate.
  if (pending_restore) pending_restore = std::min(*pending_restore, start_rate);
  // From here on_feedback skips losses of earlier packets, and the timeout starts counting afresh.
  reset_time = now;
  last_feedback = now;
  return rate;
}

}  // namespace kova_flow
