// The record of connected local API clients, as far as the trust code needs
// it: the daemon's boot id, and the clients that can show approval prompts.
//
// The local API server owns the real fan-out (per-connection event queues,
// audiences of every change); the approval queue only counts the clients of
// a user that may show approvals and hands them `approval` and
// `approval_withdrawn` changes. `FanoutLocalHub` is the minimal working hub
// the trust-state loader builds until the server brings its own.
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

// A hub with a bounded event queue per subscribed client.
class FanoutLocalHub final : public LocalHub {
 public:
  // Room of each client's event queue.
  static constexpr std::size_t kQueueCapacity = 64;

  explicit FanoutLocalHub(std::string boot_id);

  // Adds a client; its events arrive on the returned receiver. A client whose
  // receiver is gone, or whose queue overflowed, is dropped from the hub.
  kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> add_client(std::uint32_t uid, bool console_frontend,
                                                                  bool root);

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

  const std::string boot_id_;
  std::mutex mutex_;
  std::vector<Client> clients_;
};

}  // namespace kova_trust
