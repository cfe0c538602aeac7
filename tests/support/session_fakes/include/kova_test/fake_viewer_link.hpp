// A viewer link in memory, for driving the session handshake on a manual
// clock: the test plays the viewer through a `ViewerEnd` (frames it writes,
// host messages it reads back), opens the control stream when it likes (or
// never), and sees every close the host makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_test {

// The two directions of one in-memory control stream.
struct ControlPipe {
  // Viewer to host: each chunk the viewer writes; closed: the viewer ended
  // its direction.
  std::optional<kova_rt::mpsc::Sender<std::vector<std::uint8_t>>> to_host;
  // When set, the host's next read fails with this text.
  std::optional<kova_session::LinkFailure> read_error;
  // Host to viewer: every byte the host wrote, and whether it finished.
  std::vector<std::uint8_t> from_host;
  bool host_finished = false;
  // Application error codes of the host's stop (its reading side) and
  // reset (its sending side).
  std::optional<std::uint32_t> host_stopped;
  std::optional<std::uint32_t> host_reset;
};

class PipeRecv final : public kova_session::ControlRecv {
 public:
  PipeRecv(std::shared_ptr<ControlPipe> pipe, kova_rt::mpsc::Receiver<std::vector<std::uint8_t>> rx)
      : pipe_(std::move(pipe)), rx_(std::move(rx)) {}

  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> read(std::span<std::uint8_t> into) override {
    for (;;) {
      if (pipe_->read_error) co_return std::unexpected(*pipe_->read_error);
      if (!pending_.empty()) break;
      auto chunk = co_await rx_.recv();
      if (!chunk) co_return std::size_t{0};
      pending_ = std::move(*chunk);
    }
    const std::size_t n = std::min(into.size(), pending_.size());
    std::copy_n(pending_.begin(), n, into.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  void stop(std::uint32_t code) override {
    if (!pipe_->host_stopped) pipe_->host_stopped = code;
  }

 private:
  std::shared_ptr<ControlPipe> pipe_;
  kova_rt::mpsc::Receiver<std::vector<std::uint8_t>> rx_;
  std::vector<std::uint8_t> pending_;
};

class PipeSend final : public kova_session::ControlSend {
 public:
  explicit PipeSend(std::shared_ptr<ControlPipe> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> write(std::span<const std::uint8_t> bytes) override {
    pipe_->from_host.insert(pipe_->from_host.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> flush() override {
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  boost::asio::awaitable<std::expected<void, kova_session::LinkFailure>> finish() override {
    pipe_->host_finished = true;
    co_return std::expected<void, kova_session::LinkFailure>{};
  }
  void reset(std::uint32_t code) override {
    if (!pipe_->host_finished && !pipe_->host_reset) pipe_->host_reset = code;
  }

 private:
  std::shared_ptr<ControlPipe> pipe_;
};

// The test's side of the control stream.
class ViewerEnd {
 public:
  explicit ViewerEnd(std::shared_ptr<ControlPipe> pipe) : pipe_(std::move(pipe)) {}

  void send(const kova::v1::ViewerMessage& m) {
    const std::string body = m.encode(kova_wire::Profile::Preserving);
    std::vector<std::uint8_t> frame;
    std::uint64_t n = body.size();
    do {
      std::uint8_t b = n & 0x7f;
      n >>= 7;
      if (n) b |= 0x80;
      frame.push_back(b);
    } while (n);
    frame.insert(frame.end(), body.begin(), body.end());
    send_raw(std::move(frame));
  }
  void send_raw(std::vector<std::uint8_t> bytes) {
    if (pipe_->to_host) (void)pipe_->to_host->try_send(std::move(bytes));
  }
  // Ends the viewer's direction: the host reads the end of the stream.
  void finish() { pipe_->to_host.reset(); }
  // The host's reads fail with `failure` from now on.
  void fail_reads(kova_session::LinkFailure failure) {
    pipe_->read_error = failure;
    send_raw({});  // wakes a read that waits
  }

  // Everything the host has written so far, decoded.
  std::vector<kova::v1::HostMessage> received() const {
    std::vector<kova::v1::HostMessage> out;
    kova_session::StreamFrameReader reader(65'536);
    reader.append(pipe_->from_host);
    for (;;) {
      auto f = reader.next_frame();
      if (!f || !*f) break;
      auto m = kova::v1::HostMessage::decode(
          std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Preserving);
      if (!m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }
  bool host_finished() const { return pipe_->host_finished; }

 private:
  std::shared_ptr<ControlPipe> pipe_;
};

class FakeViewerLink final : public kova_session::ViewerLink {
 public:
  struct Close {
    std::uint32_t code = 0;
    std::string reason;
  };

  FakeViewerLink() {
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<std::expected<kova_session::ControlHalves, kova_session::LinkFailure>>();
    accept_tx_.emplace(std::move(tx));
    accept_rx_.emplace(std::move(rx));
  }

  // The viewer opens the control stream; the host accepts it.
  ViewerEnd open_control() {
    auto pipe = std::make_shared<ControlPipe>();
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<std::vector<std::uint8_t>>();
    pipe->to_host.emplace(std::move(tx));
    kova_session::ControlHalves halves{std::make_unique<PipeSend>(pipe), std::make_unique<PipeRecv>(pipe, std::move(rx))};
    if (accept_tx_) (void)accept_tx_->try_send(std::move(halves));
    return ViewerEnd(pipe);
  }
  // The stream accept fails with `failure`.
  void fail_accept(kova_session::LinkFailure failure) {
    if (accept_tx_) (void)accept_tx_->try_send(std::unexpected(failure));
  }
  // The viewer closes the whole link.
  void viewer_close() {
    accept_tx_.reset();
    datagrams->close();
  }

  std::optional<std::vector<std::uint8_t>> key = std::vector<std::uint8_t>(91, 0x42);
  std::vector<std::uint8_t> host_key = std::vector<std::uint8_t>(91, 0x24);
  std::optional<kova_session::LinkFailure> exporter_error;
  std::uint8_t exporter_byte = 0x5a;
  std::vector<Close> closes;
  // Datagrams, streams and figures of the session's side.
  std::shared_ptr<FakeSessionLink> datagrams = std::make_shared<FakeSessionLink>();

  boost::asio::awaitable<std::expected<kova_session::ControlHalves, kova_session::LinkFailure>> accept_control() override {
    auto r = co_await accept_rx_->recv();
    if (!r) co_return std::unexpected(kova_session::LinkFailure::Closed);
    co_return std::move(*r);
  }
  std::optional<std::vector<std::uint8_t>> peer_key() override { return key; }
  std::vector<std::uint8_t> local_key() override { return host_key; }
  void close(std::uint32_t code, std::string_view reason) override {
    closes.push_back(Close{code, std::string(reason)});
    datagrams->close();
  }
  std::expected<void, kova_session::LinkFailure> export_keying_material(std::span<std::uint8_t> out, std::string_view,
                                                          std::span<const std::uint8_t>) override {
    if (exporter_error) return std::unexpected(*exporter_error);
    std::fill(out.begin(), out.end(), exporter_byte);
    return {};
  }

  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, kova_session::LinkFailure>> recv_datagram() override {
    co_return co_await datagrams->recv_datagram();
  }
  kova_session::LinkStats stats() const override { return datagrams->stats(); }
  void set_datagram_sink(DatagramSink sink) override { datagrams->set_datagram_sink(std::move(sink)); }
  std::expected<void, kova_session::DatagramSendError> send_datagram(std::vector<std::uint8_t>&& d) override {
    return datagrams->send_datagram(std::move(d));
  }
  boost::asio::awaitable<void> datagram_room(std::size_t bytes) override { co_await datagrams->datagram_room(bytes); }
  std::size_t max_datagram_size() const override { return datagrams->max_datagram_size(); }
  kova_session::LinkRoute route() const override { return datagrams->route(); }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlRecv>, kova_session::LinkFailure>> accept_uni() override {
    co_return co_await datagrams->accept_uni();
  }
  boost::asio::awaitable<std::expected<kova_session::LinkBiStream, kova_session::LinkFailure>> accept_bi() override {
    co_return co_await datagrams->accept_bi();
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::ControlSend>, kova_session::LinkFailure>> open_uni(
      std::int32_t priority) override {
    co_return co_await datagrams->open_uni(priority);
  }

 private:
  std::optional<kova_rt::mpsc::Sender<std::expected<kova_session::ControlHalves, kova_session::LinkFailure>>> accept_tx_;
  std::optional<kova_rt::mpsc::Receiver<std::expected<kova_session::ControlHalves, kova_session::LinkFailure>>> accept_rx_;
};

}  // namespace kova_test
