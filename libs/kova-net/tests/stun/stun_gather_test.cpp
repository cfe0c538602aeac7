// Gathering server-reflexive candidates through a real path socket on
// loopback against a fake STUN server, with time on a manual clock.
#include "kova_net/stun/stun_gather.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kova_test/fake_stun_server.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/stun/stun_client.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/clock.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using testing::FakeStunServer;
using Mode = FakeStunServer::Mode;

using testing::addr;

// The endpoint side: a loopback path socket with its STUN client registered,
// a thread that drains the socket (the receive path), and a runtime thread
// for the gathering task.
class Endpoint {
 public:
  Endpoint() : work_(io_.get_executor()) {
    SocketAddr bind = addr("127.0.0.1:0");
    auto udp = bind_socket(std::span(&bind, 1), nullptr);
    EXPECT_TRUE(udp);
    socket_ = PathSocket::create(std::move(*udp), &clock);
    start_ = host_addresses(*socket_, std::nullopt);
    local = std::make_shared<LocalAddrs>(start_.candidates);
    io_thread_ = std::thread([this] { io_.run(); });
    pump_ = std::thread([this] { pump(); });
  }
  ~Endpoint() {
    stop_ = true;
    pump_.join();
    work_.reset();
    io_thread_.join();
  }

  std::future<std::vector<IceCandidate>> gather(std::vector<SocketAddr> servers) {
    GatherSources src{std::move(servers), socket_, start_.stun, local, &clock};
    return boost::asio::co_spawn(io_, gather_reflexive_candidates(std::move(src)), boost::asio::use_future);
  }

  // Lets the gathering task reach its wait, then moves time on.
  void advance(kova_rt::Duration d) {
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance(d);
  }

  SocketAddr local_addr() const { return socket_->local(); }

  kova_rt::ManualClock clock;
  std::shared_ptr<LocalAddrs> local;

 private:
  void pump() {
    std::vector<std::uint8_t> buf(2048);
    while (!stop_) {
      RecvSlot slot;
      slot.buf = buf;
      auto n = socket_->poll_recv(std::span(&slot, 1));
      if (!n || *n == 0) std::this_thread::sleep_for(1ms);
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<PathSocket> socket_;
  StartingAddrs start_;
  std::atomic<bool> stop_{false};
  std::thread io_thread_;
  std::thread pump_;
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST(StunGather, AnswersBecomeServerReflexiveCandidatesOnce) {
  Endpoint ep;
  FakeStunServer natted(Mode::Answer);
  natted.set_mapped(addr("203.0.113.9:4000"));
  FakeStunServer direct(Mode::Answer);  // reports our own host address back

  auto f = ep.gather({natted.addr(), direct.addr()});
  ASSERT_TRUE(ready(f, 5s));
  auto got = f.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], IceCandidate::new_local(CandidateKind::ServerReflexive, addr("203.0.113.9:4000"), 0));
  auto current = ep.local->current_candidates();
  ASSERT_EQ(current.size(), 2u);  // the host candidate, then the new one
  EXPECT_EQ(current[0].addr, ep.local_addr());
  EXPECT_EQ(current[1], got[0]);

  // Asked again, the same mapped address is already known.
  auto again = ep.gather({natted.addr()});
  ASSERT_TRUE(ready(again, 5s));
  EXPECT_TRUE(again.get().empty());
  EXPECT_EQ(natted.requests(), 2u);

  // With four server-reflexive candidates a new address is not taken.
  std::vector<IceCandidate> four;
  for (const char* a : {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1", "198.51.100.4:1"})
    four.push_back(IceCandidate::new_local(CandidateKind::ServerReflexive, addr(a), 0));
  ep.local->set_server_reflexive(four);
  natted.set_mapped(addr("203.0.113.10:4000"));
  auto full = ep.gather({natted.addr()});
  ASSERT_TRUE(ready(full, 5s));
  EXPECT_TRUE(full.get().empty());
  EXPECT_EQ(ep.local->current_candidates().size(), 5u);
}

TEST(StunGather, ServerThatNeverAnswersOrAnswersFromAnotherPortGetsFourSendsIn2s) {
  for (Mode mode : {Mode::Silent, Mode::WrongPort}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Endpoint ep;
    FakeStunServer server(mode);
    auto f = ep.gather({server.addr()});
    ASSERT_TRUE(server.wait_requests(1));
    // Retransmissions at 0.25, 0.75 and 1.75 s.
    for (auto [step, n] : {std::pair{250ms, 2u}, {500ms, 3u}, {1000ms, 4u}}) {
      ep.advance(step);
      ASSERT_TRUE(server.wait_requests(n));
      EXPECT_FALSE(ready(f, 20ms));
    }
    // The 2 s deadline ends the wait before the 3.75 s retransmission.
    ep.advance(250ms);
    ASSERT_TRUE(ready(f, 5s));
    EXPECT_TRUE(f.get().empty());
    EXPECT_EQ(server.requests(), 4u);
    EXPECT_EQ(ep.local->current_candidates().size(), 1u);
  }
}

TEST(StunGather, LateAnswerEndsTheWaitAtOnce) {
  Endpoint ep;
  FakeStunServer server(Mode::Hold);
  server.set_mapped(addr("203.0.113.20:5000"));
  auto f = ep.gather({server.addr()});
  ASSERT_TRUE(server.wait_requests(1));
  ep.advance(250ms);
  ASSERT_TRUE(server.wait_requests(2));
  EXPECT_FALSE(ready(f, 20ms));
  // Answered well after the first send; no more time has to pass.
  server.release();
  ASSERT_TRUE(ready(f, 5s));
  auto got = f.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr, addr("203.0.113.20:5000"));
}

TEST(StunGather, ErrorResponseOrNoServersGiveNothing) {
  Endpoint ep;
  auto none = ep.gather({});
  ASSERT_TRUE(ready(none, 5s));
  EXPECT_TRUE(none.get().empty());

  FakeStunServer server(Mode::Error);
  auto f = ep.gather({server.addr()});
  ASSERT_TRUE(server.wait_requests(1));
  // The error response changes nothing: the transaction keeps going.
  ep.advance(250ms);
  ASSERT_TRUE(server.wait_requests(2));
  ep.advance(500ms);
  ep.advance(1000ms);
  ep.advance(250ms);
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_TRUE(f.get().empty());
}

}  // namespace
}  // namespace kova_net
