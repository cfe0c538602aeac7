// The record of connected local API clients, as far as the trust and session
// code need it: the daemon's boot id, publishing a change to the subscribers
// a filter picks, the clients that can show approval prompts, and which user
// a kova session belongs to.
//
// The approval queue only counts the clients of a user that may show
// approvals and hands them `approval` and `approval_withdrawn` changes; the
// sessions publish session, chat and notice changes. The daemon has one hub,
// so every client sees one sequence of events whatever their source.
// `FanoutLocalHub` is a self-contained hub for code that runs without the
// daemon's local API.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/mpsc.hpp"

namespace kova_trust {

// Which subscribers a published change is for.
struct LocalFilter {
  enum class Kind : std::uint8_t {
    OwnerOrRoot,     // the owner's subscribers and root subscribers
    OwnersNonRoot,   // the owner's subscribers that are not root
    FrontendsOf,     // the console frontends of the user
    FrontendOrRoot,  // every console frontend and every root subscriber
    PlainClients,    // subscribers that are neither console frontend nor root
    Everyone,
  };
  Kind kind = Kind::Everyone;
  std::uint32_t uid = 0;  // the owner or user of the first three

  static constexpr LocalFilter owner_or_root(std::uint32_t owner) { return {Kind::OwnerOrRoot, owner}; }
  static constexpr LocalFilter owners_non_root(std::uint32_t owner) { return {Kind::OwnersNonRoot, owner}; }
  static constexpr LocalFilter frontends_of(std::uint32_t uid) { return {Kind::FrontendsOf, uid}; }
  static constexpr LocalFilter frontend_or_root() { return {Kind::FrontendOrRoot, 0}; }
  static constexpr LocalFilter plain_clients() { return {Kind::PlainClients, 0}; }
  static constexpr LocalFilter everyone() { return {Kind::Everyone, 0}; }

  // Whether a subscriber of `subscriber_uid` with these roles receives it.
  constexpr bool admits(std::uint32_t subscriber_uid, bool console_frontend, bool root) const {
    switch (kind) {
      case Kind::OwnerOrRoot: return root || subscriber_uid == uid;
      case Kind::OwnersNonRoot: return !root && subscriber_uid == uid;
      case Kind::FrontendsOf: return console_frontend && subscriber_uid == uid;
      case Kind::FrontendOrRoot: return console_frontend || root;
      case Kind::PlainClients: return !console_frontend && !root;
      case Kind::Everyone: return true;
    }
    return false;
  }
  bool operator==(const LocalFilter&) const = default;
};

// The 16 bytes that name a kova session to local clients.
using KovaHandle = std::array<std::uint8_t, 16>;

class LocalHub {
 public:
  virtual ~LocalHub() = default;

  // The 16 random bytes naming this run of the daemon.
  virtual const std::string& boot_id() const = 0;

  // Number of connected clients of `uid` that may show approvals (console
  // frontends). Closed clients are dropped first. Takes the hub's lock.
  virtual std::size_t approval_clients(std::uint32_t uid) = 0;

  // Queues an event carrying `change` (its sequence and boot id are filled in
  // per client) to every connected client of `uid` that may show approvals.
  // Takes the hub's lock; never waits.
  virtual void deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) = 0;

  // Queues an event carrying `change` (a LocalEvent with only its change set;
  // sequence and boot id are filled in per subscriber) to every subscriber
  // `filter` admits. A subscriber whose queue is closed or full is dropped.
  // Takes the hub's lock; never waits. Gives how many received it.
  virtual std::size_t publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) = 0;

  // Records that kova session `handle` belongs to `uid`; gives the uid it
  // belonged to before when that differs.
  virtual std::optional<std::uint32_t> record_kova_owner(const KovaHandle& handle, std::uint32_t uid) = 0;

  // `publish` to the owner's subscribers and the root subscribers.
  void deliver(const kova::local::v1::LocalEvent& change, std::uint32_t owner) {
    (void)publish(change, LocalFilter::owner_or_root(owner));
  }
};

// A hub with a bounded event queue per subscribed client. A client whose
// queue is closed or full is dropped, so a stalled app never holds up a
// session or the approval queue.
class FanoutLocalHub final : public LocalHub {
 public:
  // Room of each client's event queue.
  static constexpr std::size_t kQueueCapacity = 64;

  explicit FanoutLocalHub(std::string boot_id);

  // Adds a client of `uid`; its events arrive on the returned receiver. A
  // console frontend may show approvals; a root client sees every user's
  // sessions.
  kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> add_client(std::uint32_t uid, bool console_frontend,
                                                                  bool root,
                                                                  std::size_t capacity = kQueueCapacity);

  // Clients still subscribed (closed ones count until the next delivery).
  std::size_t clients() const;

  // LocalHub
  const std::string& boot_id() const override { return boot_id_; }
  std::size_t approval_clients(std::uint32_t uid) override;
  void deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) override;
  std::size_t publish(const kova::local::v1::LocalEvent& change, LocalFilter filter) override;
  std::optional<std::uint32_t> record_kova_owner(const KovaHandle& handle, std::uint32_t uid) override;

 private:
  struct Client {
    std::uint32_t uid;
    bool console_frontend;
    bool root;
    std::uint64_t counter;
    kova_rt::mpsc::Sender<kova::local::v1::LocalEvent> queue;
  };

  // Sends `change` to every client `wanted` picks, with the client's next
  // sequence number; drops the closed and the overflowing ones.
  template <class Pred>
  std::size_t deliver_where(const kova::local::v1::LocalEvent& change, Pred wanted);

  const std::string boot_id_;
  mutable std::mutex mutex_;
  std::vector<Client> clients_;
  std::mutex owners_mutex_;
  std::map<KovaHandle, std::uint32_t> kova_owners_;
};

}  // namespace kova_trust
