// In-memory stand-ins for a session's link: a control-stream send half that
// records what it was given (and can be told to fail), and a link whose
// datagrams a test pushes in and whose close a test triggers.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_test {

class FakeControlSend final : public kova_session::ControlSend {
 public:
  std::vector<std::uint8_t> written;
  std::size_t flushes = 0;
  bool finished = false;
  // Bytes written before each flush: shows what left at which point.
  std::vector<std::size_t> flushed_at;
  // When set, the write after `fail_after_bytes` bytes fails with this.
  std::optional<kova_session::LinkFailure> fail_with;
  std::size_t fail_after_bytes = 0;
  // Largest chunk a write takes (short writes).
  std::size_t max_chunk = SIZE_MAX;

  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> write(std::span<const std::uint8_t> bytes) override {
    if (fail_with && written.size() >= fail_after_bytes) co_return std::unexpected(*fail_with);
    const std::size_t n = std::min(bytes.size(), max_chunk);
    written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> flush() override {
    ++flushes;
    flushed_at.push_back(written.size());
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> finish() override {
    finished = true;
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  std::optional<std::uint32_t> reset_code;
  void reset(std::uint32_t code) override {
    if (!finished && !reset_code) reset_code = code;
  }
};

// A stream the host opened towards the viewer: what was written on it, as
// the test sees it after the host's half is gone.
struct FakeUniStream {
  std::int32_t priority = 0;
  std::vector<std::uint8_t> written;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  bool finished = false;
  std::optional<std::uint32_t> reset_code;
  bool dropped = false;  // the host's half is gone
  // Each set_yielding as it came, with the bytes written before it.
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> yielding;
};

// The host's half of a FakeUniStream. While `stall` is set in the link a
// write waits until the link's `release_writes`.
class FakeUniSend final : public kova_session::ControlSend {
 public:
  FakeUniSend(std::shared_ptr<FakeUniStream> stream, std::shared_ptr<kova_rt::Notify> gate,
              std::shared_ptr<bool> stall, std::size_t max_chunk, std::optional<kova_session::LinkFailure> fail)
      : s_(std::move(stream)), gate_(std::move(gate)), stall_(std::move(stall)), max_chunk_(max_chunk),
        fail_(fail) {}
  ~FakeUniSend() override { s_->dropped = true; }

  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> write(std::span<const std::uint8_t> bytes) override {
    while (*stall_) co_await gate_->notified();
    if (fail_) co_return std::unexpected(*fail_);
    const std::size_t n = std::min(bytes.size(), max_chunk_);
    s_->written.insert(s_->written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ++s_->writes;
    co_return n;
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> flush() override {
    ++s_->flushes;
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> finish() override {
    s_->finished = true;
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  void reset(std::uint32_t code) override {
    if (!s_->finished && !s_->reset_code) s_->reset_code = code;
  }
  void set_yielding(std::optional<std::size_t> unsent_limit) override {
    s_->yielding.emplace_back(s_->written.size(), unsent_limit);
  }

 private:
  std::shared_ptr<FakeUniStream> s_;
  std::shared_ptr<kova_rt::Notify> gate_;
  std::shared_ptr<bool> stall_;
  std::size_t max_chunk_;
  std::optional<kova_session::LinkFailure> fail_;
};

class FakeSessionLink final : public kova_session::SessionLink {
 public:
  FakeSessionLink() : FakeSessionLink(kova_rt::mpsc::unbounded_channel<std::vector<std::uint8_t>>()) {}

  // A datagram from the viewer: to the sink at once when one is set, else
  // queued for recv_datagram.
  void push_datagram(std::vector<std::uint8_t> d) {
    if (!tx_) return;
    if (sink_) {
      sink_(d);
      return;
    }
    (void)tx_->try_send(std::move(d));
  }
  // Datagrams queued before the sink go to it first.
  void set_datagram_sink(DatagramSink sink) override {
    sink_ = std::move(sink);
    if (!sink_) return;
    while (auto d = rx_.try_recv()) sink_(*d);
  }
  // The viewer closes the link: receives fail once queued datagrams are read.
  void close() {
    sink_ = nullptr;
    tx_.reset();
    uni_tx_.reset();
    bi_tx_.reset();
  }

  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, kova_session::LinkFailure>> recv_datagram() override {
    auto d = co_await rx_.recv();
    if (!d) co_return std::unexpected(kova_session::LinkFailure::Closed);
    co_return std::move(*d);
  }
  // Datagrams the host sent, in order.
  std::vector<std::vector<std::uint8_t>> sent;
  // While set, sends answer this error and keep nothing.
  std::optional<kova_session::DatagramSendError> send_error;
  std::size_t max_datagram = 1'200;
  kova_session::LinkRoute current_route{1, kova_session::RouteKind::DirectLan};

  std::expected<void, kova_session::DatagramSendError> send_datagram(std::vector<std::uint8_t>&& d) override {
    if (send_error) return std::unexpected(*send_error);
    sent.push_back(std::move(d));
    return {};
  }
  // Waits while sends answer Busy; `make_room` ends the wait.
  boost::asio::awaitable<void> datagram_room(std::size_t) override {
    ++room_waits;
    while (send_error == kova_session::DatagramSendError::Busy) co_await room_.notified();
  }
  // The link takes datagrams again and wakes a sender waiting for room.
  void make_room() {
    send_error.reset();
    room_.notify_one();
  }
  std::size_t room_waits = 0;
  // Calls to drop what the link holds unsent.
  void drop_unsent_datagrams() override { ++unsent_drops; }
  std::size_t unsent_drops = 0;
  std::size_t max_datagram_size() const override { return max_datagram; }
  kova_session::LinkRoute route() const override { return current_route; }
  // Streams the viewer opens; both accepts fail once the link is closed.
  void viewer_open_uni(std::unique_ptr<kova_session::ControlRecv> r) {
    if (uni_tx_) (void)uni_tx_->try_send(std::move(r));
  }
  void viewer_open_bi(kova_session::LinkBiStream stream) {
    if (bi_tx_) (void)bi_tx_->try_send(std::move(stream));
  }

  // Streams the host opened, in order.
  std::vector<std::shared_ptr<FakeUniStream>> host_streams;
  // While set, opening a stream fails with it.
  std::optional<kova_session::LinkFailure> open_error;
  // When set, writes on streams opened from now on fail with it.
  std::optional<kova_session::LinkFailure> write_error;
  // Largest chunk one write on a host stream takes.
  std::size_t host_write_chunk = SIZE_MAX;
  // Writes on host streams wait while stalled (a viewer that does not read).
  void stall_writes() { *stall_ = true; }
  void release_writes() {
    *stall_ = false;
    gate_->notify_waiters();
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlSend>, kova_session::LinkFailure>> open_uni(
      std::int32_t priority) override {
    if (open_error) co_return std::unexpected(*open_error);
    auto stream = std::make_shared<FakeUniStream>();
    stream->priority = priority;
    host_streams.push_back(stream);
    co_return std::unique_ptr<kova_session::ControlSend>(
        std::make_unique<FakeUniSend>(std::move(stream), gate_, stall_, host_write_chunk, write_error));
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlRecv>, kova_session::LinkFailure>> accept_uni() override {
    auto r = co_await uni_rx_->recv();
    if (!r) co_return std::unexpected(kova_session::LinkFailure::Closed);
    co_return std::move(*r);
  }
  boost::asio::awaitable<std::expected<kova_session::LinkBiStream, kova_session::LinkFailure>> accept_bi() override {
    auto r = co_await bi_rx_->recv();
    if (!r) co_return std::unexpected(kova_session::LinkFailure::Closed);
    co_return std::move(*r);
  }

  kova_session::LinkStats stats() const override {
    std::lock_guard lock(m_);
    return stats_;
  }
  void set_stats(kova_session::LinkStats s) {
    std::lock_guard lock(m_);
    stats_ = s;
  }

 private:
  using Pair = std::pair<kova_rt::mpsc::Sender<std::vector<std::uint8_t>>, kova_rt::mpsc::Receiver<std::vector<std::uint8_t>>>;
  explicit FakeSessionLink(Pair p) : tx_(std::move(p.first)), rx_(std::move(p.second)) {
    auto [ut, ur] = kova_rt::mpsc::unbounded_channel<std::unique_ptr<kova_session::ControlRecv>>();
    uni_tx_.emplace(std::move(ut));
    uni_rx_.emplace(std::move(ur));
    auto [bt, br] = kova_rt::mpsc::unbounded_channel<kova_session::LinkBiStream>();
    bi_tx_.emplace(std::move(bt));
    bi_rx_.emplace(std::move(br));
  }

  mutable std::mutex m_;
  DatagramSink sink_;
  kova_rt::Notify room_;
  std::shared_ptr<kova_rt::Notify> gate_ = std::make_shared<kova_rt::Notify>();
  std::shared_ptr<bool> stall_ = std::make_shared<bool>(false);
  kova_session::LinkStats stats_;
  std::optional<kova_rt::mpsc::Sender<std::vector<std::uint8_t>>> tx_;
  kova_rt::mpsc::Receiver<std::vector<std::uint8_t>> rx_;
  std::optional<kova_rt::mpsc::Sender<std::unique_ptr<kova_session::ControlRecv>>> uni_tx_;
  std::optional<kova_rt::mpsc::Receiver<std::unique_ptr<kova_session::ControlRecv>>> uni_rx_;
  std::optional<kova_rt::mpsc::Sender<kova_session::LinkBiStream>> bi_tx_;
  std::optional<kova_rt::mpsc::Receiver<kova_session::LinkBiStream>> bi_rx_;
};

}  // namespace kova_test
