// What the session's own tasks report back (the inbox), the host microphone
// of a voice call, and the duties of the 5 ms tick.
#include <algorithm>
#include <cmath>
#include <utility>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include <fmt/format.h>

#include "kova_rt/log.hpp"
#include "kova_session/loop/session.hpp"
#include "session_notice.hpp"

namespace kova_session {

using kova::v1::CloseReason;

namespace {

// The system audio sender's view of the session's data plane.
class PlaneAudioOut final : public AudioOut {
 public:
  // Shares ownership, so the plane stays alive as long as the audio sender holds this object, even
  // after the session drops its own pointer.
  explicit PlaneAudioOut(std::shared_ptr<DataPlane> plane) : plane_(std::move(plane)) {}
  std::optional<kova_flow::RateSnapshot> rate_snapshot() const override { return plane_->rate_snapshot(); }
  void send_audio(const kova_flow::AudioRecord& record) override { plane_->send_audio(record); }

 private:
  std::shared_ptr<DataPlane> plane_;
};

// Largest text format, in bytes, whose content travels inside the clipboard offer itself. Anything
// bigger is announced by type and size alone.
constexpr std::size_t kInlineClipMax = 16'384;
constexpr kova_rt::log::Logger kSessionInboxLog("kova_host::net::session");

// Called once a stream has ended, been restarted or failed for good, and after a chroma switch,
// because those change which video shares the link.
void recompute_video(Session& s) {
  if (!s.media.displays) return;
  s.media.displays->update_video_load(s.media);
  s.media.displays->update_video_target(s.media);
}

bool in_layout(Session& s, std::uint32_t display) {
  return s.media.display_service && s.media.display_service->current_layout().find(display);
}

bool wanted(const Session& s, std::uint32_t display) {
  const auto& w = s.media.wanted_displays;
  return std::find(w.begin(), w.end(), display) != w.end();
}

// Busy and timed out pass; so does a free text that is not a permission
// problem. Everything else stops the display for good.
bool transient(const HostError& e) {
  switch (e.kind()) {
    case HostError::Kind::Busy:
    case HostError::Kind::TimedOut: return true;
    case HostError::Kind::Message: return !e.detail().starts_with("host.permission");
    default: return false;
  }
}

constexpr kova_rt::log::Logger kDisplayRestartLog("kova_session::host::display");
// How long a display must have run since its last successful restart before a new stop counts from
// zero attempts again.
constexpr kova_rt::Duration kRestartCountReset = std::chrono::seconds(30);

// Drops late reports, then picks one of three ways: a lasting error is told to the viewer, a
// display still to be shown is scheduled for restart, and the rest end quietly. A report without a
// stream number skips the check for lateness.
void stream_ended(Session& s, const inbox::DisplayStreamEnded& e) {
  if (e.stream) {
    // A stream that was already replaced or stopped ended late: nothing to
    // restart.
    const auto& entries = s.media.streams.entries;
    const bool current = std::any_of(entries.begin(), entries.end(),
                                     [&](const auto& x) { return x.display == e.display && x.stream == *e.stream; });
    if (!current) return;
    if (s.media.displays) s.media.displays->stream_gone(s.media, e.display, *e.stream);
  }
  const std::string reason = e.error ? e.error->display() : "ended";
  // An end without an error is not final: such a stream goes through the restart check below like
  // one that was busy or timed out.
  const bool final_error = e.error && !transient(*e.error);
  if (final_error) {
    kDisplayRestartLog.warn(fmt::format("capture stopped mid-session: {}", reason),
                            kova_rt::log::kv("display", e.display));
    s.media.restart_records.erase(e.display);
    detail::queue_notice(s, kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING, "host.capture_failed: " + reason);
  } else if (s.permissions().view && wanted(s, e.display) && in_layout(s, e.display)) {
    // The lookup creates the record on the first stop of this display.
    auto& record = s.media.restart_records[e.display];
    const kova_rt::Instant now = s.clock.now();
    // Only a successful restart sets last_restart. After one at 0:00, a stop at 0:10 keeps the
    // attempts and a stop at 0:30 clears them. Failed restarts do not come through here, so they
    // cannot clear the count.
    if (!record.last_restart || now - *record.last_restart >= kRestartCountReset) record.attempts = 0;
    // This mark is how start_result tells the outcome of a restart from that of a first start.
    record.restarting = true;
    kDisplayRestartLog.warn(fmt::format("capture stopped mid-session ({}): restarting", reason),
                            kova_rt::log::kv("display", e.display));
    if (s.media.displays) s.media.displays->schedule_capture_restart(s.media, e.display);
  } else {
    kDisplayRestartLog.info(fmt::format("capture ended ({}); the display is no longer shown", reason),
                            kova_rt::log::kv("display", e.display));
    // Erasing the record also drops the restarting mark, so a later start of this display is
    // treated as a first one.
    s.media.restart_records.erase(e.display);
  }
  recompute_video(s);
}

// The session may have changed while the timer ran, so everything stream_ended relied on, apart
// from the view permission, is looked at again.
void restart_fired(Session& s, std::uint32_t display) {
  // Somebody else has already started the display or is about to; a second start would double the
  // capture.
  if (s.media.streams.find(display) || s.media.streams.start_pending(display)) return;
  if (!s.media.display_service || !s.media.displays) return;
  // One copy of the layout serves the check, the start and the sync, so the three agree even if
  // the displays change meanwhile.
  const HostDisplayLayout layout = s.media.display_service->current_layout();
  if (!wanted(s, display) || !layout.find(display)) {
    s.media.restart_records.erase(display);
    return;
  }
  s.media.displays->run_display_stream(s.media, display, layout, std::nullopt);
  recompute_video(s);
  s.media.displays->sync_streams(s.media, layout);
}

// Settles the pending start first and then handles the outcome. A success closes a running
// restart, a failed restart is scheduled again, and a failed first start is retried or, when no
// retry is granted, reported to the viewer.
void start_result(Session& s, inbox::DisplayStartResult& r) {
  if (s.media.displays) {
    // A started video stream is announced now; frames it sent before that
    // follow.
    if (s.media.displays->start_finished(s.media, r)) {
      if (auto* e = s.media.streams.find_stream(r.stream); e && !e->early_frames.empty()) {
        // The exchange empties the entry's list before the replay, so the loop walks its own
        // vector whatever handle_media_input does to the entry.
        for (auto& f : std::exchange(e->early_frames, {})) handle_media_input(s, MediaInput(std::move(f)));
      }
    }
  } else {
    // No start_finished runs on this path, so the pending start is taken off the list by hand.
    std::erase_if(s.media.streams.pending_starts, [&](const auto& p) { return p.display == r.display; });
  }
  // Looked up only now, because the calls above receive the session's media state and an iterator
  // taken earlier could be stale.
  auto rec = s.media.restart_records.find(r.display);
  if (r.outcome) {
    // Any successful start clears restart_counts. The attempts in restart_records stay, and
    // stream_ended decides later, from last_restart, whether they still count.
    s.media.restart_counts.erase(r.display);
    if (rec != s.media.restart_records.end() && rec->second.restarting) {
      rec->second.restarting = false;
      // Starts the 30 second period that stream_ended measures.
      rec->second.last_restart = s.clock.now();
      s.stats.count_capture_restart();
      kDisplayRestartLog.info("capture restarted after it stopped mid-session", kova_rt::log::kv("display", r.display),
                              kova_rt::log::kv("attempts", rec->second.attempts),
                              kova_rt::log::kv("total", s.stats.capture_restarts()));
    }
    return;
  }
  const std::string reason = r.outcome.error().display();
  if (rec != s.media.restart_records.end() && rec->second.restarting) {
    kDisplayRestartLog.info(fmt::format("capture restart failed ({})", reason), kova_rt::log::kv("display", r.display));
    // The restarting mark stays set, so the next outcome lands in this branch again. The viewer
    // gets no notice from here.
    if (s.media.displays) s.media.displays->schedule_capture_restart(s.media, r.display);
    return;
  }
  // True means a retry has been taken on, so the viewer hears of a failure only when the retry is
  // refused.
  if (s.media.displays && s.media.displays->retry_start(s.media, r.display, r.outcome.error())) return;
  kDisplayRestartLog.warn(fmt::format("capture start failed ({})", reason), kova_rt::log::kv("display", r.display));
  detail::queue_notice(s, kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING, "host.capture_failed: " + reason);
  recompute_video(s);
}

// Uses the stream and tiles the display has now, not those from when the change was asked for. If
// the stream has gone in the meantime, nothing happens.
void mode_result(Session& s, std::uint32_t display) {
  DisplayStreamEntry* e = s.media.streams.find(display);
  if (!e || !s.media.displays || !s.media.display_service) return;
  s.media.displays->set_mode(s.media, display, e->stream, e->tiles, s.media.display_service->current_layout());
}

void audio_started(Session& s, AudioCaptureStarted& a) {
  // An answer to a request that was replaced or withdrawn does not match the pending one and is
  // ignored.
  if (s.media.audio.pending_start != a.request) return;
  s.media.audio.pending_start.reset();
  // Counts answered starts, failed ones included, since the outcome is looked at only on the next
  // line.
  ++s.media.audio.start_counter;
  if (!a.outcome) return;
  std::shared_ptr<AudioOut> out;
  if (s.data) out = std::make_shared<PlaneAudioOut>(s.data);
  // The sender reports its own end through the inbox, where it arrives at audio_stopped. Without a
  // data plane it is given a null output.
  auto sender = start_audio_sender(s.media, std::move(out), std::move(*a.outcome),
                                   post_to<inbox::AudioCaptureStopped>(s.sources.inbox_tx));
  if (!sender) {
    detail::queue_notice(s, kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING, "host.audio_unavailable");
    // Nobody takes the capture that was just turned on: turn it off again,
    // after (and in order with) the start that turned it on.
    s.media.audio.last_task =
        kova_rt::spawn(s.media.executor,
                       desktop_task(
                           desktop_user(s.media),
                           [&](Desktop& d) { return audio_stop_task(d, std::move(s.media.audio.last_task)); },
                           [&] { return audio_stop_without_desktop(std::move(s.media.audio.last_task)); }),
                       "audio-stop");
    return;
  }
  // From here on audio_stopped can match a stop report against this sender's stream.
  s.media.audio.sender = std::move(*sender);
}

void audio_stopped(Session& s, std::uint8_t stream) {
  // A reference into the session's state: do not read the sender through it after the stop below,
  // which may clear it.
  const auto& sender = s.media.audio.sender;
  // A stop reported for an earlier stream must not end the one that replaced it.
  if (!sender || sender->stream != stream) return;
  // The whole stop: the viewer hears the stream end and the capture is
  // released in order with the session's other starts and stops.
  stop_session_audio(s.media);
  detail::queue_notice(s, kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING, "host.audio_stopped");
}

// Turns a read of the host clipboard into an offer to the viewer. The contents are kept on the
// host under the offer's id, and just short texts are sent along at once.
void host_clipboard(Session& s, inbox::HostClipboardRead& r) {
  if (!s.permissions().clipboard) return;
  // Recorded before the checks below, so the file summary is up to date even when no offer goes
  // out.
  if (r.files) s.clipboard.set_file_summary(*r.files);
  // Files alone are offered too; nothing at all is not.
  if (r.formats.empty() && !r.files) return;
  // Without this check, content that came from the viewer and was written to the host clipboard
  // would be read back and offered to the viewer again.
  if (s.clipboard.echoes_own_write(r.formats)) return;
  kova::v1::ClipOffer offer;
  for (const auto& f : r.formats) {
    kova::v1::ClipFormat cf;
    cf.set_mime(f.mime);
    cf.set_size(f.bytes.size());
    // A text/plain of 16,384 bytes goes inline; one of 16,385 bytes, an empty text or an image/png
    // carries type and size alone.
    if (f.mime.starts_with("text/") && !f.bytes.empty() && f.bytes.size() <= kInlineClipMax) {
      cf.set_inline_(std::string(f.bytes.begin(), f.bytes.end()));
    }
    offer.mutable_formats()->push_back(std::move(cf));
  }
  if (r.files) offer.set_files(*r.files);
  // Moves the formats away, so it has to follow the loop that reads them. The id it returns is the
  // one host_format later expects.
  offer.set_id(s.clipboard.keep_host_offer(std::move(r.formats)));
  kova::v1::HostMessage m;
  m.set_clip_offer(std::move(offer));
  s.queue(std::move(m));
}

void viewer_clip_data(Session& s, inbox::ViewerClipData& d) {
  // Data for an unknown or cancelled request is dropped. The completion is tried after each
  // accepted piece, but take_complete_viewer_offer yields nothing while others are still pending.
  if (s.clipboard.take_viewer_data(d.request, std::move(d.bytes))) complete_viewer_offer(s);
}

}  // namespace

// Must run on the session's strand, which is why the handlers touch session state without locks.
// The event is taken by value so that they can move its contents out.
void handle_inbox_event(Session& s, InboxEvent event) {
  kova_rt::assert_on(s.strand);
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, inbox::DisplayStreamEnded>) {
          stream_ended(s, e);
        } else if constexpr (std::is_same_v<E, inbox::RestartTimerFired>) {
          restart_fired(s, e.display);
        } else if constexpr (std::is_same_v<E, inbox::DisplayStartResult>) {
          start_result(s, e);
        } else if constexpr (std::is_same_v<E, inbox::DisplayModeResult>) {
          mode_result(s, e.display);
        } else if constexpr (std::is_same_v<E, inbox::DisplayStateUpdate>) {
          if (auto* entry = s.media.streams.find(e.display); entry && entry->pending_update) {
            send_stream_command(*entry, std::move(*entry->pending_update));
            // A moved-from optional still counts as filled. Without the reset, the next state
            // update would send the emptied command again.
            entry->pending_update.reset();
          }
        } else if constexpr (std::is_same_v<E, AudioCaptureStarted>) {
          audio_started(s, e);
        } else if constexpr (std::is_same_v<E, inbox::AudioCaptureStopped>) {
          audio_stopped(s, e.stream);
        } else if constexpr (std::is_same_v<E, inbox::CommandOutcome>) {
          report_command_outcome(s, e);
        } else if constexpr (std::is_same_v<E, inbox::HostClipboardRead>) {
          host_clipboard(s, e);
        } else if constexpr (std::is_same_v<E, inbox::ViewerClipData>) {
          viewer_clip_data(s, e);
        } else if constexpr (std::is_same_v<E, OpenedKeptTerminal>) {
          // The permission is checked on arrival because it may have been withdrawn while the
          // terminal was being opened.
          if (!s.permissions().terminal || !s.terminals) return;
          s.terminals->start_kept_terminal(e.id, std::move(e.terminal), true, e.opening.room());
        } else if constexpr (std::is_same_v<E, inbox::StreamOpened>) {
          handle_stream_opened(s, std::move(e));
        } else if constexpr (std::is_same_v<E, inbox::ModeSuggestion>) {
          // Acted on with the adaptive display mode; dropped without it.
          kova_rt::assert_on(s.strand);
          handle_mode_suggestion(s.media, s.clock.now(), s.ports.metrics.get(), e);
        } else if constexpr (std::is_same_v<E, inbox::ScreenGoAhead>) {
          // The replaced stream's companion stops first; then the new stream
          // may draw (answered also when no stream matches).
          if (s.media.displays) s.media.displays->stop_companion(s.media, e.display, e.stream);
          (void)e.reply.send(true);
        } else if constexpr (std::is_same_v<E, inbox::KovaSessionEnded>) {
          // The session gives up its membership and its table entry, then records a normal close
          // that cannot be resumed.
          s.kova.leave();
          if (s.ports.table_entry) s.ports.table_entry->remove();
          s.record_close(CloseReason::CLOSE_REASON_NORMAL, "host.session_ended", false, std::nullopt);
        }
      },
      event);
}

