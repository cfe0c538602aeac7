// In-memory UdpIo: records what is sent, delivers scripted arrivals, and
// scripts send/receive errors. Fakes attached to one FakeNet deliver to each
// other by local address.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kova_net/udp_io.hpp"

namespace kova_net::testing {

struct Datagram {
  SocketAddr peer;  // destination when sent, source when received
  std::vector<std::uint8_t> bytes;
  std::optional<Ecn> ecn;
};

class FakeUdpIo;

class FakeNet {
 public:
  void attach(FakeUdpIo* io);
  void detach(FakeUdpIo* io);
  void deliver(const SocketAddr& from, const Transmit& t);

 private:
  std::mutex m_;
  std::vector<FakeUdpIo*> ios_;
};

class FakeUdpIo final : public UdpIo {
 public:
  explicit FakeUdpIo(SocketAddr local, FakeNet* net = nullptr);
  ~FakeUdpIo() override;

  SocketAddr local_addr() const override { return local_; }
  std::expected<std::size_t, IoError> try_send(std::span<const Transmit> batch) override;
  std::expected<std::size_t, IoError> try_recv(std::span<RecvSlot> slots) override;
  void wait_writable(std::function<void()> ready) override;
  void wait_readable(std::function<void()> ready) override;

  // Test controls.
  void arrive(const SocketAddr& from, std::vector<std::uint8_t> bytes, std::optional<Ecn> ecn = std::nullopt);
  void fail_next_send(IoErrorKind kind);
  void fail_next_recv(IoErrorKind kind);
  std::vector<Datagram> take_sent();
  std::size_t send_calls() const { return send_calls_; }

 private:
  SocketAddr local_;
  FakeNet* net_;
  mutable std::mutex m_;
  std::deque<Datagram> inbox_;
  std::deque<IoErrorKind> send_errors_;
  std::deque<IoErrorKind> recv_errors_;
  std::vector<Datagram> sent_;
  std::function<void()> reader_;
  std::size_t send_calls_ = 0;
};

}  // namespace kova_net::testing
