/*
 * Adapts a kova_net::Link and its streams to the session's ViewerLink, ControlSend and ControlRecv
 * interfaces. viewer_link_over wraps the shared link, and streams accepted or opened through it
 * come back as StreamSend and StreamRecv objects that each own their half. Calls are forwarded
 * straight to the wrapped object, and its errors are turned into LinkFailure or DatagramSendError
 * on the way back, so callers see only the session's error types. Apart from the wrapped objects,
 * the one state kept here is the last route seen and its index.
 */
#include "kova_session/link/quic_viewer_link.hpp"

#include <type_traits>
#include <optional>
#include <variant>

namespace kova_session {
namespace {

// The branch is chosen by type at compile time. IdleTimeout, for instance, becomes TimedOut, while
// an alternative not named here still compiles and falls through to Unsupported, so a new one
// needs its own line to be told apart.
LinkFailure failure_of(const kova_net::LinkError& e) {
  return std::visit(
      []<class V>(const V&) {
        if constexpr (std::is_same_v<V, kova_net::LinkError::Closed>) return LinkFailure::Closed;
        if constexpr (std::is_same_v<V, kova_net::LinkError::IdleTimeout>) return LinkFailure::TimedOut;
        if constexpr (std::is_same_v<V, kova_net::LinkError::StreamReset>) return LinkFailure::StreamReset;
        if constexpr (std::is_same_v<V, kova_net::LinkError::StreamLimit>) return LinkFailure::StreamLimit;
        return LinkFailure::Unsupported;
      },
      e.value);
}

// Overload picked when the wrapped call reports an I/O error. A kind without a case ends as
// Failed, not as Unsupported like in the overload above.
LinkFailure failure_of(const kova_net::IoError& e) {
  switch (e.kind) {
    case kova_net::IoErrorKind::ConnectionReset: return LinkFailure::StreamReset;
    case kova_net::IoErrorKind::BrokenPipe: return LinkFailure::StreamStopped;
    case kova_net::IoErrorKind::NotConnected: return LinkFailure::Closed;
    default: return LinkFailure::Failed;
  }
}

class StreamSend final : public ControlSend {
 public:
  explicit StreamSend(std::unique_ptr<kova_net::LinkSend> s) : s_(std::move(s)) {}
  // The count is handed back as the stream reports it, with no loop for a remainder, so a caller
  // that needs everything written has to check it against bytes.size(). The span does not own its
  // bytes: keep them alive until the write completes.
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> bytes) override {
    auto r = co_await s_->write(bytes);
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return *r;
  }
  // The wrapped flush() and finish() return their result directly, so these two coroutines have no
  // suspension point of their own and are awaitable only to fit the interface. Waiting for the
  // peer's acknowledgement is left to delivered().
  boost::asio::awaitable<std::expected<void, LinkFailure>> flush() override {
    auto r = s_->flush();
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return std::expected<void, LinkFailure>{};
  }
  boost::asio::awaitable<std::expected<void, LinkFailure>> finish() override {
    auto r = s_->finish();
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return std::expected<void, LinkFailure>{};
  }
  boost::asio::awaitable<void> delivered() override { co_await s_->acknowledged(); }
  void reset(std::uint32_t code) override { s_->reset(code); }
  void set_yielding(std::optional<std::size_t> unsent_limit) override { s_->set_yielding(unsent_limit); }

 private:
  std::unique_ptr<kova_net::LinkSend> s_;
};

class StreamRecv final : public ControlRecv {
 public:
  explicit StreamRecv(std::unique_ptr<kova_net::LinkRecv> r) : r_(std::move(r)) {}
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    auto r = co_await r_->read(into);
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return *r;
  }
  void stop(std::uint32_t code) override { r_->stop(code); }

 private:
  std::unique_ptr<kova_net::LinkRecv> r_;
};

class NetViewerLink final : public ViewerLink {
 public:
  explicit NetViewerLink(std::shared_ptr<kova_net::Link> link) : link_(std::move(link)) {}