void handle_mic_chunk(Session& s, const MicChunk& chunk) {
  kova_rt::assert_on(s.strand);
  // The call's own voice encoder takes the microphone; whether the Mac's
  // system audio is streamed has nothing to do with it.
  VoicePort* voice = s.ports.voice.get();
  // Chunks still under way from an earlier call carry another stream or lease and are dropped
  // here, as is everything while the microphone permission is off.
  if (!s.permissions().microphone || !voice || !chunk.block.samples || chunk.stream != s.call.stream() ||
      !voice->takes_lease(chunk.lease)) {
    return;
  }
  // The start message is queued before the block below is encoded, so the format is announced
  // ahead of the sound. A frame of 20 ms at 48 kHz is 960 samples.
  if (s.call.announce()) {
    kova::v1::AudioStreamStart start;
    start.set_stream(s.call.stream());
    start.set_sample_rate(48'000);
    start.set_channels(1);
    start.set_frame_ms(20);
    start.set_voice(true);
    start.set_epoch(voice->epoch());
    // At 48 kHz, 312 samples are 6.5 ms and 120 samples are 2.5 ms; the larger skip applies while
    // the resampler is in use.
    start.set_pre_skip_samples(voice->resampler_in_use() ? 312 : 120);
    kova::v1::HostMessage m;
    m.set_audio_start(std::move(start));
    s.queue(std::move(m));
  }
  // A block that claims zero channels is treated as mono, which also keeps the divisions below
  // from dividing by zero.
  const std::size_t channels = std::max<std::size_t>(chunk.block.channels, 1);
  const std::vector<float>& samples = *chunk.block.samples;
  // Integer division drops an incomplete last frame: 961 stereo samples give 480 mono ones, and
  // the inner loop never reads past the end.
  std::vector<float> mono(samples.size() / channels);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    // The average rather than the sum keeps the level within the input's range: 0.8 and 0.4 become
    // 0.6.
    mono[i] = sum / static_cast<float>(channels);
  }
  voice->encode_at(mono, chunk.block.capture_us);
}

