// The desktop of a session: the holder check, the direct queue
// operations, the agent requests and their handoff, the audio lease and the
// microphone count.
#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_host/service/agents.hpp"
#include "kova_host/service/daemon_desktop.hpp"
#include "kova_host/worker/client.hpp"
#include "service_fixture.hpp"

namespace kova_host::service {
namespace {

using kova_session::HostError;
using testing::ServiceFixture;
using namespace std::chrono_literals;

using Kind = HostError::Kind;

class Ports : public ServiceFixture {
 protected:
  std::shared_ptr<DaemonDesktop> services() {
    auto s = make_desktop(hub);
    EXPECT_TRUE(s);
    return s;
  }
  void follow(bool on) {
    hub->set_console_follow(on);
  }
  template <class T>
  kova_rt::JoinHandle<T> start(boost::asio::awaitable<T> task) {
    auto h = rt.spawn(std::move(task));
    rt.run_until_idle();
    return h;
  }
  template <class T>
  T finish(kova_rt::JoinHandle<T>& h) {
    rt.run_until_idle();
    EXPECT_TRUE(h.is_finished());
    return *rt.block_on(h.join());
  }
  // Session `s` listening to the system audio of `a`, which takes the start:
  // the session's queue, or none when the start failed.
  std::optional<kova_session::AudioFeed> listen(TestAgent& a, DaemonDesktop& s) {
    auto on = start(s.set_system_audio(true));
    for (const auto& r : requests(a)) answer(a, r.id, kova_wire::compact::Bytes{});
    auto queue = finish(on);
    if (!queue || !*queue) return std::nullopt;
    return std::move(**queue);
  }
  // The requests queued for `a`, in order.
  static std::vector<msg::Request> requests(TestAgent& a) { return drained<msg::Request>(a); }
  void answer(TestAgent& a, std::uint64_t id, std::expected<kova_wire::compact::Bytes, std::string> r) {
    route(a.id, msg::TaskResult{id, std::move(r)});
  }
  std::size_t pending(const TestAgent& a) {
    auto it = HubTestAccess::agents(*hub).find(a.id);
    return it == HubTestAccess::agents(*hub).end() ? 0 : it->second.pending.size();
  }
  void fill(TestAgent& a) {
    while (send_to_registered(*hub, a.id, msg::Exit{})) {
    }
  }
};

// A viewer's event as it encoded it: seq 3, then a field this host does not
// know.
kova_session::EncodedInputEvent encoded_key_event() { return {0x08, 0x03, 0x78, 0x07}; }

// The batch reaches the holder's agent with the viewer's bytes as they are,
// under the holder's lease; another session's holder takes it only while the
// console may be followed.
TEST_F(Ports, InputBatchCarriesTheViewersBytes) {
  auto a = holder(501);
  auto s = services();
  ASSERT_TRUE(s->try_send_input_batch(7, {encoded_key_event(), {0x08, 0x04}}, kova_session::InputPointer{5, -6, 1, 9}));
  const auto batches = drained<msg::InputBatch>(a);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].lease, lease());
  EXPECT_EQ(batches[0].events, (std::vector<kova_wire::compact::Bytes>{encoded_key_event(), {0x08, 0x04}}));
  EXPECT_EQ(batches[0].pointer, (msg::PointerPosition{5, -6, 1}));

  auto b = add_agent(testing::session_of(502));
  const auto old_lease = lease();
  observe(testing::session_of(502));
  route(a.id, msg::LeaseEnded{old_lease});
  drain(b);
  auto refused = s->try_send_input_batch(7, {encoded_key_event()}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NoConsoleUser);
  follow(true);
  ASSERT_TRUE(s->try_send_input_batch(7, {encoded_key_event()}, std::nullopt));
  EXPECT_EQ(drained<msg::InputBatch>(b).size(), 1u);
}

