// The app's local API client against the real kova-hostd in development
// mode, as a process on a control socket of its own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "qt_loop.hpp"

namespace {

using namespace kova_e2e;
namespace lv1 = kova::local::v1;
using kova_host_kit::LocalAPIClient;
using kova_host_kit::LocalAPIError;

// A missing path or a file of another type gives false, so this can be polled while the daemon is
// still starting.
bool is_control_socket(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Gives no value if the stream has ended, 0 if the first event is not a snapshot, and otherwise
// its sequence. The stream is taken by value so that the coroutine keeps it alive while it waits.
QCoro::Task<std::optional<std::uint64_t>> first_event(std::shared_ptr<kova_host_kit::EventStream> events) {
  auto e = co_await events->next();
  if (!e) co_return std::nullopt;
  co_return e->has_snapshot() ? e->sequence() : 0;
}

TEST(DaemonClientE2e, TheClientTalksToTheRealDaemon) {
  NEED(kHostd);
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the daemon starts.
  std::ofstream(data / "host.toml") << "access_mode = \"unattended\"\n";
  const fs::path socket = tmp.path() / "control.sock";
  Process hostd({kHostd.string(), "--dev", "--no-lan", "--data-dir", data.string(), "--bin-dir",
                 (tmp.path() / "bin").string(), "--local-api", socket.string()});

  // The socket file appears once the daemon has bound it; listening follows
  // at once, so a refused connect is tried again.
  auto clock = kova_host_kit::platform::make_continuous_clock();
  std::optional<LocalAPIClient::Connected> connected;
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    if (is_control_socket(socket)) {
      connected = kova_host_kit::testing::run_task(
          LocalAPIClient::connect(socket.string(), "KovaHost/e2e", *clock, kova_host_kit::PeerRule::own_user()));
      if (connected && connected->result) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The outer optional is empty if no attempt finished, and the inner result is empty if the
  // connection failed. Both are checked before use, and the daemon's output is shown on failure.
  ASSERT_TRUE(connected && connected->result) << hostd.output();
  auto client = *connected->result;
  EXPECT_EQ(client->hello().major_(), 1u);
  EXPECT_EQ(client->hello().daemon_boot_id().size(), 16u);

  lv1::LocalRequest subscribe;
  subscribe.mutable_subscribe()->set_topics({lv1::LocalTopic::LOCAL_TOPIC_STATUS, lv1::LocalTopic::LOCAL_TOPIC_APPROVAL,
                                             lv1::LocalTopic::LOCAL_TOPIC_SESSIONS,
                                             lv1::LocalTopic::LOCAL_TOPIC_OS_PERMISSIONS,
                                             lv1::LocalTopic::LOCAL_TOPIC_SETTINGS});
  auto subscribed = kova_host_kit::testing::run_task(client->call(subscribe));
  ASSERT_TRUE(subscribed && *subscribed);
  EXPECT_FALSE(kova_host_kit::local_api_error(**subscribed));
  // The same boot id in the hello and in the snapshot shows that both come from one run of the
  // daemon.
  EXPECT_EQ((*subscribed)->snapshot().daemon_boot_id(), client->hello().daemon_boot_id());
  // The snapshot arrives twice: as the answer to the subscription and again as event number 1 on
  // the stream.
  EXPECT_EQ(kova_host_kit::testing::run_task(first_event(client->events())), std::optional<std::optional<std::uint64_t>>(1));

  // A request the daemon turns down comes back as an error answer.
  lv1::LocalRequest begin;
  // The digest has the 32 bytes of a SHA-256, so it is the method name that the daemon turns down.
  begin.mutable_begin_admin()->set_method("reboot");
  begin.mutable_begin_admin()->set_operation_sha256(std::string(32, 'd'));
  auto refused = kova_host_kit::testing::run_task(client->call(begin));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(kova_host_kit::local_api_error(**refused), LocalAPIError::daemon(8, "unknown admin operation"));
  // A refused request leaves the connection open.
  EXPECT_FALSE(client->close_reason());

  // The client closes before the daemon is stopped, so the reason is its own close and not a lost
  // connection.
  client->close();
  EXPECT_EQ(client->close_reason(), LocalAPIError::closed());
  hostd.signal(SIGTERM);
  EXPECT_EQ(hostd.wait_exit(kStopLimit), 0) << hostd.output();
}

}  // namespace
