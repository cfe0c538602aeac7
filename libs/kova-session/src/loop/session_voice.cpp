/*
 * Runs the sound of a voice call between the viewer and the Mac. accept_call turns the microphone
 * permission on if the grant allows it, starts playout of the viewer's voice and starts capture
 * with an Opus encoder; encode then turns captured samples into packets for the data side, and
 * push_datagram feeds playout. end_call undoes what accept_call started, and both must run on the
 * session's strand.
 */
#include "kova_session/loop/session_voice.hpp"

#include <chrono>
#include <utility>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_session/media/audio_records.hpp"

namespace kova_session {

namespace {

std::uint64_t voice_clock_us(kova_rt::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace

void set_microphone(Session& s, bool on, std::string_view code) {
  kova_rt::assert_on(s.strand);
  Permissions now = s.media.permissions;
  // Turning on is limited by what the peer was granted, so asking for more leaves the permission
  // off. Turning off needs no such check.
  now.microphone = on && s.peer.granted.microphone;
  s.set_permissions(now);
  sync_data_routes(s);
  // A closed session still has its permissions updated above, but no message is queued for it.
  if (s.close.closed()) return;
  kova::v1::PermissionsChanged changed;
  changed.set_now(to_message(now));
  kova::v1::LocalizedText reason;
  reason.set_code(std::string(code));
  changed.set_reason(std::move(reason));
  kova::v1::HostMessage m;
  m.set_permissions(std::move(changed));
  s.queue(std::move(m));
}

SessionVoice::SessionVoice(Session& session, kova_rt::mpsc::Sender<MicChunk> mic) : s_(session), mic_(std::move(mic)) {}

// Just stops the tasks. Telling the viewer, releasing the capture and giving back the microphone
// permission are left to end_call.
SessionVoice::~SessionVoice() {
  capture_.abort();
  playout_task_.abort();
}

void SessionVoice::accept_call() {
  kova_rt::assert_on(s_.strand);
  // The flag records that this call turned the microphone on, so end_call takes back just what the
  // call gave. A permission that was already on is left as it was.
  if (!s_.permissions().microphone && s_.peer.granted.microphone) {
    microphone_by_call_ = true;
    set_microphone(s_, true, "host.voice_accepted");
  }
  const DesktopUser host = desktop_user(s_.media);
  const bool has_desktop = s_.media.desktop != nullptr;
  if (s_.permissions().microphone && has_desktop) {
    // Shared by the playout task, which plays from it, and push_datagram, which fills it.
    auto playout = std::make_shared<VoicePlayout>();
    auto task = kova_rt::spawn(
        s_.media.executor,
        desktop_task(host, [&](Desktop& d) { return run_voice_playout(playout, d, s_.clock); }), "voice-playout");
    // Has to come before the two assignments, since it aborts and clears whatever those members
    // hold.
    stop_playout();  // a playout still running goes; this one replaces it
    playout_ = std::move(playout);
    playout_task_ = std::move(task);
  }
  // Voice capture starts only when no other audio sender is running or starting and this call has
  // none yet, so a second accept does not open a second encoder. A frame of 20 ms at 48,000
  // samples per second is 960 mono samples.
  if (!s_.media.audio.sender && !s_.media.audio.pending_start && !sender_ && has_desktop) {
    auto sender = kova_audio::opus_encoder_new({.sample_rate = 48'000,
                                                .bitrate = 32'000,
                                                .channels = 1,
                                                .stream = kVoiceStream,
                                                .frame_ms = 20,
                                                .voice = true});
    // Without an encoder the call runs without the Mac's microphone; the
    // viewer is not told.
    if (sender) {
      // A fresh number from the session's epoch counter, given to both the encoder and the capture
      // task so that the two agree on which run they belong to.
      const std::uint32_t lease = s_.media.audio.epochs++;
      sender->set_epoch(lease);
      sender->clear_history();
      capture_ = kova_rt::spawn(s_.media.executor,
                                desktop_task(host, [&](Desktop& d) { return run_voice_capture(d, mic_, lease); }),
                                "voice-capture");
      sender_ = std::move(*sender);
      lease_ = lease;
      s_.call.open_stream(kVoiceStream);
    }
  }
  set_call_state(s_, 4);
}

void SessionVoice::stop_playout() {
  if (!playout_) return;
  playout_task_.abort();
  playout_task_ = {};
  playout_.reset();
}

void SessionVoice::end_call() {
  kova_rt::assert_on(s_.strand);
  if (sender_) {
    capture_.abort();
    capture_ = {};
    // A stop is queued just for a stream that the viewer was told about.
    if (s_.call.announced()) {
      kova::v1::AudioStreamStop stop;
      stop.set_stream(kVoiceStream);
      kova::v1::HostMessage m;
      m.set_audio_stop(std::move(stop));
      s_.queue(std::move(m));
    }
    // Detached, because the release has to finish even if this object is destroyed right after the
    // call ends.
    if (s_.media.desktop) {
      kova_rt::spawn(s_.media.executor,
                     desktop_task(desktop_user(s_.media), [](Desktop& d) { return release_voice_capture(d); }),
                     "voice-release")
          .detach();
    }
    sender_.reset();
    s_.call.close_stream();
  }
  if (!s_.call.idle()) set_call_state(s_, SessionCall::kIdle);
  // The task is stopped first, then the desktop is handed an empty playback.
  if (playout_) {
    stop_playout();
    if (s_.media.desktop) (void)(*s_.media.desktop)->voice_playback({});
  }
  // Cleared before the change, so a second end_call does not repeat it. If the permission is
  // already off, no message about it is sent.
  if (microphone_by_call_) {
    microphone_by_call_ = false;
    if (s_.permissions().microphone) set_microphone(s_, false, "host.voice_ended");
  }
}

void SessionVoice::encode(std::span<const float> mono) { encode_at(mono, voice_clock_us(s_.clock.now())); }

void SessionVoice::encode_at(std::span<const float> mono, std::uint64_t capture_us) {
  kova_rt::assert_on(s_.strand);
  if (!sender_ || !s_.data) return;
  // Applied before each encode, so a change in the rate takes effect with the next packets.
  apply_rate_snapshot(*sender_, s_.data->rate_snapshot());
  for (const auto& packet : sender_->send_audio_packet(mono, capture_us)) {
    s_.data->send_audio(kova_audio::audio_record(packet));
  }
}

bool SessionVoice::resampler_in_use() const { return sender_ && sender_->pre_skip() == 312; }

// Without a playout, before the call is accepted or after it ends, the datagram is dropped.
void SessionVoice::push_datagram(const kova_flow::Audio& datagram, kova_rt::Instant now) {
  if (playout_) playout_->push(datagram, now);
}

}  // namespace kova_session