// The hub binds its open desktops to the new holder when the console changes
// hands, also a desktop whose opening reached the hub only after the
// change: the next input and the next request of each go to the new
// holder's agent alone. A desktop that is destroyed is no longer kept.
TEST_F(Ports, AConsoleChangeRebindsTheOpenDesktops) {
  follow(true);
  auto a = holder(501);
  auto early = services();
  auto gone = services();
  rt.run_until_idle();
  auto b = add_agent(testing::session_of(502));
  const auto old_lease = lease();
  observe(testing::session_of(502));
  // Opened while nobody holds the console (the session's view made it a
  // moment before); the hub hears of it only after the grant.
  ASSERT_FALSE(console_holder(*hub));
  auto late = std::make_shared<DaemonDesktop>(hub, testing::session_of(501), hub->next_id());
  hub->apply_console_event(arbiter::event::LeaseEnded{a.id, old_lease});
  rt.run_until_idle();
  ASSERT_NE(lease(), old_lease);
  EXPECT_EQ(HubTestAccess::desktops(*hub).size(), 3u);
  drain(a);
  drain(b);

  for (auto* desktop : {early.get(), late.get()}) {
    ASSERT_TRUE(desktop->try_send_input_batch(7, {encoded_key_event()}, std::nullopt));
    EXPECT_TRUE(drain(a).empty());
    const auto batches = drained<msg::InputBatch>(b);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].lease, lease());
    auto shot = start(desktop->take_screenshot(1));
    EXPECT_TRUE(drain(a).empty());
    const auto asked = requests(b);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].lease, lease());
    answer(b, asked[0].id, kova_wire::compact::Bytes{4});
    EXPECT_TRUE(finish(shot));
  }

  gone.reset();
  rt.run_until_idle();
  EXPECT_EQ(HubTestAccess::desktops(*hub).size(), 2u);
}

TEST_F(Ports, HolderCheckFollowsTheConsoleOnlyWhenAllowed) {
  auto a = holder(501);
  auto s = services();
  const float voice[] = {0.25f, -1.5f};
  ASSERT_TRUE(s->voice_playback(voice));
  const auto first = drained<msg::VoiceOut>(a);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].lease, lease());
  EXPECT_EQ(first[0].samples, (std::vector<std::int16_t>{8191, -32767}));

  auto b = add_agent(testing::session_of(502));
  const auto old_lease = lease();
  observe(testing::session_of(502));
  route(a.id, msg::LeaseEnded{old_lease});
  drain(b);
  ASSERT_NE(lease(), old_lease);
  auto refused = s->voice_playback(voice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NoConsoleUser);
  EXPECT_TRUE(drain(b).empty());

  follow(true);
  ASSERT_TRUE(s->voice_playback(voice));
  const auto played = drained<msg::VoiceOut>(b);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].lease, lease());

  observe(std::nullopt);
  rt.advance(1h);
  EXPECT_FALSE(make_desktop(hub));
}

TEST_F(Ports, FullQueueIsBusyAtOnceWhileTheWaitingBatchGetsThrough) {
  auto a = add_agent(testing::session_of(501), 0, 4);
  observe(testing::session_of(501));
  drain(a);
  auto s = services();
  fill(a);
  const float voice[] = {0.5f};
  for (auto r : {s->try_send_input_batch(1, {encoded_key_event()}, kova_session::InputPointer{1, 2, 0, 9}),
                 s->voice_playback(voice)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Busy);
  }
  auto h = start(s->send_input_batch(1, {encoded_key_event()}, std::nullopt));
  EXPECT_FALSE(h.is_finished());
  (void)a.queue->try_recv();
  EXPECT_TRUE(finish(h));
  const auto batches = drained<msg::InputBatch>(a);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(batches[0].pointer);
  // The releases arrive in the agent's own form, byte for byte: nothing
  // decoded and encoded again (which would drop the field this host does
  // not know).
  EXPECT_EQ(batches[0].events, std::vector<kova_wire::compact::Bytes>{encoded_key_event()});
}

TEST_F(Ports, VoiceSamplesAreClampedAndTruncated) {
  auto a = holder();
  auto s = services();
  const float samples[] = {2.0f, -2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f};
  ASSERT_TRUE(s->voice_playback(samples));
  const auto out = drained<msg::VoiceOut>(a);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].samples, (std::vector<std::int16_t>{32767, -32767, 16383, 0, -16383}));
}

