// The record of connected local API clients, as far as the trust code needs
// it: the daemon's boot id, and the clients that can show approval prompts.
//
// The approval queue only counts the clients of a user that may show
// approvals and hands them `approval` and `approval_withdrawn` changes.
// `FanoutLocalHub` is the daemon's one hub of local clients: the approval
// queue and the sessions (session and notice changes) deliver through it, so
// every client sees one sequence of events whatever their source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/mpsc.hpp"

namespace kova_trust {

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

  // Offers `change` (a LocalEvent with only its change set) to every client
  // entitled to it: the clients of `filter_uid` and the root clients. Takes
  // the hub's lock; never waits.
  void deliver(const kova::local::v1::LocalEvent& change, std::uint32_t filter_uid);

  // Clients still subscribed (closed ones count until the next delivery).
  std::size_t clients() const;

  // LocalHub
  const std::string& boot_id() const override { return boot_id_; }
  std::size_t approval_clients(std::uint32_t uid) override;
  void deliver_to_approval_clients(std::uint32_t uid, const kova::local::v1::LocalEvent& change) override;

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
  void deliver_where(const kova::local::v1::LocalEvent& change, Pred wanted);

  const std::string boot_id_;
  mutable std::mutex mutex_;
  std::vector<Client> clients_;
};

}  // namespace kova_trust
