// Connection attempts end to end on loopback: a signalled offer, our own
// client endpoint as the viewer, the link handed on through the accept queue.

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "kova_net/ice/ice_credentials.hpp"
#include "kova_net/quic/quic_driver.hpp"

namespace kova_net::testing {
namespace {

LinkBytes spki_of(const kova_trust::DeviceIdentity& id) { return LinkBytes(id.spki().begin(), id.spki().end()); }

// Covers the whole path of a good attempt: offer, answer, viewer connection, accept queue, then
// data over the link.
TEST(AttemptLoopback, OfferedViewerGetsItsLinkHandedOnWithBothKeys) {
  HostAndViewer f;
  const AttemptId id = make_id(1);
  f.signal->push_offer(make_offer(id, f.viewer_id->certificate()));
  ASSERT_TRUE(eventually([&] { return f.signal->answers().size() == 1; }));
  const auto answer = f.signal->answers()[0];
  // The identifier travels as raw bytes in a string, not as hex.
  EXPECT_EQ(answer.attempt(), std::string(id.begin(), id.end()));
  EXPECT_EQ(answer.dialer(), 1);
  // The daemon's configuration shares no addresses before authentication.
  EXPECT_TRUE(answer.addresses_after_auth());
  EXPECT_TRUE(answer.candidates().empty());
  EXPECT_EQ(answer.ice().pwd().size(), kLocalPwdLength);
  EXPECT_FALSE(answer.ice().lite());

  // The returned connection id is needed again below to look up the route the socket has chosen.
  const ConnId conn = f.known_viewer(id);
  auto client = f.viewer->connect(f.viewer_config(), f.host_addr());
  ASSERT_TRUE(client.has_value());
  auto in = f.accept_within(std::chrono::seconds(10));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->attempt, id);
  EXPECT_EQ(in->viewer_cert, f.viewer_id->certificate());
  EXPECT_FALSE(in->vetted);
  // The link is used on its strand.
  const auto keys = kova_rt::testing::run_on(
      in->link->strand(),
      [](std::shared_ptr<Link> l) -> boost::asio::awaitable<std::pair<std::optional<LinkBytes>, std::optional<LinkBytes>>> {
        // The link comes in as a parameter because parameters are copied into the coroutine frame,
        // while a capture would live only in the lambda object.
        co_return std::pair(l->peer_key(), l->local_key());
      }(in->link));
  // The keys are seen from the host's end: the peer is the viewer and the local key is the host's
  // own.
  EXPECT_EQ(keys.first, std::optional<LinkBytes>(spki_of(*f.viewer_id)));
  EXPECT_EQ(keys.second, std::optional<LinkBytes>(spki_of(*f.host_id)));
  EXPECT_EQ(in->route, f.state().socket->table().current_route(conn)->kind);
  // The alias waiter was used up; the entry stays for the connection's life.
  EXPECT_EQ(f.state().arrivals.size(), 0u);
  EXPECT_NE(f.state().attempts.find(id), nullptr);
  EXPECT_TRUE(f.sink->events().empty());

  // Streams work over the handed-on link; each end on its own strand.
  kova_rt::testing::run_on((*client)->strand(), [](std::shared_ptr<quic::Driver> viewer) -> Awaitable {
    // The handshake has to complete before the stream is opened.
    EXPECT_TRUE((co_await viewer->established()).has_value());
    auto s = co_await viewer->open_stream(true, 0);
    EXPECT_TRUE(s.has_value());
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE((co_await viewer->write_all(*s, hello)).has_value());
  }(*client));
  // The viewer's writes have completed by now, so the host picks up a stream that is already open.
  kova_rt::testing::run_on(in->link->strand(), [](std::shared_ptr<Link> host) -> Awaitable {
    auto halves = co_await host->accept_bi();
    EXPECT_TRUE(halves.has_value());
    std::uint8_t buf[2];
    auto n = co_await halves->second->read(buf);
    // A failed read counts as 0 bytes and so fails the comparison too.
    EXPECT_EQ(n.value_or(0), 2u);
  }(in->link));
}

// The viewer connects as usual in both cases; only the certificate in the offer differs, being
// either a stranger's or empty.
TEST(AttemptLoopback, ViewerWithoutTheOfferedKeyIsClosedWithIdentity) {
  struct Case {
    const char* name;
    bool empty_cert;
  };
  for (const Case c : {Case{"another key", false}, Case{"no certificate", true}}) {
    SCOPED_TRACE(c.name);
    HostAndViewer f;
    auto stranger = quic::testing::new_identity();
    const AttemptId id = make_id(2);
    f.signal->push_offer(make_offer(id, c.empty_cert ? kova_trust::crypto::Bytes{} : stranger->certificate()));
    // Wait until the attempt is registered, so that the connection is judged against this offer.
    ASSERT_TRUE(eventually([&] { return f.state().attempts.find(id) != nullptr; }));
    f.known_viewer(id);
    auto client = f.viewer->connect(f.viewer_config(), f.host_addr());
    ASSERT_TRUE(client.has_value());
    auto end = kova_rt::testing::run_on(
        (*client)->strand(), [](std::shared_ptr<quic::Driver> d) -> boost::asio::awaitable<quic::ConnectionEnd> {
          co_return co_await d->closed();
        }(*client));
    // The viewer sees an application close with code 2 and a reason, not a transport error.
    EXPECT_EQ(end.kind, quic::ConnectionEnd::Kind::PeerApplication);
    EXPECT_EQ(end.code, 2u);
    EXPECT_EQ(end.reason, "identity");
    // The event is recorded independently of the viewer seeing the close, so it is polled for. The
    // attempt is then looked up without polling: it must be gone by the time the event is visible.
    ASSERT_TRUE(eventually([&] { return !f.sink->events().empty(); }));
    EXPECT_EQ(f.sink->events()[0],
              std::pair(std::string("kova.net.accept_failed"),
                        std::string("peer identity mismatch: viewer key does not match the offer")));
    EXPECT_EQ(f.state().attempts.find(id), nullptr);
    EXPECT_FALSE(f.accept_within(std::chrono::milliseconds(50)).has_value());
  }
}

TEST(AttemptLoopback, OffersThatAreNotAnsweredLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::size_t id_length;
    bool send_fails;
  };
  for (const Case c : {Case{"15-byte id", 15, false}, Case{"17-byte id", 17, false},
                       Case{"failed answer", 16, true}}) {
    SCOPED_TRACE(c.name);
    HostAndViewer f;
    // Set before the offer is pushed, or the answer could go out first.
    f.signal->fail_sends(c.send_fails);
    auto offer = make_offer(make_id(3), f.viewer_id->certificate());
    // Replaces the identifier from make_offer(). The third case has the proper 16 bytes, so there
    // only the failing send can stop the attempt.
    offer.set_attempt(std::string(c.id_length, 'a'));
    f.signal->push_offer(offer);
    // Nothing signals that an offer was dropped, so the test gives the host a fixed time to do
    // something wrong. A dropped offer must not be reported as a failed accept either.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(f.signal->answers().empty());
    EXPECT_EQ(f.state().attempts.size(), 0u);
    EXPECT_TRUE(f.sink->events().empty());
  }
}