TEST_F(Ports, HostCommandsAreRefusedOrEncodedAgain) {
  struct Case {
    const char* name;
    std::function<void(kova::v1::HostCommand&)> set;
    const char* refusal;
  };
  const char* curtain = "privacy curtain not offered until its probe passes (host.md §8)";
  const std::vector<Case> cases = {
      {"empty", [](auto&) {}, "empty command"},
      {"secure attention", [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_SECURE_ATTENTION); },
       "Ctrl+Alt+Del is Windows-only"},
      {"privacy off", [](auto& c) { c.set_privacy_mode(false); }, curtain},
      {"privacy on", [](auto& c) { c.set_privacy_mode(true); }, curtain},
      {"block input", [](auto& c) { c.set_block_input(true); }, curtain},
      {"elevate", [](auto& c) { c.mutable_elevate(); }, "no elevation on macOS"},
      {"switch user", [](auto& c) { c.set_switch_user_session(3); }, "v1 hosts serve the console only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova::v1::HostCommand command;
    command.set_id(9);
    c.set(command);
    auto r = encode_host_command(command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("unsupported: ") + c.refusal);
  }
  kova::v1::HostCommand password;
  password.set_type_os_password("pw");
  EXPECT_EQ(encode_host_command(password), (kova_wire::compact::Bytes{0x2a, 2, 'p', 'w'}));
  kova::v1::HostCommand restart;
  restart.set_id(7);
  restart.set_power(kova::v1::PowerAction::POWER_ACTION_RESTART);
  EXPECT_EQ(encode_host_command(restart), (kova_wire::compact::Bytes{0x08, 7, 0x10, 3}));

  // A refused command reaches nobody, not even the holder check.
  auto s = std::make_shared<DaemonDesktop>(hub, testing::session_of(1), 1);
  kova::v1::HostCommand empty;
  auto refused = rt.block_on(s->host_command(empty));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Unsupported);
}

TEST_F(Ports, RequestsWaitForTheirAnswerOrTheirDeadline) {
  auto a = holder();
  auto s = services();
  // Answered: a screenshot gets its bytes, a failure text comes back as is.
  auto shot = start(s->take_screenshot(2));
  auto sent = requests(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lease, lease());
  EXPECT_EQ(std::get<msg::Screenshot>(sent[0].request).display, 2u);
  auto clip = start(s->read_clipboard({'t', 'x'}));
  auto second = requests(a);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].id, sent[0].id);
  answer(a, second[0].id, std::unexpected(std::string("no display")));
  answer(a, sent[0].id, kova_wire::compact::Bytes{1, 2, 3});
  auto image = finish(shot);
  ASSERT_TRUE(image);
  EXPECT_EQ(**image, (std::vector<std::uint8_t>{1, 2, 3}));
  auto failed = finish(clip);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "no display");

  // Unanswered: the clipboard gives up after 5 s, the screenshot after 10 s,
  // and neither leaves its slot behind.
  const auto t0 = rt.clock().now();
  auto late_clip = start(s->read_clipboard({'t'}));
  auto late_shot = start(s->take_screenshot(1));
  EXPECT_EQ(requests(a).size(), 2u);
  rt.advance(5s);
  ASSERT_TRUE(late_clip.is_finished());
  EXPECT_FALSE(late_shot.is_finished());
  EXPECT_EQ(finish(late_clip).error().kind(), Kind::TimedOut);
  rt.advance(5s);
  EXPECT_EQ(finish(late_shot).error().kind(), Kind::TimedOut);
  EXPECT_EQ(rt.clock().now() - t0, 10s);
  EXPECT_EQ(pending(a), 0u);

  // The agent goes away while a write waits.
  auto write = start(s->write_clipboard({{"text/plain", std::make_shared<const std::vector<std::uint8_t>>(2, 'x')}}));
  const auto writes = requests(a);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::get<msg::WriteClipboard>(writes[0].request).items.at(0).data, (kova_wire::compact::Bytes{'x', 'x'}));
  HubTestAccess::agents(*hub).erase(a.id);
  HubTestAccess::publish_directory(*hub);
  EXPECT_EQ(finish(write).error().kind(), Kind::NoConsoleUser);
}

TEST_F(Ports, FullQueueRequestIsBusyAndLeavesNothing) {
  auto a = add_agent(testing::session_of(501), 0, 2);
  observe(testing::session_of(501));
  drain(a);
  auto s = services();
  fill(a);
  kova::v1::SetDisplayMode mode;
  auto r = rt.block_on(s->set_display_mode(mode));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Busy);
  EXPECT_EQ(pending(a), 0u);
}

