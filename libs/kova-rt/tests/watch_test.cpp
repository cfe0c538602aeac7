/*
 * Checks that a receiver skips intermediate values, and that waiting tasks end with either the new
 * value or `Closed`.
 */
#include "kova_rt/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_rt/task.hpp"

#include "kova_test/rt.hpp"

namespace {

using boost::asio::awaitable;
using kova_rt::RecvError;
namespace watch = kova_rt::watch;

TEST(Watch, ChangedSeesOnlyTheLatestValue) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = watch::channel<std::string>("idle");
  // The initial value counts as already seen.
  EXPECT_EQ(rx.has_changed().value(), false);
  tx.send("connecting");
  tx.send("connected");
  auto got = kova_rt::testing::run(*rt, [](watch::Receiver<std::string>& rx) -> awaitable<std::string> {
    EXPECT_TRUE(co_await rx.changed());
    co_return rx.get();
  }(rx));
  EXPECT_EQ(got, "connected");
  // The one `changed()` covered both sends and marked "connected" as seen.
  EXPECT_EQ(rx.has_changed().value(), false);
}

TEST(Watch, WaitingReceiversWakeOnSendAndCloseWithTheSender) {
  auto rt = kova_rt::testing::make_runtime();
  auto [tx, rx] = watch::channel<int>(0);
  auto waiter = [](watch::Receiver<int> rx) -> awaitable<std::expected<int, RecvError>> {
    auto r = co_await rx.changed();
    if (!r) co_return std::unexpected(r.error());
    co_return rx.get();
  };
  std::vector<kova_rt::JoinHandle<std::expected<int, RecvError>>> first, second;
  // Each task owns a copy of `rx` made before the send, so 5 is new to it even if it starts late.
  for (int i = 0; i < 3; ++i) first.push_back(rt->spawn(waiter(rx)));
  tx.send_modify([](int& v) { v = 5; });
  for (auto& h : first) EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value(), 5);

  (void)rx.get_and_update();
  // These copies start with 5 already seen; otherwise `changed()` would succeed at once instead of
  // reporting the close.
  for (int i = 0; i < 3; ++i) second.push_back(rt->spawn(waiter(rx)));
  { auto gone = std::move(tx); }
  // The outer `value()` unwraps the join, the inner `error()` the waiter's own result.
  for (auto& h : second) EXPECT_EQ(kova_rt::testing::run(*rt, h.join()).value().error(), RecvError::Closed);
  // The last value outlives the sender.
  EXPECT_EQ(rx.get(), 5);
}

}  // namespace
