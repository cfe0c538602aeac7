/*
 * Drives the agent's message loop step by step and checks which platform calls and outgoing
 * messages each incoming message causes. Time moves only when a test advances the runtime's clock,
 * and blocking jobs wait in a queue until the test runs them, so a test can act while a job is
 * still outstanding. The usual order is to send, run the jobs, then compare the recorded calls and
 * drain the outgoing queue. The tests near the end leave the loop to check memory in a child
 * process and the slow-job helpers.
 */
#include "kova_agent/loop.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova/v1/input.kova.hpp"
#include "kova_agent/entry.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/recording_platform.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Blocking jobs wait here until the test runs them.
class ManualRunner final : public BlockingRunner {
 public:
  bool submit(std::function<void()> job) override {
    jobs_.push_back(std::move(job));
    return true;
  }
  // Runs the jobs on the test's own thread, including those a job submits meanwhile; each is taken
  // off the queue before it runs. Work the loop submits in response to a result comes later, once
  // the runtime has run, and needs another call.
  std::size_t run_all() {
    std::size_t n = 0;
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
      ++n;
    }
    return n;
  }
  std::size_t pending() const { return jobs_.size(); }

 private:
  std::deque<std::function<void()>> jobs_;
};

// Encodes an input event as the service would pass it on: a text event if `text` is given,
// otherwise a key event. The sequence number shows up in the platform's record, as in
// "inject_input 1".
Bytes event_bytes(std::uint32_t seq, std::string text = {}) {
  kova::v1::InputEvent ev;
  ev.set_seq(seq);
  if (!text.empty()) {
    kova::v1::TextInput t;
    t.set_text(std::move(text));
    ev.set_text(std::move(t));
  } else {
    // Touching the key field is enough to make this a key event; its own fields keep their
    // defaults.
    ev.mutable_key();
  }
  const std::string s = ev.encode(kova_wire::Profile::Strict);
  return Bytes(s.begin(), s.end());
}

ipc::StreamConfig config(std::uint8_t stream, std::uint32_t start) {
  ipc::StreamConfig c;
  c.stream = stream;
  c.epoch = start;
  return c;
}

// The loop on a one-thread test runtime with a recording platform.
class LoopFixture : public ::testing::Test {
 protected:
  LoopFixture() {
    platform_->set_watch_armed(false);
    auto [in_tx, in_rx] = kova_rt::mpsc::channel<ServiceMessage>(kIncomingCapacity);
    auto [out_tx, out_rx] = kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
    in_ = std::move(in_tx);
    out_.emplace(std::move(out_rx));
    LoopDeps deps{platform_, std::move(out_tx), std::move(in_rx), &rt_.clock(), &runner_, 7};
    deps.release_memory = [this] { ++releases_; };
    loop_ = rt_.spawn(run_message_loop(std::move(deps)), "loop");
    // Lets the loop reach its first wait, then forgets what it called on the way, so that each
    // test sees only the calls it causes.
    rt_.run_until_idle();
    platform_->clear_calls();
  }

  ~LoopFixture() override {
    // Aborting only asks the task to end. The runtime must run once more so that the loop lets go
    // of the clock, the runner and `this` while they still exist.
    loop_.abort();
    rt_.run_until_idle();
  }

