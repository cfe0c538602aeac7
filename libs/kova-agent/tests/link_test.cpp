#include "kova_agent/link.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_rt/task.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_console.hpp"
#include "kova_test/recording_platform.hpp"
#include "kova_test/rt.hpp"

namespace kova_host::agent {
namespace {

using testing::FakeService;
using ::testing::ElementsAre;
namespace codec = kova_host::ipc::codec;
namespace ipc = kova_wire::compact::ipc;

using RunResult = std::expected<void, std::string>;

// Voice samples the encoding cannot pack: over 1 MiB once encoded.
std::vector<std::int16_t> loud_voice() {
  std::vector<std::int16_t> v(600'000);
  std::uint32_t x = 88172645u;
  for (auto& s : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = static_cast<std::int16_t>(x);
  }
  return v;
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : rt_(kova_rt::testing::make_runtime()), service_(*rt_), runner_(rt_->blocking_pool()) {
    platform_->set_console_session(ConsoleSession{100017, 257, "uuid-1", true});
    platform_->set_permissions({true, false, std::nullopt});
  }

  // Starts the agent's run() against the fake service.
  kova_rt::JoinHandle<RunResult> start_agent(std::optional<LaunchCapability> cap = std::nullopt,
                                             ChildKind kind = ChildKind::Gui) {
    RunArgs args{service_.path(), platform_, 501, cap, kind};
    LinkEnv env{rt_->executor(), &rt_->clock(), &runner_, 1};
    return rt_->spawn(run(std::move(args), env), "agent");
  }

  RunResult finish(kova_rt::JoinHandle<RunResult>& agent) {
    auto r = kova_rt::testing::run(*rt_, agent.join());
    if (!r) return RunResult(std::unexpect, "agent task did not end normally");
    return *r;
  }

  template <class T>
  boost::asio::awaitable<T> expect_read(codec::IpcFramed& link) {
    auto m = co_await codec::read_agent_message(link);
    if (!m) throw std::runtime_error("read failed: " + m.error().to_string());
    if (!std::holds_alternative<T>(*m)) throw std::runtime_error("unexpected agent message");
    co_return std::get<T>(std::move(*m));
  }

  std::unique_ptr<kova_rt::Runtime> rt_;
  FakeService service_;
  PoolRunner runner_;
  std::shared_ptr<kova_test::RecordingPlatform> platform_ = std::make_shared<kova_test::RecordingPlatform>();
};

TEST_F(LinkTest, AcceptedAtOnceThenAFrameInTheSameReadReachesTheLoop) {
  auto agent = start_agent();
  auto hello = kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<ipc::Hello> {
    auto link = co_await service_.accept();
    auto hello = co_await expect_read<ipc::Hello>(link);
    co_await testing::write_together(link, testing::accepted_then(ipc::LeaseGranted{3}));
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    auto perms = co_await expect_read<ipc::OsPermissions>(link);
    EXPECT_EQ(perms, (ipc::OsPermissions{true, false, std::nullopt}));
    (void)co_await expect_read<ipc::DisplaysChanged>(link);
    co_await codec::write_service_message(link, ipc::Exit{});
    // The agent ends; its writer's end of the stream follows.
    auto end = co_await codec::read_agent_message(link);
    EXPECT_FALSE(end.has_value());
    co_return hello;
  }());
  EXPECT_TRUE(finish(agent).has_value());
  EXPECT_EQ(hello.ipc_version, 7u);
  EXPECT_EQ(hello.kind, ChildKind::Gui);
  EXPECT_EQ(hello.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(hello.uid, 501u);
  EXPECT_EQ(hello.console, (ConsoleSession{100017, 257, "uuid-1", true}));
  EXPECT_TRUE(hello.screen_recording);
  EXPECT_FALSE(hello.accessibility);
  EXPECT_FALSE(hello.microphone.has_value());
  EXPECT_FALSE(hello.extra.has_value());
  EXPECT_EQ(hello.build, "0.1.0");
}

TEST_F(LinkTest, ProofIsTheKeyedHashOverProtocolChallengeKindAndPid) {
  LaunchCapability cap;
  for (int i = 0; i < 32; ++i) cap[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (const ChildKind kind : {ChildKind::Gui, ChildKind::Login}) {
    auto agent = start_agent(cap, kind);
    std::array<std::uint8_t, 32> nonce;
    for (int i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
    auto [hello, proof] = kova_rt::testing::run(
        *rt_, [&]() -> boost::asio::awaitable<std::pair<ipc::Hello, ipc::Proof>> {
          auto link = co_await service_.accept();
          auto hello = co_await expect_read<ipc::Hello>(link);
          co_await codec::write_service_message(link, testing::challenge(nonce));
          auto proof = co_await expect_read<ipc::Proof>(link);
          co_await codec::write_service_message(link, testing::accepted());
          // Closing the link ends the agent normally.
          co_return std::make_pair(hello, proof);
        }());
    EXPECT_TRUE(finish(agent).has_value());
    EXPECT_EQ(hello.kind, kind);
    std::vector<std::uint8_t> input(kova_host::ipc::auth::kIpcProtocolId.begin(),
                                    kova_host::ipc::auth::kIpcProtocolId.end());
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.push_back(static_cast<std::uint8_t>(kind));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(pid >> (8 * i)));
    ASSERT_EQ(input.size(), 53u);
    auto oracle = kova_test::b3sum(input, &cap);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(proof.proof.begin(), proof.proof.end()), *oracle);
  }
}

TEST_F(LinkTest, HandshakeFailures) {
  struct Case {
    const char* name;
    bool with_capability;
    std::function<boost::asio::awaitable<void>(codec::IpcFramed&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {"challenged without a capability", false,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         co_await codec::write_service_message(link, testing::challenge());
         // No proof follows: the agent closes.
         auto next = co_await codec::read_agent_message(link);
         EXPECT_FALSE(next.has_value());
       },
       "challenged without a capability"},
      {"first answer is not an acceptance", true,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         co_await codec::write_service_message(link, ipc::LeaseGranted{1});
       },
       "service refused the agent"},
      {"answer to the proof is not an acceptance", true,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         co_await codec::write_service_message(link, testing::challenge());
         (void)co_await codec::read_agent_message(link);
         co_await codec::write_service_message(link, testing::challenge());
       },
       "service refused the agent"},
      {"closed after Hello", true, [](codec::IpcFramed&) -> boost::asio::awaitable<void> { co_return; },
       "peer closed"},
      {"a frame over 1 MiB before acceptance", true,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         const auto big = testing::one(ipc::VoiceOut{1, loud_voice()});
         co_await testing::write_together(link, big);
       },
       "io: frame size too big"},
  };
  for (const auto& c : cases) {
    auto agent = start_agent(c.with_capability ? std::optional<LaunchCapability>(LaunchCapability{}) : std::nullopt);
    kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<void> {
      auto link = co_await service_.accept();
      (void)co_await codec::read_agent_message(link);
      co_await c.answer(link);
    }());
    auto r = finish(agent);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(LinkTest, ShutdownStillSendsWhatWasQueued) {
  auto agent = start_agent();
  auto seen = kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
    auto link = co_await service_.accept();
    (void)co_await codec::read_agent_message(link);
    auto script = testing::accepted_then(ipc::LeaseGranted{4});
    script.push_back(ipc::LeaseRevoked{4});
    script.push_back(ipc::Exit{});
    co_await testing::write_together(link, script);
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    std::vector<std::size_t> tags;
    for (;;) {
      auto m = co_await codec::read_agent_message(link);
      if (!m) break;
      tags.push_back(m->index());
    }
    co_return tags;
  }());
  EXPECT_TRUE(finish(agent).has_value());
  // OsPermissions, DisplaysChanged, LeaseEnded, then the end of the stream.
  EXPECT_THAT(seen, ElementsAre(13u, 8u, 2u));
}

