/*
 * Queues approval requests and shows them one at a time to the console user's local clients. A
 * session's coroutine adds an entry in `request` and waits on a oneshot channel; `answer` checks a
 * client's decision against the head entry, removes it and sends the outcome back through that
 * channel. The entries, the spacing time and the refusal history are shared under one mutex, and
 * methods ending in `_locked` expect the caller to hold it. Hub events are sent under that mutex
 * too, so clients see withdrawals and new prompts in queue order.
 */
#include "kova_trust/approvals/approval_queue.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"
#include "kova_trust/approvals/permissions_message.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_wire/local/approval.hpp"

namespace kova_trust::approval {

namespace {

constexpr kova_rt::log::Logger kApprovalQueueLog("kova_trust::approval");

using kova::local::v1::ApprovalDecision;
using kova::local::v1::LocalEvent;
using kova::local::v1::PendingApproval;

using grants::from_message;
using grants::to_message;

template <std::size_t N>
std::string as_string(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The span borrows the string's bytes, so it is valid only while the string lives unchanged.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares with max - b because a + b itself could wrap: max - 5 plus 10 gives max, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t duration_us(kova_rt::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A negative duration becomes 0; the cast alone would turn -1 into the largest 64-bit value.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

std::uint64_t monotonic_us(kova_rt::Instant t) { return duration_us(t.time_since_epoch()); }

// Removes the entry of a waiter that leaves without an outcome (its task was
// aborted or its session ended), so that nobody decides a request whose
// answer could go nowhere.
class ApprovalQueue::WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<ApprovalQueue> queue, const RequestId& id) : queue_(std::move(queue)), id_(id) {}
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;
  ~WaiterGuard() {
    // Empty after `release`, when the entry has already been taken or the waiter takes it itself.
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex_);
    if (queue_->take_locked(id_)) kApprovalQueueLog.info("approval request abandoned by its waiter");
  }
  void release() { queue_.reset(); }

 private:
  std::shared_ptr<ApprovalQueue> queue_;
  RequestId id_;
};

// The queue has to be owned by a shared_ptr, because `request` calls shared_from_this to keep it
// alive while a waiter sleeps.
std::shared_ptr<ApprovalQueue> ApprovalQueue::create(std::shared_ptr<const ConsoleProvider> console,
                                                     std::shared_ptr<grants::GrantStore> grants,
                                                     std::shared_ptr<LocalHub> hub, ApprovalLimits limits,
                                                     kova_rt::Clock& clock, RandomSource& os_random) {
  return std::shared_ptr<ApprovalQueue>(
      new ApprovalQueue(std::move(console), std::move(grants), std::move(hub), limits, clock, os_random));
}

ApprovalQueue::ApprovalQueue(std::shared_ptr<const ConsoleProvider> console,
                             std::shared_ptr<grants::GrantStore> grants, std::shared_ptr<LocalHub> hub,
                             ApprovalLimits limits, kova_rt::Clock& clock, RandomSource& os_random)
    : console_(std::move(console)),
      grants_(std::move(grants)),
      hub_(std::move(hub)),
      limits_(limits),
      clock_(clock),
      os_random_(os_random) {}

// A snapshot only: the console user or the clients can change right after it, so `request` makes
// the same check again.
bool ApprovalQueue::anyone_to_ask() const {
  const auto console = console_->current();
  return console && hub_->approval_clients(console->uid) > 0;
}