  // When this returns, the loop has handled the message as far as it can without jobs being run or
  // time passing.
  void send(ServiceMessage m) {
    ASSERT_TRUE(in_->try_send(std::move(m)).has_value());
    rt_.run_until_idle();
  }
  // The second step lets the loop act on the results the jobs have left for it.
  void run_jobs() {
    runner_.run_all();
    rt_.run_until_idle();
  }
  // Empties the outgoing queue, so each call answers only what was sent since the last one.
  std::vector<AgentMessage> sent() {
    std::vector<AgentMessage> out;
    while (auto m = out_->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Messages of other types are taken from the queue and dropped too. To check two types from the
  // same step, use sent() once and look through its result.
  template <class T>
  std::vector<T> sent_of() {
    std::vector<T> out;
    for (auto& m : sent()) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    }
    return out;
  }
  // Takes a lease and runs the first layout check it starts.
  void lease(std::uint64_t id) {
    // A grant also queues the permissions, the displays and a layout check. They are cleared away
    // here so that tests can compare complete lists of calls and messages.
    send(ipc::LeaseGranted{id});
    run_jobs();
    sent();
    platform_->clear_calls();
  }
  std::optional<LoopEnd> ended() {
    rt_.run_until_idle();
    // An empty answer means that the loop still runs, or that its task did not end normally.
    if (!loop_.is_finished()) return std::nullopt;
    auto r = rt_.block_on(loop_.join());
    return r ? std::optional<LoopEnd>(*r) : std::nullopt;
  }

  // Comes first so that it outlives the loop's handle and both queue ends, which are tied to it.
  kova_rt::TestRuntime rt_;
  ManualRunner runner_;
  std::shared_ptr<kova_test::RecordingPlatform> platform_ = std::make_shared<kova_test::RecordingPlatform>();
  // Optional so that a test can drop the sender and thereby close the queue, as a lost link would.
  std::optional<kova_rt::mpsc::Sender<ServiceMessage>> in_;
  std::optional<kova_rt::mpsc::Receiver<AgentMessage>> out_;
  kova_rt::JoinHandle<LoopEnd> loop_;
  int releases_ = 0;  // the loop's hand-backs of freed memory
};

TEST_F(LoopFixture, LeaseGatesEveryLeaseBoundMessage) {
  struct Case {
    const char* name;
    std::function<ServiceMessage(std::uint64_t)> make;
    // Empty for "start", because a start reaches the platform through a job, which this test does
    // not run.
    std::vector<std::string> served;  // platform calls under the current lease
  };
  const Case cases[] = {
      {"input", [](std::uint64_t l) { return ServiceMessage(ipc::Input{l, {event_bytes(1)}}); }, {"inject_input 1"}},
      {"pointer", [](std::uint64_t l) { return ServiceMessage(ipc::Pointer{l, -5, 7, 1}); }, {"inject_pointer -5 7 1"}},
      {"held keys", [](std::uint64_t l) { return ServiceMessage(ipc::InputHold{l, {458756}, 2}); },
       {"sync_held_keys [458756] 2"}},
      {"batch",
       [](std::uint64_t l) {
         return ServiceMessage(ipc::InputBatch{l, {event_bytes(2)}, ipc::PointerPosition{3, 4, 0}});
       },
       {"inject_input 2", "inject_pointer 3 4 0"}},
      {"system audio", [](std::uint64_t l) { return ServiceMessage(ipc::SystemAudioCapture{l, true}); },
       {"system_audio true"}},
      {"voice", [](std::uint64_t l) { return ServiceMessage(ipc::VoiceOut{l, {1, 2}}); }, {"voice_out 2"}},
      {"microphone on", [](std::uint64_t l) { return ServiceMessage(ipc::Microphone{l, true}); },
       {"set_microphone true"}},
      {"start", [](std::uint64_t l) { return ServiceMessage(ipc::StartStream{l, config(1, 1)}); }, {}},
  };
  lease(5);
  for (const auto& c : cases) {
    platform_->clear_calls();
    // The foreign lease goes first. Were it let through, its call would be in the record before
    // the matching one is sent.
    send(c.make(6));
    EXPECT_THAT(platform_->calls(), IsEmpty()) << c.name << " for another lease";
    send(c.make(5));
    EXPECT_EQ(platform_->calls(), c.served) << c.name;
  }
  // The start ran as a job.
  EXPECT_EQ(runner_.pending(), 1u);
}

TEST_F(LoopFixture, BeginLeaseAnswersPermissionsAndDisplays) {
  platform_->set_permissions({true, false, false});
  // The jobs are left alone here, so both answers must come from the loop itself and not wait for
  // the layout check.
  send(ipc::LeaseGranted{3});
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<ipc::OsPermissions>(out[0]), (ipc::OsPermissions{true, false, false}));
  EXPECT_TRUE(std::holds_alternative<ipc::DisplaysChanged>(out[1]));
}

