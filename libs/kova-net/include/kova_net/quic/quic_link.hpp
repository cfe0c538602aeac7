// `QuicLink`: the `Link` over one QUIC connection (direct, or relayed under
// the path layer's alias address).
//
// It runs on its connection's strand, and so does its watcher task, which
// copies the path entry's `Route` and `PathNotice` events onto the link's
// broadcast (capacity 32) and adds `Closed` when the connection ends; the
// task keeps its own handle on the connection, so releasing every link
// reference does not close it. Every operation asserts the strand.
//
// Stream halves report transport failures as `IoError`s: a peer's reset is
// `ConnectionReset` "stream reset by peer (code N)", a peer's stop is
// `BrokenPipe` "stream stopped by peer (code N)", writing after finish or
// reset is `BrokenPipe` "stream finished", and the loss of the connection is
// `NotConnected` "connection lost".
#pragma once

#include <memory>
#include <optional>

#include "kova_net/link.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_rt/task.hpp"

namespace kova_net {

class PathSocket;

class QuicLink final : public Link, public std::enable_shared_from_this<QuicLink> {
 public:
  // Spawns the watcher on the connection's strand.
  static std::shared_ptr<QuicLink> create(std::shared_ptr<quic::Driver> conn, std::shared_ptr<PathSocket> paths,
                                          std::optional<ConnId> path, RouteKind route_kind);
  ~QuicLink() override;

  // Stores the host's own key once; a later store is discarded (false).
  bool set_local_key(LinkBytes key);
  const std::shared_ptr<quic::Driver>& connection() const { return conn_; }

  boost::asio::awaitable<std::expected<LinkHalves, LinkError>> open_bi(std::int32_t priority) override;
  boost::asio::awaitable<std::expected<std::unique_ptr<LinkSend>, LinkError>> open_uni(std::int32_t priority) override;
  boost::asio::awaitable<std::expected<LinkHalves, LinkError>> accept_bi() override;
  boost::asio::awaitable<std::expected<std::unique_ptr<LinkRecv>, LinkError>> accept_uni() override;
  std::expected<void, DatagramError> send_datagram(LinkBytes&& datagram) override;
  boost::asio::awaitable<void> datagram_room(std::size_t bytes) override;
  void drop_unsent_datagrams() override;
  boost::asio::awaitable<std::expected<LinkBytes, LinkError>> read_datagram() override;
  void set_datagram_sink(std::function<void(std::span<const std::uint8_t>)> sink) override;
  const kova_rt::Strand& strand() const override { return conn_->strand(); }
  std::size_t max_datagram_size() override;
  LinkStats stats() override;
  RouteInfo route() override;
  kova_rt::broadcast::Receiver<LinkEvent> subscribe() override;
  std::expected<void, LinkError> export_keying_material(std::span<const std::uint8_t> label,
                                                        std::span<const std::uint8_t> context,
                                                        std::span<std::uint8_t> out) override;
  std::optional<LinkBytes> peer_key() override;
  std::optional<LinkBytes> local_key() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;

 private:
  QuicLink(std::shared_ptr<quic::Driver> conn, std::shared_ptr<PathSocket> paths, std::optional<ConnId> path,
           RouteKind route_kind, kova_rt::broadcast::Sender<LinkEvent> events);

  std::optional<ConnId> path_;
  std::shared_ptr<quic::Driver> conn_;
  std::shared_ptr<PathSocket> paths_;
  kova_rt::broadcast::Sender<LinkEvent> events_;
  std::optional<LinkBytes> local_key_;
  RouteKind route_kind_;
};

// `LinkError::from_connection`: the link's error for a connection's end.
LinkError link_error_from_connection(const quic::ConnectionEnd& end);

}  // namespace kova_net
