// The daemon run's console source: the broker's when its link comes up at
// start, the system's otherwise.
#include <gtest/gtest.h>

#include <thread>

#include "host_test_util.hpp"
#include "kova_host/broker.hpp"
#include "kova_host/run/runtime.hpp"
#include "kova_rt/log.hpp"
#include "kova_test/fake_broker.hpp"
#include "kova_test/rt.hpp"

namespace kova_host {
namespace {

using namespace std::chrono_literals;
using kova_host_macos::ConsoleUser;

// A console nobody owns, standing in for the system's.
class NoConsole final : public kova_host_macos::ConsoleSource {
 public:
  std::optional<ConsoleUser> current_console_user() const override { return std::nullopt; }
  bool watch_console(kova_host_macos::ConsoleCallback) override { return true; }
};

class ConsoleChoiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (choice.broker_watch) choice.broker_watch->abort();
    choice.broker_watch.reset();
    broker.reset();
    rt.reset();
  }
  // Chooses, with the WARN lines of the runtime captured.
  std::string choose(bool dev, const std::filesystem::path& socket) {
    kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host=warn"));
    ::testing::internal::CaptureStderr();
    auto wrap = [](boost::asio::awaitable<runtime::ConsoleChoice> a)
        -> boost::asio::awaitable<std::optional<runtime::ConsoleChoice>> { co_return co_await std::move(a); };
    choice = std::move(*kova_rt::testing::run(*rt, wrap(runtime::choose_console(dev, socket.string(), system, clock))));
    const std::string log = ::testing::internal::GetCapturedStderr();
    kova_rt::log::init(kova_rt::log::Filter{});
    return log;
  }

  testing::TempDir dir;
  std::filesystem::path socket = dir.path() / "broker.sock";
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  std::shared_ptr<kova_host_macos::ConsoleSource> system = std::make_shared<NoConsole>();
  std::unique_ptr<kova_test::FakeBroker> broker;
  runtime::ConsoleChoice choice;
};

// With the broker up, its watch feeds the chosen source.
TEST_F(ConsoleChoiceTest, BrokerLinkFeedsTheConsole) {
  broker = std::make_unique<kova_test::FakeBroker>(socket.string());
  broker->set_owner(kova_wire::compact::ConsoleIdentity{501, 257, "SESSION-A"});
  EXPECT_EQ(choose(false, socket), "");
  ASSERT_TRUE(choice.broker_watch);
  ASSERT_NE(choice.source, system);
  std::optional<ConsoleUser> seen;
  for (int i = 0; i < 2000 && !seen; ++i, std::this_thread::sleep_for(5ms)) seen = choice.source->current_console_user();
  EXPECT_EQ(seen, (ConsoleUser{"SESSION-A", 501, 257}));
}

// Development, a missing socket and a refused Hello all leave the system's
// console; only the refusal is logged.
TEST_F(ConsoleChoiceTest, SystemConsoleOtherwise) {
  broker = std::make_unique<kova_test::FakeBroker>(socket.string());
  EXPECT_EQ(choose(true, socket), "");
  EXPECT_EQ(choice.source, system);
  EXPECT_FALSE(choice.broker_watch);
  EXPECT_EQ(broker->connections(), 0);

  EXPECT_EQ(choose(false, dir.path() / "none.sock"), "");
  EXPECT_EQ(choice.source, system);

  broker->set_mode(kova_test::FakeBroker::Mode::RefuseHello);
  const auto log = choose(false, socket);
  EXPECT_EQ(choice.source, system);
  EXPECT_FALSE(choice.broker_watch);
  EXPECT_NE(log.find("WARN kova_host::runtime: broker: broker refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova_host