// The second offer must neither be answered nor replace the attempt that the first one started.
TEST(AttemptLoopback, TwoOffersWithOneIdentifierRunOneAttempt) {
  HostAndViewer f;
  const AttemptId id = make_id(4);
  for (int i = 0; i < 2; ++i) f.signal->push_offer(make_offer(id, f.viewer_id->certificate()));
  ASSERT_TRUE(eventually([&] { return f.signal->answers().size() >= 1; }));
  // Leaves time for a second answer to turn up; the wait above ends as soon as there is one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.signal->answers().size(), 1u);
  EXPECT_EQ(f.state().attempts.size(), 1u);
  // The running attempt is undisturbed: it still connects.
  f.known_viewer(id);
  ASSERT_TRUE(f.viewer->connect(f.viewer_config(), f.host_addr()).has_value());
  EXPECT_TRUE(f.accept_within(std::chrono::seconds(10)).has_value());
}

TEST(AttemptLoopback, DialerDecidesTheRoleAndTheAnswer) {
  struct Case {
    std::int32_t offered;
    std::int32_t answered;
    bool waits_for_viewer;
  };
  // Only 2 is answered with 2. The values 0 and 7 are treated like 1, so an unset or unknown
  // dialer makes the host wait for the viewer.
  for (const Case c : {Case{0, 1, true}, Case{1, 1, true}, Case{7, 1, true}, Case{2, 2, false}}) {
    SCOPED_TRACE(c.offered);
    HostAndViewer f;
    const AttemptId id = make_id(5);
    f.signal->push_offer(make_offer(id, f.viewer_id->certificate(), c.offered));
    ASSERT_TRUE(eventually([&] { return f.signal->answers().size() == 1; }));
    EXPECT_EQ(f.signal->answers()[0].dialer(), c.answered);
    EXPECT_NE(f.state().attempts.find(id), nullptr);
    // Only the server role registers a waiter for the viewer's connection.
    EXPECT_EQ(f.state().arrivals.size(), c.waits_for_viewer ? 1u : 0u);
  }
}

// No offer is pushed here, so the connection belongs to no attempt.
TEST(AttemptLoopback, DirectViewerIsRetriedThenHandedOnAsDirect) {
  HostAndViewer f;
  auto client = f.viewer->connect(f.viewer_config(), f.host_addr());
  ASSERT_TRUE(client.has_value());
  auto in = f.accept_within(std::chrono::seconds(10));
  ASSERT_TRUE(in.has_value());
  // A direct connection carries a default-constructed identifier, which is how the receiver can
  // tell it from an offered one. The viewer's certificate is still filled in.
  EXPECT_EQ(in->attempt, AttemptId{});
  EXPECT_EQ(in->route, RouteKind::DirectLan);
  EXPECT_EQ(in->viewer_cert, f.viewer_id->certificate());
  const auto local = kova_rt::testing::run_on(
      in->link->strand(), [](std::shared_ptr<Link> l) -> boost::asio::awaitable<std::optional<LinkBytes>> {
        co_return l->local_key();
      }(in->link));
  EXPECT_EQ(local, std::optional<LinkBytes>(spki_of(*f.host_id)));
}

// The counterpart of the test above: again no offer, but the fixture is built with false.
TEST(AttemptLoopback, DirectViewerRefusedWhenDirectAcceptIsOff) {
  HostAndViewer f(false);
  auto client = f.viewer->connect(f.viewer_config(), f.host_addr());
  ASSERT_TRUE(client.has_value());
  auto end = kova_rt::testing::run_on((*client)->strand(), [](std::shared_ptr<quic::Driver> d) -> boost::asio::awaitable<quic::ConnectionEnd> {
    co_return co_await d->closed();
  }(*client));
  // Refusal happens at the QUIC transport level, unlike the identity mismatch above, which closes
  // with application code 2. The numbers are equal but belong to different code spaces, so the
  // kind has to be checked as well.
  EXPECT_EQ(end.kind, quic::ConnectionEnd::Kind::Transport);
  EXPECT_EQ(end.code, 0x2u);  // CONNECTION_REFUSED
}

}  // namespace
}  // namespace kova_net::testing
