#include "kova_session/streams/bulk_share.hpp"

#include <algorithm>
#include <limits>

#include "kova_session/streams/transfer_pacer.hpp"

namespace kova_session {

namespace {

using namespace std::chrono_literals;

// An instant in a slot: nanoseconds on the clock; kNone for none.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

std::int64_t to_ns(const std::optional<kova_rt::Instant>& t) {
  if (!t) return kNone;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

std::optional<kova_rt::Instant> from_ns(std::int64_t ns) {
  if (ns == kNone) return std::nullopt;
  return kova_rt::Instant(std::chrono::duration_cast<kova_rt::Duration>(std::chrono::nanoseconds(ns)));
}

std::optional<kova_rt::Instant> later(std::optional<kova_rt::Instant> a, std::optional<kova_rt::Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

bool within(const std::optional<kova_rt::Instant>& t, kova_rt::Instant now, kova_rt::Duration d) {
  return t && (*t > now || now - *t < d);
}

double seconds(kova_rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// How long the pace is measured over.
constexpr kova_rt::Duration kPaceWindow = 250ms;
// How fast the rate grows with no queue at all (e-folds): per round of the
// readings (a round trip and a feedback) while nothing has stopped it
// lately, so that a rise past the link's rate shows before it has gone far;
// and per second just past where the queue last rose.
constexpr double kFreeGrowth = 0.18;  // a fifth more each round
constexpr kova_rt::Duration kFeedbackRound = 25ms;
constexpr double kNearGrowth = 0.3;
// Just past where the queue last rose: from a little below it to a quarter
// above, for 10 s after the cut; beyond that the link has more room.
constexpr double kNearBelow = 0.85;
constexpr double kNearAbove = 1.25;
constexpr kova_rt::Duration kNearFor = 10s;
// How long the media's overuse and its loss cut count as the queue rising.
constexpr kova_rt::Duration kOveruseFor = 100ms;
constexpr kova_rt::Duration kLossCutFor = 300ms;
// The cut for an overuse or a loss cut while the queue is still short.
constexpr double kSignalCut = 0.85;

}  // namespace

bool pressure_fresh(const kova_flow::PathPressure& p, kova_rt::Instant now) {
  return p.measured > now || now - p.measured <= kPressureFresh;
}

// What one member publishes, each field on its own: a reader that mixes an
// older field with a newer one reads a queue a feedback too old.
struct BulkShare::Slot {
  std::atomic<std::int64_t> measured{kNone};
  std::atomic<std::int64_t> queue_delay_ns{0};
  std::atomic<std::int64_t> overuse{kNone};
  std::atomic<std::int64_t> loss_cut{kNone};
};

BulkShare::Member::Member(std::shared_ptr<BulkShare> share, std::shared_ptr<Slot> slot)
    : share_(std::move(share)), slot_(std::move(slot)) {}

BulkShare::Member::~Member() { share_->leave(slot_.get()); }

void BulkShare::Member::publish(const std::optional<kova_flow::PathPressure>& own) {
  Slot& s = *slot_;
  if (!own) {
    s.measured.store(kNone, std::memory_order_relaxed);
    return;
  }
  s.queue_delay_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(own->queue_delay).count(),
                         std::memory_order_relaxed);
  s.overuse.store(to_ns(own->last_overuse), std::memory_order_relaxed);
  s.loss_cut.store(to_ns(own->last_loss_cut), std::memory_order_relaxed);
  s.measured.store(to_ns(own->measured), std::memory_order_relaxed);
}

std::optional<kova_flow::PathPressure> BulkShare::Member::yield_to(const std::optional<kova_flow::PathPressure>& own,
                                                                   kova_rt::Instant now) {
  const bool fresh = own && pressure_fresh(*own, now);
  publish(fresh ? own : std::nullopt);
  return fresh ? own : others(now);
}

std::optional<kova_flow::PathPressure> BulkShare::Member::others(kova_rt::Instant now) const {
  std::optional<kova_flow::PathPressure> worst;
  // Held for the walk: a member that leaves meanwhile publishes a new list.
  const auto slots = share_->published();
  for (const auto& slot : *slots) {
    if (slot == slot_) continue;
    const auto measured = from_ns(slot->measured.load(std::memory_order_relaxed));
    if (!measured) continue;
    kova_flow::PathPressure p;
    p.measured = *measured;
    p.queue_delay = std::chrono::nanoseconds(slot->queue_delay_ns.load(std::memory_order_relaxed));
    p.last_overuse = from_ns(slot->overuse.load(std::memory_order_relaxed));
    p.last_loss_cut = from_ns(slot->loss_cut.load(std::memory_order_relaxed));
    if (!pressure_fresh(p, now)) continue;
    if (!worst) {
      worst = p;
      continue;
    }
    worst->measured = std::max(worst->measured, p.measured);
    worst->queue_delay = std::max(worst->queue_delay, p.queue_delay);
    worst->last_overuse = later(worst->last_overuse, p.last_overuse);
    worst->last_loss_cut = later(worst->last_loss_cut, p.last_loss_cut);
  }
  return worst;
}

std::unique_ptr<BulkShare::Member> BulkShare::join(const std::shared_ptr<BulkShare>& share) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(share->m_);
    auto next = std::make_shared<Slots>(*share->slots_);
    next->push_back(slot);
    share->slots_ = std::move(next);
  }
  return std::make_unique<Member>(share, std::move(slot));
}

std::shared_ptr<const BulkShare::Slots> BulkShare::published() const {
  std::lock_guard lock(m_);
  return slots_;
}

void BulkShare::leave(const Slot* slot) {
  std::lock_guard lock(m_);
  auto next = std::make_shared<Slots>(*slots_);
  std::erase_if(*next, [slot](const std::shared_ptr<Slot>& s) { return s.get() == slot; });
  slots_ = std::move(next);
}

double BulkRate::pace(kova_rt::Instant now, std::uint64_t admitted) {
  const std::uint64_t more = last_admitted_ && admitted >= *last_admitted_ ? admitted - *last_admitted_ : 0;
  last_admitted_ = admitted;
  window_.emplace_back(now, more);
  window_bytes_ += more;
  while (!window_.empty() && now - window_.front().first > kPaceWindow) {
    window_bytes_ -= window_.front().second;
    window_.pop_front();
  }
  return static_cast<double>(window_bytes_) / seconds(kPaceWindow);
}

std::uint64_t BulkRate::step(kova_rt::Instant now, const std::optional<kova_flow::PathPressure>& pressure,
                             std::uint64_t admitted, kova_rt::Duration rtt, bool media_waiting) {
  const double went = pace(now, admitted);
  const double dt = last_step_ && now > *last_step_ ? std::min(seconds(now - *last_step_), 0.1) : 0.0;
  last_step_ = now;
  if (!media_waiting) waiting_since_.reset();
  else if (!waiting_since_) waiting_since_ = now;
  // The downloads fill the window of their own connection, which the
  // media's datagrams wait for: they yield to them as to a queue, also
  // while the media's own readings stay away (its datagrams do not go).
  const bool media_held = waiting_since_ && now - *waiting_since_ >= kMediaHeldFor;
  const bool measured = pressure && pressure_fresh(*pressure, now);
  if (!measured && !media_held) {
    // Nothing measures the path: the transport's congestion control alone
    // paces the downloads, behind the media datagrams of their own link.
    rate_.reset();
    return TransferPacer::kUnlimited;
  }
  // Limits begin at the pace the downloads went at.
  if (!rate_) rate_ = std::max(went, kFloor);
  double& rate = *rate_;
  const kova_flow::PathPressure reading = measured ? *pressure : kova_flow::PathPressure{now, {}, {}, {}};
  const double queue = seconds(reading.queue_delay);
  const double target = seconds(kTarget);
  const bool rising = media_held || reading.queue_delay > kTarget || within(reading.last_overuse, now, kOveruseFor) ||
                      within(reading.last_loss_cut, now, kLossCutFor);
  // A cut shows in the readings a round trip and a feedback later; until
  // then they still tell of the queue before it.
  const kova_rt::Duration settle = std::max<kova_rt::Duration>(rtt, 50ms) + 100ms;
  const bool settled = !last_cut_ || now - *last_cut_ >= settle;
  const bool queued = reading.queue_delay > kTarget;
  if (rising) {
    // A queue shorter than the one that cut last drains already.
    const bool draining = queued && last_cut_queue_ && queue < *last_cut_queue_;
    if (settled && !draining) {
      // From what the downloads actually sent, which may be below the rate.
      const double sent = std::min(rate, std::max(went, kFloor));
      const double cut = queued ? 1 - 0.5 * queue / (queue + target) : kSignalCut;
      // Where the queue rose is where the first cut of a rise came from.
      if (grew_since_cut_) ceiling_ = sent;
      grew_since_cut_ = false;
      rate = std::max(kFloor, sent * cut);
      last_cut_ = now;
      last_cut_queue_ = queue;
    }
  } else if (settled) {
    last_cut_queue_.reset();
    // 1 with no queue, 0 from half the target on: growth stops as soon as
    // the queue shows.
    const double room = std::clamp((target / 2 - queue) / (target / 2), 0.0, 1.0);
    const bool near = last_cut_ && now - *last_cut_ < kNearFor && rate >= kNearBelow * ceiling_ &&
                      rate <= kNearAbove * ceiling_;
    const double growth = near ? kNearGrowth : kFreeGrowth / seconds(rtt + kFeedbackRound);
    rate *= 1 + growth * room * dt;
    grew_since_cut_ = grew_since_cut_ || room > 0;
    // Never far past what the downloads take: a rate they never use would
    // let the next one burst into the queue.
    rate = std::max(kFloor, std::min(rate, std::max(2 * went, kStart)));
  }
  return static_cast<std::uint64_t>(rate);
}

}  // namespace kova_session