TEST_F(LoopFixture, DroppedInputIsReportedOncePerChange) {
  send(ipc::Input{9, {event_bytes(1), event_bytes(2)}});
  send(ipc::Pointer{9, 1, 1, 0});
  // The total so far is 2 events, 1 pointer and 3 events from this batch, which makes 6; the
  // pointer position inside the batch adds nothing.
  send(ipc::InputBatch{9, {event_bytes(3), event_bytes(4), event_bytes(5)}, ipc::PointerPosition{}});
  EXPECT_THAT(platform_->calls_of("inject"), IsEmpty());
  rt_.advance(250ms);
  EXPECT_THAT(sent_of<ipc::InputDropped>(), ElementsAre(ipc::InputDropped{6}));
  // An unchanged count is not sent again. The number runs on from the start and is not reset by a
  // report, hence 7 after one more pointer.
  rt_.advance(250ms);
  EXPECT_THAT(sent_of<ipc::InputDropped>(), IsEmpty());
  send(ipc::Pointer{9, 1, 1, 0});
  rt_.advance(250ms);
  EXPECT_THAT(sent_of<ipc::InputDropped>(), ElementsAre(ipc::InputDropped{7}));
}

TEST_F(LoopFixture, ForeignEndLeaseIsAnsweredAndChangesNothing) {
  lease(5);
  // The service gets its answer for the foreign number too, but the clean-up is kept for the lease
  // that is really held.
  send(ipc::LeaseRevoked{6});
  EXPECT_THAT(sent(), ElementsAre(AgentMessage(ipc::LeaseEnded{6})));
  EXPECT_THAT(platform_->calls(), IsEmpty());
  send(ipc::LeaseRevoked{5});
  EXPECT_THAT(sent(), ElementsAre(AgentMessage(ipc::LeaseEnded{5})));
  // The full clean-up in its order: displays, held keys, system audio, microphone and, last, an
  // empty block of voice.
  EXPECT_THAT(platform_->calls(), ElementsAre("restore_displays", "release_held_keys", "system_audio false",
                                              "set_microphone false", "voice_out 0"));
  // The lease is gone: input is refused now.
  platform_->clear_calls();
  send(ipc::Pointer{5, 1, 1, 0});
  EXPECT_THAT(platform_->calls(), IsEmpty());
}

TEST_F(LoopFixture, SecondStartWhilePendingReplacesTheFirst) {
  lease(1);
  send(ipc::StartStream{1, config(3, 1)});
  // The first start is already queued as a job and is not withdrawn. Its result is thrown away
  // when it comes in, and the second start is submitted only then, which is why two rounds of jobs
  // are needed. The recorded numbers are stream, start and lease.
  send(ipc::StartStream{1, config(3, 2)});
  run_jobs();  // the first start completes and is stopped; the second begins
  EXPECT_THAT(platform_->calls(), ElementsAre("start_capture 3 1 1", "stop_capture 3"));
  EXPECT_THAT(sent_of<ipc::StreamStarted>(), IsEmpty());
  run_jobs();
  EXPECT_THAT(platform_->calls(), ElementsAre("start_capture 3 1 1", "stop_capture 3", "start_capture 3 2 1"));
  auto started = sent_of<ipc::StreamStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].stream, 3);
  EXPECT_EQ(started[0].start, 2u);
  EXPECT_TRUE(platform_->calls_of("cursor").empty());
}

TEST_F(LoopFixture, StopWhilePendingStopsTwiceAndAnnouncesNothing) {
  lease(1);
  send(ipc::StartStream{1, config(4, 1)});
  send(ipc::StopStream{4});
  // The first stop goes out at once, before the capture exists. The job then brings the capture up
  // after all, so its result has to be met with a second stop.
  EXPECT_THAT(platform_->calls_of("stop_capture"), ElementsAre("stop_capture 4"));
  run_jobs();
  EXPECT_THAT(platform_->calls_of("stop_capture"), ElementsAre("stop_capture 4", "stop_capture 4"));
  EXPECT_THAT(sent_of<ipc::StreamStarted>(), IsEmpty());
}

