// The kova sessions task: follows the joined-session table's changes and
// tells the local clients that may see them (the kova session's owner and
// root), and expires idle kova sessions once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_session/kept/kova_sessions.hpp"

namespace kova_host::local {

namespace sessions {

// Whether the owner table knows `handle`, and its owner.
std::optional<std::uint32_t> lookup(const LocalClients& clients, const KovaHandle& handle);

// A kova session's record as local clients see it.
kova::local::v1::KovaSessionSummary summary(const kova_session::KovaSessionSummary& record);

// Kova sessions listed in a client's snapshot.
inline constexpr std::size_t kMaxVisibleKept = 64;

// The kova sessions a client of `role` sees among `records` (the table's
// list): most recently active first (ties keep the list's order), root all
// of them, others only those the owner table gives to their uid; at most 64.
std::vector<kova::local::v1::KovaSessionSummary> visible_kept(std::vector<kova_session::KovaSessionSummary> records,
                                                              const LocalClients& clients, const LocalRole& role);

}  // namespace sessions

namespace kova_sessions {

inline constexpr std::chrono::seconds kKovaSessionExpiryInterval{60};

using KovaSessionUpdate = kova_session::KovaSessionChange;

// Gives `change` to `subscriber` when it may see it: root always, others
// only when `owner` is known and is theirs. False: remove the subscriber.
bool deliver_to_subscriber(const ::kova::local::v1::LocalEvent& change, const std::string& boot_id,
                           std::optional<std::uint32_t> owner, LocalSubscriber& subscriber);

// Publishes one change of the table to the owner's and the root subscribers;
// a removal also leaves the owner table.
void apply_update(LocalClients& clients, const KovaSessionUpdate& update);

// Publishes the current record of the kova session `handle`, if the table
// still has it.
void publish_current(LocalClients& clients, kova_session::KovaSessionTable& table, const KovaHandle& handle);

// The task: expiry ticks (the first at once, missed ones caught up) and the
// table's changes; after falling behind on them, every kova session is
// announced again. Ends when the table's change broadcast closes.
boost::asio::awaitable<void> run(std::shared_ptr<LocalClients> clients,
                                 std::shared_ptr<kova_session::KovaSessionTable> table);
// The same with a receiver of the table's changes already taken.
boost::asio::awaitable<void> follow(std::shared_ptr<LocalClients> clients,
                                    std::shared_ptr<kova_session::KovaSessionTable> table,
                                    kova_rt::broadcast::Receiver<KovaSessionUpdate> updates);

}  // namespace kova_sessions

}  // namespace kova_host::local
