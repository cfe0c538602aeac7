// The host's registration with the signalling server as the local clients
// see it, and the signalling client their requests go through.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kova_signal {
class SignalClient;
}

namespace kova_host {

// The registration as the local clients see it.
struct DeviceStatus {
  std::string kova_id;
  bool registered = false;
  bool online = false;
  std::string account_status;
  bool operator==(const DeviceStatus&) const = default;
};

struct DeviceStatusCell {
  mutable std::mutex m;
  DeviceStatus status;
};

// The signalling client of the running network start, for the local API's
// requests. The network owns the client: the slot only follows it, so it is
// empty again once that network is gone.
class SignalSlot {
 public:
  void follow(std::weak_ptr<kova_signal::SignalClient> client) {
    std::lock_guard lock(m_);
    client_ = std::move(client);
  }
  [[nodiscard]] std::shared_ptr<kova_signal::SignalClient> current() const {
    std::lock_guard lock(m_);
    return client_.lock();
  }

 private:
  mutable std::mutex m_;
  std::weak_ptr<kova_signal::SignalClient> client_;
};

}  // namespace kova_host