TEST_F(LoopFixture, FailedStartIsAnnouncedWithItsPermissionFlag) {
  lease(1);
  platform_->push_capture_result(2, std::unexpected(CaptureFailure{"permission missing: screen", true}));
  send(ipc::StartStream{1, config(2, 8)});
  run_jobs();
  // The failure carries the start number 8 from the request, so the service can tell which attempt
  // failed.
  EXPECT_THAT(sent_of<ipc::StreamFailed>(), ElementsAre(ipc::StreamFailed{2, 8, "permission missing: screen", true}));
}

TEST_F(LoopFixture, StartResultAfterTheLeaseChangedStopsTheCapture) {
  lease(1);
  send(ipc::StartStream{1, config(2, 1)});
  // The new lease arrives while the start is still waiting in the runner. The capture then comes
  // up for a lease that has ended, so it must be stopped and not announced.
  send(ipc::LeaseGranted{2});
  sent();
  run_jobs();
  EXPECT_THAT(platform_->calls_of("stop_capture"), ElementsAre("stop_capture 2"));
  EXPECT_THAT(sent_of<ipc::StreamStarted>(), IsEmpty());
}

TEST(AgentContextTest, StartResultWithoutPendingStartStopsThatKey) {
  kova_rt::TestRuntime rt;
  ManualRunner runner;
  auto platform = std::make_shared<kova_test::RecordingPlatform>();
  auto [out_tx, out_rx] = kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
  auto [res_tx, res_rx] = kova_rt::mpsc::channel<StartResult>(kStartResultCapacity);
  // Built without the loop so that a result can be handed in for a stream that was never asked to
  // start. It is treated like any capture nobody wants: stopped, with nothing sent.
  AgentContext ctx(platform, out_tx, res_tx, rt.clock(), runner, rt.executor());
  ctx.on_start_result(StartResult{9, StreamStarted{}});
  rt.run_until_idle();
  EXPECT_THAT(platform->calls(), ElementsAre("stop_capture 9"));
  EXPECT_FALSE(out_rx.try_recv().has_value());
}

TEST_F(LoopFixture, StaleRequestIsAnsweredAtOnce) {
  lease(1);
  send(ipc::Request{44, 2, ipc::ReadClipboard{"text/plain"}});
  // The refusal costs no job; it is sent from the loop itself.
  EXPECT_EQ(runner_.pending(), 0u);
  auto results = sent_of<ipc::TaskResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].task, 44u);
  EXPECT_EQ(results[0].result, (std::expected<Bytes, std::string>(std::unexpect, "stale lease")));
  EXPECT_THAT(platform_->calls(), IsEmpty());

  platform_->set_request_result(Bytes{1, 2});
  send(ipc::Request{45, 1, ipc::ReadClipboard{"text/plain"}});
  // A request to switch system audio reaches the platform through its own call and has no data to
  // return, so its answer is an empty result and not an error.
  send(ipc::Request{46, 1, ipc::SystemAudio{true}});
  run_jobs();
  EXPECT_THAT(platform_->calls(), ElementsAre("request 0", "system_audio true"));
  EXPECT_THAT(sent_of<ipc::TaskResult>(),
              ElementsAre(ipc::TaskResult{45, Bytes{1, 2}}, ipc::TaskResult{46, Bytes{}}));
}

TEST_F(LoopFixture, VoiceSamplesBecomeFloats) {
  lease(1);
  // Samples are divided by 32768: 16384 becomes 0.5, and the lowest value, -32768, becomes exactly
  // -1.0.
  send(ipc::VoiceOut{1, {16384, -32768, 0}});
  EXPECT_THAT(platform_->last_voice(), ElementsAre(0.5f, -1.0f, 0.0f));
}

TEST_F(LoopFixture, MicrophoneOffNeedsNoLease) {
  // Switching off is let through although no lease is held, while switching on needs the current
  // one. Under lease 4 below, the message for lease 3 is refused and the one for lease 4 passes.
  send(ipc::Microphone{3, false});
  send(ipc::Microphone{3, true});
  EXPECT_THAT(platform_->calls_of("set_microphone"), ElementsAre("set_microphone false"));
  lease(4);
  send(ipc::Microphone{3, true});
  send(ipc::Microphone{4, true});
  EXPECT_THAT(platform_->calls_of("set_microphone"), ElementsAre("set_microphone true"));
}

