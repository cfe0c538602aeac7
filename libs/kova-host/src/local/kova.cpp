/*
 * Tells local clients about kova sessions, each limited to what its role may see: root sees all
 * sessions, others those recorded under their uid. The follow loop takes updates from the session
 * table and sweeps expired sessions on a timer. Each update becomes one event in apply_update,
 * which finds the owner and offers the event to the subscribers. The same owner rule filters the
 * list that visible_kept prepares for snapshots.
 */
#include "kova_host/local/kova.hpp"

#include <algorithm>
#include <variant>

#include "kova_rt/interval.hpp"
#include "kova_rt/select.hpp"
#include "kova_trust/approvals/approval.hpp"
#include "kova_trust/approvals/permissions_message.hpp"

namespace kova_host::local {

namespace sessions {

std::optional<std::uint32_t> lookup(const LocalClients& clients, const KovaHandle& handle) {
  return clients.kova_owner(handle);
}

::kova::local::v1::KovaSessionSummary summary(const kova_session::KovaSessionSummary& record) {
  ::kova::local::v1::KovaSessionSummary out;
  out.set_handle(std::string(record.handle.begin(), record.handle.end()));
  out.set_viewer_name(kova_trust::approval::sanitize_label(record.viewer_name));
  if (record.viewer_fingerprint) {
    out.set_viewer_fingerprint(std::string(record.viewer_fingerprint->begin(), record.viewer_fingerprint->end()));
  }
  out.set_org_verified(false);
  out.set_granted(kova_trust::grants::to_message(record.granted));
  for (const auto& connection : record.connections) {
    out.add_connections(std::string(connection.begin(), connection.end()));
  }
  out.set_kept_terminals(record.kept_terminals);
  out.set_created_unix_ms(record.created_unix_ms);
  out.set_last_active_unix_ms(record.last_active_unix_ms);
  out.set_expires_unix_ms(record.expires_unix_ms);
  out.set_call(record.call);
  return out;
}

// Lists the sessions visible to the role, most recently active first, so that the cap cuts off
// those idle the longest.
std::vector<::kova::local::v1::KovaSessionSummary> visible_kept(std::vector<kova_session::KovaSessionSummary> records,
                                                                const LocalClients& clients, const LocalRole& role) {
  // A stable sort keeps the table's order for sessions with equal times.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.last_active_unix_ms > b.last_active_unix_ms;
  });
  std::vector<::kova::local::v1::KovaSessionSummary> out;
  for (const auto& record : records) {
    // The cap counts accepted records, not those looked at. A user with 2 sessions among 500 from
    // others still gets both.
    if (out.size() == kMaxVisibleKept) break;
    if (!role.root) {
      // The owner table is asked once per record; it may have changed since the listing.
      const auto owner = lookup(clients, record.handle);
      // A session without a recorded owner is hidden from everyone but root.
      if (!owner || *owner != role.uid) continue;
    }
    out.push_back(summary(record));
  }
  return out;
}

}  // namespace sessions

namespace kova_sessions {

// The result tells visit whether to keep the subscriber, not whether the event was sent.
bool deliver_to_subscriber(const ::kova::local::v1::LocalEvent& change, const std::string& boot_id,
                           std::optional<std::uint32_t> owner, LocalSubscriber& subscriber) {
  if (subscriber.queue.is_closed()) return false;
  const bool wanted = subscriber.role.root || (owner && subscriber.role.uid == *owner);
  // Not being concerned by an event is no reason to drop the client.
  if (!wanted) return true;
  return offer_to_subscriber(subscriber, boot_id, change);
}

// Handles one update from start to end. The owner is looked up before the walk, so the owner table
// is not locked while the subscriber list is.
void apply_update(LocalClients& clients, const KovaSessionUpdate& update) {
  ::kova::local::v1::LocalEvent change;
  std::optional<std::uint32_t> owner;
  if (const auto* changed = std::get_if<kova_session::KovaSessionChanged>(&update)) {
    change.set_kova_session_changed(sessions::summary(changed->summary));
    owner = sessions::lookup(clients, changed->summary.handle);
  } else {
    const auto& handle = std::get<kova_session::KovaSessionRemoved>(update).handle;
    change.set_kova_session_removed(std::string(handle.begin(), handle.end()));
    // The owner must be read before the entry is forgotten; otherwise the removal would reach root
    // clients alone.
    owner = sessions::lookup(clients, handle);
    (void)clients.forget_kova_owner(handle);
  }
  clients.visit([&](LocalSubscriber& s) { return deliver_to_subscriber(change, clients.boot_id(), owner, s); });
}

// Sends the session's present state as a change. If the table no longer lists the handle, nothing
// is sent.
void publish_current(LocalClients& clients, kova_session::KovaSessionTable& table, const KovaHandle& handle) {
  for (auto& record : table.list()) {
    if (record.handle == handle) {
      apply_update(clients, kova_session::KovaSessionChanged{std::move(record)});
      return;
    }
  }
}

// The subscription is made when the coroutine first runs, not when it is created. A caller that
// already holds a receiver can use follow directly.
boost::asio::awaitable<void> run(std::shared_ptr<LocalClients> clients,
                                 std::shared_ptr<kova_session::KovaSessionTable> table) {
  auto updates = table->subscribe();
  co_await follow(std::move(clients), std::move(table), std::move(updates));
}

// Runs until the update channel reports an error other than lagging. It shares ownership of
// clients and table, so both outlive the loop.
boost::asio::awaitable<void> follow(std::shared_ptr<LocalClients> clients,
                                    std::shared_ptr<kova_session::KovaSessionTable> table,
                                    kova_rt::broadcast::Receiver<KovaSessionUpdate> updates) {
  // With Burst, ticks missed during a long step are made up one after the other.
  kova_rt::Interval expiry(table->clock(), kKovaSessionExpiryInterval, kova_rt::MissedTickPolicy::Burst);
  for (;;) {
    auto ready = co_await kova_rt::select(expiry.on_tick(), updates.on_recv());
    if (ready.index() == 0) {
      // This branch sends nothing to clients itself; events go out in the update branch below.
      table->sweep_expired(table->clock().now());
      continue;
    }
    auto& update = std::get<1>(ready);
    if (update) {
      apply_update(*clients, *update);
    } else if (update.error().kind == kova_rt::RecvError::Kind::Lagged) {
      // Removals in the gap are not told again; the next snapshot shows them.
      for (auto& record : table->list()) apply_update(*clients, kova_session::KovaSessionChanged{std::move(record)});
    } else {
      co_return;
    }
  }
}

}  // namespace kova_sessions

}  // namespace kova_host::local
