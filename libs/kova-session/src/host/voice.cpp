#include "kova_session/host/voice.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/interval.hpp"
#include "kova_rt/log.hpp"
#include "kova_session/media/audio_records.hpp"

namespace kova_session {

namespace {

constexpr kova_rt::log::Logger kVoiceLog("kova_session::host::voice");

kova_audio::ReceivedAudio received_audio(const kova_flow::Audio& g) {
  kova_audio::ReceivedAudio r;
  r.flags = g.flags;
  r.stream = g.stream;
  r.duration_ms = g.duration_ms;
  r.counter = g.counter;
  r.sample_pos = g.sample_pos;
  r.epoch = g.epoch;
  r.capture_us = g.capture_us;
  r.payload = g.payload;
  r.red_count = std::min<std::size_t>(g.red_count, r.red.size());
  for (std::size_t i = 0; i < r.red_count; ++i) {
    r.red[i] = {g.red[i].counter, g.red[i].sample_pos, g.red[i].duration_ms, g.red[i].data};
  }
  return r;
}

std::uint64_t clock_us(kova_rt::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace

VoicePlayout::VoicePlayout() : buffer_(kova_audio::PlayoutMode::LowLatency, 1) {}

void VoicePlayout::push(const kova_flow::Audio& datagram, kova_rt::Instant arrival) {
  const kova_audio::ReceivedAudio r = received_audio(datagram);
  std::lock_guard lock(mutex_);
  buffer_.push_datagram(r, arrival);
}

void VoicePlayout::tick(kova_rt::Instant at, std::span<float> out) {
  std::lock_guard lock(mutex_);
  buffer_.tick(at, out);
}

boost::asio::awaitable<void> run_voice_playout(std::shared_ptr<VoicePlayout> playout,
                                               std::shared_ptr<HostServices> host, kova_rt::Clock& clock) {
  // Missed ticks come back to back: the block count keeps pace with time.
  kova_rt::Interval timer(clock, kVoiceTick, kova_rt::MissedTickPolicy::Burst);
  std::vector<float> block(kVoiceBlock, 0.0f);
  for (;;) {
    (void)co_await timer.tick();
    playout->tick(clock.now(), block);  // locks for the buffer's work only
    auto played = host->voice_playback(block);
    if (!played) {
      // The call stays as it is; the viewer's datagrams keep going into the
      // buffer until it ends.
      kVoiceLog.warn(fmt::format("voice playback stopped: {}", played.error().display()));
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_voice_capture(std::shared_ptr<HostServices> host, kova_rt::mpsc::Sender<MicChunk> mic,
                                               std::uint32_t lease) {
  auto started = co_await host->voice_capture(true);
  if (!started || !*started) co_return;
  PcmFeed feed = std::move(**started);
  for (;;) {
    auto chunk = co_await feed.recv();
    if (!chunk) co_return;
    if (!chunk->samples || chunk->channels == 0) continue;
    MicChunk m;
    m.stream = kVoiceStream;
    m.channels = chunk->channels;
    m.samples = *chunk->samples;
    m.lease = lease;
    m.capture_us = chunk->capture_us;
    auto sent = co_await mic.send(std::move(m));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> release_voice_capture(std::shared_ptr<HostServices> host) {
  (void)co_await host->voice_capture(false);
}

void set_microphone(Session& s, bool on, std::string_view code) {
  kova_rt::assert_on(s.strand);
  Permissions now = s.media.permissions;
  now.microphone = on && s.peer.granted.microphone;
  s.set_permissions(now);
  sync_data_routes(s);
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

SessionVoice::~SessionVoice() {
  capture_.abort();
  playout_task_.abort();
}

void SessionVoice::accept_call() {
  kova_rt::assert_on(s_.strand);
  if (!s_.permissions().microphone && s_.peer.granted.microphone) {
    microphone_by_call_ = true;
    set_microphone(s_, true, "host.voice_accepted");
  }
  const std::shared_ptr<HostServices>& host = s_.media.host_services;
  if (s_.permissions().microphone && host) {
    auto playout = std::make_shared<VoicePlayout>();
    auto task = kova_rt::spawn(s_.media.executor, run_voice_playout(playout, host, s_.clock), "voice-playout");
    stop_playout();  // a playout still running goes; this one replaces it
    playout_ = std::move(playout);
    playout_task_ = std::move(task);
  }
  if (!s_.media.audio.sender && !s_.media.audio.pending_start && !sender_ && host) {
    auto sender = kova_audio::opus_encoder_new({.sample_rate = 48'000,
                                                .bitrate = 32'000,
                                                .channels = 1,
                                                .stream = kVoiceStream,
                                                .frame_ms = 20,
                                                .voice = true});
    // Without an encoder the call runs without the Mac's microphone; the
    // viewer is not told.
    if (sender) {
      const std::uint32_t lease = s_.media.audio.epochs++;
      sender->set_epoch(lease);
      sender->clear_history();
      capture_ = kova_rt::spawn(s_.media.executor, run_voice_capture(host, mic_, lease), "voice-capture");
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
    if (s_.call.announced()) {
      kova::v1::AudioStreamStop stop;
      stop.set_stream(kVoiceStream);
      kova::v1::HostMessage m;
      m.set_audio_stop(std::move(stop));
      s_.queue(std::move(m));
    }
    if (s_.media.host_services) {
      kova_rt::spawn(s_.media.executor, release_voice_capture(s_.media.host_services), "voice-release").detach();
    }
    sender_.reset();
    s_.call.close_stream();
  }
  if (!s_.call.idle()) set_call_state(s_, SessionCall::kIdle);
  if (playout_) {
    stop_playout();
    if (s_.media.host_services) (void)s_.media.host_services->voice_playback({});
  }
  if (microphone_by_call_) {
    microphone_by_call_ = false;
    if (s_.permissions().microphone) set_microphone(s_, false, "host.voice_ended");
  }
}

void SessionVoice::encode(std::span<const float> mono) { encode_at(mono, clock_us(s_.clock.now())); }

void SessionVoice::encode_at(std::span<const float> mono, std::uint64_t capture_us) {
  kova_rt::assert_on(s_.strand);
  if (!sender_ || !s_.data) return;
  apply_rate_snapshot(*sender_, s_.data->rate_snapshot());
  for (const auto& packet : sender_->send_audio_packet(mono, capture_us)) s_.data->send_audio(audio_record(packet));
}

bool SessionVoice::resampler_in_use() const { return sender_ && sender_->pre_skip() == 312; }

void SessionVoice::push_datagram(const kova_flow::Audio& datagram, kova_rt::Instant now) {
  if (playout_) playout_->push(datagram, now);
}

}  // namespace kova_session
