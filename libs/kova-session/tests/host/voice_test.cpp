// Voice calls, host side, through the session loop on
// the manual clock: the call state and its publication, the microphone
// permission switch, the microphone stream, the playout task and the end of
// a call.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_flow/audio_writer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/session_voice.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/audio_records.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace voice_test {

using namespace std::chrono_literals;
using Case = kova::v1::HostMessage::MsgCase;

// Runs a real Session and its main loop over a fake link, media flow and desktop, with the test
// holding the other end of each queue. The helpers that feed the session end in run_until_idle, so
// its state can be read directly after they return. The runtime is declared first because
// everything below it uses its executor or clock.
struct VoiceLoop {
  kova_rt::TestRuntime rt;
  // These ends are optional because the queues are made as pairs in the constructor body, after
  // the members have been initialised.
  std::optional<OutboundReceiver> out;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::optional<ControlQueueSender> control_tx;
  std::optional<SessionCommandSender> commands_tx;
  std::optional<ActivityReceiver> activity;
  std::optional<kova_rt::mpsc::Sender<MicChunk>> mic_tx;  // the voice port's channel, for stale chunks
  std::unique_ptr<Session> s;
  std::shared_ptr<SessionVoice> voice;
  kova_rt::JoinHandle<void> loop;

  // With microphone_in_force false the peer is still granted the microphone, but it is off among
  // the permissions in force. That is the starting point for a call that has to switch it on.
  explicit VoiceLoop(bool microphone_in_force = true, std::function<void(Session&)> setup = {}) {
    auto [tx, rx] = make_outbound_queue();
    out.emplace(std::move(rx));
    s = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    // The fake desktop shares the session's clock, so the times it notes on played blocks move
    // with rt.advance.
    host->clock = &rt.clock();
    s->ports.link = link;
    s->media.flow = flow;
    s->media.desktop = kova_test::session_desktop(host);
    s->peer.auth_method = static_cast<std::int32_t>(kova::v1::AuthMethod::AUTH_METHOD_APPROVAL);
    s->peer.granted = testing::all_permissions();
    s->media.permissions = testing::all_permissions();
    s->media.permissions.microphone = microphone_in_force;
    for (std::int32_t f = 1; f <= 48; ++f) s->media.features[f] = 1;
    auto [ctx, crx] = make_control_queue();
    control_tx.emplace(std::move(ctx));
    s->sources.control.emplace(std::move(crx));
    auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
    commands_tx.emplace(std::move(htx));
    s->sources.host_commands.emplace(std::move(hrx));
    auto [atx, arx] = kova_rt::mpsc::unbounded_channel<SessionActivity>();
    s->ports.activity.emplace(std::move(atx));
    activity.emplace(std::move(arx));
    auto [mtx, mrx] = kova_rt::mpsc::channel<MicChunk>(kMicQueue);
    // The sender is copied here before the original moves into SessionVoice below. Both feed the
    // same receiver, which lets a test slip in chunks that did not come from the capture task.
    mic_tx.emplace(mtx);
    s->sources.mic.emplace(std::move(mrx));
    voice = std::make_shared<SessionVoice>(*s, std::move(mtx));
    s->ports.voice = voice;
    // Runs once everything is wired but before the loop is spawned, so a test can change the
    // session without the loop having seen the earlier state.
    if (setup) setup(*s);
    loop = spawn_session_main_loop(*s);
    rt.run_until_idle();
  }
  ~VoiceLoop() {
    // The loop works on *s, so it is aborted and the runtime drained while the session still
    // exists. The feature tasks are shut down last, when the loop can no longer start new ones.
    loop.abort();
    rt.run_until_idle();
    rt.block_on(s->feature_tasks.shutdown());
  }

