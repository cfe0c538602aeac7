/*
 * Exercises a channel that carries a single value: a send completes the receiver's wait, while
 * dropping either end is reported to the other as closed.
 */
#include "kova_rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using kova_rt::RecvError;
namespace oneshot = kova_rt::oneshot;

TEST(Oneshot, ReplyReachesAWaitingReceiver) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = oneshot::channel<std::unique_ptr<std::string>>();
  auto waiting = rt->spawn([](oneshot::Receiver<std::unique_ptr<std::string>> rx) -> awaitable<std::string> {
    auto r = co_await rx.recv();
    co_return r ? **r : std::string(r.error().text());
  }(std::move(rx)));
  // The receiver may or may not be waiting yet; the result is the same. The unique_ptr payload
  // shows that a value is moved through, never copied.
  ASSERT_TRUE(tx.send(std::make_unique<std::string>("pong")));
  EXPECT_EQ(kova_rt::testing::run(*rt, waiting.join()).value(), "pong");
}

TEST(Oneshot, SenderDroppedWithoutValueEndsTheWait) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = oneshot::channel<int>();
  // Empty means the sender is still alive and a value may come; once it is dropped unsent, the
  // wait below ends with Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  auto waiting = rt->spawn([](oneshot::Receiver<int> rx) -> awaitable<RecvError> {
    co_return (co_await rx.recv()).error();
  }(std::move(rx)));
  { auto gone = std::move(tx); }
  EXPECT_EQ(kova_rt::testing::run(*rt, waiting.join()).value(), RecvError::Closed);
}

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("lost?");
  ASSERT_FALSE(r);
  // The error is the refused string itself, so the caller can still use it.
  EXPECT_EQ(r.error(), "lost?");
}

TEST(Oneshot, ValueIsTakenOnce) {
  auto [tx, rx] = oneshot::channel<int>();
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
  // Closed, not Empty: the one value has been taken and no other can follow.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

}  // namespace
