// The approval queue: requests of viewers waiting for the consent of the
// person at the Mac, shown one at a time to the console user's app, decided
// over the local API and answered back to the waiting session.
//
// One queue exists per daemon, shared by reference count. Only the head is
// ever shown, and only to the console-frontend clients of the user it is
// addressed to. A small capacity, a minimum spacing between requests and a
// quiet period after repeated refusals shield the person from floods.
//
// Lock order: the console and grant lookups of `request` run before the queue
// lock; inside it the local hub's lock (events) and the grant store's lock
// (remembered grants) are taken, never the other way round. Events go out
// with the queue lock held, so the app sees `approval` and
// `approval_withdrawn` in the order of the queue's changes.
//
// A request belongs to its waiter: when the waiting task ends or is aborted
// before the outcome (its session went away), the entry leaves the queue and
// is withdrawn from the app, so abandoned requests never fill the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_trust/approvals/approval.hpp"
#include "kova_trust/approvals/console.hpp"
#include "kova_trust/records/grants.hpp"
#include "kova_trust/approvals/local_hub.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_trust::approval {

class ApprovalQueue : public std::enable_shared_from_this<ApprovalQueue> {
 public:
  // `clock` and `os_random` must outlive the queue; the shared objects are
  // held by reference count.
  static std::shared_ptr<ApprovalQueue> create(std::shared_ptr<const ConsoleProvider> console,
                                               std::shared_ptr<grants::GrantStore> grants,
                                               std::shared_ptr<LocalHub> hub, ApprovalLimits limits,
                                               kova_rt::Clock& clock,
                                               RandomSource& os_random = os_random_source());

  ApprovalQueue(const ApprovalQueue&) = delete;
  ApprovalQueue& operator=(const ApprovalQueue&) = delete;

  // Queues `request`, shows it when it reaches the head and waits for the
  // decision or the request's timer. A failing OS random source stops the
  // process. Cancelling the wait removes the entry (withdrawn from the app).
  boost::asio::awaitable<ApprovalOutcome> request(ApprovalRequest request);

  // Applies a local client's decision; `caller_uid` is the client's user id.
  // The caller has already checked that the client is the console frontend.
  [[nodiscard]] AnswerResult answer(std::uint32_t caller_uid, const kova::local::v1::ApprovalDecision& decision);

  // The head's `PendingApproval` for a snapshot of a console-frontend client
  // of `uid`: only once shown and only when addressed to `uid`.
  std::optional<kova::local::v1::PendingApproval> shown_head(std::uint32_t uid) const;

  // Whether a request now would reach someone: a console user with an app
  // that shows approvals. Without one, `request` answers NoOneThere at once.
  bool anyone_to_ask() const;

  // Number of pending entries.
  std::size_t size() const;

  // Takes every pending entry out (the console changed hands): the ones
  // already shown are withdrawn from the app, and every waiter is released
  // without an answer.
  void withdraw_all();

  const ApprovalLimits& limits() const { return limits_; }
  const std::shared_ptr<const ConsoleProvider>& console() const { return console_; }

 private:
  struct Entry {
    kova::local::v1::PendingApproval pending;
    std::optional<kova_rt::Instant> shown_at;
    RequestId id;
    std::uint64_t console_epoch;
    std::uint32_t console_uid;
    Permissions maximum;
    bool permissions_only;
    std::string label;
    std::vector<std::uint8_t> viewer_key;
    std::optional<std::string> detail;
    kova_rt::oneshot::Sender<ApprovalOutcome> reply;
  };
  class WaiterGuard;

  ApprovalQueue(std::shared_ptr<const ConsoleProvider> console, std::shared_ptr<grants::GrantStore> grants,
                std::shared_ptr<LocalHub> hub, ApprovalLimits limits, kova_rt::Clock& clock,
                RandomSource& os_random);

  // All called with mutex_ held.
  void present_head_locked();
  std::optional<Entry> take_locked(std::span<const std::uint8_t> id);
  void drop_abandoned_locked();
  void record_refusal_locked(kova_rt::Instant now);

  const std::shared_ptr<const ConsoleProvider> console_;
  const std::shared_ptr<grants::GrantStore> grants_;
  const std::shared_ptr<LocalHub> hub_;
  const ApprovalLimits limits_;
  kova_rt::Clock& clock_;
  RandomSource& os_random_;

  mutable std::mutex mutex_;  // the queue lock
  std::deque<Entry> entries_;
  std::deque<kova_rt::Instant> refusals_;
  std::optional<kova_rt::Instant> quiet_until_;
  std::optional<kova_rt::Instant> last_enqueue_;
};

// What the session code holds to ask for approval of a new connection.
class Approver {
 public:
  explicit Approver(std::shared_ptr<ApprovalQueue> queue) : queue_(std::move(queue)) {}

  // Asks for approval of a connection (never permissions-only). The request
  // carries the id of the listed session that waits for it, so the person's
  // client can tell that session from the admitted ones.
  boost::asio::awaitable<ApprovalOutcome> request(ApprovalRequest request);

  // Whether a request now would reach someone (ApprovalQueue::anyone_to_ask).
  bool anyone_to_ask() const { return queue_->anyone_to_ask(); }

  // The shared console interface.
  const std::shared_ptr<const ConsoleProvider>& console() const { return queue_->console(); }

  // True when there is a console user and `user_id` is exactly its uid as 4
  // big-endian bytes.
  bool is_console_user(std::span<const std::uint8_t> user_id) const;

 private:
  std::shared_ptr<ApprovalQueue> queue_;
};

// Microseconds of the monotonic clock reading `t`, as `expires_monotonic_us`
// counts them.
std::uint64_t monotonic_us(kova_rt::Instant t);

}  // namespace kova_trust::approval
