/*
 * Carries sound both ways: system audio and microphone samples go out as agent messages, and
 * samples given to VoiceOutput go to the default output device. System audio comes from a minimal
 * capture stream whose sink queues what each callback delivers. Microphone and voice each use a
 * detached thread that builds its device stream, waits on a StopSignal and then releases the
 * stream itself. The owning object keeps only a StopSender, so sending a stop or dropping the
 * sender is what ends the thread. Audio chunks are queued without waiting and are lost when the
 * queue refuses them.
 */
#include "kova_agent/mac_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kova_host_macos/audio.hpp"
#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_rt/log.hpp"

namespace kova_agent::mac_audio {

namespace ipc = kova_wire::compact::ipc;
namespace capture = kova_host_macos::capture;
namespace audio = kova_host_macos::audio;

namespace {

const kova_rt::log::Logger kMicLog("kova_host::agent::mic");
const kova_rt::log::Logger kVoiceLog("kova_host::agent::voice");

// Every error other than Full is worded as a closed channel.
std::string_view queue_reason(kova_rt::TrySendError e) {
  return e == kova_rt::TrySendError::Full ? "no available capacity" : "channel closed";
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// --- System audio ---

void SystemAudioSink::on_audio(const float* samples, std::size_t count, std::uint16_t channels,
                               std::uint64_t capture_us) {
  // The samples are copied because the message stays in the queue after this callback has
  // returned.
  AgentMessage m(std::in_place_type<ipc::SystemAudioChunk>,
                 ipc::SystemAudioChunk{capture_us, channels, std::vector<float>(samples, samples + count)});
  (void)out_.try_send(std::move(m));  // a full or closed queue drops the chunk
}

// Unlike a lost chunk, a failure notice that cannot be queued is handed back as an error, so the
// caller knows the other side was not told.
std::expected<void, kova_host_macos::MacError> SystemAudioSink::on_stopped(const kova_host_macos::MacError& error) {
  AgentMessage m(std::in_place_type<ipc::SystemAudioFailed>, ipc::SystemAudioFailed{error.text()});
  if (auto r = out_.try_send(std::move(m)); !r)
    return std::unexpected(kova_host_macos::MacError::device(
        fmt::format("audio failure notification: {}", queue_reason(r.error()))));
  return {};
}

SystemAudio::SystemAudio(std::shared_ptr<capture::CaptureBackend> backend,
                         std::shared_ptr<kova_host_macos::display::DisplayPort> displays)
    : backend_(std::move(backend)), displays_(std::move(displays)) {}

SystemAudio::~SystemAudio() = default;

// Replaces the stream instead of adjusting it. Since the old one goes first and stream_ is
// assigned only after a successful start, a failure below leaves system audio off. The lock spans
// the whole change, so running() waits for its outcome.
std::expected<void, AgentError> SystemAudio::set(bool enable, OutgoingSender out) {
  std::lock_guard lock(mu_);
  stream_.reset();  // the old stream stops before a new one starts
  if (!enable) return {};
  // Without a display port the list is empty, which ends in the same error as a list with no main
  // display.
  const auto displays = displays_ ? kova_host_macos::display::active_displays(*displays_)
                                  : std::vector<kova_host_macos::display::ActiveDisplay>{};
  const auto main = std::find_if(displays.begin(), displays.end(),
                                 [](const kova_host_macos::display::ActiveDisplay& d) { return d.main; });
  if (main == displays.end())
    return std::unexpected(AgentError::failed("system audio capture has no primary display"));

  auto stream = std::make_unique<capture::CaptureStream>(backend_, displays_, std::vector<std::string>{"io.orvane.kova.host"},
                                                          3, false);
  capture::CaptureConfig config;
  // Only the sound is wanted, but it comes with a capture of the main display, so the picture is
  // held to 16 by 16 at one frame a second.
  config.fit = 1;
  config.max_width = 16;
  config.max_height = 16;
  config.display = main->display_id;
  config.frame_rate = 1;
  config.shows_cursor = false;
  config.captures_audio = true;
  config.video = false;  // BGRA frames, thrown away
  if (auto started = capture::start_stream(*stream, config, std::make_unique<SystemAudioSink>(std::move(out)));
      !started)
    return std::unexpected(AgentError::failed(started.error().text()));
  stream_ = std::move(stream);
  return {};
}

// A capture that ended by itself still sits in stream_ until the next set(), so the pointer alone
// does not answer this.
bool SystemAudio::running() {
  std::lock_guard lock(mu_);
  return stream_ != nullptr && stream_->running();
}

// --- Stop signal ---

struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Neither flag is ever set back, so each thread needs a signal of its own. A stop given before
  // the thread reaches wait() is still seen there.
  bool stopped = false;
  bool sender_gone = false;

  // Blocks until a stop message came or the sender went.
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped || sender_gone; });
  }
};

StopSender::StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}

// Losing the sender counts as a stop. This ends the detached thread when its owner is destroyed or
// when a start is given up halfway.
StopSender::~StopSender() {
  std::lock_guard lock(signal_->mu);
  signal_->sender_gone = true;
  signal_->cv.notify_all();
}

