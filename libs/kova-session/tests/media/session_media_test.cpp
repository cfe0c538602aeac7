/*
 * Drives the session's settings, audio and display selection functions against fakes and checks
 * what reaches the host, the viewer and the display streams. A test sets fields of SessionMedia
 * directly, calls one of the functions, and then reads the call logs of the fakes or drains the
 * outbound queue. Stream commands and viewer messages can be read straight after the call, while
 * audio starts and stops run as tasks and show up only once the test runtime has run until idle. A
 * fixture carries its state from one call to the next, which some tests use to check that a
 * repeated call does nothing more.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/host_message.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_test/fake_host.hpp"

namespace kova_session {
namespace {

kova_session::PendingDisplayStart pending_start(std::uint32_t display) {
  kova_session::PendingDisplayStart p;
  p.display = display;
  return p;
}

using kova::v1::QualityPreset;

// A SessionMedia wired to fakes that the test shares with it, so their logs stay readable after a
// call. The callbacks set in the constructor capture this, so a fixture has to stay where it was
// built.
struct MediaFixture {
  kova_rt::TestRuntime rt;
  std::optional<OutboundReceiver> outbound_rx;
  std::optional<SessionMedia> m;
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::shared_ptr<kova_test::FakeDisplayService> display = std::make_shared<kova_test::FakeDisplayService>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<kova_test::FakeDisplayStreams> streams = std::make_shared<kova_test::FakeDisplayStreams>();
  std::vector<AudioCaptureStarted> started;
  bool inbox_open = true;
  std::vector<std::vector<std::uint32_t>> stored_selections;

  MediaFixture() {
    auto [tx, rx] = make_outbound_queue();
    outbound_rx.emplace(std::move(rx));
    m.emplace(std::move(tx), rt.executor());
    m->desktop = kova_test::session_desktop(host);
    m->display_service = display;
    m->flow = flow;
    m->displays = streams;
    m->post_audio_started = [this](AudioCaptureStarted s) {
      // A false return says that nobody took the outcome; the start task then has to turn capture
      // off again by itself.
      if (!inbox_open) return false;
      started.push_back(std::move(s));
      return true;
    };
    m->store_inherited_selection = [this](std::span<const std::uint32_t> sel) {
      stored_selections.emplace_back(sel.begin(), sel.end());
    };
  }
  // The session goes first, while the runtime, the fakes and the vectors used by the callbacks
  // still exist. Running until idle afterwards lets tasks that the reset made ready finish before
  // those members are destroyed.
  ~MediaFixture() {
    m.reset();
    rt.run_until_idle();
  }

  // Takes the messages out of the queue, so a second call returns only what was sent since the
  // first.
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> out;
    while (auto msg = outbound_rx->try_recv()) out.push_back(std::move(*msg));
    return out;
  }
  // Adds a running stream without going through a start. Its stream number is the display id cut
  // to eight bits, the same number for the small ids used here. With `commands` the caller gets
  // the receiving end of the stream's channel; without it the entry has no channel at all. Use the
  // returned reference before adding another stream, as it points into the container that grows.
  DisplayStreamEntry& add_stream(std::uint32_t display, bool tiles, bool low_latency,
                                 std::optional<kova_rt::mpsc::Receiver<DisplayStreamCommand>>* commands = nullptr) {
    DisplayStreamEntry e;
    e.display = display;
    e.stream = static_cast<std::uint8_t>(display);
    e.tiles = tiles;
    e.low_latency = low_latency;
    if (commands) {
      auto [tx, rx] = kova_rt::mpsc::unbounded_channel<DisplayStreamCommand>();
      e.commands.emplace(std::move(tx));
      commands->emplace(std::move(rx));
    }
    m->streams.entries.push_back(std::move(e));
    return m->streams.entries.back();
  }
};

// Empties the channel without waiting, so a later drain shows only newer commands.
std::vector<DisplayStreamCommand> drain(kova_rt::mpsc::Receiver<DisplayStreamCommand>& rx) {
  std::vector<DisplayStreamCommand> out;
  while (auto c = rx.try_recv()) out.push_back(*c);
  return out;
}

// A setting of 0 means the default of 60, and other settings are clamped to 5 through 240. A
// viewer report of 0 sets no limit; otherwise the lower figure wins, but a report counts as at
// least 10. So a setting of 30 with a report of 4 gives 10, and 120 with 90 gives 90.
TEST(SessionSettings, FrameRateCapFromSettingsAndViewerReport) {
  struct Case {
    std::uint32_t max_fps, viewer, cap;
  };
  const std::vector<Case> cases = {
      {0, 0, 60}, {3, 0, 5}, {500, 0, 240}, {30, 4, 10}, {30, 100, 30}, {0, 200, 60}, {120, 90, 90},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    f.m->settings.set_max_fps(c.max_fps);
    f.m->viewer_max_fps = c.viewer;
    apply_session_settings(*f.m);
    // Comparing the whole list also checks that one apply sets the cap exactly once.
    EXPECT_EQ(f.flow->frame_rate_caps, std::vector<std::uint32_t>{c.cap}) << c.max_fps << "/" << c.viewer;
  }
}

// Without the quality levels feature the preset decides and the low latency setting is ignored:
// LOW turns it on even with the setting off, MEDIUM leaves it off even with the setting on. With
// the feature the setting alone decides, whatever the preset.
TEST(SessionSettings, LowLatencyFollowsQualityLevelsFeature) {
  struct Case {
    QualityPreset quality;
    bool quality_levels, low_latency, want;
  };
  const std::vector<Case> cases = {
      {QualityPreset::QUALITY_PRESET_LOW, false, false, true},
      {QualityPreset::QUALITY_PRESET_MEDIUM, false, true, false},
      {QualityPreset::QUALITY_PRESET_LOW, true, false, false},
      {QualityPreset::QUALITY_PRESET_BEST, true, true, true},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    f.m->settings.set_quality(c.quality);
    f.m->settings.set_low_latency(c.low_latency);
    if (c.quality_levels) f.m->features[kFeatureQualityLevels] = 1;
    apply_session_settings(*f.m);
    EXPECT_EQ(f.flow->low_latency, std::vector<bool>{c.want});
  }
}

TEST(SessionSettings, LowLatencyCommandGoesOnlyToVideoStreamsThatDiffer) {
  MediaFixture f;
  std::optional<kova_rt::mpsc::Receiver<DisplayStreamCommand>> video, tiles, already;
  f.add_stream(1, false, false, &video);
  f.add_stream(2, true, false, &tiles);
  f.add_stream(3, false, true, &already);
  f.add_stream(4, false, false);  // no channel: the command is dropped
  // The quality levels feature is not set here, so the LOW preset is what asks for low latency.
  f.m->settings.set_quality(QualityPreset::QUALITY_PRESET_LOW);
  apply_session_settings(*f.m);
  EXPECT_EQ(drain(*video), std::vector<DisplayStreamCommand>{stream_command::LowLatency{true}});
  EXPECT_TRUE(drain(*tiles).empty());
  EXPECT_TRUE(drain(*already).empty());
  EXPECT_TRUE(f.m->streams.entries[0].low_latency);
  EXPECT_FALSE(f.m->streams.entries[1].low_latency);
  // The entry takes the new value even though no command could be delivered to it.
  EXPECT_TRUE(f.m->streams.entries[3].low_latency);
  EXPECT_EQ(f.streams->calls, (std::vector<std::string>{"load", "target"}));

  // The entries already hold the new value from the first call, so no stream differs and no
  // command is repeated.
  apply_session_settings(*f.m);  // the same settings again
  EXPECT_TRUE(drain(*video).empty());
}

// Of the five streams only 1, 2 and 5 are settled: 3 has a change pending and 4 has a pending
// start, so both are passed over. Stream 1 is video with a real width and moves to tiles. Stream 2
// is tiles without a known size, counted as 0 x 0, and moves to video. Stream 5 also gets video as
// the answer, but is video already, so no call is made.
TEST(SessionSettings, AdaptiveDisplaySwitchesModesOfSettledStreams) {
  MediaFixture f;
  f.display->layout.displays = {{1, true, PixelSize{1920, 1080}}, {2, false, std::nullopt}, {3, false, PixelSize{800, 600}}};
  f.add_stream(1, false, false);
  f.add_stream(2, true, false);
  f.add_stream(3, false, false).change_pending = true;
  f.add_stream(4, false, false);
  f.m->streams.pending_starts.push_back(pending_start(4));
  f.add_stream(5, false, false);  // gone from the layout: size 0 x 0
  f.streams->picks_tiles = [](std::uint32_t w, std::uint32_t) { return w > 0; };

  apply_session_settings(*f.m);  // without the feature: modes stay
  EXPECT_EQ(f.display->layout_requests, 0);

  // Drops the load and target calls of the first apply, so that the list below belongs to the
  // second one alone.
  f.streams->calls.clear();
  f.m->features[kFeatureAdaptiveDisplay] = 1;
  apply_session_settings(*f.m);
  EXPECT_EQ(f.streams->calls, (std::vector<std::string>{"load", "target", "mode 1 tiles", "mode 2 video"}));
  // One size for each settled stream, in entry order: 1, 2 and 5. The list was not cleared, so it
  // also shows that the first apply looked at no sizes.
  EXPECT_EQ(f.streams->sizes, (std::vector<PixelSize>{{1920, 1080}, {0, 0}, {0, 0}}));

  // Streams whose size fits tiles keep their mode.
  MediaFixture g;
  g.m->features[kFeatureAdaptiveDisplay] = 1;
  g.display->layout = f.display->layout;
  g.add_stream(1, false, false);
  g.streams->fits = [](std::uint32_t, std::uint32_t) { return true; };
  // This answer alone would move the video stream to tiles; the fitting size is what prevents it.
  g.streams->picks_tiles = [](std::uint32_t, std::uint32_t) { return true; };
  apply_session_settings(*g.m);
  EXPECT_EQ(g.streams->calls, (std::vector<std::string>{"load", "target"}));
}

// Grants the permission and the feature whatever `on` is, leaving the setting as the only
// condition that can hold audio back.
void want_audio(SessionMedia& m, bool on) {
  m.settings.set_audio(on);
  m.permissions.audio = true;
  m.features[kFeatureAudioOut] = 1;
}

TEST(SessionSettings, AudioStartsOnlyWhenWantedPermittedAndNegotiated) {
  struct Case {
    bool setting, permitted, negotiated, starts;
  };
  const std::vector<Case> cases = {
      {true, true, true, true}, {false, true, true, false}, {true, false, true, false}, {true, true, false, false}};
  for (const auto& c : cases) {
    MediaFixture f;
    f.m->settings.set_audio(c.setting);
    f.m->permissions.audio = c.permitted;
    if (c.negotiated) f.m->features[kFeatureAudioOut] = 1;
    apply_session_settings(*f.m);
    f.rt.run_until_idle();
    if (c.starts) {
      // The start stays pending after its outcome was posted, because the fixture only records
      // outcomes and never hands them back to the session.
      EXPECT_EQ(f.m->audio.pending_start, std::optional<std::uint32_t>(1));
      EXPECT_EQ(f.host->audio_calls, std::vector<bool>{true});
      ASSERT_EQ(f.started.size(), 1u);
      EXPECT_EQ(f.started[0].request, 1u);
      EXPECT_TRUE(f.started[0].outcome.has_value());
    } else {
      EXPECT_FALSE(f.m->audio.pending_start);
      EXPECT_TRUE(f.host->audio_calls.empty());
    }
  }
}

// Host audio calls must not overlap. With hold_audio the fake logs a call when it begins but does
// not complete it until release_audio, which makes it visible that the stop is queued behind the
// unfinished start.
TEST(SessionSettings, AudioOffWhileAStartIsPendingStopsAfterTheStart) {
  MediaFixture f;
  f.host->hold_audio = true;
  want_audio(*f.m, true);
  apply_session_settings(*f.m);
  apply_session_settings(*f.m);  // pending: no second start
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->audio_calls, std::vector<bool>{true});

  f.m->settings.set_audio(false);
  apply_session_settings(*f.m);
  EXPECT_FALSE(f.m->audio.pending_start);
  // The start took number 1 and the stop advanced the counter as well.
  EXPECT_EQ(f.m->audio.start_counter, 2u);
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->audio_calls, std::vector<bool>{true});  // the stop waits for the start

  f.host->release_audio();
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{true, false}));
  // The stop is held like the start was, so it needs a release of its own.
  f.host->release_audio();
  f.rt.run_until_idle();
  EXPECT_TRUE(f.sent().empty());  // no sender had announced a stream
}

// With the inbox closed, capture that did start would be left running with no owner, so it is
// stopped at once. A start that failed left nothing running: its error is posted as the outcome
// and no stop follows.
TEST(SessionSettings, AudioStartOutcomeWithoutAnInboxTurnsCaptureOffAgain) {
  MediaFixture f;
  f.inbox_open = false;
  want_audio(*f.m, true);
  apply_session_settings(*f.m);
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{true, false}));

  MediaFixture g;
  g.host->audio_error = HostError(HostError::Kind::Busy);
  want_audio(*g.m, true);
  apply_session_settings(*g.m);
  g.rt.run_until_idle();
  ASSERT_EQ(g.started.size(), 1u);
  EXPECT_EQ(g.started[0].outcome.error().display(), "busy");
  EXPECT_EQ(g.host->audio_calls, std::vector<bool>{true});
}

// A sender task that waits until cancelled and says when its frame is gone.
boost::asio::awaitable<void> idle_sender(std::shared_ptr<bool> ended, kova_rt::mpsc::Receiver<int> never) {
  struct Mark {
    std::shared_ptr<bool> ended;
    ~Mark() { *ended = true; }
  } mark{std::move(ended)};
  (void)co_await never.recv();
}

// The viewer hears of a stop only if the sender had set its started flag, while the host is told
// to stop for any sender or pending start. Each case stops twice, and the second call must add
// neither a message nor a host call.
TEST(StopSessionAudio, TellsTheViewerOnlyOfAnnouncedStreamsAndChainsOneStopTask) {
  struct Case {
    const char* name;
    bool sender, started, pending;
    bool audio_stop, host_stop;
  };
  const std::vector<Case> cases = {
      {"announced sender", true, true, false, true, true},
      {"unannounced sender", true, false, false, false, true},
      {"pending start only", false, false, true, false, true},
      {"nothing running", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    // The sending end has to stay alive through the case; if it were dropped, the channel would
    // close and the sender task would end without being cancelled.
    auto [never_tx, never_rx] = kova_rt::mpsc::unbounded_channel<int>();
    auto ended = std::make_shared<bool>(false);
    if (c.sender) {
      AudioSender s;
      s.stream = 9;
      s.started->store(c.started);
      s.task = f.rt.spawn(idle_sender(ended, std::move(never_rx)));
      f.m->audio.sender.emplace(std::move(s));
    }
    if (c.pending) f.m->audio.pending_start = 1;
    f.m->audio.start_counter = 1;
    // Lets the sender task reach its wait. Cancelled before its first step, it would never have
    // built its mark and `ended` would stay false.
    f.rt.run_until_idle();

    stop_session_audio(*f.m);
    stop_session_audio(*f.m);  // finds nothing left to stop
    f.rt.run_until_idle();

    EXPECT_FALSE(f.m->audio.sender) << c.name;
    EXPECT_FALSE(f.m->audio.pending_start) << c.name;
    // Each stop advances the counter, even with nothing to stop, so two calls take it from 1 to 3.
    EXPECT_EQ(f.m->audio.start_counter, 3u) << c.name;
    EXPECT_EQ(*ended, c.sender) << c.name;
    const auto msgs = f.sent();
    EXPECT_EQ(msgs.size(), c.audio_stop ? 1u : 0u) << c.name;
    if (c.audio_stop && !msgs.empty()) {
      EXPECT_TRUE(msgs[0].has_audio_stop()) << c.name;
      // The message carries stream 0, not the 9 of the sender.
      EXPECT_EQ(msgs[0].audio_stop().stream(), 0u) << c.name;
    }
    EXPECT_EQ(f.host->audio_calls, c.host_stop ? std::vector<bool>{false} : std::vector<bool>{}) << c.name;
  }
}

// A stop, a start and another stop are requested before the host has completed any of them. Each
// pass of the loop releases one call and must find exactly one more logged, so the calls run one
// at a time and none is merged or overtakes another.
TEST(StopSessionAudio, StopsReachTheHostInTheOrderMade) {
  MediaFixture f;
  f.host->hold_audio = true;
  f.m->audio.pending_start = 1;
  stop_session_audio(*f.m);
  want_audio(*f.m, true);
  apply_session_settings(*f.m);  // a new start, queued behind the stop
  stop_session_audio(*f.m);
  for (int i = 0; i < 3; ++i) {
    f.rt.run_until_idle();
    EXPECT_EQ(f.host->audio_calls.size(), static_cast<std::size_t>(i + 1));
    f.host->release_audio();
  }
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{false, true, false}));
}

// One selection request with the state before it and the expected effects. The layout entries give
// id, whether primary, and size; `running` and `pending` are display ids of streams and of starts
// not yet finished.
struct SelectionCase {
  const char* name;
  std::vector<HostDisplay> layout;
  bool multi_display;
  std::vector<std::uint32_t> running;
  std::vector<std::uint32_t> pending;
  std::vector<std::uint32_t> request;
  std::vector<std::string> calls;  // before "load", "target", "sync"
  std::vector<std::uint32_t> wanted;
  bool notice;
};

// Stops come before runs, and displays already running or pending are left alone. Unknown ids are
// dropped before the single display limit applies, so {9, 10} ends with nothing selected, no
// notice and no fall back to the primary. Without the feature {7, 7, 3} first becomes {7, 3} and
// is then cut to {7}, which is what causes the notice. In {7, 3, 7} the repeat stays in the wanted
// list, yet display 7 is started once.
TEST(DisplaySelection, SelectsStopsAndStartsByTheRequestAndLayout) {
  const std::vector<HostDisplay> two = {{1, false, std::nullopt}, {2, true, std::nullopt}};
  const std::vector<HostDisplay> no_primary = {{5, false, std::nullopt}, {6, false, std::nullopt}};
  const std::vector<HostDisplay> three = {{7, true, std::nullopt}, {3, false, std::nullopt}, {4, false, std::nullopt}};
  const std::vector<SelectionCase> cases = {
      {"empty request takes the primary", two, false, {1}, {}, {}, {"stop 1", "run 2"}, {2}, false},
      {"empty request without a primary takes the first", no_primary, false, {}, {}, {}, {"run 5"}, {5}, false},
      {"empty layout stops everything", {}, true, {1}, {2}, {}, {"stop 1", "stop 2"}, {}, false},
      {"adjacent repeats dropped", three, true, {}, {}, {7, 7, 3}, {"run 7", "run 3"}, {7, 3}, false},
      {"one display without the feature", three, false, {}, {}, {7, 7, 3}, {"run 7"}, {7}, true},
      {"non-adjacent repeats kept", three, true, {}, {}, {7, 3, 7}, {"run 7", "run 3"}, {7, 3, 7}, false},
      {"unknown displays only", three, false, {7}, {4}, {9, 10}, {"stop 7", "stop 4"}, {}, false},
      {"running and pending kept", three, true, {7, 4}, {3}, {3, 7}, {"stop 4"}, {3, 7}, false},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    f.display->layout.displays = c.layout;
    if (c.multi_display) f.m->features[kFeatureMultiDisplay] = 1;
    for (auto id : c.running) f.add_stream(id, false, false);
    for (auto id : c.pending) f.m->streams.pending_starts.push_back(pending_start(id));
    // Displays 3 and 4 have restart history in every case. A selection clears all the counts, but
    // keeps the records of displays that are still wanted.
    f.m->restart_counts = {{3, 2}, {4, 1}};
    f.m->restart_records = {{3, {}}, {4, {}}};

    apply_display_selection(*f.m, c.request);

    auto calls = c.calls;
    // These follow in every case, even when the selection ends up empty.
    calls.insert(calls.end(), {"load", "target", "sync"});
    EXPECT_EQ(f.streams->calls, calls) << c.name;
    EXPECT_EQ(f.m->wanted_displays, c.wanted) << c.name;
    // The selection is stored once per request and as finally resolved, not as asked for; an empty
    // one is stored too.
    EXPECT_EQ(f.stored_selections, std::vector<std::vector<std::uint32_t>>{c.wanted}) << c.name;
    EXPECT_TRUE(f.m->restart_counts.empty()) << c.name;
    for (auto id : {3u, 4u}) {
      const bool kept = std::find(c.wanted.begin(), c.wanted.end(), id) != c.wanted.end();
      EXPECT_EQ(f.m->restart_records.contains(id), kept) << c.name << " " << id;
    }
    const auto msgs = f.sent();
    ASSERT_EQ(msgs.size(), c.notice ? 1u : 0u) << c.name;
    if (c.notice) {
      ASSERT_TRUE(msgs[0].has_notice());
      EXPECT_EQ(msgs[0].notice().level(), kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING);
      EXPECT_EQ(msgs[0].notice().text().code(), "host.single_display_only");
      EXPECT_EQ(msgs[0].notice().text().fallback(), "");
    }
  }
}

}  // namespace
}  // namespace kova_session