std::uint64_t chroma_target_bps(std::uint32_t max_kbps, std::optional<FlowTarget> flow_target) {
  const std::optional<std::uint32_t> rate_limit =
      flow_target ? std::optional<std::uint32_t>(flow_target->bps) : std::nullopt;
  // A setting of 0 means no ceiling was chosen: the flow target decides alone, or 8 Mbit/s when
  // there is none yet.
  if (max_kbps == 0) return rate_limit ? *rate_limit : 8'000'000;
  const std::uint64_t k = std::uint64_t{max_kbps} * 1'000;
  // Takes off 160 kbit/s but never more than half: 1,000 kbit/s leaves 840,000 and 200 kbit/s
  // leaves 100,000. The comparison guards the unsigned subtraction against wrapping for small
  // ceilings.
  const std::uint64_t t = std::max<std::uint64_t>(k > 160'000 ? k - 160'000 : 0, k / 2);
  return rate_limit ? std::min<std::uint64_t>(t, *rate_limit) : t;
}

double chroma_need_bps(std::uint64_t pixels, std::uint32_t fps_cap) {
  const double p = static_cast<double>(std::max<std::uint64_t>(pixels, 1));
  // The need is 0.6 bits per pixel at 30 fps and grows with the square root of the rate. For
  // 1920x1080 that is 1,244,160 bit/s at 30 fps and twice as much at 120, beyond which it stops
  // growing.
  return p * 0.6 * std::sqrt(static_cast<double>(std::min<std::uint32_t>(fps_cap, 120)) / 30.0);
}