  void viewer(std::function<void(kova::v1::VoiceCall&)> f) {
    kova::v1::ViewerMessage m;
    f(*m.mutable_voice());
    (void)control_tx->try_send(ControlItem(std::move(m)));
    rt.run_until_idle();
  }
  void host_says(SessionCommand c) {
    (void)commands_tx->try_send(std::move(c));
    rt.run_until_idle();
  }
  // The viewer rings, the person at the Mac accepts.
  void ring_and_accept() {
    // The request takes the call to state 2 and the answer to state 4.
    viewer([](auto& v) { v.set_request(true); });
    host_says(CommandAnswerVoice{true});
  }
  void hang_up() { viewer([](auto& v) { v.set_hang_up(true); }); }
  // `ms` of a mono tone from the Mac's microphone.
  void speak(int ms, std::uint64_t capture_us = 0) {
    // 48 samples per millisecond is 48 kHz mono, so 40 ms makes 1920 samples.
    auto samples = std::make_shared<std::vector<float>>(static_cast<std::size_t>(ms) * 48);
    for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
    // The desktop has a microphone feed only while a capture runs, so a call must be up. A failed
    // ASSERT here leaves this helper, not the test that called it.
    ASSERT_TRUE(host->microphone);
    (void)host->microphone->try_send(AudioBlock{samples, 1, capture_us});
    rt.run_until_idle();
  }
  // Drains the queue, so each call returns what was sent since the one before. Stats messages are
  // left out to keep the exact counts in the tests independent of them.
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> v;
    while (auto m = out->try_recv()) {
      if (m->msg_case() != Case::kStats) v.push_back(std::move(*m));
    }
    return v;
  }
  std::vector<Case> sent_cases() {
    std::vector<Case> v;
    for (const auto& m : sent()) v.push_back(m.msg_case());
    return v;
  }
  // Also a drain: activities of other kinds are taken off the queue and lost, so a test cannot
  // look for them afterwards.
  std::vector<std::int32_t> call_activities() {
    std::vector<std::int32_t> v;
    while (auto a = activity->try_recv()) {
      if (auto* c = std::get_if<activity::Call>(&*a)) v.push_back(c->state);
    }
    return v;
  }
  // Unlike sent(), this reads the link's whole record without clearing it, so the result grows
  // over the test. Datagrams that do not parse or belong to another stream are skipped.
  std::vector<kova_flow::Audio> voice_datagrams() const {
    std::vector<kova_flow::Audio> v;
    for (const auto& d : link->sent) {
      auto p = kova_flow::parse_datagram(d);
      if (!p) continue;
      if (auto* a = std::get_if<kova_flow::Audio>(&*p); a && a->stream == kVoiceStream) v.push_back(*a);
    }
    return v;
  }
};

TEST(VoiceCall, StateChangesArePublishedOnceEach) {
  VoiceLoop f;
  f.viewer([](auto& v) { v.set_request(true); });
  f.viewer([](auto& v) { v.set_request(true); });  // already pending: nothing
  f.host_says(CommandAnswerVoice{true});
  f.hang_up();
  f.hang_up();  // no call: the state stays 1, nothing is posted
  // One entry for each real change: 2 for the first request, 4 for the accept, 1 for the first
  // hang-up. The repeated request and the second hang-up add nothing.
  EXPECT_EQ(f.call_activities(), (std::vector<std::int32_t>{2, 4, 1}));
  EXPECT_EQ(f.s->call.state(), 1);
}

