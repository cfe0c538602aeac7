// The broker link against a broker stand-in: Hello, the console watch and
// its wake-ups, the reconnect after a lost link, and the bounded start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kova_host/broker.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/fake_broker.hpp"
#include "kova_test/rt.hpp"

namespace kova_host::broker {
namespace {

namespace fs = std::filesystem;
namespace w = kova_wire::compact;

// Runs `a` to its end; results need not be default-constructible.
template <class T>
T take(kova_rt::Runtime& rt, boost::asio::awaitable<T> a) {
  // Wrapping the result in std::optional supplies the empty form that T may lack. The value is
  // moved out and returned by value, since the wrapper does not outlive the statement.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  return std::move(*kova_rt::testing::run(rt, wrap(std::move(a))));
}
using namespace std::chrono_literals;

const w::ConsoleIdentity kAlice{501, 257, "SESSION-A"};
const w::ConsoleIdentity kBob{502, 258, "SESSION-B"};

// Polls `done` in real time, bounded; the broker and the watch run on other threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class BrokerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kova-broker-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    root = dir;
    path = (root / "broker.sock").string();
    broker = std::make_unique<kova_test::FakeBroker>(path);
  }
  // Stops the watch before its broker goes away. The runtime is reset by hand because it is
  // declared first and would otherwise be destroyed last, after `console` and `wakes`, which its
  // tasks can still reach.
  void TearDown() override {
    if (watch_task) watch_task->abort();
    watch_task.reset();
    broker.reset();
    rt.reset();
    fs::remove_all(root);
  }
  // Connects and starts the watch; `wakes` counts the registered watcher's calls.
  void start_watch() {
    auto link = take(*rt, connect(path, clock));
    ASSERT_TRUE(link) << link.error();
    console->watch_console([this] { ++wakes; });
    watch_task.emplace(kova_rt::spawn(rt->executor(), watch(std::move(*link), path, console, clock), "broker-watch"));
  }
  std::size_t watches() {
    std::size_t n = 0;
    for (auto& r : broker->requests()) n += std::holds_alternative<w::BrokerSession>(r);
    return n;
  }

  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime();
  kova_rt::ManualClock clock;
  fs::path root;
  std::string path;
  std::unique_ptr<kova_test::FakeBroker> broker;
  std::shared_ptr<BrokerConsole> console = std::make_shared<BrokerConsole>();
  // Atomic because the watcher runs on a runtime thread while the test thread reads it.
  std::atomic<int> wakes{0};
  std::optional<kova_rt::JoinHandle<void>> watch_task;
};

TEST_F(BrokerLink, HelloIsAcceptedOrRefused) {
  auto link = take(*rt, connect(path, clock));
  ASSERT_TRUE(link) << link.error();
  ASSERT_FALSE(broker->requests().empty());
  EXPECT_EQ(broker->requests()[0], w::BrokerRequest(w::BrokerHello{7}));
  broker->set_mode(kova_test::FakeBroker::Mode::RefuseHello);
  EXPECT_EQ(take(*rt, connect(path, clock)).error(), "broker refused");
  EXPECT_FALSE(take(*rt, connect((root / "none.sock").string(), clock)));
}

TEST_F(BrokerLink, ASilentBrokerFailsTheStartAfterFiveSeconds) {
  broker->set_mode(kova_test::FakeBroker::Mode::Silent);
  std::promise<std::expected<Link, std::string>> done;
  auto result = done.get_future();
  // The lambda captures nothing and takes its inputs as parameters, which are kept in the
  // coroutine frame; captures would die with the temporary lambda. `done` and `clock` go by
  // reference and must outlive the detached task.
  kova_rt::spawn(rt->executor(),
                 [](std::string p, kova_rt::Clock& c,
                    std::promise<std::expected<Link, std::string>>& out) -> boost::asio::awaitable<void> {
                   out.set_value(co_await connect(p, c));
                 }(path, clock, done),
                 "connect")
      .detach();
  // The Hello has to arrive before the clock moves, so that the advance counts against a connect
  // already under way.
  ASSERT_TRUE(broker->wait_requests(1));
  clock.advance(4900ms);
  // At 4900 ms the deadline is still 100 ms off; the 50 ms of real time let a result that came too
  // early show itself.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(100ms);
  auto r = kova_rt::testing::wait_or_die(result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "deadline has elapsed");
}

TEST_F(BrokerLink, WatchFollowsTheOwner) {
  broker->set_owner(kAlice);
  start_watch();
  ASSERT_TRUE(eventually([&] { return wakes == 1; }));
  // The wire identity puts the session name last, while ConsoleUser puts it first.
  EXPECT_EQ(console->current_console_user(), (kova_host_macos::ConsoleUser{"SESSION-A", 501, 257}));
  // The first watch carried no owner, the next one Alice.
  ASSERT_TRUE(broker->wait_requests(3));
  auto reqs = broker->requests();
  // Entry 0 is the Hello, so the watches start at index 1.
  EXPECT_EQ(reqs[1], w::BrokerRequest(w::BrokerSession{std::nullopt}));
  EXPECT_EQ(reqs[2], w::BrokerRequest(w::BrokerSession{kAlice}));

  // Answers with the owner already known wake nobody.
  broker->answer_always(true);
  const auto before = watches();
  ASSERT_TRUE(eventually([&] { return watches() > before + 3; }));
  broker->answer_always(false);
  EXPECT_EQ(wakes, 1);

  // A replaced watcher is not woken again.
  std::atomic<int> second{0};
  console->watch_console([&] { ++second; });
  broker->set_owner(std::nullopt);
  ASSERT_TRUE(eventually([&] { return second == 1; }));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(console->current_console_user());
  // Replaces the callback that refers to the local `second` before that variable goes out of
  // scope.
  console->watch_console([this] { ++wakes; });
  broker->set_owner(kBob);
  ASSERT_TRUE(eventually([&] { return wakes == 2; }));
}

TEST_F(BrokerLink, ALostLinkEmptiesTheSlotAndReconnectsAfterASecond) {
  for (auto mode : {kova_test::FakeBroker::Mode::CloseLink, kova_test::FakeBroker::Mode::Garbage,
                    kova_test::FakeBroker::Mode::WrongVariant}) {
    SCOPED_TRACE(static_cast<int>(mode));
    if (watch_task) watch_task->abort();
    watch_task.reset();
    // The old broker must release the socket path first; assigning directly would build the new
    // one while the old still held it.
    broker.reset();
    broker = std::make_unique<kova_test::FakeBroker>(path);
    wakes = 0;
    broker->set_owner(kAlice);
    start_watch();
    // The second watch, carrying Alice, must be waiting before the mode changes, so that the fault
    // hits an established link.
    ASSERT_TRUE(eventually([&] { return wakes == 1 && watches() == 2; }));
    broker->set_mode(mode);
    ASSERT_TRUE(eventually([&] { return !console->current_console_user().has_value(); }));
    EXPECT_EQ(wakes, 1);  // the lost link wakes nobody
    // Back after one second: the first watch carries no owner, so Alice is reported again.
    ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
    const int links = broker->connections();
    clock.advance(999ms);
    // Real time in which a reconnect made at 999 ms, one short of the second, would become
    // visible.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(broker->connections(), links);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return wakes == 2; }));
    EXPECT_EQ(broker->connections(), links + 1);
    EXPECT_EQ(console->current_console_user()->uid, 501u);
  }
}

}  // namespace
}  // namespace kova_host::broker
