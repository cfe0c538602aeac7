/*
 * Keeps the list of local subscribers and the table of kova owners, each behind its own mutex. A
 * subscriber enters the list with a snapshot already queued as event 1; later events pass through
 * offer_to_subscriber, which numbers them per subscriber and writes them directly or queues them.
 * A subscriber whose queue is closed or refuses an event is taken off the list. The list walks run
 * their callbacks under the list's lock, while the owner hook runs with no lock held.
 */
#include "kova_host/local/clients.hpp"

#include <algorithm>
#include <utility>

#include "kova_rt/detail/wait.hpp"

namespace kova_host::local {

// Call it with the list's lock held, as it changes last_sequence without a lock of its own. False
// means that the queue did not take the event; the number is spent by then, so the caller must
// remove the subscriber.
bool offer_to_subscriber(LocalSubscriber& subscriber, const std::string& boot_id,
                         const kova::local::v1::LocalEvent& change) {
  ++subscriber.last_sequence;
  kova::local::v1::LocalEvent event = change;
  event.set_sequence(subscriber.last_sequence);
  event.set_daemon_boot_id(boot_id);
  if (auto* connection = subscriber.connection.get()) {
    // Only the fan-out raises the backlog, under the list's lock, so at 0
    // the forwarder holds nothing that this event could overtake.
    if (connection->forwarder_backlog.load(std::memory_order_acquire) == 0 &&
        kova_host_api::writer::write_event_directly(*connection, event)) {
      return true;
    }
    // Counted before the send, so the next event sees a backlog and queues behind this one instead
    // of being written ahead of it.
    connection->forwarder_backlog.fetch_add(1, std::memory_order_acq_rel);
  }
  return subscriber.queue.try_send(std::move(event)).has_value();
}

kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> LocalClients::subscribe(
    const LocalPeer& peer, const LocalRole& role, kova::local::v1::LocalSnapshot snapshot,
    std::shared_ptr<kova_host_api::writer::QueueCounters> connection) {
  auto [tx, rx] = kova_rt::mpsc::channel<kova::local::v1::LocalEvent>(kSubscriberQueue);
  kova::local::v1::LocalEvent first;
  first.set_sequence(1);
  first.set_daemon_boot_id(boot_id_);
  first.set_snapshot(std::move(snapshot));
  (void)tx.try_send(std::move(first));  // an empty queue of 64 takes it
  // The snapshot counts as backlog too, or an event published right after joining could be written
  // directly before it.
  if (connection) connection->forwarder_backlog.fetch_add(1, std::memory_order_acq_rel);
  // The 1 matches the snapshot's sequence, so the next event gets 2. The id needs to be unique but
  // orders no other memory, hence the relaxed increment.
  LocalSubscriber subscriber{peer, role, std::move(tx), next_id_.fetch_add(1, std::memory_order_relaxed), 1,
                             std::move(connection)};
  std::lock_guard lock(list_mutex_);
  list_.push_back(std::move(subscriber));
  return std::move(rx);
}

// Also removes subscribers with closed queues, so that a client that has gone is not counted.
std::size_t LocalClients::count_frontends(std::uint32_t uid) {
  std::lock_guard lock(list_mutex_);
  std::erase_if(list_, [](const LocalSubscriber& s) { return s.queue.is_closed(); });
  return static_cast<std::size_t>(std::count_if(list_.begin(), list_.end(), [uid](const LocalSubscriber& s) {
    return s.role.console_frontend && s.role.uid == uid;
  }));
}

// Removes the subscribers for which keep returns false. The lock is held throughout, so keep must
// not call publish, visit or count_frontends.
void LocalClients::visit(const std::function<bool(LocalSubscriber&)>& keep) {
  std::lock_guard lock(list_mutex_);
  std::erase_if(list_, [&](LocalSubscriber& s) { return !keep(s); });
}

std::size_t LocalClients::subscribers() const {
  std::lock_guard lock(list_mutex_);
  return list_.size();
}

std::size_t LocalClients::publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) {
  std::size_t received = 0;
  // The forwarders woken here get going together once the list is let go.
  const kova_rt::detail::WakeBatch wakes;
  // Locals are destroyed in reverse order, so the lock has to be declared after wakes to be
  // released before it.
  std::lock_guard lock(list_mutex_);
  std::erase_if(list_, [&](LocalSubscriber& s) {
    if (s.queue.is_closed()) return true;
    // Filtered out before a number is taken, so the client sees no gap in its sequence.
    if (!filter.admits(s.role.uid, s.role.console_frontend, s.role.root)) return false;
    if (!offer_to_subscriber(s, boot_id_, change)) return true;
    ++received;
    return false;
  });
  return received;
}

std::optional<std::uint32_t> LocalClients::kova_owner(const KovaHandle& handle) const {
  std::lock_guard lock(owners_mutex_);
  auto it = owners_.find(handle);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> LocalClients::forget_kova_owner(const KovaHandle& handle) {
  std::lock_guard lock(owners_mutex_);
  auto it = owners_.find(handle);
  if (it == owners_.end()) return std::nullopt;
  const auto owner = it->second;
  owners_.erase(it);
  return owner;
}

void LocalClients::on_kova_owner_recorded(std::function<void(const KovaHandle&)> hook) {
  std::lock_guard lock(owners_mutex_);
  owner_hook_ = std::move(hook);
}

// Returns the earlier uid only when it changes: recording 501 and then 502 for one handle returns
// 501, while a new handle or the same uid again returns nothing. The hook runs in all three cases.
std::optional<std::uint32_t> LocalClients::record_kova_owner(const KovaHandle& handle, std::uint32_t uid) {
  std::optional<std::uint32_t> previous;
  std::function<void(const KovaHandle&)> hook;
  {
    std::lock_guard lock(owners_mutex_);
    auto [it, fresh] = owners_.try_emplace(handle, uid);
    if (!fresh && it->second != uid) previous = std::exchange(it->second, uid);
    // Copied so that it can be called after the lock is released; a hook that asks for the owner
    // would otherwise block on owners_mutex_.
    hook = owner_hook_;
  }
  if (hook) hook(handle);
  return previous;
}

}  // namespace kova_host::local