TEST(VoiceCall, JoinedKovaSessionEntryKeepsTheStateAndItsTime) {
  kova_rt::TestRuntime table_rt;  // the table's own clock
  auto kept = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  auto table = KovaSessionTable::create(kept, table_rt.clock(), 300s, kova_trust::system_random_source());
  KovaJoin j;
  j.viewer_name = "Ann";
  j.viewer_identity = std::make_shared<const Bytes>(Bytes(8, 1));
  j.host_identity = {0, 0, 0, 42};
  j.kova_id.fill(3);
  j.connection.fill(4);
  j.inbox = [](JoinedEvent) { return true; };
  j.executor = table_rt.executor();
  auto joined = table->join(std::move(j));
  ASSERT_TRUE(joined);
  // Subscribing after the join keeps the join itself out of this queue, so the first change read
  // below is the one caused by the call.
  auto changes = table->subscribe();
  // Copied out now because *joined is moved into the session by the setup function.
  const KovaSessionHandle handle = joined->handle;
  // Moves the table's clock away from the time of the join. A stamp left over from the join, or
  // taken from the session loop's separate clock, would then not match wall_ms.
  table_rt.clock().advance(2s);
  const std::int64_t wall_ms = unix_ms(table_rt.clock().wall_now());

  VoiceLoop f(true, [&](Session& s) {
    s.kova.join(std::move(*joined), table);
  });
  f.viewer([](auto& v) { v.set_request(true); });
  std::optional<std::int64_t> changed;
  CallState call{};
  table->with_entry(handle, [&](KovaSessionEntry& e) {
    changed = e.call_changed_unix_ms;
    call = e.call;
  });
  EXPECT_EQ(call, CallState::CALL_STATE_RINGING_HOST);
  EXPECT_EQ(changed, wall_ms);
  auto change = changes.try_recv();
  ASSERT_TRUE(change);
  auto* summary = std::get_if<KovaSessionChanged>(&*change);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->summary.call, CallState::CALL_STATE_RINGING_HOST);
  f.host_says(CommandAnswerVoice{false});
  table->with_entry(handle, [&](KovaSessionEntry& e) { call = e.call; });
  EXPECT_EQ(call, CallState::CALL_STATE_NONE);
  // The session leaves the table while both still exist, and the table's runtime is then run to
  // finish whatever that left on its executor.
  f.s->kova.leave();
  table_rt.run_until_idle();
}

TEST(VoiceCall, MicrophoneSwitchedOnForTheCallAndOffAtItsEnd) {
  VoiceLoop f(false);
  f.ring_and_accept();
  auto out = f.sent();
  // Two messages in a fixed order: the accept, then the permission change that follows from it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].voice().accept());
  EXPECT_EQ(out[1].permissions().reason().code(), "host.voice_accepted");
  EXPECT_TRUE(out[1].permissions().now().microphone());
  EXPECT_TRUE(f.s->permissions().microphone);
  // The session's own permissions and the shared cell are checked separately, since both have to
  // follow the switch in each direction.
  EXPECT_TRUE(f.s->permission_cell()->get().microphone);
  EXPECT_EQ(f.s->call.state(), 4);
  f.hang_up();
  out = f.sent();
  // Only the permission change is sent. No microphone chunk was ever delivered, so no stream was
  // announced and there is none to stop.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].permissions().reason().code(), "host.voice_ended");
  EXPECT_FALSE(out[0].permissions().now().microphone());
  EXPECT_FALSE(f.s->permissions().microphone);
  EXPECT_FALSE(f.s->permission_cell()->get().microphone);

  // Already in force: neither message.
  VoiceLoop g(true);
  g.ring_and_accept();
  g.hang_up();
  EXPECT_EQ(g.sent_cases(), std::vector<Case>{Case::kVoice});
  EXPECT_TRUE(g.s->permissions().microphone);
}