namespace {

// Chooses between full and reduced colour with a gap between the two thresholds, so that a rate
// near one of them does not restart the display over and over. At a need of 1,244,160 bit/s it
// turns on from 2,488,320 and off below 1,244,160.
void chroma_decision(Session& s) {
  const auto& st = s.media.settings;
  if (!st.chroma_444() || !s.feature(kFeatureQualityLevels) ||
      st.quality() != kova::v1::QualityPreset::QUALITY_PRESET_BEST) {
    return;
  }
  const double t = static_cast<double>(chroma_target_bps(st.max_kbps(), s.media.flow_target));
  const std::uint64_t pixels = s.media.displays ? s.media.displays->video_pixels(s.media) : 0;
  const double need = chroma_need_bps(pixels, frame_rate_cap(st.max_fps(), s.media.viewer_max_fps));
  using C = SessionMedia::Chroma;
  C& chroma = s.media.chroma;
  C next = chroma;
  if (chroma == C::Undecided) {
    // The first decision is just recorded; the restart further down is for later changes.
    chroma = t >= 2 * need ? C::On : C::Off;
    return;
  }
  if (chroma == C::On && t < need) next = C::Off;
  if (chroma == C::Off && t >= 2 * need) next = C::On;
  if (next == chroma) return;
  // Stored before the restart, which is handed the same media state and so finds the new choice in
  // it.
  chroma = next;
  kSessionInboxLog.info("restarting the display for 4:4:4 \u2194 4:2:0");
  if (s.media.displays) s.media.displays->restart_with_chroma(s.media, next == C::On);
  recompute_video(s);
}

void host_stats(Session& s, kova_rt::Instant now, const LinkRoute& route, const LinkStats& link) {
  // Asking also marks the report as sent, so this must be called once per tick and ahead of the
  // work below.
  if (!s.stats.due(now)) return;
  const DisplayPipelineStats pipe =
      s.media.display_service ? s.media.display_service->pipeline_stats() : DisplayPipelineStats{};
  const FlowStats flow = s.data ? s.data->stats() : FlowStats{};
  const stats::ViewerFigures& v = s.stats.fold_viewer(now);
  kova::v1::HostStats st;
  // One snapshot feeds both the statistics and the rate control part, so their figures belong to
  // the same moment.
  const auto snapshot = s.data ? s.data->rate_snapshot() : std::nullopt;
  fill_host_stats(s.stats.window(), now, snapshot, st);
  // The sampler runs while sessions ask; its first answer comes a pass later.
  if (s.ports.resources) {
    if (auto r = s.ports.resources()) st.set_resources(std::move(*r));
  }
  st.set_rtt_ms(static_cast<float>(std::chrono::duration<double, std::milli>(link.rtt).count()));
  st.set_path(std::string(kova_net::wire_name(route.kind)));
  st.set_direct(kova_net::is_direct(route.kind));
  st.set_capture_restarts(s.stats.capture_restarts());
  kova::v1::HostRateControl rate;
  fill_rate_control(snapshot, rate);
  rate.set_mode(low_latency_wanted(s.media.settings, s.media.features) ? "low-latency" : "normal");
  std::string limiter;
  // The first match wins. With a limit of 60, a capture below 48 fps is named as the cause,
  // whatever the limiter state says; a limit of 0 skips this test.
  if (flow.fps_limit != 0 && 0.8 * flow.fps_limit > static_cast<double>(pipe.capture_fps)) {
    limiter = pipe.valid_sample && pipe.idle > 0 ? "motion" : "capture";
  } else if (flow.limiter_state == 1) {
    limiter = "budget";
  } else if (flow.limiter_state > 1) {
    limiter = "governor";
  } else if (frame_rate_cap(s.media.settings.max_fps(), s.media.viewer_max_fps) <
             frame_rate_cap(s.media.settings.max_fps(), 0)) {
    // The cap with the viewer's maximum is lower than the cap without it, so the viewer's own
    // limit is what holds the rate down.
    limiter = "viewer";
  } else {
    limiter = "none";
  }
  rate.set_fps_limiter(limiter);
  rate.set_fps_limit(flow.fps_limit);
  // Has to stay ahead of the move of the rate message below. The download rate is turned from
  // bytes per second into kbit/s: 1,250,000 becomes 10,000.
  kSessionInboxLog.debug("rate control", kova_rt::log::kv("mode", rate.mode()),
                         kova_rt::log::kv("limiter", rate.limiter()),
                         kova_rt::log::kv("fps_limiter", limiter), kova_rt::log::kv("target_kbps", flow.target_kbps),
                         kova_rt::log::kv("viewer_present_p95_ms", v.capture_to_present_ms_p95),
                         kova_rt::log::kv("viewer_presented_fps", v.presented_fps),
                         kova_rt::log::kv("viewer_unrecoverable_per_s", v.unrecoverable_per_s),
                         kova_rt::log::kv("downloads_kbps", s.media.bulk_rate.rate()
                                                                ? std::to_string(static_cast<std::uint64_t>(
                                                                      *s.media.bulk_rate.rate() * 8 / 1000))
                                                                : std::string("unlimited")));
  st.set_rate(std::move(rate));
  kova::v1::HostMessage m;
  m.set_stats(std::move(st));
  s.queue(std::move(m));
}

// The downloads' pacer follows the media's pressure: the session's own
// reading when it has a fresh one, else the host's other sessions'; and the
// media datagrams the link has not sent yet.
void steer_downloads(Session& s, kova_rt::Instant now, const LinkStats& link) {
  // The data plane is used without a check, so call this only while the session has one, as
  // run_tick does.
  if (!s.media.pacer) return;
  auto pressure = s.data->flow()->path_pressure();
  if (s.ports.bulk_share) pressure = s.ports.bulk_share->yield_to(pressure, now);
  const bool media_waiting = link.queue > 0 || s.data->link_full();
  s.media.pacer->set_rate(s.media.bulk_rate.step(now, pressure, s.media.pacer->admitted(), link.rtt, media_waiting));
}

}  // namespace