TEST_F(Ports, SystemAudioIsSwitchedByTheFirstAndLastListener) {
  auto a = holder();
  auto one = services();
  auto two = services();
  auto on1 = start(one->set_system_audio(true));
  auto sent = requests(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<msg::SystemAudio>(sent[0].request).on);
  answer(a, sent[0].id, kova_wire::compact::Bytes{});
  auto queue1 = finish(on1);
  ASSERT_TRUE(queue1 && *queue1);
  auto queue2 = rt.block_on(two->set_system_audio(true));
  ASSERT_TRUE(queue2 && *queue2);
  EXPECT_TRUE(requests(a).empty());

  // Both queues get the captured block.
  route(a.id, msg::SystemAudioChunk{77, 2, {0.25f, 0.5f}});
  rt.run_until_idle();
  for (auto* q : {&**queue1, &**queue2}) {
    auto block = q->try_recv();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->capture_us, 77u);
    EXPECT_EQ(block->channels, 2);
    ASSERT_TRUE(block->samples);
    EXPECT_EQ(*block->samples, (std::vector<float>{0.25f, 0.5f}));
  }

  ASSERT_TRUE(rt.block_on(one->set_system_audio(false)));
  EXPECT_TRUE(requests(a).empty());
  // The last listener leaves by going away: the clean-up switches capture off.
  two.reset();
  rt.run_until_idle();
  auto off = requests(a);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_FALSE(std::get<msg::SystemAudio>(off[0].request).on);
  answer(a, off[0].id, kova_wire::compact::Bytes{});
  rt.run_until_idle();
  EXPECT_TRUE(HubTestAccess::audio_leases(*hub).leases.empty());
}

// Every listening session gets the captured block itself: one copy of its
// samples, however many sessions listen, for system audio and microphone.
TEST_F(Ports, ListeningSessionsShareEachCapturedBlock) {
  auto a = holder();
  std::vector<std::shared_ptr<DaemonDesktop>> sessions{services(), services(), services()};
  std::vector<kova_session::AudioFeed> audio;
  std::vector<kova_session::AudioFeed> voice;
  for (auto& s : sessions) {
    auto queue = listen(a, *s);
    ASSERT_TRUE(queue);
    audio.push_back(std::move(*queue));
    auto feed = rt.block_on(s->voice_capture(true));
    ASSERT_TRUE(feed && *feed);
    voice.push_back(std::move(**feed));
  }
  route(a.id, msg::SystemAudioChunk{9, 2, std::vector<float>(960, 0.125f)});
  auto mic = std::make_shared<const std::vector<float>>(480, -0.25f);
  (void)HubTestAccess::microphone(*hub).send(kova_session::AudioBlock{mic, 1, 9});
  rt.run_until_idle();
  const std::vector<float>* system_samples = nullptr;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    auto block = audio[i].try_recv();
    ASSERT_TRUE(block && block->samples);
    if (!system_samples) system_samples = block->samples.get();
    EXPECT_EQ(block->samples.get(), system_samples);
    EXPECT_EQ(block->samples->size(), 960u);
    auto chunk = voice[i].try_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples, mic);
  }
}

