/*
 * Runs the agent's link against a scripted service over a real Unix socket: handshake, proof,
 * frame limits, shutdown and requests. In most tests the agent runs as a spawned task while a
 * coroutine plays the service: it accepts, reads Hello, answers, and raises its own frame limit
 * once it has sent the acceptance. The agent's result is joined after that script has ended,
 * because the agent stops on Exit or on the closing of the link. The OutgoingLink tests leave out
 * the handshake and drive the writer task over a socket pair from plain threads.
 */
#include "kova_agent/link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_rt/task.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_console.hpp"
#include "kova_test/recording_platform.hpp"
#include "kova_test/rt.hpp"

namespace kova_agent {
namespace {

using testing::FakeService;
using ::testing::ElementsAre;
namespace codec = kova_host::ipc::codec;
namespace ipc = kova_wire::compact::ipc;

using RunResult = std::expected<void, std::string>;

// Voice samples the encoding cannot pack: over 1 MiB once encoded.
std::vector<std::int16_t> loud_voice() {
  // 600,000 samples of two bytes are 1,200,000 bytes, above the 1,048,576 of 1 MiB. The generator
  // starts from a fixed seed, so each run sends the same samples; the seed must not be zero, as
  // the shifts and xors would then yield zeros for ever.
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
    // These values come back in the Hello and OsPermissions messages that the tests compare, so a
    // change here must be made there too.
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

  // Folds two kinds of failure into one: a task that did not finish normally becomes an error
  // text, and otherwise run()'s own result is passed on.
  RunResult finish(kova_rt::JoinHandle<RunResult>& agent) {
    auto r = kova_rt::testing::run(*rt_, agent.join());
    if (!r) return RunResult(std::unexpect, "agent task did not end normally");
    return *r;
  }

  // Reports a wrong or failed read by throwing, because gtest's ASSERT macros contain a plain
  // return, which a coroutine may not have.
  template <class T>
  boost::asio::awaitable<T> expect_read(codec::IpcFramed& link) {
    auto m = co_await codec::read_agent_message(link);
    if (!m) throw std::runtime_error("read failed: " + m.error().to_string());
    if (!std::holds_alternative<T>(*m)) throw std::runtime_error("unexpected agent message");
    co_return std::get<T>(std::move(*m));
  }

  // Declared first so that it is destroyed last: the service's acceptor and the runner are built
  // on this runtime.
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
    // The acceptance and the lease travel in one write, so the lease can already lie in the
    // agent's read buffer when the handshake ends. The permissions read below arrive only if those
    // bytes are carried over into the message loop.
    co_await testing::write_together(link, testing::accepted_then(ipc::LeaseGranted{3}));
    // accept() set up the link with the small limit that holds before acceptance; each end has to
    // raise its own.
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
  // The capability bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered key would
  // give another hash.
  for (int i = 0; i < 32; ++i) cap[i] = static_cast<std::uint8_t>(0xA0 + i);
  // A fresh agent connects for each kind, and the same service accepts them one after the other.
  // The hash input differs between the two rounds only in the kind byte.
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
    // Rebuilds the hashed bytes by hand: the protocol id, the 32 challenge bytes, one byte for the
    // kind and the process id in four bytes, highest first. A pid of 0x00012345 is appended as 00
    // 01 23 45. The total of 53 leaves 16 bytes for the protocol id.
    std::vector<std::uint8_t> input(kova_host::ipc::auth::kIpcProtocolId.begin(),
                                    kova_host::ipc::auth::kIpcProtocolId.end());
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.push_back(static_cast<std::uint8_t>(kind));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(pid >> (8 * i)));
    ASSERT_EQ(input.size(), 53u);
    // The expected hash comes from a test helper keyed with the same capability, not from the code
    // that made the proof.
    auto oracle = kova_test::b3sum(input, &cap);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(proof.proof.begin(), proof.proof.end()), *oracle);
  }
}