TEST_F(LoopFixture, StreamControlsNeedNoLease) {
  send(ipc::UpdateCapture{1, 2000000, 30});
  send(ipc::RequestKeyFrame{1});
  send(ipc::EncoderControl{1, 17});
  send(ipc::StreamReport{1, 18});
  send(ipc::CaptureSize{1, ipc::Size{640, 480}});
  // An absent size lifts the limit and is recorded as "none".
  send(ipc::CaptureSize{1, std::nullopt});
  send(ipc::StreamFlag{1, true});
  send(ipc::ScreenControl{1, ipc::ScreenCredit{}});
  send(ipc::InputRelease{});
  EXPECT_THAT(platform_->calls(),
              ElementsAre("update_capture 1 2000000 30", "request_key_frame 1",
                          "recover_stream 1 17", "ack_long_term_ref 1 18", "set_max_size 1 640x480",
                          "set_max_size 1 none", "set_stream_option 1 1", "screen_control 1 1",
                          "release_held_keys"));
}

TEST_F(LoopFixture, UsageQueryIsAnsweredWithOwnUsage) {
  send(ipc::UsageQuery{});
  auto usage = sent_of<ipc::ResourceUsage>();
  ASSERT_EQ(usage.size(), 1u);
  // The loop reports on its own process, so only the form can be checked: more than zero, and a
  // multiple of 1024.
  EXPECT_GT(usage[0].footprint, 0u);
  EXPECT_EQ(usage[0].footprint % 1024, 0u);  // resident kilobytes, in bytes
}

TEST_F(LoopFixture, ProbeGrantedEndsTheLoop) {
  // With screen recording not granted, holding a lease makes the loop probe for it.
  platform_->set_permissions({false, true, std::nullopt});
  platform_->set_probe(ScreenProbe::Granted);
  send(ipc::LeaseGranted{1});
  // The permission tick is due at once once a lease is held: the probe runs.
  EXPECT_FALSE(ended());
  run_jobs();
  EXPECT_THAT(platform_->calls_of("probe"), ElementsAre("probe_screen_permission"));
  // The loop ends with a reason of its own, so that its caller can tell a new permission from a
  // shutdown. Displays are restored on this way out as well.
  EXPECT_EQ(ended(), LoopEnd::ScreenGranted);
  EXPECT_THAT(platform_->calls_of("restore_displays"), ElementsAre("restore_displays"));
}

TEST_F(LoopFixture, ProbeNotGrantedKeepsTheLoop) {
  platform_->set_permissions({false, true, std::nullopt});
  send(ipc::LeaseGranted{1});
  run_jobs();
  EXPECT_FALSE(ended());
  // Two seconds are enough for the next permission tick; the first probe must not have been the
  // last.
  rt_.advance(2s);
  run_jobs();
  EXPECT_EQ(platform_->calls_of("probe").size(), 2u);  // probed again on the next tick
}

TEST_F(LoopFixture, ShutdownAndClosedLinkEndTheLoop) {
  lease(1);
  send(ipc::Exit{});
  EXPECT_EQ(ended(), LoopEnd::Shutdown);
  EXPECT_THAT(platform_->calls_of("restore_displays"), ElementsAre("restore_displays"));
}

TEST_F(LoopFixture, ClosedIncomingQueueEndsTheLoopAfterItsMessages) {
  // Queued directly and not through send(), which would let the loop run. Message and closing are
  // thus both waiting when it next wakes, and the message has to be handled first.
  ASSERT_TRUE(in_->try_send(ipc::LeaseGranted{1}).has_value());
  in_.reset();
  EXPECT_EQ(ended(), LoopEnd::LinkClosed);
  EXPECT_THAT(sent_of<ipc::OsPermissions>().size(), 1u);
}

TEST_F(LoopFixture, SessionLossEndsTheLeaseAndRegainIsAnnounced) {
  lease(1);
  platform_->set_on_console(false);
  // The loss is found by a regular check, so time has to pass. The regain further down is
  // signalled, and the loop reacts without the clock moving.
  rt_.advance(250ms);
  EXPECT_THAT(sent(), ElementsAre(AgentMessage(ipc::ConsoleLost{})));
  platform_->clear_calls();
  // The lease went with the console, so this pointer is refused. It is the one dropped input
  // reported together with the regain.
  send(ipc::Pointer{1, 1, 1, 0});
  EXPECT_THAT(platform_->calls_of("inject"), IsEmpty());
  platform_->set_on_console(true);
  platform_->console_notify()->notify_one();
  rt_.run_until_idle();
  EXPECT_THAT(sent(), ElementsAre(AgentMessage(ipc::ConsoleRegained{}), AgentMessage(ipc::InputDropped{1})));
}