TEST(VoiceCall, MicrophoneStreamAnnouncedOnceSentOnStream64AndStopped) {
  VoiceLoop f;
  // Read before the call because the stream takes the current value and the counter then moves on:
  // the announcement below carries epoch while the counter stands at epoch + 1.
  const std::uint32_t epoch = f.s->media.audio.epochs;
  f.ring_and_accept();
  (void)f.sent();
  EXPECT_EQ(f.host->voice_capture_calls, std::vector<bool>{true});
  EXPECT_TRUE(f.voice->has_microphone_stream());
  EXPECT_EQ(f.s->media.audio.epochs, epoch + 1);
  // Starting the capture does not announce the stream; the first chunk does. That is why the queue
  // was emptied just before this.
  f.speak(40, 1'000);
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto& start = out[0].audio_start();
  EXPECT_EQ(start.stream(), 64u);
  EXPECT_EQ(start.sample_rate(), 48'000u);
  EXPECT_EQ(start.channels(), 1u);
  EXPECT_EQ(start.frame_ms(), 20u);
  EXPECT_EQ(start.epoch(), epoch);
  EXPECT_EQ(start.pre_skip_samples(), 312u);
  f.speak(40, 41'000);
  EXPECT_TRUE(f.sent().empty());  // one announcement only
  const auto audio = f.voice_datagrams();
  // Two runs of 40 ms make four frames, with counters 0 to 3 running on across both runs.
  ASSERT_EQ(audio.size(), 4u);  // 80 ms in 20 ms frames
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].epoch, epoch);
    EXPECT_EQ(audio[i].duration_ms, 20u);
    EXPECT_EQ(audio[i].flags & kova_flow::datagram_flags::kAudioVoice, kova_flow::datagram_flags::kAudioVoice);
    EXPECT_EQ(audio[i].counter, i);
  }
  EXPECT_EQ(audio[0].capture_us, 1'000u);

  f.hang_up();
  out = f.sent();
  // Here audio did flow and was announced, so the hang-up sends a stop, in contrast to a call that
  // ends before its first chunk.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].audio_stop().stream(), 64u);
  EXPECT_EQ(f.host->voice_capture_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.voice->has_microphone_stream());
  EXPECT_EQ(f.s->call.state(), 1);
}

TEST(VoiceCall, CallWhileSystemAudioStreamsHasPlayoutOnly) {
  // System audio may be running already or merely waiting to start. Both must keep the call from
  // opening a microphone stream, while the viewer's voice is still played.
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    VoiceLoop f(true, [&](Session& s) {
      if (pending) {
        s.media.audio.pending_start = 1;
      } else {
        s.media.audio.sender.emplace();
      }
    });
    f.ring_and_accept();
    EXPECT_TRUE(f.voice->playout());
    EXPECT_FALSE(f.voice->has_microphone_stream());
    EXPECT_TRUE(f.host->voice_capture_calls.empty());
    f.hang_up();
    // Ending the call must not send a stop, as the audio stream in place belongs to the system
    // audio and not to the call.
    for (const auto c : f.sent_cases()) EXPECT_NE(c, Case::kAudioStop);
    EXPECT_TRUE(f.host->voice_capture_calls.empty());
    // Clears what the setup function put in by hand, so the fixture is torn down without a system
    // audio stream.
    f.s->media.audio.sender.reset();
    f.s->media.audio.pending_start.reset();
  }
}

TEST(VoiceCall, EndWithoutAChunkSendsNoStopAndOneEmptyBlock) {
  VoiceLoop f;
  f.ring_and_accept();
  (void)f.sent();
  // Gives the playout time to play some blocks, so the count taken next is that of a running
  // playout.
  f.rt.advance(30ms);
  const std::size_t blocks = f.host->played_count();
  f.hang_up();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.host->voice_capture_calls, (std::vector<bool>{true, false}));
  const auto played = f.host->played();
  // The hang-up adds exactly one block, and it has no samples. At one block every 10 ms, a playout
  // still running would add about ten more during the 100 ms below.
  ASSERT_EQ(played.size(), blocks + 1);
  EXPECT_TRUE(played.back().samples.empty());
  f.rt.advance(100ms);  // the playout has ended
  EXPECT_EQ(f.host->played_count(), blocks + 1);
}

