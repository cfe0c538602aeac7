// Competitive mode: a standing queue that neither a stall nor a new, steady
// delay level explains is another flow's queue. Backing off from it would
// hand that flow the link, so the delay signal is ignored until the queue
// drains.
#include <algorithm>

#include "kova_flow/rate_controller.hpp"

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Varies by less than a tenth of its minimum plus 5 ms.
template <typename It, typename Get>
bool stable(It first, It last, Get get) {
  if (first == last) return false;
  Duration lo = get(*first), hi = lo;
  for (auto it = first; it != last; ++it) {
    lo = std::min(lo, get(*it));
    hi = std::max(hi, get(*it));
  }
  return hi - lo < lo / 10 + milliseconds(5);
}

}  // namespace

void RateController::rebaseline(bool restore) {
  min60.clear();
  queue_delay60 = Duration::zero();
  if (restore && window_rate > rate) {
    set_rate(window_rate);
    state = ControlState::Hold;
  }
  capacity_set = false;
  long_min.clear();
  short_min.clear();
  queue_delay = Duration::zero();
  clear_delay_state();
}

void RateController::competitive_step(Instant now) {
  const bool recent_loss = last_loss && now - *last_loss <= seconds(1);
  if (hold_on_loss) {
    competitive = false;
    low_since.reset();
  }
  if (stall_open()) last_stall_seen = now;

  if (competitive) {
    if (queue_delay60 >= milliseconds(5)) {
      low_since.reset();
    } else {
      if (!low_since) low_since = now;
      if (now - *low_since >= seconds(1)) {
        competitive = false;
        window_start.reset();
        low_since.reset();
      }
    }
    return;
  }

  if (queue_delay60 >= milliseconds(15) && !stall_open()) {
    if (!window_start) {
      window_samples.clear();
      recent.clear();
      window_start = now;
      window_rate = rate;
      window_stall = last_stall_seen && now - *last_stall_seen < seconds(3);
    }
    if (rate <= 1.1 * window_rate) window_samples.push_back(queue_delay60);
    recent.emplace_back(now, queue_delay60);
    while (now - recent.front().first > seconds(1)) recent.pop_front();

    // Decide only once our own backing off has had a chance to drain the
    // queue: if it did not, the queue is not ours.
    if (now - *window_start < seconds(3) || !(rate <= 0.7 * window_rate || app_limited)) return;
    window_start.reset();
    const auto self = [](Duration d) { return d; };
    const auto second = [](const std::pair<Instant, Duration>& e) { return e.second; };
    if (window_stall || stable(window_samples.begin(), window_samples.end(), self)) {
      rebaseline(true);
      return;
    }
    const Duration sample_min =
        window_samples.empty() ? Duration::zero() : *std::min_element(window_samples.begin(), window_samples.end());
    Duration recent_max = Duration::zero();
    for (const auto& e : recent) recent_max = std::max(recent_max, e.second);
    if (!recent.empty() &&
        std::chrono::duration<double>(recent_max).count() <
            1.1 * std::chrono::duration<double>(sample_min).count() + 0.005 &&
        !recent_loss && stable(recent.begin(), recent.end(), second)) {
      rebaseline(false);
      return;
    }
    if (hold_on_loss) return;
    competitive = true;
    ++competitive_entries;
    low_since.reset();
    if (window_rate > rate) {
      set_rate(window_rate);
      state = ControlState::Hold;
    }
    capacity_set = false;
  } else if (queue_delay60 >= milliseconds(5) || stall_open()) {
    if (window_start && stall_open()) window_stall = true;
  } else {
    window_start.reset();
    window_samples.clear();
    recent.clear();
  }
}

}  // namespace kova_flow
