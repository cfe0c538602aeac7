// The endpoint's STUN client: Binding transactions to STUN servers and the
// mapped addresses they report.
//
// `StunClient` is the transaction table alone: time comes in as `now`, and
// datagrams to send come out, so its schedule is tested without sleeping.
// `StunClientHandle` puts it behind a mutex and plugs it into the path socket
// as a packet sink; the client never owns a socket. Datagrams are sent by the
// caller after the mutex is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_net/stun/stun_codec.hpp"
#include "kova_rt/watch.hpp"

namespace kova_net {

inline constexpr std::size_t kMaxStunServers = 4;
inline constexpr std::chrono::milliseconds kStunInitialTimeout{250};
inline constexpr std::uint32_t kStunMaxRetransmits = 4;

// One datagram for a STUN server.
struct StunSend {
  SocketAddr server;
  std::vector<std::uint8_t> bytes;
};

// A mapped address as one server reported it.
struct StunResult {
  SocketAddr server;
  SocketAddr mapped;
  friend bool operator==(const StunResult&, const StunResult&) = default;
};

class StunClient {
 public:
  explicit StunClient(std::uint64_t id_seed) : ids_(id_seed) {}

  // One transaction for each of the first 4 servers; the requests to send.
  std::vector<StunSend> start_request(std::span<const SocketAddr> servers, Instant now);
  // Due transactions: retransmitted with a doubled timeout, or dropped after
  // the fourth retransmission timed out.
  std::vector<StunSend> poll_retransmits(Instant now);
  // True when the datagram answered a pending transaction from its server.
  bool on_packet(Instant now, const SocketAddr& src, std::span<const std::uint8_t> datagram);

  // The earliest deadline of a pending transaction.
  std::optional<Instant> next_deadline() const;
  std::size_t pending() const { return pending_.size(); }
  const std::vector<StunResult>& results() const { return results_; }

 private:
  struct Transaction {
    SocketAddr server;
    std::vector<std::uint8_t> request;
    Instant deadline;
    std::chrono::nanoseconds timeout{0};
    std::uint32_t retransmits = 0;
  };
  TransactionIdGen ids_;
  std::unordered_map<TransactionId, Transaction, TransactionIdHash> pending_;
  std::vector<StunResult> results_;
};

// The shared client: a mutex around it and a counter of answers that waiters
// watch. Watching a counter rather than waiting for a pulse means an answer
// that lands between a waiter's look at the table and its wait still wakes it.
class StunClientHandle final : public PacketSink {
 public:
  explicit StunClientHandle(std::uint64_t id_seed);

  // Runs `f(StunClient&)` under the client's mutex.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(client_);
  }

  // A receiver of the answer counter; it changes after every answer taken.
  kova_rt::watch::Receiver<std::uint64_t> answers() const;

  // The receive path's entry: `StunClient::on_packet` for direct sources.
  bool offer(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes) override;

 private:
  std::mutex m_;
  StunClient client_;
  kova_rt::watch::Sender<std::uint64_t> answered_;
};

}  // namespace kova_net