boost::asio::awaitable<ApprovalOutcome> ApprovalQueue::request(ApprovalRequest request) {
  // Nobody to ask: nothing is queued and no id is drawn.
  const auto console = console_->current();
  if (!console || hub_->approval_clients(console->uid) == 0) co_return ApprovalOutcome::no_one_there();

  const bool known_device = grants_->find(request.viewer_key).has_value();
  const kova_rt::Instant now = clock_.now();
  // A request can shorten the configured limit but not extend it. With a limit of 30 s, 10 s stays
  // 10 s, while 60 s, zero or a negative value gives 30 s.
  const kova_rt::Duration timeout =
      request.timeout > kova_rt::Duration::zero() && request.timeout < limits_.timeout ? request.timeout
                                                                                       : limits_.timeout;
  RequestId id;
  fill_os_random(id, os_random_);

  auto [reply_tx, reply_rx] = kova_rt::oneshot::channel<ApprovalOutcome>();
  {
    std::lock_guard lock(mutex_);
    // Done before the capacity and spacing checks, so that entries whose waiter is gone neither
    // fill the queue nor make it look busy.
    drop_abandoned_locked();
    // The quiet period holds back only devices without a stored grant that ask for a new session;
    // known devices and permission changes still pass.
    if (!known_device && !request.permissions_only && quiet_until_ && now < *quiet_until_) {
      kApprovalQueueLog.info("approval request refused during the quiet period");
      co_return ApprovalOutcome::denied();
    }
    if (entries_.size() >= limits_.capacity) {
      kApprovalQueueLog.info("approval request refused: queue full", kova_rt::log::kv("pending", entries_.size()));
      co_return ApprovalOutcome::denied();
    }
    // Spacing applies only while something is pending; an empty queue takes the next request at
    // once.
    if (!entries_.empty() && last_enqueue_ && now - *last_enqueue_ < limits_.spacing) {
      kApprovalQueueLog.info("approval request refused: too soon after the previous one");
      co_return ApprovalOutcome::denied();
    }
    // Set only after every check has passed, so a refused request doesn't push back the time at
    // which the next one is admitted.
    last_enqueue_ = now;

    SessionId session_id;
    if (request.session_id) {
      session_id = *request.session_id;
    } else {
      fill_os_random(session_id, os_random_);
    }
    const std::string label = sanitize_label(request.label);
    const auto fingerprint = crypto::key_fingerprint(request.viewer_key);

    PendingApproval pending;
    pending.set_request(as_string(id));
    pending.set_attempt(as_string(request.attempt));
    auto* summary = pending.mutable_session();
    summary->set_session(as_string(session_id));
    summary->set_viewer_name(label);
    summary->set_viewer_fingerprint(as_string(fingerprint));
    summary->set_purpose(static_cast<kova::v1::SessionPurpose>(request.purpose));
    summary->set_permissions(to_message(request.maximum));
    summary->set_org_verified(false);
    summary->set_console_epoch(console->epoch);
    pending.set_maximum(to_message(request.maximum));
    pending.set_os_user_id(std::to_string(console->uid));
    pending.set_console_epoch(console->epoch);
    // The same now + timeout as the waiter's deadline below. Time spent behind other entries
    // counts, so a request can expire before it is ever shown.
    pending.set_expires_monotonic_us(saturating_add(monotonic_us(now), duration_us(timeout)));
    pending.set_permissions_only(request.permissions_only);

    entries_.push_back(Entry{std::move(pending), std::nullopt, id, console->epoch, console->uid, request.maximum,
                             request.permissions_only, std::move(request.label), std::move(request.viewer_key),
                             std::move(request.detail), std::move(reply_tx)});
    // Shows the new entry only if it is the head; otherwise the head was shown before and nothing
    // is sent.
    present_head_locked();
  }

  // Created after the locked block has ended, since its destructor takes the same mutex. From here
  // on, a coroutine destroyed while it waits still removes its entry.
  WaiterGuard guard(shared_from_this(), id);
  auto r = co_await kova_rt::select(kova_rt::oneshot::on_recv(reply_rx), kova_rt::on_deadline(clock_, now + timeout));
  if (r.index() == 0) {
    // The entry has already left the queue, whether by a decision or by `withdraw_all`, so the
    // guard has nothing to remove.
    guard.release();
    auto& answer = std::get<0>(r);
    // No value means the sender was destroyed without an answer, as `withdraw_all` does.
    co_return answer ? *answer : ApprovalOutcome::no_one_there();
  }

  // The timer ran out. Whichever of the timer and a decision takes the queue
  // lock first wins; a decision that got there first has already sent its
  // answer (it sends under the lock), so the session gets that answer and
  // the person is not told "decided" for a request that timed out.
  guard.release();
  {
    std::lock_guard lock(mutex_);
    if (take_locked(id)) co_return ApprovalOutcome::timed_out();
  }
  auto late = reply_rx.try_recv();
  co_return late ? *late : ApprovalOutcome::no_one_there();
}