// The order matters: the data plane takes in the link's state before the downloads are steered by
// it, and the statistics come last, after this tick's changes to size, rates and chroma.
void run_tick(Session& s) {
  kova_rt::assert_on(s.strand);
  const kova_rt::Instant now = s.clock.now();
  LinkRoute route;
  LinkStats link;
  std::size_t max_datagram = 0;
  // Without a link, the route and figures keep their defaults and the datagram size stays 0.
  if (s.ports.link) {
    route = s.ports.link->route();
    link = s.ports.link->stats();
    max_datagram = s.ports.link->max_datagram_size();
  }
  if (s.stats.route_changed(route.index)) {
    kSessionInboxLog.info("session route", kova_rt::log::kv("route", kova_net::wire_name(route.kind)));
    // A new path is validated (the index only moves then): frames the old
    // one lost are repaired now rather than when the viewer reports them.
    if (s.data) s.data->on_route_change(now);
  }
  if (s.data) {
    s.data->on_tick(route, link, max_datagram, now);
    // Reading and zeroing in one step loses no bytes added concurrently. Relaxed order is enough
    // for a bare count.
    const std::uint64_t sent = s.media.screen_update_bytes->exchange(0, std::memory_order_relaxed);
    if (sent != 0) s.data->on_acked(sent, now);
    steer_downloads(s, now, link);
  }
  if (s.ports.input) {
    const auto last = s.ports.input->last_input();
    // Keys or buttons must not stay pressed once control is withdrawn or input has been silent for
    // too long.
    if (!s.permissions().control || (last && now - *last >= kHeldInputRelease)) release_held_input(s);
    s.ports.input->retry_pointer();
  }
  flush_text_focus(s);
  if (s.clipboard.end_stalled_viewer_offer(now)) kSessionInboxLog.info("viewer clipboard offer stalled; dropped");
  if (s.ports.path_upgrade) {
    if (auto due = s.path_pacer.due(now)) s.spawn_task(run_path_upgrade(s.ports.path_upgrade, std::move(*due)), "path-upgrade");
  }
  if (s.media.displays) s.media.displays->apply_encode_size(s.media, now);
  check_video_rates(s.media, now);
  chroma_decision(s);
  host_stats(s, now, route, link);
}

}  // namespace kova_session
