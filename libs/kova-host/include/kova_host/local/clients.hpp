// The local clients that follow the daemon: every subscribed connection of
// the local API with its role and its bounded event queue, the publishing of
// changes to the subscribers a filter picks, and which user each kova session
// belongs to.
//
// Sequence numbers are per subscriber: the snapshot that opens a
// subscription is 1 and every event given to that subscriber afterwards has
// the next number, whatever other subscribers got in between. A subscriber
// whose queue is found closed (its client went away) or full (64 events not
// taken) is removed for good; publishing never waits.
//
// Locks: the subscriber list and the kova owner table each have their own and
// neither is held while the other is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_api/server.hpp"
#include "kova_host_api/writer.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_trust/approvals/local_hub.hpp"

namespace kova_host::local {

using kova_host_api::server::LocalPeer;
using kova_trust::KovaHandle;
using kova_trust::LocalFilter;

// What one request of a client may do, from its peer at the time of asking.
struct LocalRole {
  std::uint32_t uid = 0;
  bool console_frontend = false;
  bool root = false;
  bool operator==(const LocalRole&) const = default;
};

// Events waiting in one subscriber's queue.
inline constexpr std::size_t kSubscriberQueue = 64;

struct LocalSubscriber {
  LocalPeer peer;
  LocalRole role;  // as computed at subscription
  kova_rt::mpsc::Sender<kova::local::v1::LocalEvent> queue;
  std::uint64_t id = 0;
  std::uint64_t last_sequence = 0;
  // The client's connection, when the subscription is attached to one: an
  // event that finds it idle is written there at once.
  std::shared_ptr<kova_host_api::writer::QueueCounters> connection;
};

// Gives `change` to `subscriber` with its next sequence number, without
// waiting: written to its idle connection at once, or queued for its
// forwarder. False when its queue is full or closed: the event is dropped and
// the subscriber must be removed.
bool offer_to_subscriber(LocalSubscriber& subscriber, const std::string& boot_id,
                         const kova::local::v1::LocalEvent& change);

class LocalClients final : public kova_trust::LocalHub {
 public:
  explicit LocalClients(std::string boot_id) : boot_id_(std::move(boot_id)) {}

  // Appends a subscriber whose queue already holds `snapshot` as event 1, and
  // gives the queue's receiving end. With `connection`, the events that find
  // it idle are written there by the publishing thread; the forwarder that
  // takes the receiving end must write to that connection.
  kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> subscribe(
      const LocalPeer& peer, const LocalRole& role, kova::local::v1::LocalSnapshot snapshot,
      std::shared_ptr<kova_host_api::writer::QueueCounters> connection = nullptr);

  // Removes the subscribers whose queue is closed, then counts the console
  // frontends of `uid`.
  std::size_t count_frontends(std::uint32_t uid);

  // Visits the subscribers in order under the list lock; those for which
  // `keep` answers false are removed (the others keep their order).
  void visit(const std::function<bool(LocalSubscriber&)>& keep);

  std::size_t subscribers() const;

  // The kova session owner table.
  std::optional<std::uint32_t> kova_owner(const KovaHandle& handle) const;
  // Removes the handle; gives the owner it had.
  std::optional<std::uint32_t> forget_kova_owner(const KovaHandle& handle);
  // Called with the handle after every record_kova_owner, outside the
  // table's lock; the daemon publishes the kova session's record there.
  void on_kova_owner_recorded(std::function<void(const KovaHandle&)> hook);

  // LocalHub
  const std::string& boot_id() const override { return boot_id_; }
  std::size_t approval_clients(std::uint32_t uid) override { return count_frontends(uid); }
  void deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) override {
    (void)publish(change, LocalFilter::frontends_of(uid));
  }
  std::size_t publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) override;
  std::optional<std::uint32_t> record_kova_owner(const KovaHandle& handle, std::uint32_t uid) override;

 private:
  const std::string boot_id_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex list_mutex_;
  std::vector<LocalSubscriber> list_;

  mutable std::mutex owners_mutex_;
  std::map<KovaHandle, std::uint32_t> owners_;
  std::function<void(const KovaHandle&)> owner_hook_;  // under owners_mutex_
};

}  // namespace kova_host::local