// Only the head can be decided. The decision has to match it, the console has to be unchanged, the
// caller has to be its user, and an acceptance has to come late enough. Until all of that holds
// the entry stays queued, so a rejected answer changes nothing and can be followed by another.
AnswerResult ApprovalQueue::answer(std::uint32_t caller_uid, const ApprovalDecision& decision) {
  // Read before the queue lock, once per decision.
  const auto console = console_->current();

  std::lock_guard lock(mutex_);
  if (entries_.empty()) return AnswerResult::Withdrawn;
  Entry& head = entries_.front();
  switch (kova_wire::local::match_decision(decision, hub_->boot_id(), head.pending)) {
    case kova_wire::local::DecisionMatch::Matches:
      break;
    case kova_wire::local::DecisionMatch::OtherRequest: {
      const auto& wanted = decision.request();
      // The head was compared above, so the search starts behind it. The sizes are compared first
      // because the id in the decision can have any length and std::equal would read past a
      // shorter one.
      const bool queued = std::any_of(entries_.begin() + 1, entries_.end(), [&](const Entry& e) {
        return wanted.size() == e.id.size() && std::equal(e.id.begin(), e.id.end(), as_span(wanted).begin());
      });
      return queued ? AnswerResult::NotYours : AnswerResult::Withdrawn;
    }
    case kova_wire::local::DecisionMatch::OtherRun:
    case kova_wire::local::DecisionMatch::OtherSession:
    case kova_wire::local::DecisionMatch::OtherEpoch:
      return AnswerResult::Withdrawn;
  }
  // The prompt was made for one user and console epoch. After a switch of either, the answer no
  // longer comes from the console that was asked.
  if (!console || console->uid != head.console_uid || console->epoch != decision.console_epoch()) {
    return AnswerResult::Withdrawn;
  }
  if (caller_uid != head.console_uid) return AnswerResult::NotYours;

  const kova_rt::Instant now = clock_.now();
  // Only an acceptance has to wait until the prompt has been visible for min_display; a refusal
  // counts at once.
  if (decision.accept() && (!head.shown_at || now - *head.shown_at < limits_.min_display)) {
    return AnswerResult::TooEarly;
  }

  const RequestId head_id = head.id;
  // `head` refers to an erased element after this call, so everything below reads `entry`. The
  // call also shows the next request, whose display time starts here.
  std::optional<Entry> entry = take_locked(head_id);
  ApprovalOutcome outcome;
  if (decision.accept()) {
    const Permissions granted = from_message(kova_wire::local::granted_permissions(decision, entry->pending));
    // A permission change never stores a grant, even when the decision asks for the device to be
    // remembered.
    bool remember = decision.remember_user_scoped_device() && !entry->permissions_only;
    if (remember) {
      // The one grant of this approval, limited to the user who answered.
      grants::Grant grant;
      grant.key = entry->viewer_key;
      grant.detail = entry->detail;
      grant.name = entry->label;
      grant.permissions = granted;
      grant.user = entry->console_uid;
      const auto wall = clock_.wall_now().time_since_epoch();
      // A wall clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
      grant.created_unix_s = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
      if (auto saved = grants_->put(std::move(grant)); !saved) {
        kApprovalQueueLog.warn("remembered device grant not saved",
                               kova_rt::log::kv("error", grants::to_string(saved.error())));
        // Reported to the session, which then tells the viewer of no grant.
        remember = false;
      }
    }
    outcome = ApprovalOutcome::accepted(granted, remember);
  } else {
    outcome = ApprovalOutcome::denied();
    // Refusing a permission change does not count towards the quiet period, which concerns new
    // sessions.
    if (!entry->permissions_only) record_refusal_locked(now);
  }
  // A waiter that is already gone simply misses the answer.
  (void)entry->reply.send(outcome);
  return AnswerResult::Decided;
}