TEST(VoiceCall, EndCallWithoutACallLeavesStateOneAndEmptiesAPlayout) {
  VoiceLoop f;
  // Runs end_call on the session's strand, where the loop's own work runs. The voice is passed as
  // a parameter and not captured: a coroutine keeps its parameters in its frame, while the lambda
  // object is a temporary that is gone before the body runs.
  const auto end_on_strand = [&] {
    auto h = kova_rt::spawn(
        f.s->strand,
        [](SessionVoice& v) -> boost::asio::awaitable<void> {
          v.end_call();
          co_return;
        }(*f.voice),
        "end");
    f.rt.run_until_idle();
  };
  end_on_strand();
  EXPECT_EQ(f.s->call.state(), 1);
  EXPECT_EQ(f.host->played_count(), 0u);  // no playout, no block
  EXPECT_TRUE(f.call_activities().empty());
  f.ring_and_accept();
  // Puts only the state back and leaves the playout running. The empty block expected below shows
  // that end_call goes by the playout that exists and not by the call state.
  f.s->call.set(1);  // as if the state had gone back without the media
  const std::size_t blocks = f.host->played_count();
  end_on_strand();
  EXPECT_EQ(f.s->call.state(), 1);
  ASSERT_EQ(f.host->played_count(), blocks + 1);
  EXPECT_TRUE(f.host->played().back().samples.empty());
}

TEST(VoicePlayoutTask, ZerosEveryTenMillisecondsWithoutDatagrams) {
  VoiceLoop f;
  f.ring_and_accept();
  f.rt.advance(100ms);
  const auto played = f.host->played();
  ASSERT_GE(played.size(), 10u);
  for (std::size_t i = 0; i < played.size(); ++i) {
    // 480 samples are 10 ms at 48 kHz mono, the same as the gap checked between blocks, so the
    // silence has neither holes nor overlaps.
    EXPECT_EQ(played[i].samples.size(), 480u);
    for (const float x : played[i].samples) ASSERT_EQ(x, 0.0f);
    if (i > 0) {
      EXPECT_EQ(played[i].at - played[i - 1].at, 10ms);
    }
  }
}

