/*
 * Checks that waiting for a UDP socket to become readable can share a select with a timer and
 * leaves the datagram unread. Two tasks run one after the other on the same strand, sockets and
 * timer, so the second also depends on the first having left nothing behind.
 */
#include "kova_rt/io.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/ip/udp.hpp>

#include "kova_rt/timer.hpp"
#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

// A receive loop's select: while nothing arrives the timer wins and the
// readiness wait is withdrawn; a datagram then wins the socket branch and is
// still in the socket to be read.
TEST(Readable, SocketBranchWaitsForDataWithoutConsumingIt) {
  auto rt = kova_rt::testing::make_runtime(2);
  auto strand = rt->make_strand();
  // Port 0 lets the system pick a free port; local_endpoint() gives it to the sender later.
  udp::socket rx(strand, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp::socket tx(strand, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  kova_rt::Timer timer(rt->clock());
  auto first = kova_rt::spawn(strand, [](udp::socket& rx, kova_rt::Timer& timer, kova_rt::Clock& clock) -> awaitable<std::size_t> {
    timer.arm(clock.now() + 5ms);
    auto r = co_await kova_rt::select(kova_rt::on_readable(rx), timer.on_expiry());
    co_return r.index();
  }(rx, timer, rt->clock()));
  EXPECT_EQ(kova_rt::testing::run(*rt, first.join()).value(), 1u);

  const std::array<char, 3> out{'a', 'b', 'c'};
  tx.send_to(boost::asio::buffer(out), rx.local_endpoint());
  auto second = kova_rt::spawn(strand, [](udp::socket& rx, kova_rt::Timer& timer, kova_rt::Clock& clock) -> awaitable<std::size_t> {
    // An hour away, so in practice only the datagram can end this wait.
    timer.arm(clock.now() + 1h);
    auto r = co_await kova_rt::select(kova_rt::on_readable(rx), timer.on_expiry());
    EXPECT_FALSE(std::get<0>(r));
    std::array<char, 16> in{};
    // Had the wait consumed the datagram, receive would now fail at once instead of blocking the
    // strand.
    rx.non_blocking(true);
    co_return rx.receive(boost::asio::buffer(in));
  }(rx, timer, rt->clock()));
  EXPECT_EQ(kova_rt::testing::run(*rt, second.join()).value(), 3u);
  timer.disarm();
  // Closes the sockets on the strand they belong to, not on the test's thread.
  kova_rt::testing::run(*rt, boost::asio::co_spawn(strand, [&]() -> awaitable<void> {
    rx.close();
    tx.close();
    co_return;
  }, boost::asio::use_awaitable));
}

}  // namespace