// Returns a copy of the prompt now on display, and only to the user it was shown to; entries
// waiting behind it are not revealed.
std::optional<PendingApproval> ApprovalQueue::shown_head(std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  const Entry& head = entries_.front();
  if (!head.shown_at || head.console_uid != uid) return std::nullopt;
  return head.pending;
}

std::size_t ApprovalQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// `shown_at` marks the head as sent, so repeated calls don't show it twice, and it starts the
// min_display time that `answer` checks.
void ApprovalQueue::present_head_locked() {
  if (entries_.empty() || entries_.front().shown_at) return;
  Entry& head = entries_.front();
  head.shown_at = clock_.now();
  LocalEvent event;
  event.set_approval(head.pending);
  hub_->deliver_to_approval_clients(head.console_uid, event);
}

// The single way to remove one entry. Whoever gets the entry owns its reply sender; a later caller
// with the same id gets nullopt, which is how a decision and a timeout settle who was first. The
// withdrawal goes out before the next head is shown.
std::optional<ApprovalQueue::Entry> ApprovalQueue::take_locked(std::span<const std::uint8_t> id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return id.size() == e.id.size() && std::equal(e.id.begin(), e.id.end(), id.begin());
  });
  if (it == entries_.end()) return std::nullopt;
  const bool was_head = it == entries_.begin();
  Entry entry = std::move(*it);
  entries_.erase(it);
  LocalEvent event;
  event.set_approval_withdrawn(as_string(entry.id));
  hub_->deliver_to_approval_clients(entry.console_uid, event);
  if (was_head) present_head_locked();
  return entry;
}

void ApprovalQueue::withdraw_all() {
  // Declared outside the locked block so that the reply senders are destroyed, and the waiters
  // woken, after the mutex is free.
  std::deque<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
    for (const Entry& e : taken) {
      if (!e.shown_at) continue;
      LocalEvent event;
      event.set_approval_withdrawn(as_string(e.id));
      hub_->deliver_to_approval_clients(e.console_uid, event);
    }
  }
  // The reply senders go with `taken`: each waiter wakes without an answer.
}

void ApprovalQueue::drop_abandoned_locked() {
  // The ids are collected first because `take_locked` erases from `entries_`, which would
  // invalidate the loop over it.
  std::vector<RequestId> gone;
  for (const Entry& e : entries_) {
    if (e.reply.is_closed()) gone.push_back(e.id);
  }
  for (const RequestId& id : gone) {
    if (take_locked(id)) kApprovalQueueLog.info("approval request abandoned by its waiter");
  }
}

// Keeps a sliding window of refusal times. With a threshold of 3, the third refusal inside the
// window starts the quiet period; clearing the list means the same refusals can't start another
// one.
void ApprovalQueue::record_refusal_locked(kova_rt::Instant now) {
  refusals_.push_back(now);
  while (!refusals_.empty() && now - refusals_.front() > limits_.refusal_window) refusals_.pop_front();
  if (refusals_.size() >= limits_.refusal_threshold) {
    quiet_until_ = now + limits_.quiet_period;
    refusals_.clear();
    kApprovalQueueLog.info("repeated refusals: unknown devices are refused for a quiet period");
  }
}

boost::asio::awaitable<ApprovalOutcome> Approver::request(ApprovalRequest request) {
  // Overrides what the caller set, so a request made this way is subject to the quiet period and
  // its refusal is counted.
  request.permissions_only = false;
  co_return co_await queue_->request(std::move(request));
}

bool Approver::is_console_user(std::span<const std::uint8_t> user_id) const {
  const auto console = queue_->console()->current();
  // The id is the uid as four big-endian bytes: 00 00 03 E8 is uid 1000. Any other length is not
  // the console user.
  if (!console || user_id.size() != 4) return false;
  const std::uint32_t uid = (std::uint32_t{user_id[0]} << 24) | (std::uint32_t{user_id[1]} << 16) |
                            (std::uint32_t{user_id[2]} << 8) | std::uint32_t{user_id[3]};
  return uid == console->uid;
}

}  // namespace kova_trust::approval