TEST_F(LoopFixture, JobsFollowTheStreams) {
  send(ipc::LeaseGranted{1});
  // Leased, nothing streamed: the layout check at once and once a second.
  EXPECT_EQ(runner_.pending(), 1u);
  run_jobs();
  EXPECT_THAT(platform_->calls_of("check_layout"), ElementsAre("check_layout"));
  rt_.advance(1s);
  run_jobs();
  EXPECT_EQ(platform_->calls_of("check_layout").size(), 2u);
  // Once a stream runs, 33 ms bring the cursor shape and text focus jobs due, and the layout check
  // is not among them.
  send(ipc::StartStream{1, config(1, 1)});
  run_jobs();
  platform_->clear_calls();
  rt_.advance(33ms);
  run_jobs();
  EXPECT_THAT(platform_->calls_of("check_layout"), IsEmpty());
  EXPECT_FALSE(platform_->calls_of("cursor_shape").empty());
  EXPECT_FALSE(platform_->calls_of("text_focus").empty());
}

// Freed memory goes back once, kReleaseDelay after the last stream ended
// (by a stop or with the lease), never while a stream runs.
TEST_F(LoopFixture, FreedMemoryGoesBackOnceTheStreamsAreOver) {
  lease(1);
  send(ipc::StartStream{1, config(1, 1)});
  send(ipc::StartStream{1, config(2, 1)});
  run_jobs();
  send(ipc::StopStream{1});
  rt_.advance(5s);
  EXPECT_EQ(releases_, 0);  // stream 2 runs on
  send(ipc::StopStream{2});
  // Stops half a second short of the delay; the next step then passes it by the same amount, so
  // the release is pinned between the two.
  rt_.advance(kReleaseDelay - 500ms);
  EXPECT_EQ(releases_, 0);
  rt_.advance(1s);
  EXPECT_EQ(releases_, 1);
  rt_.advance(10s);
  EXPECT_EQ(releases_, 1);

  // A stream started within the delay keeps the memory in use.
  send(ipc::StartStream{1, config(3, 1)});
  run_jobs();
  send(ipc::StopStream{3});
  // This start comes before any time has passed since the stop, so the release that was due for
  // stream 3 must not happen while stream 4 runs.
  send(ipc::StartStream{1, config(4, 1)});
  run_jobs();
  rt_.advance(5s);
  EXPECT_EQ(releases_, 1);
  // The lease ends with it running.
  send(ipc::LeaseRevoked{1});
  rt_.advance(kReleaseDelay + 500ms);
  EXPECT_EQ(releases_, 2);
}

#if defined(__linux__)
// Huge pages (KiB) of the process, from smaps_rollup; -1 when unreadable.
long anon_huge_kib() {
  // Zero-filled and read one byte short, so the text stays terminated for strstr and strtol
  // however much comes in.
  char text[4096] = {};
  const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const char* at = n > 0 ? std::strstr(text, "AnonHugePages:") : nullptr;
  return at ? std::strtol(at + std::strlen("AnonHugePages:"), nullptr, 10) : -1;
}