TEST_F(LinkTest, HandshakeFailures) {
  // One way for the handshake to fail. `answer` plays the service from the moment Hello has been
  // read; when it returns, the link goes out of scope and the connection closes. `error` is the
  // exact text that run() must give back.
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
         // A lease is a valid message but not a valid first answer: at this point only an
         // acceptance or a challenge lets the handshake go on.
         co_await codec::write_service_message(link, ipc::LeaseGranted{1});
       },
       "service refused the agent"},
      {"answer to the proof is not an acceptance", true,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         co_await codec::write_service_message(link, testing::challenge());
         (void)co_await codec::read_agent_message(link);
         // A second challenge is not answered with a second proof; after the proof only an
         // acceptance will do.
         co_await codec::write_service_message(link, testing::challenge());
       },
       "service refused the agent"},
      {"closed after Hello", true, [](codec::IpcFramed&) -> boost::asio::awaitable<void> { co_return; },
       "peer closed"},
      {"a frame over 1 MiB before acceptance", true,
       [](codec::IpcFramed& link) -> boost::asio::awaitable<void> {
         // write_together frames the bytes itself and writes to the bare socket, so this end's own
         // frame limit does not come into it. It also ignores a failed write, which matters
         // because the agent may close on reading the length alone.
         const auto big = testing::one(ipc::VoiceOut{1, loud_voice()});
         co_await testing::write_together(link, big);
       },
       "io: frame size too big"},
  };
  for (const auto& c : cases) {
    // What counts here is whether a capability is present; the proof's bytes are not examined in
    // these cases.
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
    // Grant, revocation and exit arrive together, so the loop is told to end straight after it has
    // queued its answers. The writer must empty the queue before it closes the stream, or
    // LeaseEnded would be lost.
    auto script = testing::accepted_then(ipc::LeaseGranted{4});
    script.push_back(ipc::LeaseRevoked{4});
    script.push_back(ipc::Exit{});
    co_await testing::write_together(link, script);
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    // Messages are noted by their index in the agent message variant, so a reordering of that
    // variant changes the numbers expected below.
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

// The counterpart of the oversize case in HandshakeFailures: the same voice message, sent after
// acceptance, has to reach the platform whole, which shows that the agent raised its own limit.
TEST_F(LinkTest, LargeFramesPassOnceAccepted) {
  auto agent = start_agent();
  kova_rt::testing::run(*rt_, [&]() -> boost::asio::awaitable<void> {
    auto link = co_await service_.accept();
    (void)co_await codec::read_agent_message(link);
    co_await codec::write_service_message(link, testing::accepted());
    link.set_max_frame_length(codec::kMaxFrameAfterAuth);
    co_await codec::write_service_message(link, ipc::LeaseGranted{2});
    // The lease number must match the grant just above, since voice for another lease is not
    // played.
    const ipc::ServiceMessage voice = ipc::VoiceOut{2, loud_voice()};
    co_await codec::write_service_message(link, voice);
    co_await codec::write_service_message(link, ipc::Exit{});
    // Reads on until the agent closes, so the link stays open while the large frame and the exit
    // are being handled.
    for (;;) {
      auto m = co_await codec::read_agent_message(link);
      if (!m) break;
    }
  }());
  EXPECT_TRUE(finish(agent).has_value());
  EXPECT_THAT(platform_->calls_of("voice_out 600000"), ElementsAre("voice_out 600000"));
}

// Frames of several senders, written by the senders themselves while the
// writer is idle and queued otherwise, through a socket buffer smaller than
// one frame: every frame arrives whole, and each sender's in the order sent.
TEST(OutgoingLink, DirectAndQueuedFramesStayWholeAndInOrder) {
  auto rt = kova_rt::testing::make_runtime();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Linux doubles the requested size, which still leaves about 8 KiB against frames of up to
  // 70,000 bytes. A direct write is thus likely to stop partway, and the rest must go out before
  // another sender's frame.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  codec::Socket socket(rt->executor());
  socket.assign(boost::asio::local::stream_protocol(), fds[0]);
  codec::IpcFramed link(std::move(socket), codec::kMaxFrameAfterAuth);
  auto [reader, writer] = std::move(link).split();
  auto outgoing = make_outgoing();
  auto writer_task_handle = rt->spawn(
      writer_task(std::move(writer), std::move(outgoing.receiver), std::move(outgoing.direct)), "writer");

  // Sender s's n-th frame: its bytes follow from (s, n); some are long enough
  // to be written from the message in place, some are short.
  constexpr std::uint32_t kFrames = 150;
  // Builds the same frame again from the same pair, which lets the reader compare whole frames
  // without sharing data with the senders. Sizes rotate by n + s: sender 1 starts with 120 bytes
  // and sender 2 with 20,000, so at any one n the three senders use different sizes.
  const auto frame = [](std::uint8_t s, std::uint32_t n) {
    static constexpr std::size_t kSizes[] = {70'000, 120, 20'000, 3'000, 17'000};
    Bytes data(kSizes[(n + s) % 5]);
    std::uint32_t x = 2463534242u ^ (s * 977u + n);
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return ipc::VideoFrame{s, 1, n, 0, std::nullopt, 0, 1, std::move(data)};
  };
  std::vector<std::thread> senders;
  for (std::uint8_t s = 0; s < 3; ++s) {
    senders.emplace_back([&, s, out = outgoing.sender] {
      // The captured sender is const inside the lambda, so each thread works on a copy of its own
      // that it can modify.
      auto mine = out;
      for (std::uint32_t n = 0; n < kFrames; ++n) {
        // Sender 2 takes the call that does not wait for room, so gaps in its numbers are allowed
        // and only a count above zero is asked of it. The other two wait, and all 150 of their
        // frames must arrive.
        if (s == 2) {
          send_to_service(mine, frame(s, n));  // may drop on a full queue
        } else {
          send_blocking(mine, frame(s, n));
        }
      }
    });
  }

  // Reads frames until the writer ends the stream.
  std::array<std::optional<std::uint32_t>, 3> last;
  std::array<std::uint32_t, 3> count{};
  std::size_t undecodable = 0;
  // Has to run while the senders are joined below: with nobody emptying the small socket buffer,
  // the queue would fill and the waiting senders would not finish.
  std::thread reading([&] {
    std::vector<std::uint8_t> buf;
    // A stream read may return less than was asked for, so this repeats until n bytes are in. End
    // of stream or an error gives false, which ends the reading loop.
    auto read_exact = [&](std::size_t n) {
      buf.resize(n);
      std::size_t at = 0;
      while (at < n) {
        const ssize_t r = ::read(fds[1], buf.data() + at, n - at);
        if (r <= 0) return false;
        at += static_cast<std::size_t>(r);
      }
      return true;
    };
    while (read_exact(4)) {
      // The length comes in four bytes, highest first: 00 01 11 70 stands for 70,000.
      const std::size_t length = (std::size_t{buf[0]} << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3];
      if (!read_exact(length)) break;
      auto m = ipc::decode_agent_message(buf);
      const auto* f = m ? std::get_if<ipc::VideoFrame>(&*m) : nullptr;
      // The stream number is checked before it is used as an index into last and count, which have
      // three entries.
      if (f == nullptr || f->stream > 2 || *f != frame(f->stream, f->frame)) {
        ++undecodable;
        continue;
      }
      // Equal numbers count as an error too, so a frame delivered twice is caught; a jump forward
      // is not an error.
      if (last[f->stream] && *last[f->stream] >= f->frame) ++undecodable;  // out of order
      last[f->stream] = f->frame;
      ++count[f->stream];
    }
  });
  for (auto& t : senders) t.join();
  // The threads' copies are gone after the joins, so replacing this one closes the queue. The
  // writer then ends the stream and the reader sees it. Joining the reader before this line would
  // wait for ever.
  outgoing.sender = kova_rt::mpsc::channel<AgentMessage>(1).first;  // the last sender of the link goes
  reading.join();
  (void)kova_rt::testing::run(*rt, writer_task_handle.join());
  ::close(fds[1]);

  EXPECT_EQ(undecodable, 0u);
  EXPECT_EQ(count[0], kFrames);
  EXPECT_EQ(count[1], kFrames);
  EXPECT_GT(count[2], 0u);
}

// Once the writer has stopped (the service went away), the senders no longer
// write to its socket: offers find the queue closed, and nothing blocks.
TEST(OutgoingLink, AfterTheWriterStopsOffersFindTheQueueClosed) {
  auto rt = kova_rt::testing::make_runtime();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  codec::Socket socket(rt->executor());
  socket.assign(boost::asio::local::stream_protocol(), fds[0]);
  codec::IpcFramed link(std::move(socket), codec::kMaxFrameAfterAuth);
  auto [reader, writer] = std::move(link).split();
  auto outgoing = make_outgoing();
  auto handle = rt->spawn(writer_task(std::move(writer), std::move(outgoing.receiver), std::move(outgoing.direct)),
                          "writer");
  ::close(fds[1]);
  // Writes fail (the peer is gone) directly or in the writer; the writer ends.
  for (int i = 0; i < 1000 && !outgoing.sender.is_closed(); ++i) {
    send_blocking(outgoing.sender, ipc::InputDropped{static_cast<std::uint64_t>(i)});
    std::this_thread::yield();
  }
  (void)kova_rt::testing::run(*rt, handle.join());
  EXPECT_TRUE(outgoing.sender.is_closed());
  // Both ways of sending must come back with a failure; the blocking one must not wait for room in
  // a queue that nobody reads any more.
  EXPECT_FALSE(outgoing.sender.try_send(ipc::InputDropped{1}).has_value());
  EXPECT_FALSE(outgoing.sender.blocking_send(ipc::InputDropped{2}).has_value());
}

TEST_F(LinkTest, ConnectFailureIsTheSystemsText) {
  // Nothing listens at this path, so the connect fails with error 2. run() must hand that back as
  // its error text and not let an exception escape.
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
    // The console entry below has to carry the session number of this very process. If the file
    // cannot be read, `own` stays 0.
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (in >> text) own = static_cast<std::uint32_t>(std::stoul(text));
  }
  auto console = std::make_shared<kova_test::FakeConsole>(
      std::vector{kova_host_macos::ConsoleSession{"me", "uuid-7", 501, own, 1, true, true}});
  auto platform = std::make_shared<MacPlatform>(console, 501, std::nullopt, std::string(), std::move(ports));
  // 70 MB that do not compress: more than one frame of the link holds.
  Bytes big(70'000'000);
  // Pseudo-random bytes from a fixed seed, so that packing cannot bring the content below the
  // frame limit.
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

  // Both fields start empty, so a request that was never answered can be told from one that was
  // answered wrongly.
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
          // If the large read should succeed, its size is recorded instead, and the prefix check
          // at the end fails with that size in its output.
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
  // Two levels again: the task must have finished, and run() itself must have returned without an
  // error.
  ASSERT_TRUE(ended && *ended);
  ASSERT_TRUE(seen.big_error);
  // Only the beginning is compared, as the text goes on with further detail after the bracket.
  EXPECT_TRUE(seen.big_error->starts_with("result too large for the link (")) << *seen.big_error;
  EXPECT_EQ(seen.small, link_bytes("ok"));
}

}  // namespace
}  // namespace kova_agent