TEST_F(LinkTest, LargeFramesPassOnceAccepted) {
  auto agent = start_agent();
  kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<void> {
    auto link = co_await service_.accept();
    (void)co_await codec::read_agent_message(link);
    co_await codec::write_service_message(link, testing::accepted());
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    co_await codec::write_service_message(link, ipc::LeaseGranted{2});
    const ipc::ServiceMessage voice = ipc::VoiceOut{2, loud_voice()};
    co_await codec::write_service_message(link, voice);
    co_await codec::write_service_message(link, ipc::Exit{});
    for (;;) {
      auto m = co_await codec::read_agent_message(link);
      if (!m) break;
    }
  }());
  EXPECT_TRUE(finish(agent).has_value());
  EXPECT_THAT(platform_->calls_of("voice_out 600000"), ElementsAre("voice_out 600000"));
}

TEST_F(LinkTest, ConnectFailureIsTheSystemsText) {
  RunArgs args{service_.path() + ".missing", platform_, 501, std::nullopt, ChildKind::Gui};
  LinkEnv env{rt_->executor(), &rt_->clock(), &runner_, 1};
  auto r = kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await run(std::move(args), env);
    co_return r ? std::string() : r.error();
  }());
  EXPECT_EQ(r, "No such file or directory (os error 2)");
}

