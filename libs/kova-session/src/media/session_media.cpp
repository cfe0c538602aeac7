/*
 * Brings a session's video streams and audio into line with its settings and with the displays the
 * viewer asks for. The apply functions work on the shared SessionMedia: they compare what is
 * wanted with what runs or is starting, then call the display controller, the flow or the audio
 * tasks. Audio starts and stops are spawned tasks that each join the one before, so capture is
 * switched in the order requested. A start reports back through a post that carries its request
 * number.
 */
#include "kova_session/media/session_media.hpp"

#include <algorithm>
#include <utility>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/host_message.kova.hpp"

namespace kova_session {

// A setting of 0 means 60; other values are held to 5 to 240. The viewer can only lower that, and
// not by a request under 10: settings 120 with viewer 5 gives 10, while settings 5 with viewer 30
// stays 5. A viewer value of 0 sets no limit.
std::uint32_t frame_rate_cap(std::uint32_t settings_max_fps, std::uint32_t viewer_max_fps) {
  const std::uint32_t base = settings_max_fps == 0 ? 60 : std::clamp<std::uint32_t>(settings_max_fps, 5, 240);
  if (viewer_max_fps == 0) return base;
  return std::min(base, std::max<std::uint32_t>(viewer_max_fps, 10));
}

bool low_cpu_wanted(const SessionMedia& s) { return s.settings.low_cpu() || (s.host_low_cpu && s.host_low_cpu()); }

// Viewers with the quality levels feature send an explicit flag; for others the low quality preset
// stands in for it.
bool low_latency_wanted(const kova::v1::SessionSettings& settings, const FeatureMap& features) {
  if (has_feature(features, kFeatureQualityLevels)) return settings.low_latency();
  return settings.quality() == kova::v1::QualityPreset::QUALITY_PRESET_LOW;
}

namespace {

// last_task is the tail of the audio chain. The task passed in takes over the previous handle and
// joins it before it touches capture, and its own handle becomes the new tail.
void spawn_audio_task(SessionMedia& s, boost::asio::awaitable<void> task, const char* name) {
  s.audio.last_task = kova_rt::spawn(s.executor, std::move(task), name);
}

void apply_adaptive_modes(SessionMedia& s) {
  if (!s.display_service || !s.displays) return;
  const HostDisplayLayout layout = s.display_service->current_layout();
  struct Switch {
    std::uint32_t display;
    std::uint8_t stream;
    bool tiles;
  };
  // Switches are gathered first and made after the loop, so set_mode can't disturb the stream
  // table while it is being walked.
  std::vector<Switch> switches;
  for (std::size_t i = 0; i < s.streams.entries.size(); ++i) {
    const auto& e = s.streams.entries[i];
    // A stream that is already changing or starting is left alone, so no second switch is stacked
    // on the first.
    if (e.change_pending || s.streams.start_pending(e.display)) continue;
    const Switch current{e.display, e.stream, e.tiles};
    PixelSize size;
    if (const HostDisplay* d = layout.find(current.display); d && d->current_mode) size = *d->current_mode;
    if (s.displays->tiles_fit(s, size.width, size.height)) continue;
    const ModeChoice pick = s.displays->choose_mode(s, size.width, size.height);
    if (pick.tiles != current.tiles) switches.push_back({current.display, current.stream, pick.tiles});
  }
  for (const auto& sw : switches) s.displays->set_mode(s, sw.display, sw.stream, sw.tiles, layout);
}

void apply_audio(SessionMedia& s) {
  const bool wanted = s.settings.audio() && s.permissions.audio && has_feature(s.features, kFeatureAudioOut);
  if (s.audio.sender || s.audio.pending_start) {
    // A running sender or a start under way: only turning audio off matters;
    // a pending start answers through the inbox.
    if (!wanted) stop_session_audio(s);
    return;
  }
  if (!wanted) return;
  // The number travels with the answer, which lets a late reply to an earlier start be told from
  // the current one.
  const std::uint32_t request = ++s.audio.start_counter;
  s.audio.pending_start = request;
  spawn_audio_task(s,
                   desktop_task(
                       desktop_user(s),
                       [&](Desktop& d) {
                         return audio_start_task(d, s.post_audio_started, request, std::move(s.audio.last_task));
                       },
                       [&] {
                         return audio_start_without_desktop(s.post_audio_started, request,
                                                            std::move(s.audio.last_task));
                       }),
                   "audio-start");
}

}  // namespace

void apply_session_settings(SessionMedia& s) {
  const std::uint32_t cap = frame_rate_cap(s.settings.max_fps(), s.viewer_max_fps);
  const bool low = low_latency_wanted(s.settings, s.features);
  if (s.flow) {
    s.flow->set_frame_rate(cap);
    s.flow->set_priority_mode(low);
  }
  if (s.displays) {
    s.displays->update_video_load(s);
    s.displays->update_video_target(s);
  }
  for (auto& e : s.streams.entries) {
    // Tile streams are passed over, and a video stream gets the command only when its value
    // changes, so applying the same settings again sends nothing here.
    if (e.tiles || e.low_latency == low) continue;
    e.low_latency = low;
    send_stream_command(e, stream_command::LowLatency{low});
  }
  if (has_feature(s.features, kFeatureAdaptiveDisplay)) apply_adaptive_modes(s);
  apply_audio(s);
}

void apply_display_selection(SessionMedia& s, std::span<const std::uint32_t> requested) {
  const HostDisplayLayout layout = s.display_service ? s.display_service->current_layout() : HostDisplayLayout{};
  std::vector<std::uint32_t> selection;
  // An empty request means the primary display, or the first one listed if none is marked primary.
  // With no displays the selection stays empty.
  if (requested.empty()) {
    const auto primary =
        std::find_if(layout.displays.begin(), layout.displays.end(), [](const HostDisplay& d) { return d.primary; });
    if (primary != layout.displays.end()) {
      selection.push_back(primary->id);
    } else if (!layout.displays.empty()) {
      selection.push_back(layout.displays.front().id);
    }
  } else {
    for (const std::uint32_t id : requested) {
      if (!layout.find(id)) continue;
      // Only adjacent repeats are dropped: a list like 7, 3, 7 stays as asked.
      if (!selection.empty() && selection.back() == id) continue;
      selection.push_back(id);
    }
    // Without the multi-display feature only the first valid display is kept and the viewer is
    // warned: a request for 7, 3 shows just 7.
    if (selection.size() > 1 && !has_feature(s.features, kFeatureMultiDisplay)) {
      selection.resize(1);
      kova::v1::Notice notice;
      notice.set_level(kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING);
      kova::v1::LocalizedText text;
      text.set_code("host.single_display_only");
      notice.set_text(std::move(text));
      kova::v1::HostMessage m;
      m.set_notice(std::move(notice));
      queue_host_message(s.outbound, std::move(m));
    }
  }
  const auto selected = [&](std::uint32_t id) { return std::find(selection.begin(), selection.end(), id) != selection.end(); };

  if (s.displays) {
    // Collected first: stopping a stream changes the table and the list.
    std::vector<std::uint32_t> stop;
    for (const auto& e : s.streams.entries) {
      if (!selected(e.display)) stop.push_back(e.display);
    }
    for (const auto& p : s.streams.pending_starts) {
      if (!selected(p.display) && std::find(stop.begin(), stop.end(), p.display) == stop.end()) {
        stop.push_back(p.display);
      }
    }
    for (const std::uint32_t id : stop) s.displays->stop_stream(s, id);
    for (const std::uint32_t id : selection) {
      // A display that already has a stream or a pending start keeps it; this also covers an id
      // that appears twice in the selection.
      if (s.streams.find(id) || s.streams.start_pending(id)) continue;
      s.displays->run_display_stream(s, id, layout, std::nullopt);
    }
  }

  s.wanted_displays = selection;
  // A new selection resets the restart counts of all displays, while restart records survive for
  // the displays still selected.
  s.restart_counts.clear();
  std::erase_if(s.restart_records, [&](const auto& r) { return !selected(r.first); });
  if (s.store_inherited_selection) s.store_inherited_selection(selection);

  if (s.displays) {
    s.displays->update_video_load(s);
    s.displays->update_video_target(s);
    s.displays->sync_streams(s, layout);
  }
}

void stop_session_audio(SessionMedia& s) {
  // Moves the counter past a start still under way, so its answer no longer carries the current
  // number.
  s.audio.start_counter += 1;
  const bool was_pending = s.audio.pending_start.has_value();
  s.audio.pending_start.reset();
  std::optional<AudioSender> sender = std::exchange(s.audio.sender, std::nullopt);
  if (sender) {
    sender->task.abort();
    // The viewer hears of a stop only if the sender had announced the stream; otherwise there is
    // nothing for it to end.
    if (sender->started->load()) {
      kova::v1::AudioStreamStop stop;
      stop.set_stream(0);
      kova::v1::HostMessage m;
      m.set_audio_stop(std::move(stop));
      queue_host_message(s.outbound, std::move(m));
    }
  }
  // A pending start needs the stop task too, since it may yet turn capture on. The stop joins it
  // first and so has the last word.
  if (sender || was_pending) {
    spawn_audio_task(
        s,
        desktop_task(
            desktop_user(s), [&](Desktop& d) { return audio_stop_task(d, std::move(s.audio.last_task)); },
            [&] { return audio_stop_without_desktop(std::move(s.audio.last_task)); }),
        "audio-stop");
  }
  // The sender's handle goes here; its task finishes its cancellation alone.
}

DesktopUser desktop_user(const SessionMedia& s) { return s.desktop ? s.desktop->user() : DesktopUser(); }

boost::asio::awaitable<void> audio_start_task(Desktop& host, AudioStartedPost post,
                                              std::uint32_t request, kova_rt::JoinHandle<void> previous) {
  (void)co_await previous.join();
  std::expected<std::optional<AudioFeed>, HostError> outcome = co_await host.set_system_audio(true);
  // Read before outcome is moved into the post, because the cleanup below still needs it.
  const bool on = outcome.has_value();
  const bool taken = post && post(AudioCaptureStarted{request, std::move(outcome)});
  // If nobody takes the answer, nobody would own the running capture, so it is switched off again.
  if (!taken && on) (void)co_await host.set_system_audio(false);
}

// With no desktop the request still gets an answer, a NoConsoleUser error, and still waits its
// turn in the chain.
boost::asio::awaitable<void> audio_start_without_desktop(AudioStartedPost post, std::uint32_t request,
                                                         kova_rt::JoinHandle<void> previous) {
  (void)co_await previous.join();
  std::expected<std::optional<AudioFeed>, HostError> outcome =
      std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  if (post) (void)post(AudioCaptureStarted{request, std::move(outcome)});
}

boost::asio::awaitable<void> audio_stop_task(Desktop& host, kova_rt::JoinHandle<void> previous) {
  (void)co_await previous.join();
  (void)co_await host.set_system_audio(false);
}

// There is no capture to switch here; joining keeps later tasks behind the earlier ones.
boost::asio::awaitable<void> audio_stop_without_desktop(kova_rt::JoinHandle<void> previous) {
  (void)co_await previous.join();
}

}  // namespace kova_session