void StopSender::send() {
  std::lock_guard lock(signal_->mu);
  signal_->stopped = true;
  signal_->cv.notify_all();
}

// --- Microphone ---

MicChunker::MicChunker(std::uint64_t channels, double ratio, kova_rt::Instant start, OutgoingSender out, Now now)
    : start_(start),
      out_(std::move(out)),
      channels_(std::max<std::uint64_t>(channels, 1)),
      resampler_(ratio),
      now_(std::move(now)) {}

// Averages each interleaved frame to mono, resamples, appends to pending_ and sends off the whole
// chunks found there; the remainder waits for the next callback. With two channels, 0.2, 0.4, 0.6,
// 0.8 becomes 0.3, 0.7.
void MicChunker::on_input(const float* samples, std::size_t count) {
  mono_.clear();
  const float divisor = static_cast<float>(channels_);
  for (std::size_t i = 0; i < count; i += channels_) {
    // Keeps a short last frame inside the buffer. It is still divided by the full channel count,
    // so a lone 0.8 of a stereo pair gives 0.4.
    const std::size_t end = std::min<std::size_t>(count, i + channels_);
    float sum = 0;
    for (std::size_t k = i; k < end; ++k) sum += samples[k];
    mono_.push_back(sum / divisor);
  }
  resampled_.clear();
  resampler_.process(mono_, resampled_);
  pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
  // Counts the samples already sent, so that pending_ is shifted once at the end and not once per
  // chunk. With two and a half chunks pending, two are sent and the half stays.
  std::size_t taken = 0;
  while (pending_.size() - taken >= kMicChunk) {
    std::vector<float> chunk(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                             pending_.begin() + static_cast<std::ptrdiff_t>(taken + kMicChunk));
    taken += kMicChunk;
    const kova_rt::Instant now = now_();
    // The stamp is the time of cutting, counted from start_. A clock reading before start_ gives
    // 0, as a negative count would turn into a huge unsigned number.
    const std::uint64_t at_us =
        now < start_ ? 0
                     : static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
    AgentMessage m(std::in_place_type<ipc::MicrophoneChunk>, ipc::MicrophoneChunk{at_us, std::move(chunk)});
    (void)out_.try_send(std::move(m));  // dropped without a word when full or closed
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

namespace {

using StartResult = std::expected<void, AgentError>;

// The recording thread: reports its start once, then holds the stream until
// it is told to stop (or its sender is gone).
void record_microphone(std::shared_ptr<audio::AudioDevices> devices, std::shared_ptr<StopSignal> stop,
                       std::promise<StartResult> started, OutgoingSender out, Now now) {
  name_thread("kova-host-mic");
  // Each return before the successful report goes through here, so the promise is set exactly once
  // and MicCapture::set gets a reason.
  const auto fail = [&](std::string text) { started.set_value(std::unexpected(AgentError::failed(std::move(text)))); };
  const auto device = devices->default_input_device();
  if (!device) return fail("no microphone found");
  const auto format = devices->default_input_format(*device);
  if (!format) return fail(fmt::format("the microphone has no usable format: {}", format.error()));
  // The ratio is the device rate over 48000: 44100 gives 0.91875 and 96000 gives 2. Chunk times
  // count from the now() taken here.
  auto chunker = std::make_shared<MicChunker>(std::max<std::uint64_t>(format->channels, 1),
                                              static_cast<double>(format->sample_rate) / 48000.0, now(),
                                              std::move(out), now);
  if (format->channels == 0 || format->sample_rate == 0) return fail("the microphone did not start");
  auto stream = devices->build_input_stream(
      *device, *format, [chunker](const float* samples, std::size_t count) { chunker->on_input(samples, count); },
      [](const std::string& error) { kMicLog.warn(fmt::format("host microphone: {}", error)); });
  chunker.reset();  // the stream's callback owns it now
  if (!stream) return fail("the microphone did not start");
  if (!(*stream)->play()) return fail("the microphone did not start");
  // Reported only after play() succeeded, because set() marks the microphone as recording on the
  // strength of it.
  started.set_value({});
  stop->wait();
  stream->reset();  // recording stops on this thread
}

}  // namespace

MicCapture::MicCapture(std::shared_ptr<audio::AudioDevices> devices, Now now, std::chrono::milliseconds start_wait)
    : devices_(std::move(devices)), now_(std::move(now)), start_wait_(start_wait) {}

MicCapture::~MicCapture() = default;

// Stops the current recording, then starts a thread and waits for its report. mu_ stays locked
// meanwhile, so recording() can block for up to start_wait_. On every failure the local sender is
// destroyed, so a thread that gets going too late passes its wait at once and closes the stream
// again.
std::expected<void, AgentError> MicCapture::set(bool enable, OutgoingSender out) {
  std::lock_guard lock(mu_);
  if (stop_) {
    stop_->send();
    stop_.reset();
  }
  if (!enable) return {};
  auto signal = std::make_shared<StopSignal>();
  auto stop = std::make_unique<StopSender>(signal);
  std::promise<StartResult> started;
  std::future<StartResult> result = started.get_future();
  try {
    std::thread(record_microphone, devices_, std::move(signal), std::move(started), std::move(out), now_).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(AgentError::failed(e.code().message()));
  }
  if (result.wait_for(start_wait_) != std::future_status::ready)
    return std::unexpected(AgentError::failed("the microphone did not start"));
  // get() throws a future_error if the promise was dropped without a value; the caller sees that
  // as an ordinary failed start.
  try {
    StartResult r = result.get();
    if (!r) return std::unexpected(std::move(r.error()));
  } catch (const std::future_error&) {
    return std::unexpected(AgentError::failed("the microphone did not start"));
  }
  stop_ = std::move(stop);
  return {};
}

// Tells that a start succeeded and no stop was asked for since, not that samples are arriving.
bool MicCapture::recording() {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

// --- Voice ---

void VoiceQueue::push(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  // Only the newest 9600 can stay: older ones of this call are skipped.
  if (samples.size() > kVoiceQueueMax) samples = samples.subspan(samples.size() - kVoiceQueueMax);
  for (const float s : samples) {
    // head_ is the oldest sample and size_ the number held. In a full ring the next free slot is
    // the oldest one, so that sample is given up before the write. With a maximum of 9600 and
    // head_ at 9599, head_ becomes 0, size_ 9599, and the new sample lands in slot 9599.
    if (size_ == kVoiceQueueMax) {
      head_ = (head_ + 1) % kVoiceQueueMax;  // the oldest goes
      --size_;
    }
    ring_[(head_ + size_) % kVoiceQueueMax] = s;
    ++size_;
  }
}

void VoiceQueue::clear() {
  std::lock_guard lock(mu_);
  head_ = 0;
  size_ = 0;
}

std::size_t VoiceQueue::size() {
  std::lock_guard lock(mu_);
  return size_;
}

// Takes one mono sample per frame and repeats it on each channel. An empty queue gives silence, so
// the whole buffer is written either way.
void VoiceQueue::fill(float* out, std::size_t count, std::size_t channels) {
  channels = std::max<std::size_t>(channels, 1);
  std::lock_guard lock(mu_);
  for (std::size_t frame = 0; frame < count; frame += channels) {
    float v = 0.0f;
    if (size_ > 0) {
      v = ring_[head_];
      head_ = (head_ + 1) % kVoiceQueueMax;
      --size_;
    }
    const std::size_t end = std::min(count, frame + channels);
    for (std::size_t k = frame; k < end; ++k) out[k] = v;
  }
}

namespace {

void play_voice(std::shared_ptr<audio::AudioDevices> devices, std::shared_ptr<StopSignal> stop,
                std::shared_ptr<VoiceQueue> queue) {
  name_thread("kova-voice-out");
  const auto device = devices->default_output_device();
  if (!device) {
    kVoiceLog.warn("voice: no audio output device");
    return;
  }
  const auto format = devices->default_output_format(*device);
  // An unreadable format is taken as stereo, while a format with zero channels is refused. The
  // stream is opened at 48000 whatever the device reports, as nothing here resamples the voice.
  const std::uint16_t channels = format ? format->channels : 2;
  const auto did_not_start = [] { kVoiceLog.warn("voice: the output device did not start"); };
  if (channels == 0) return did_not_start();
  auto stream = devices->build_output_stream(
      *device, audio::StreamFormat{channels, 48000},
      [queue, channels](float* out, std::size_t count) { queue->fill(out, count, channels); },
      [](const std::string& error) { kVoiceLog.warn(fmt::format("voice output: {}", error)); });
  if (!stream) return did_not_start();
  if (!(*stream)->play()) return did_not_start();
  stop->wait();
  stream->reset();
}

}  // namespace

VoiceOutput::VoiceOutput(std::shared_ptr<audio::AudioDevices> devices) : devices_(std::move(devices)) {}

VoiceOutput::~VoiceOutput() = default;

// An empty list is the stop command: it ends the thread and discards what was not yet played.
// Otherwise the first samples start the thread. If that fails they are queued all the same, and
// the next call tries again.
void VoiceOutput::play(std::vector<float> samples) {
  std::lock_guard lock(mu_);
  if (samples.empty()) {
    if (stop_) {
      stop_->send();
      stop_.reset();
    }
    queue_->clear();
    return;
  }
  if (!stop_) {
    auto signal = std::make_shared<StopSignal>();
    auto stop = std::make_unique<StopSender>(signal);
    try {
      std::thread(play_voice, devices_, std::move(signal), queue_).detach();
      stop_ = std::move(stop);
    } catch (const std::system_error& e) {
      kVoiceLog.warn(fmt::format("voice: the playback thread did not start: {}", e.code().message()));
    }
  }
  queue_->push(samples);
}

// True from the start of a thread until an empty play(), whatever became of the device in between.
bool VoiceOutput::thread_held() {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

}  // namespace kova_agent::mac_audio
