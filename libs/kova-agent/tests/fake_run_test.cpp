// The built program with `--fake` against a scripted service: a lease, a
// video stream of marker frames, a key-frame request, system audio, the end of
// the lease and the exit; and with `--synthetic-vt`, real encoded frames.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kova_test/screen_applier.hpp"
#include "child_exit.hpp"
#include "fake_service.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_test/rt.hpp"
#include "kova_test/time_bar.hpp"
#include "vt_decoder.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
namespace fake_codec = kova_host::ipc::codec;

// `kova-agent --fake` with its capability on standard input; killed when the
// test ends first.
class FakeAgentRun {
 public:
  // Starts the program with a pipe as its standard input and its output thrown away, then writes
  // the capability as one line and closes the pipe. extra goes after --fake on the command line.
  FakeAgentRun(const std::string& socket, const std::string& capability_hex, std::vector<std::string> extra = {}) {
    int p[2] = {-1, -1};
    // Close-on-exec keeps both ends of the pipe out of the child; the copy made on descriptor 0
    // loses the flag and stays. A write end left open in the child would keep its input from ever
    // reaching end of file.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_s{KOVA_AGENT_PROGRAM, "--ipc", socket, "--fake"};
    argv_s.insert(argv_s.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into argv_s, so it must not change between here and the spawn; env_s and
    // envp work the same way.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Drops the caller's own KOVA_ settings, such as KOVA_FAKE_CLIP_ECHO, so that they cannot
      // change the run.
      if (!v.starts_with("KOVA_")) env_s.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KOVA_AGENT_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    // 64 hex digits and the newline are 65 bytes, which fit into the pipe's buffer, so the write
    // does not wait for the child to read.
    const std::string line = capability_hex + "\n";
    EXPECT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(p[1]);
  }
  ~FakeAgentRun() {
    // Once wait has reaped the child, its pid may belong to another process, so a stored status
    // means there is nothing left to kill.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status; -1 when the process did not end within 30 s (then killed).
  int wait() {
    // A process can be reaped only once, so later calls get the stored status.
    if (status_) return *status_;
    status_ = kova_agent::test::wait_for_exit(pid_, std::chrono::seconds(30));
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What drive saw. It is returned as it stands also when the link breaks early, so the first flag
// still false shows how far the run came.
struct RunSeen {
  bool hello = false;
  bool permissions = false;
  bool displays = false;
  std::optional<ipc::StreamStarted> started;
  std::vector<ipc::VideoFrame> frames;  // data cleared past its size
  std::vector<std::size_t> sizes;
  bool stats = false;
  bool key_after_request = false;
  bool audio = false;
  bool lease_ended = false;
  std::size_t frames_after_end = 0;
};

ipc::ServiceMessage start_stream_message() {
  ipc::StartStream s;
  // Has to be the number sent in LeaseGranted just before.
  s.lease = 1;
  s.config.stream = 1;
  s.config.epoch = 1;
  s.config.display = 1;
  s.config.decoders = {2, 1};
  s.config.fps = 60;
  s.config.bitrate = 4'000'000;
  return s;
}

// Plays the service's side. The handshake has a fixed order: hello, challenge, proof, accepted.
// After that the lease and the stream are sent together, and each later request waits until the
// effect of the one before has been seen.
boost::asio::awaitable<RunSeen> drive(testing::FakeService& service, std::array<std::uint8_t, 32> nonce) {
  RunSeen seen;
  auto link = co_await service.accept();
  auto hello = co_await fake_codec::read_agent_message(link);
  if (!hello || !std::holds_alternative<ipc::Hello>(*hello)) co_return seen;
  seen.hello = true;
  co_await fake_codec::write_service_message(link, testing::challenge(nonce));
  if (!co_await fake_codec::read_agent_message(link)) co_return seen;  // the proof
  co_await fake_codec::write_service_message(link, testing::accepted());
  // Set before the reads below, since those bring the video frames, and only once the agent has
  // been accepted.
  link.set_max_frame_length(fake_codec::kMaxFrameAfterAuth);
  co_await fake_codec::write_service_message(link, ipc::LeaseGranted{1});
  co_await fake_codec::write_service_message(link, start_stream_message());

  // Each phase waits for one effect and sends the next request on leaving: Streaming asks for a
  // key frame, KeyRequested for system audio, and Audio revokes the lease. Ending has nothing to
  // send and lasts until LeaseEnded arrives.
  enum class Phase { Streaming, KeyRequested, Audio, Ending, Ended } phase = Phase::Streaming;
  std::size_t frames_at_request = 0;
  // The budget counts messages, not time. It ends a run in which frames keep coming but the
  // awaited effect does not.
  for (int budget = 0; budget < 3000 && phase != Phase::Ended; ++budget) {
    auto m = co_await fake_codec::read_agent_message(link);
    if (!m) co_return seen;
    if (std::holds_alternative<ipc::OsPermissions>(*m)) seen.permissions = true;
    if (std::holds_alternative<ipc::DisplaysChanged>(*m)) seen.displays = true;
    if (auto* s = std::get_if<ipc::StreamStarted>(&*m)) seen.started = *s;
    if (std::holds_alternative<ipc::PipelineStats>(*m)) seen.stats = true;
    if (std::holds_alternative<ipc::SystemAudioChunk>(*m)) seen.audio = true;
    if (auto* f = std::get_if<ipc::VideoFrame>(&*m)) {
      if (phase == Phase::Ended || seen.lease_ended) ++seen.frames_after_end;
      seen.sizes.push_back(f->data.size());
      seen.frames.push_back(*f);
      // Frame 0 is a key frame too, but it cannot count here: this phase starts only after at
      // least three frames.
      if (phase == Phase::KeyRequested && seen.frames.size() > frames_at_request && (f->flags & ipc::kFrameKey))
        seen.key_after_request = true;
    }
    if (std::holds_alternative<ipc::LeaseEnded>(*m)) {
      seen.lease_ended = true;
      phase = Phase::Ended;
    }
    switch (phase) {
      case Phase::Streaming:
        // The first report comes after about a second, so some 60 frames have passed before the
        // key frame is asked for.
        if (seen.stats && seen.frames.size() >= 3) {
          frames_at_request = seen.frames.size();
          co_await fake_codec::write_service_message(link, ipc::RequestKeyFrame{1});
          phase = Phase::KeyRequested;
        }
        break;
      case Phase::KeyRequested:
        if (seen.key_after_request) {
          co_await fake_codec::write_service_message(link, ipc::SystemAudioCapture{1, true});
          phase = Phase::Audio;
        }
        break;
      case Phase::Audio:
        if (seen.audio) {
          co_await fake_codec::write_service_message(link, ipc::LeaseRevoked{1});
          phase = Phase::Ending;
        }
        break;
      default: break;
    }
  }
  // Frames stop with the lease: wait a few frame intervals for stragglers.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await fake_codec::write_service_message(link, ipc::Exit{});
  // Reads until the link ends, which it does when the agent exits.
  for (;;) {
    auto m = co_await fake_codec::read_agent_message(link);
    if (!m) break;
    if (std::holds_alternative<ipc::VideoFrame>(*m)) ++seen.frames_after_end;
  }
  co_return seen;
}

TEST(FakeAgentRunTest, LeaseStreamKeyAudioEndAndExit) {
  auto rt = kova_rt::testing::make_runtime();
  testing::FakeService service(*rt);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  FakeAgentRun agent(service.path(), hex);
  std::array<std::uint8_t, 32> nonce{};
  nonce[0] = 3;
  const RunSeen seen = kova_rt::testing::run(*rt, drive(service, nonce));
  // 0 means that the agent ended by itself after Exit; one that had to be killed gives -1.
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_TRUE(seen.hello);
  EXPECT_TRUE(seen.permissions);
  EXPECT_TRUE(seen.displays);
  ASSERT_TRUE(seen.started.has_value());
  EXPECT_EQ(*seen.started, (ipc::StreamStarted{1, 1, 2, 1, 8, false, 1280, 720, "fake", false}));
  ASSERT_GE(seen.frames.size(), 3u);
  // Only the first three are compared, as the number of frames received depends on timing.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(seen.frames[i].frame, i);
  EXPECT_EQ(seen.frames[0].flags, ipc::kFrameKey);
  EXPECT_EQ(seen.sizes[0], 4096u);
  EXPECT_EQ(seen.sizes[1], 256u);
  EXPECT_TRUE(seen.stats);
  EXPECT_TRUE(seen.key_after_request);
  EXPECT_TRUE(seen.audio);
  EXPECT_TRUE(seen.lease_ended);
  EXPECT_EQ(seen.frames_after_end, 0u);
}

// Lease, stream and `frames` frames, then the end of the lease and the exit.
boost::asio::awaitable<std::vector<ipc::VideoFrame>> collect_frames(testing::FakeService& service,
                                                                     std::array<std::uint8_t, 32> nonce,
                                                                     std::optional<ipc::StreamStarted>& started,
                                                                     std::size_t frames) {
  // Goes through the same handshake as drive. The result is shorter than asked for when the link
  // ends or the budget runs out, so the caller has to check its size. started is a reference held
  // across suspensions, so the caller's variable must outlive the run.
  std::vector<ipc::VideoFrame> out;
  auto link = co_await service.accept();
  auto hello = co_await fake_codec::read_agent_message(link);
  if (!hello || !std::holds_alternative<ipc::Hello>(*hello)) co_return out;
  co_await fake_codec::write_service_message(link, testing::challenge(nonce));
  if (!co_await fake_codec::read_agent_message(link)) co_return out;
  co_await fake_codec::write_service_message(link, testing::accepted());
  link.set_max_frame_length(fake_codec::kMaxFrameAfterAuth);
  co_await fake_codec::write_service_message(link, ipc::LeaseGranted{1});
  co_await fake_codec::write_service_message(link, start_stream_message());
  for (int budget = 0; budget < 3000 && out.size() < frames; ++budget) {
    auto m = co_await fake_codec::read_agent_message(link);
    if (!m) co_return out;
    if (auto* s = std::get_if<ipc::StreamStarted>(&*m)) started = *s;
    if (auto* f = std::get_if<ipc::VideoFrame>(&*m)) out.push_back(std::move(*f));
  }
  co_await fake_codec::write_service_message(link, ipc::LeaseRevoked{1});
  co_await fake_codec::write_service_message(link, ipc::Exit{});
  // Reading on keeps the socket from filling up with frames that are still on their way, and
  // returns once the agent has closed the link.
  while (co_await fake_codec::read_agent_message(link)) {
  }
  co_return out;
}

TEST(FakeAgentRunTest, SyntheticVtSendsDecodableFramesWithTheirTimeBars) {
  auto rt = kova_rt::testing::make_runtime();
  testing::FakeService service(*rt);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  // Taken before the agent starts, and after_ms once it has ended, so the wall-clock time drawn
  // into each picture must lie between the two.
  const std::uint64_t before_ms = synthetic::wall_clock_ms();
  FakeAgentRun agent(service.path(), hex, {"--synthetic-vt"});
  std::array<std::uint8_t, 32> nonce{};
  nonce[0] = 5;
  std::optional<ipc::StreamStarted> started;
  const auto frames = kova_rt::testing::run(*rt, collect_frames(service, nonce, started, 5));
  EXPECT_EQ(agent.wait(), 0);
  const std::uint64_t after_ms = synthetic::wall_clock_ms();
  ASSERT_TRUE(started.has_value());
  ASSERT_GE(frames.size(), 5u);
  // Follows the codec that the agent reported and not the one asked for first, since the encoder
  // may have fallen back to H.264.
  testing::VtDecoder decoder(started->codec == 2 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  // One decoder takes the frames in order from the key frame on, because the later ones can refer
  // back to earlier ones.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame, i);
    ASSERT_TRUE(decoder.decode(frames[i].data)) << "frame " << i;
    ASSERT_EQ(decoder.frame().width, 1280);
    ASSERT_EQ(decoder.frame().height, 720);
    const auto bar = kova_test::read_time_bar(decoder.grey_bgra(), 1280, 720);
    ASSERT_TRUE(bar.has_value()) << "frame " << i;
    EXPECT_GE(*bar, before_ms);
    EXPECT_LE(*bar, after_ms);
  }
  // Only the key bit is tested, so a real encoder's frame may carry other flags too.
  EXPECT_EQ(frames[0].flags & ipc::kFrameKey, ipc::kFrameKey);
}


// A lossless stream of the built agent: the reset first, nothing more before
// the viewer's first credit, a full update, then deltas that keep coming only
// because the viewer's releases (with the charges it was told) add up.
boost::asio::awaitable<std::pair<std::size_t, std::string>> drive_screen(testing::FakeService& service,
                                                                         std::array<std::uint8_t, 32> nonce) {
  // Counts the updates after the full one. The second part of the result names the first thing
  // that went wrong, and is empty when nothing did.
  std::size_t deltas = 0;
  auto link = co_await service.accept();
  if (!co_await fake_codec::read_agent_message(link)) co_return std::pair{deltas, std::string("no hello")};
  co_await fake_codec::write_service_message(link, testing::challenge(nonce));
  if (!co_await fake_codec::read_agent_message(link)) co_return std::pair{deltas, std::string("no proof")};
  co_await fake_codec::write_service_message(link, testing::accepted());
  link.set_max_frame_length(fake_codec::kMaxFrameAfterAuth);
  co_await fake_codec::write_service_message(link, ipc::LeaseGranted{1});
  ipc::StartStream start;
  start.lease = 1;
  start.config.stream = 2;
  start.config.epoch = 1;
  start.config.display = 1;
  start.config.fps = 30;
  ipc::ScreenLimits caps;
  caps.limit_1 = 2;
  caps.frame_byte = 5;
  // Setting screen is what asks for a lossless stream; decoders and bitrate stay unset.
  start.config.screen = caps;
  ipc::ServiceMessage start_message = start;
  co_await fake_codec::write_service_message(link, start_message);

  kova_test::screen::ScreenApplier viewer(5, kova_test::screen::ApplierLimits{8192, 8'388'608, 2048, 32u << 20});
  std::string error;
  bool reset = false, full = false;
  // Ends after eight deltas, at the first error, or when 3000 messages have gone by.
  for (int budget = 0; budget < 3000 && deltas < 8 && error.empty(); ++budget) {
    auto m = co_await fake_codec::read_agent_message(link);
    if (!m) co_return std::pair{deltas, std::string("link ended")};
    auto* u = std::get_if<ipc::ScreenUpdate>(&*m);
    // Messages of other kinds may come in between; they are skipped but use up budget.
    if (!u) continue;
    auto a = viewer.apply(*u);
    if (!a) {
      error = a.error();
      break;
    }
    if (a->reset) {
      if (reset) error = "a second reset";
      reset = true;
      // Built before the co_await (g++ 12 and temporaries in coroutines).
      ipc::ServiceMessage grant = ipc::ScreenControl{2, ipc::ScreenCredit{viewer.open_window(2, 1u << 30)}};
      co_await fake_codec::write_service_message(link, grant);
      // The reset is answered with the opening credit alone: it is neither released nor
      // acknowledged, and does not count as an update.
      continue;
    }
    if (!reset) error = "an update before the reset";
    if (!full) {
      // A base of 0 means that the update builds on no earlier one.
      if (a->base != 0) error = "the first update is not full";
      full = true;
    } else {
      ++deltas;
    }
    const std::pair<std::uint64_t, std::uint64_t> release{a->number, a->charge};
    // The span points at the local pair above, which therefore has to live until release returns.
    ipc::ServiceMessage credit = ipc::ScreenControl{2, ipc::ScreenCredit{viewer.release(std::span(&release, 1))}};
    co_await fake_codec::write_service_message(link, credit);
    ipc::ServiceMessage ack = ipc::ScreenControl{2, ipc::ScreenAck{viewer.ack(a->number, true)}};
    co_await fake_codec::write_service_message(link, ack);
  }
  // Also reached after an error in the loop, so that the agent is told to exit and the test does
  // not sit out the 30 s limit of wait.
  co_await fake_codec::write_service_message(link, ipc::LeaseRevoked{1});
  co_await fake_codec::write_service_message(link, ipc::Exit{});
  while (co_await fake_codec::read_agent_message(link)) {
  }
  co_return std::pair{deltas, error};
}

TEST(FakeAgentRunTest, LosslessStreamUnderCredit) {
  auto rt = kova_rt::testing::make_runtime();
  testing::FakeService service(*rt);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  FakeAgentRun agent(service.path(), hex);
  std::array<std::uint8_t, 32> nonce{};
  nonce[0] = 5;
  const auto [deltas, error] = kova_rt::testing::run(*rt, drive_screen(service, nonce));
  EXPECT_EQ(agent.wait(), 0);
  // Checked before the count, since it gives the cause. An empty error with fewer than eight
  // deltas means that the budget ran out.
  EXPECT_EQ(error, "");
  EXPECT_GE(deltas, 8u);
}

}  // namespace
}  // namespace kova_agent