// In a child: optionally the agent's allocator set-up, then 8 MiB that ask
// for huge pages as the encoder's buffers do, written through. The exit
// status is the number of huge pages they came in (255: no answer).
int huge_pages_of_advised_buffer(bool agent_setup) {
  // The set-up acts on the whole process, so it is tried in a child and leaves the test program as
  // it was. The child leaves through _exit, which skips the exit handlers inherited from the
  // parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (agent_setup) kova_agent::keep_frame_memory();
    constexpr std::size_t kHuge = 2u << 20;
    const long before = anon_huge_kib();
    // Maps 12 MiB so that 8 MiB still fit after the start has been moved up to a 2 MiB boundary,
    // which costs less than 2 MiB.
    void* map = ::mmap(nullptr, 6 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || before < 0) ::_exit(255);
    // Rounds up to the next multiple of 2 MiB: 0x7f0000301000 becomes 0x7f0000400000.
    auto* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
    (void)::madvise(start, 4 * kHuge, MADV_HUGEPAGE);
    // Pages are given out on first use, so the buffer must be written before there is anything to
    // count.
    std::memset(start, 1, 4 * kHuge);
    // The figures are in KiB and a huge page has 2048 of them: a growth of 8192 is 4 pages, the
    // most this buffer can hold and well clear of 255.
    const long after = anon_huge_kib();
    ::_exit(after < 0 ? 255 : static_cast<int>((after - before) / 2048));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

// Memory handed back must stay handed back: with huge pages the kernel
// refills each 2 MiB range that kept one page, long after the trim.
TEST(AgentMemoryTest, NoHugePagesEvenWhereTheyAreAskedFor) {
  // The control run shows that this machine does hand out huge pages when asked. Without that, a
  // zero in the second run would say nothing about the set-up.
  const int control = huge_pages_of_advised_buffer(false);
  if (control == 255) GTEST_SKIP() << "no smaps_rollup here";
  if (control == 0) GTEST_SKIP() << "this machine gives no transparent huge pages";
  EXPECT_EQ(huge_pages_of_advised_buffer(true), 0);
}
#endif

TEST_F(LoopFixture, BusyJobSkipsItsTicks) {
  send(ipc::LeaseGranted{1});
  EXPECT_EQ(runner_.pending(), 1u);  // the layout check, not yet run
  // Several checks come due in these three seconds, but while the first is unfinished no other is
  // queued. Missed ticks are not made up for afterwards: one job follows once the first is done.
  rt_.advance(3s);
  EXPECT_EQ(runner_.pending(), 1u);
  run_jobs();
  rt_.advance(1s);
  EXPECT_EQ(runner_.pending(), 1u);
}

TEST(SlowJobTest, Threshold) {
  // The limit itself is not slow yet; one nanosecond more is.
  EXPECT_FALSE(job_was_slow(500ms));
  EXPECT_TRUE(job_was_slow(500ms + 1ns));
  EXPECT_TRUE(job_was_slow(1s));
  EXPECT_EQ(format_took(1500ms), "1.5s");
  EXPECT_EQ(format_took(501ms), "501ms");
}

// Regressions of the lease rules that go beyond the plain table.

TEST_F(LoopFixture, NewLeaseReleasesKeysHeldForTheOldOne) {
  lease(1);
  // Granting the same lease again is no change, so keys held under it stay down. A different
  // number releases them, but leaves the displays as they are, unlike the end of a lease.
  send(ipc::LeaseGranted{1});
  EXPECT_THAT(platform_->calls_of("release_held_keys"), IsEmpty());
  send(ipc::LeaseGranted{2});
  EXPECT_THAT(platform_->calls_of("release_held_keys"), ElementsAre("release_held_keys"));
  EXPECT_THAT(platform_->calls_of("restore_displays"), IsEmpty());
}

TEST_F(LoopFixture, InputIsLoggedByKindOnly) {
  // The most talkative level, so that each log line written on the way is captured and searched.
  kova_rt::log::init(*kova_rt::log::Filter::parse("trace"));
  lease(1);
  // Makes injection fail, since the failure path is where the event gets logged.
  platform_->set_inject_failure("nope");
  ::testing::internal::CaptureStderr();
  send(ipc::Input{1, {event_bytes(1, "hunter2")}});
  send(ipc::InputBatch{1, {event_bytes(2, "hunter3")}, std::nullopt});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The filter is shared by the whole process and has to be set back for the tests that follow.
  kova_rt::log::init(kova_rt::log::Filter::from_env());
  // "hunter" is common to both texts, so this covers the single input and the batch at once.
  EXPECT_EQ(log.find("hunter"), std::string::npos) << log;
  EXPECT_NE(log.find("input not injected: nope"), std::string::npos) << log;
  EXPECT_NE(log.find("kind=text"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova_agent