  // The control stream is simply the next bidirectional stream the link yields; nothing marks it
  // as special. Since accept_bi() below draws from the same source, control has to be accepted
  // before the session loop starts taking streams there.
  boost::asio::awaitable<std::expected<ControlHalves, LinkFailure>> accept_control() override {
    auto halves = co_await link_->accept_bi();
    if (!halves) co_return std::unexpected(failure_of(halves.error()));
    co_return ControlHalves{std::make_unique<StreamSend>(std::move(halves->first)),
                           std::make_unique<StreamRecv>(std::move(halves->second))};
  }
  std::optional<std::vector<std::uint8_t>> peer_key() override { return link_->peer_key(); }
  // A link without a local key yields an empty vector, whereas peer_key() keeps the absence
  // visible as nullopt.
  std::vector<std::uint8_t> local_key() override { return link_->local_key().value_or(std::vector<std::uint8_t>{}); }
  void close(std::uint32_t code, std::string_view reason) override {
    link_->close(code, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  std::optional<kova_rt::Strand> strand() const override { return link_->strand(); }
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LinkFailure>> recv_datagram() override {
    auto d = co_await link_->read_datagram();
    if (!d) co_return std::unexpected(failure_of(d.error()));
    co_return std::move(*d);
  }
  // An empty sink detaches the receiver. DataPlane relies on this in detach() and its destructor,
  // because the sink it installs captures a raw pointer to itself.
  void set_datagram_sink(DatagramSink sink) override { link_->set_datagram_sink(std::move(sink)); }
  LinkStats stats() const override {
    // Losses and drops stay separate: lost comes from the QUIC figure, dropped from datagrams the
    // link discarded. The backlog becomes queue, which DataPlane later passes to the flow when
    // polling for datagrams to send.
    const auto s = link_->stats();
    LinkStats out;
    out.rate_limit_bps = s.rate_limit;
    out.cwnd = s.cwnd;
    out.rtt = std::chrono::duration_cast<kova_rt::Duration>(s.rtt);
    out.queue = s.datagram_backlog;
    out.sent_bytes = s.link_sent;
    out.yielding_sent = s.yielding_sent;
    out.lost = s.quic_lost;
    out.dropped = s.datagrams_dropped;
    return out;
  }
  // Busy is the one refusal worth a retry: DataPlane::send_media then keeps the same vector as its
  // held datagram, so a blocked send must leave the bytes in place. An error that is neither
  // Blocked nor TooLarge is reported as Closed.
  std::expected<void, DatagramSendError> send_datagram(std::vector<std::uint8_t>&& datagram) override {
    auto r = link_->send_datagram(std::move(datagram));
    if (r) return {};
    if (std::holds_alternative<kova_net::DatagramError::Blocked>(r.error().value))
      return std::unexpected(DatagramSendError::Busy);
    if (std::holds_alternative<kova_net::DatagramError::TooLarge>(r.error().value))
      return std::unexpected(DatagramSendError::TooLarge);
    return std::unexpected(DatagramSendError::Closed);
  }
  boost::asio::awaitable<void> datagram_room(std::size_t bytes) override { co_await link_->datagram_room(bytes); }
  void drop_unsent_datagrams() override { link_->drop_unsent_datagrams(); }
  std::size_t max_datagram_size() const override { return link_->max_datagram_size(); }
  LinkRoute route() const override {
    // The index moves on whenever the path (its ends or its kind) differs
    // from the one last seen; the round trip and datagram size of one path
    // change all the time and say nothing about a new route.
    const auto now = link_->route();
    const auto same_path = [](const kova_net::RouteInfo& a, const kova_net::RouteInfo& b) {
      return a.local == b.local && a.remote == b.remote && a.kind == b.kind;
    };
    // The first route seen only fills last_route_ and keeps the index. Calls that see paths A, A,
    // B, A return 0, 0, 1, 2, so going back to an earlier path counts as a new route. A change
    // that reverts between two calls goes unnoticed.
    if (!last_route_ || !same_path(*last_route_, now)) {
      if (last_route_) ++route_index_;
      last_route_ = now;
    }
    return LinkRoute{route_index_, now.kind};
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<ControlRecv>, LinkFailure>> accept_uni() override {
    auto r = co_await link_->accept_uni();
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return std::unique_ptr<ControlRecv>(std::make_unique<StreamRecv>(std::move(*r)));
  }
  boost::asio::awaitable<std::expected<LinkBiStream, LinkFailure>> accept_bi() override {
    auto r = co_await link_->accept_bi();
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return LinkBiStream{std::make_unique<StreamSend>(std::move(r->first)),
                           std::make_unique<StreamRecv>(std::move(r->second))};
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<ControlSend>, LinkFailure>> open_uni(
      std::int32_t priority) override {
    auto r = co_await link_->open_uni(priority);
    if (!r) co_return std::unexpected(failure_of(r.error()));
    co_return std::unique_ptr<ControlSend>(std::make_unique<StreamSend>(std::move(*r)));
  }
  // The link takes label, context and output in that order, unlike this signature. The label's
  // bytes go in without a terminator; both ends need the same label and context to derive the same
  // bytes.
  std::expected<void, LinkFailure> export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                                          std::span<const std::uint8_t> context) override {
    auto r = link_->export_keying_material(
        std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), context, out);
    if (!r) return std::unexpected(failure_of(r.error()));
    return {};
  }

 private:
  std::shared_ptr<kova_net::Link> link_;
  // Touched on the link's strand only (route() asserts it through the link).
  mutable std::optional<kova_net::RouteInfo> last_route_;
  // Mutable, like last_route_, because route() is const yet records what it saw.
  mutable std::uint32_t route_index_ = 0;
};

}  // namespace

std::shared_ptr<ViewerLink> viewer_link_over(std::shared_ptr<kova_net::Link> link) {
  return std::make_shared<NetViewerLink>(std::move(link));
}

}  // namespace kova_session