// The viewer's voice, as its sender puts it on the wire.
struct ViewerVoice {
  kova_audio::AudioSender sender = *kova_audio::opus_encoder_new(
      {.sample_rate = 48'000, .bitrate = 32'000, .channels = 1, .stream = 64, .frame_ms = 20, .voice = true});
  // Counts samples across calls to next(), so the tone keeps its phase from one frame to the next
  // instead of jumping at each boundary.
  std::size_t n = 0;
  std::vector<std::vector<std::uint8_t>> next(std::uint64_t capture_us) {
    // 960 samples are one 20 ms frame at 48 kHz. A packet the datagram writer gives no result for
    // is left out.
    std::vector<float> pcm(960);
    for (auto& x : pcm) x = 0.4f * static_cast<float>(std::sin(0.06 * static_cast<double>(n++)));
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : sender.send_audio_packet(pcm, capture_us)) {
      if (auto d = kova_flow::write_audio_datagram(audio_record(p), 1'200)) out.push_back(std::move(*d));
    }
    return out;
  }
};

TEST(VoicePlayoutTask, ViewerVoiceIsPlayedAndAPlaybackErrorStopsOnlyThePlayout) {
  // Sets the log level here so that the warning counted below is written whatever the environment
  // says; init_from_env puts the usual setting back.
  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));
  VoiceLoop f;
  ViewerVoice v;
  // Before the call the viewer's voice is dropped.
  for (const auto& d : v.next(0)) f.link->push_datagram(d);
  f.rt.run_until_idle();
  f.ring_and_accept();
  // Thirty frames of 20 ms, 600 ms of voice, with the clock moved one frame after each so that the
  // playout keeps pace with the arrivals.
  for (int i = 1; i <= 30; ++i) {
    for (const auto& d : v.next(static_cast<std::uint64_t>(i) * 20'000)) f.link->push_datagram(d);
    f.rt.advance(20ms);
  }
  const auto played = f.host->played();
  bool sound = false;
  for (const auto& b : played) {
    // Compares with a small threshold and not with the tone itself, because Opus is lossy and the
    // playout also plays silence.
    for (const float x : b.samples) sound |= std::abs(x) > 0.01f;
  }
  EXPECT_TRUE(sound);

  ::testing::internal::CaptureStderr();
  // The playout meets this error at its next block. Clearing it afterwards matters: a playout that
  // had merely paused would play again in the second 50 ms and raise the count.
  f.host->playback_answer = [] { return HostError(HostError::Kind::NoConsoleUser); };
  f.rt.advance(50ms);
  f.host->playback_answer = nullptr;
  f.rt.advance(50ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init_from_env();
  EXPECT_EQ(f.host->played_count(), played.size() + 0);  // nothing taken after the error
  std::size_t warnings = 0;
  // The first search wants the full text with its reason, the later ones just the beginning, so a
  // second warning with a different reason would be counted too.
  for (std::size_t at = log.find("voice playback stopped: no console user session"); at != std::string::npos;
       at = log.find("voice playback stopped", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_EQ(f.s->call.state(), 4);  // the call goes on
  // Datagrams still reach the buffer.
  const auto before = f.voice->playout()->with_buffer([](kova_audio::JitterBuffer& b) { return b.stored_packets(); });
  for (const auto& d : v.next(31 * 20'000)) f.link->push_datagram(d);
  f.rt.run_until_idle();
  const auto after = f.voice->playout()->with_buffer([](kova_audio::JitterBuffer& b) { return b.stored_packets(); });
  // The session loop fills the buffer, not the playout task. With the playout ended nothing takes
  // packets out, so a new datagram has to raise the count.
  EXPECT_GT(after, before);
}

TEST(VoiceCall, StaleMicrophoneChunksAreDropped) {
  VoiceLoop f;
  f.ring_and_accept();
  // Each microphone stream has its own lease. This one belongs to the first call, whose chunks may
  // still be queued when the second call begins.
  const std::uint32_t old_lease = f.voice->epoch();
  f.hang_up();
  f.ring_and_accept();
  (void)f.sent();
  EXPECT_NE(f.voice->epoch(), old_lease);
  const auto speech = std::make_shared<const std::vector<float>>(960, 0.2f);
  (void)f.mic_tx->try_send(MicChunk{64, old_lease, AudioBlock{speech, 1, 0}});
  f.rt.run_until_idle();
  // Neither an announcement nor a datagram may come of it, although the stream number is right and
  // a call is up.
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.voice_datagrams().empty());
  (void)f.mic_tx->try_send(MicChunk{64, f.voice->epoch(), AudioBlock{speech, 1, 0}});
  f.rt.run_until_idle();
  // The same samples under the current lease are accepted, which shows that the lease alone
  // decided the drop above.
  EXPECT_EQ(f.sent_cases(), std::vector<Case>{Case::kAudioStart});
}

// The capture hands on the microphone's blocks as they came, tagged with the
// call's stream and lease: the samples are the block's own, not a copy.
TEST(VoiceCaptureTask, ChunksCarryTheMicrophonesBlocks) {
  // Runs the capture task by itself, without a session, so the chunks can be read straight from
  // its channel.
  kova_rt::TestRuntime rt;
  kova_test::FakeDesktop host;
  auto [tx, rx] = kova_rt::mpsc::channel<MicChunk>(kMicQueue);
  auto task = rt.spawn(run_voice_capture(host, std::move(tx), 7));
  rt.run_until_idle();
  ASSERT_TRUE(host.microphone);
  const auto samples = std::make_shared<const std::vector<float>>(480, 0.5f);
  (void)host.microphone->try_send(AudioBlock{samples, 1, 1'000});
  (void)host.microphone->try_send(AudioBlock{nullptr, 1, 2'000});  // no samples: skipped
  rt.run_until_idle();
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->stream, kVoiceStream);
  EXPECT_EQ(chunk->lease, 7u);
  // Compares the shared pointers, not the sample values, so a copy with equal contents would fail.
  EXPECT_EQ(chunk->block.samples, samples);
  EXPECT_EQ(chunk->block.capture_us, 1'000u);
  // The block without samples was sent second and must leave no chunk behind, not even an empty
  // one.
  EXPECT_FALSE(rx.try_recv());
  host.microphone.reset();  // the microphone's feed ends, and so does the capture
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace voice_test
}  // namespace kova_session