TEST_F(Ports, SystemAudioGivesUpOnAFullQueueAfterTwoWindows) {
  auto a = add_agent(testing::session_of(501), 0, 2);
  observe(testing::session_of(501));
  drain(a);
  auto s = services();
  fill(a);
  const auto t0 = rt.clock().now();
  auto r = rt.block_on(s->set_system_audio(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TimedOut);
  const auto took = rt.clock().now() - t0;
  EXPECT_GE(took, 24s);
  EXPECT_LT(took, 24s + 50ms);
  EXPECT_TRUE(HubTestAccess::audio_leases(*hub).leases.empty());
}

TEST_F(Ports, AudioFailureEndsOnlyThatAgentsQueues) {
  auto a = holder();
  auto s = services();
  auto queue = listen(a, *s);
  ASSERT_TRUE(queue);
  (void)HubTestAccess::audio_failures(*hub).send(AudioFailure{a.id + 100, "elsewhere"});
  rt.run_until_idle();
  EXPECT_EQ(queue->try_recv().error(), kova_rt::RecvError::Empty);
  (void)HubTestAccess::audio_failures(*hub).send(AudioFailure{a.id, "device lost"});
  rt.run_until_idle();
  EXPECT_EQ(queue->try_recv().error(), kova_rt::RecvError::Closed);
}

TEST_F(Ports, MicrophoneCountsSessionsAndRecoversFromAFailedStart) {
  auto a = add_agent(testing::session_of(501), 0, 3);
  observe(testing::session_of(501));
  drain(a);
  auto one = services();
  auto two = services();
  // A switch-on that cannot be queued counts nobody.
  fill(a);
  auto busy = rt.block_on(one->voice_capture(true));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::Busy);
  EXPECT_EQ(hub->microphone_users(), 0u);
  drain(a);

  auto q1 = rt.block_on(one->voice_capture(true));
  auto again = rt.block_on(one->voice_capture(true));
  auto q2 = rt.block_on(two->voice_capture(true));
  ASSERT_TRUE(q1 && again && q2);
  EXPECT_EQ(hub->microphone_users(), 2u);
  auto ons = drained<msg::Microphone>(a);
  ASSERT_EQ(ons.size(), 1u);
  EXPECT_TRUE(ons[0].on);

  ASSERT_TRUE(rt.block_on(one->voice_capture(false)));
  EXPECT_TRUE(drain(a).empty());
  two.reset();  // the drop counts as off, on the hub's strand
  rt.run_until_idle();
  auto offs = drained<msg::Microphone>(a);
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_FALSE(offs[0].on);
  EXPECT_EQ(hub->microphone_users(), 0u);
  ASSERT_TRUE(rt.block_on(one->voice_capture(false)));
  EXPECT_EQ(hub->microphone_users(), 0u);
}

// The session's voice feed is the microphone's: its blocks arrive as they
// were captured, and off releases the microphone.
TEST_F(Ports, VoiceCaptureFeedsTheMicrophonesBlocks) {
  auto a = holder();
  auto s = services();
  auto feed = rt.block_on(s->voice_capture(true));
  ASSERT_TRUE(feed && *feed);
  EXPECT_EQ(hub->microphone_users(), 1u);
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{0.25f, -0.5f});
  (void)HubTestAccess::microphone(*hub).send(kova_session::AudioBlock{samples, 1, 77});
  rt.run_until_idle();
  auto chunk = (*feed)->try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk->samples, *samples);
  EXPECT_EQ(chunk->channels, 1u);
  EXPECT_EQ(chunk->capture_us, 77u);

  auto off = rt.block_on(s->voice_capture(false));
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(hub->microphone_users(), 0u);
}

// The session's queue carries the captured blocks; off releases the lease
// and leaves the queue to the session, which drops it.
TEST_F(Ports, TheSessionsAudioQueueCarriesCapturedBlocks) {
  auto a = holder();
  auto s = services();
  auto queue = listen(a, *s);
  ASSERT_TRUE(queue);
  route(a.id, msg::SystemAudioChunk{5, 1, {0.5f}});
  rt.run_until_idle();
  auto block = queue->try_recv();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->capture_us, 5u);
  auto off = start(s->set_system_audio(false));
  answer(a, requests(a).at(0).id, kova_wire::compact::Bytes{});
  auto released = finish(off);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
}

TEST_F(Ports, WorkerLinkOfTheSessionsUser) {
  holder(501);
  auto s = services();
  EXPECT_FALSE(s->worker_client());
  EXPECT_FALSE(s->worker_link());
  HubTestAccess::worker_links(*hub)[502] = WorkerLink{"/run/w-502.sock", {}};
  HubTestAccess::worker_links(*hub)[501] = WorkerLink{"/run/w-501.sock", {}};
  HubTestAccess::publish_directory(*hub);
  auto worker = s->worker_client();
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->socket_path(), "/run/w-501.sock");
  EXPECT_TRUE(s->worker_link());
}

TEST_F(Ports, DroppingIdleServicesSendsNothing) {
  auto a = holder();
  services().reset();
  rt.run_until_idle();
  EXPECT_TRUE(drain(a).empty());
}

}  // namespace
}  // namespace kova_host::service
