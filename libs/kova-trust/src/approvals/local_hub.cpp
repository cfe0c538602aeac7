/*
 * Copies each local event into the bounded queue of every client it is meant for, stamped with
 * that client's own sequence number and the boot id. Clients whose queue is closed or full are
 * dropped while the list is being walked. A separate map, under its own mutex, remembers the last
 * user of each handle.
 */
#include "kova_trust/approvals/local_hub.hpp"

#include <algorithm>
#include <utility>

namespace kova_trust {

FanoutLocalHub::FanoutLocalHub(std::string boot_id) : boot_id_(std::move(boot_id)) {}

kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> FanoutLocalHub::add_client(std::uint32_t uid,
                                                                                bool console_frontend, bool root,
                                                                                std::size_t capacity) {
  auto [tx, rx] = kova_rt::mpsc::channel<kova::local::v1::LocalEvent>(capacity);
  std::lock_guard lock(mutex_);
  clients_.push_back(Client{uid, console_frontend, root, 0, std::move(tx)});
  return std::move(rx);
}

std::size_t FanoutLocalHub::approval_clients(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  // Swept first, so that a frontend that has disconnected doesn't count as someone to ask.
  std::erase_if(clients_, [](const Client& c) { return c.queue.is_closed(); });
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.console_frontend && c.uid == uid; }));
}

template <class Pred>
std::size_t FanoutLocalHub::deliver_where(const kova::local::v1::LocalEvent& change, Pred wanted) {
  std::lock_guard lock(mutex_);
  std::size_t received = 0;
  // The predicate also does the sending: its result says whether the client is dropped, not
  // whether it got the event.
  std::erase_if(clients_, [&](Client& c) {
    if (c.queue.is_closed()) return true;
    if (!wanted(c)) return false;
    // Counts only events meant for this client, so filtered ones leave no gap in its numbers; the
    // first is 1.
    ++c.counter;
    kova::local::v1::LocalEvent event = change;
    event.set_sequence(c.counter);
    event.set_daemon_boot_id(boot_id_);
    // A full queue means the client fell behind: it leaves the fan-out and
    // its writer tells it to resynchronise.
    if (!c.queue.try_send(std::move(event))) return true;
    ++received;
    return false;
  });
  return received;
}

void FanoutLocalHub::deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) {
  deliver_where(change, [uid](const Client& c) { return c.console_frontend && c.uid == uid; });
}

std::size_t FanoutLocalHub::publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) {
  return deliver_where(change, [filter](const Client& c) { return filter.admits(c.uid, c.console_frontend, c.root); });
}

std::optional<std::uint32_t> FanoutLocalHub::record_kova_owner(const KovaHandle& handle, std::uint32_t uid) {
  std::lock_guard lock(owners_mutex_);
  // Returns the former owner only on a change: 1000 gives nullopt, 1000 again nullopt, then 1001
  // returns 1000 and is stored.
  auto [it, fresh] = kova_owners_.try_emplace(handle, uid);
  if (fresh || it->second == uid) return std::nullopt;
  return std::exchange(it->second, uid);
}

std::size_t FanoutLocalHub::clients() const {
  std::lock_guard lock(mutex_);
  // Closed clients not yet swept are still counted.
  return clients_.size();
}

}  // namespace kova_trust