// A clipboard read the link cannot carry (70 MB) is answered with the
// link's refusal, and the link goes on serving requests.
Bytes link_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MacRequestLink, ClipboardReadTooLargeForTheLinkKeepsTheLinkUp) {
  auto board = std::make_shared<kova_host_macos::clipboard::MemoryPasteboard>();
  MacPorts ports;
  ports.pasteboard = board;
  // The agent's own login session holds the console all along.
  std::uint32_t own = 0;
  {
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (in >> text) own = static_cast<std::uint32_t>(std::stoul(text));
  }
  auto console = std::make_shared<kova_test::FakeConsole>(
      std::vector{kova_host_macos::ConsoleSession{"me", "uuid-7", 501, own, 1, true, true}});
  auto platform = std::make_shared<MacPlatform>(console, 501, std::nullopt, std::string(), std::move(ports));
  // 70 MB that do not compress: more than one frame of the link holds.
  Bytes big(70'000'000);
  std::uint32_t x = 2463534242u;
  for (auto& b : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  board->copy_from_elsewhere({kova_host_macos::clipboard::PasteboardItem{{{"public.utf8-plain-text", std::move(big)}}}});

  auto rt = kova_rt::testing::make_runtime();
  testing::FakeService service(*rt);
  PoolRunner runner(rt->blocking_pool());
  RunArgs args{service.path(), platform, 501, std::nullopt, ChildKind::Gui};
  LinkEnv env{rt->executor(), &rt->clock(), &runner, 1};
  auto agent = rt->spawn(run(std::move(args), env), "agent");

  struct Seen {
    std::optional<std::string> big_error;
    std::optional<Bytes> small;
  };
  auto seen = kova_rt::testing::run(*rt, [&]() -> boost::asio::awaitable<Seen> {
    namespace codec = kova_host::ipc::codec;
    auto link = co_await service.accept();
    (void)co_await codec::read_agent_message(link);
    co_await codec::write_service_message(link, testing::accepted());
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    co_await codec::write_service_message(link, ipc::LeaseGranted{3});
    // Messages are built outside the co_await expressions (g++ 12).
    const ipc::ServiceMessage big_read = ipc::Request{1, 3, AgentTask{ipc::ReadClipboard{"text/plain"}}};
    const ipc::ServiceMessage small_read = ipc::Request{3, 3, AgentTask{ipc::ReadClipboard{"text/plain"}}};
    const ipc::ServiceMessage exit = ipc::Exit{};
    const ipc::ServiceMessage write =
        ipc::Request{2, 3, AgentTask{ipc::WriteClipboard{{ipc::ClipboardItem{"text/plain", link_bytes("ok")}}}}};
    co_await codec::write_service_message(link, big_read);
    Seen s;
    for (;;) {
      auto m = co_await codec::read_agent_message(link);
      if (!m) break;
      if (auto* r = std::get_if<ipc::TaskResult>(&*m)) {
        if (r->task == 1) {
          s.big_error = r->result ? "answered " + std::to_string(r->result->size()) : r->result.error();
          // The link still carries requests: a small write, then its read.
          co_await codec::write_service_message(link, write);
        } else if (r->task == 2) {
          co_await codec::write_service_message(link, small_read);
        } else if (r->task == 3) {
          if (r->result) s.small = *r->result;
          co_await codec::write_service_message(link, exit);
        }
      }
    }
    co_return s;
  }());
  auto ended = kova_rt::testing::run(*rt, agent.join());
  ASSERT_TRUE(ended && *ended);
  ASSERT_TRUE(seen.big_error);
  EXPECT_TRUE(seen.big_error->starts_with("result too large for the link (")) << *seen.big_error;
  EXPECT_EQ(seen.small, link_bytes("ok"));
}

}  // namespace
}  // namespace kova_host::agent
