/*
 * Finds PulseAudio devices, runs record and playback streams on them, and captures system audio by
 * recording the monitor of the default sink. Each query or stream opens its own connection with
 * its own loop thread, and closing the connection ends that thread. Requests are sent under the
 * loop lock; the calling thread then drops it and waits, up to a time limit, for a callback to
 * fill in the result under the connection's mutex. Streams start corked and move data once play is
 * called. Audio and error callbacks run on the loop thread, so they must not close their own
 * stream.
 */
#include "kova_host_macos/linux/pulse_audio.hpp"

#include <time.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "kova_host_macos/capture/output.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_macos::audio {
namespace {

constexpr kova_rt::log::Logger kPulseLog("kova_host_macos::audio::pulse");

// Microseconds on a clock that wall-clock changes do not move. For example, 12 s and 345,678,901
// ns give 12,345,678; the nanosecond remainder is cut off.
std::uint64_t pulse_monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// One connection to the server with its mainloop thread. Callbacks run on
// that thread with the loop lock held; waiting threads use `mu` / `cv`.
class Connection {
 public:
  ~Connection() { close(); }

  static std::expected<std::unique_ptr<Connection>, std::string> open(const PulseOptions& options,
                                                                     const char* name) {
    // The object lives on the heap from the start because callbacks keep its raw address. Each
    // early return below destroys it, and close() copes with whatever part was built by then.
    auto c = std::unique_ptr<Connection>(new Connection(options.wait));
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected(std::string("no PulseAudio main loop"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
    if (c->ctx_ == nullptr) return std::unexpected(std::string("no PulseAudio context"));
    // Must be set before connecting. UNCONNECTED does not count as a good state, so the wait below
    // would end at once as a failure if the callback had not already moved state_ on.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    if (pa_context_connect(c->ctx_, options.server.empty() ? nullptr : options.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return std::unexpected(std::string(pa_strerror(pa_context_errno(c->ctx_))));
    // Up to here no loop thread exists, which is why the context could be set up and its error
    // read without the loop lock.
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(std::string("PulseAudio thread failed"));
    c->started_ = true;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // Ends on success or on failure, so a refused connection is reported at once instead of using
    // up the whole time limit. The state is copied out under the mutex, for use after the wait.
    const bool settled = c->wait_until([&] {
      state = c->state_;
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(std::string("PulseAudio did not answer"));
    if (state != PA_CONTEXT_READY) return std::unexpected(c->error_text());
    return c;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }

  // Takes the loop lock itself, so it must be called from a thread other than the loop thread. The
  // text is copied before the lock is released.
  std::string error_text() {
    pa_threaded_mainloop_lock(loop_);
    std::string text = pa_strerror(pa_context_errno(ctx_));
    pa_threaded_mainloop_unlock(loop_);
    return text;
  }

  // Waits (without the loop lock) until `done` holds, checked under `mu`.
  template <typename Pred>
  bool wait_until(Pred done) {
    // The lock order is loop lock first, then mu_, because callbacks already hold the loop lock
    // when they call signal(). So `done` must not take the loop lock, and a caller that still held
    // it here would keep the awaited callback from running. Returns false when the time limit
    // passes with `done` still false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait_, done);
  }
  // Runs `f` under `mu` and wakes the waiters (from the loop thread).
  template <typename F>
  void signal(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  // Called on the loop thread when the context fails after it was ready.
  std::function<void(int code)> on_failure;

 private:
  explicit Connection(std::chrono::milliseconds wait) : wait_(wait) {}

  static void on_state(pa_context* c, void* self) {
    auto* conn = static_cast<Connection*>(self);
    const pa_context_state_t s = pa_context_get_state(c);
    bool was_ready = false;
    // The old state is read and replaced in one step under mu_. The failure handler runs after mu_
    // is released, so it may itself use signal() without a deadlock.
    conn->signal([&] {
      was_ready = conn->state_ == PA_CONTEXT_READY;
      conn->state_ = s;
    });
    // Failures before READY are left to the thread waiting in open(), which returns them as its
    // result; a loss after READY goes to the handler.
    if (was_ready && !PA_CONTEXT_IS_GOOD(s) && conn->on_failure) conn->on_failure(pa_context_errno(c));
  }

  void close() {
    // Stopping joins the loop thread, so it must come first and without the loop lock held. After
    // it nothing else touches the context, and the calls below need no lock. The state callback is
    // removed before the disconnect, since otherwise an ordinary close would look like a failure
    // after READY.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    ctx_ = nullptr;
    loop_ = nullptr;
  }

  // Limit for each single wait, not for a whole operation: a query that connects and then asks one
  // question can take up to twice this long.
  std::chrono::milliseconds wait_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Set once the thread runs; an open that failed earlier must not try to stop it.
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  // Written by the loop's state callback and read by waiters, both under mu_.
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

// Holds the loop lock for a scope, so that early returns release it too. PulseAudio forbids taking
// it on the loop thread, where callbacks already run with it held. Leave the scope before calling
// wait_until().
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Runs one introspection query whose callback fills a T; none on timeout or
// failure.
struct ServerNames {
  // Both names stay empty when the server reports no such default, and callers treat that as no
  // device.
  std::string sink;
  std::string source;
};

// The request is sent under the loop lock, which is then released so that the loop thread can
// deliver the answer into `box`. The callback sets `done` last and under the mutex, so once the
// wait succeeds the names are complete. Returns none when the request cannot be sent or is not
// answered in time.
std::optional<ServerNames> server_names(Connection& c) {
  struct Box {
    Connection* c = nullptr;
    bool done = false;
    ServerNames names;
  } box;
  box.c = &c;
  pa_operation* op = nullptr;
  {
    LoopLock lock(c.loop());
    op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* b = static_cast<Box*>(self);
          b->c->signal([&] {
            if (info != nullptr) {
              if (info->default_sink_name) b->names.sink = info->default_sink_name;
              if (info->default_source_name) b->names.source = info->default_source_name;
            }
            b->done = true;
          });
        },
        &box);
  }
  if (op == nullptr) return std::nullopt;
  const bool ok = c.wait_until([&] { return box.done; });
  {
    LoopLock lock(c.loop());
    // The callback points into this stack frame. After a timeout the operation is cancelled under
    // the loop lock, so no callback can run once `box` is gone. The reference is released in both
    // cases.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!ok) return std::nullopt;
  return box.names;
}

struct DeviceInfo {
  StreamFormat format;
  // The name of the source that carries what the sink plays; empty for a source, or for a sink
  // that has none.
  std::string monitor;
};

// Sink (`sink` true) or source information by name.
std::expected<DeviceInfo, std::string> device_info(Connection& c, const std::string& name, bool sink) {
  struct Box {
    Connection* c = nullptr;
    bool done = false;
    std::optional<DeviceInfo> info;
  } box;
  box.c = &c;
  pa_operation* op = nullptr;
  {
    LoopLock lock(c.loop());
    if (sink) {
      op = pa_context_get_sink_info_by_name(
          c.context(), name.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* self) {
            auto* b = static_cast<Box*>(self);
            b->c->signal([&] {
              // The callback comes once with an entry and again with `eol` set at the end of the
              // list, or with a negative `eol` and no entry on an error. The first entry is kept,
              // and any nonzero `eol` ends the wait.
              if (i != nullptr && !b->info)
                b->info = DeviceInfo{StreamFormat{i->sample_spec.channels, i->sample_spec.rate},
                                     i->monitor_source_name ? i->monitor_source_name : ""};
              if (eol != 0) b->done = true;
            });
          },
          &box);
    } else {
      op = pa_context_get_source_info_by_name(
          c.context(), name.c_str(),
          [](pa_context*, const pa_source_info* i, int eol, void* self) {
            auto* b = static_cast<Box*>(self);
            b->c->signal([&] {
              if (i != nullptr && !b->info) b->info = DeviceInfo{StreamFormat{i->sample_spec.channels, i->sample_spec.rate}, ""};
              if (eol != 0) b->done = true;
            });
          },
          &box);
    }
  }
  if (op == nullptr) return std::unexpected(c.error_text());
  const bool ok = c.wait_until([&] { return box.done; });
  {
    LoopLock lock(c.loop());
    // As with the server names, the cancel keeps a late callback from writing to a `box` that no
    // longer exists.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!ok) return std::unexpected(std::string("PulseAudio did not answer"));
  // The query was answered but brought no entry, as for an unknown name; the context's last error
  // holds the cause.
  if (!box.info) return std::unexpected(c.error_text());
  return *box.info;
}

// One record or playback stream on a connection of its own.
class PulseStream final : public AudioStream {
 public:
  using Data = std::function<void(pa_stream*, std::size_t)>;

  ~PulseStream() override {
    if (!conn_) return;
    {
      LoopLock lock(conn_->loop());
      // The stream is null when open() failed before creating it. The callbacks go first, so that
      // the disconnect is not reported as a failure and no more data is asked for or delivered
      // during the teardown.
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      // Cleared under the loop lock because the loop thread reads it. It captures this object's
      // address, which must not be used once destruction goes on.
      conn_->on_failure = nullptr;
    }
    conn_.reset();  // stops the loop thread: no callback after this
  }

  // Opens the stream corked; `record` picks the direction.
  static std::expected<std::unique_ptr<PulseStream>, std::string> open(const PulseOptions& options,
                                                                      const std::string& device, bool record,
                                                                      pa_sample_spec spec, const char* name,
                                                                      Data data,
                                                                      std::function<void(const std::string&)> error) {
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid sample format"));
    auto conn = Connection::open(options, "kova-agent");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto s = std::unique_ptr<PulseStream>(new PulseStream());
    // Must be in place before any stream callback is set, because on_state reaches the mutex and
    // the waiters through conn_.
    s->conn_ = std::move(*conn);
    s->spec_ = spec;
    // Set before the stream connects: its first request comes at once, and a
    // playback stream that leaves it unanswered is never asked again.
    s->data_ = std::move(data);
    s->error_ = std::move(error);
    PulseStream* self = s.get();
    int rc = 0;
    {
      LoopLock lock(s->conn_->loop());
      s->conn_->on_failure = [self](int code) { self->report(code); };
      pa_channel_map map;
      // Channel counts without a standard layout get auxiliary positions for the remaining
      // channels, so they still have a valid map.
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
      s->stream_ = pa_stream_new(s->conn_->context(), name, &spec, &map);
      // A return from inside this block releases the loop lock before `s` is destroyed, as the
      // lock was declared later. The destructor takes the lock again and then joins the thread,
      // which needs it free.
      if (s->stream_ == nullptr) return std::unexpected(std::string(pa_strerror(pa_context_errno(s->conn_->context()))));
      pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, self);
      pa_buffer_attr attr;
      // All bits set means "server's choice" for each field; the fields that matter for the
      // direction are replaced below.
      std::memset(&attr, 0xff, sizeof attr);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
      if (record) {
        // Asks for fragments of about 10 ms. For 48,000 Hz stereo floats, a frame is 8 bytes, so
        // that is 480 frames or 3,840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, self);
        rc = pa_stream_connect_record(s->stream_, device.empty() ? nullptr : device.c_str(), &attr, flags);
      } else {
        // Aims at 40 ms of queued audio, refilled in steps of at least 10 ms: 15,360 and 3,840
        // bytes for 48,000 Hz stereo floats.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40'000, &spec));
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        // Play as soon as it is uncorked: the callback always fills what is
        // asked (silence when it has nothing), so there is no underrun to
        // wait out, and a pre-buffer larger than the first request would
        // never fill.
        attr.prebuf = 0;
        pa_stream_set_write_callback(s->stream_, &PulseStream::on_write, self);
        rc = pa_stream_connect_playback(s->stream_, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr,
                                        nullptr);
      }
      if (rc < 0) return std::unexpected(std::string(pa_strerror(pa_context_errno(s->conn_->context()))));
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    // Waits with the loop lock released. As with the context, the state callback was set before
    // connecting, so state_ has left UNCONNECTED, which would count as a failure here.
    const bool settled = s->conn_->wait_until([&] {
      state = s->state_;
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(std::string("PulseAudio did not open the stream"));
    if (state != PA_STREAM_READY) return std::unexpected(s->conn_->error_text());
    return s;
  }

  // Uncorks the stream and waits for the server's answer. "Not answered" and "refused" are kept
  // apart: the first ends in a timeout and a cancel, the second in the context's error text. Must
  // be called off the loop thread, as it takes the loop lock.
  std::expected<void, std::string> play() override {
    struct Box {
      Connection* c = nullptr;
      bool done = false;
      bool ok = false;
    } box;
    box.c = conn_.get();
    pa_operation* op = nullptr;
    {
      LoopLock lock(conn_->loop());
      op = pa_stream_cork(
          stream_, 0,
          [](pa_stream*, int success, void* b) {
            auto* box = static_cast<Box*>(b);
            box->c->signal([&] {
              box->ok = success != 0;
              box->done = true;
            });
          },
          &box);
    }
    if (op == nullptr) return std::unexpected(conn_->error_text());
    const bool answered = conn_->wait_until([&] { return box.done; });
    {
      LoopLock lock(conn_->loop());
      if (!answered) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!answered) return std::unexpected(std::string("PulseAudio did not start the stream"));
    if (!box.ok) return std::unexpected(conn_->error_text());
    return {};
  }

  const pa_sample_spec& spec() const { return spec_; }

 private:
  PulseStream() = default;

  void report(int code) {
    // A lost connection can arrive both through the context's handler and through the stream's own
    // state change; the flag lets the first through and drops the rest.
    if (reported_) return;
    reported_ = true;
    if (error_) error_(pa_strerror(code));
  }

  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const pa_stream_state_t state = pa_stream_get_state(s);
    bool was_ready = false;
    self->conn_->signal([&] {
      was_ready = self->state_ == PA_STREAM_READY;
      self->state_ = state;
    });
    // Failures before READY are returned by open(), so the error callback hears just of a stream
    // that had been working.
    if (was_ready && !PA_STREAM_IS_GOOD(state)) self->report(pa_context_errno(pa_stream_get_context(s)));
  }

  static void on_read(pa_stream* s, std::size_t n, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    if (self->data_) self->data_(s, n);
  }
  static void on_write(pa_stream* s, std::size_t n, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    if (self->data_) self->data_(s, n);
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;  // under the connection's mu
  Data data_;
  std::function<void(const std::string&)> error_;
  bool reported_ = false;  // loop thread only
};

// Reads every readable fragment of a record stream: `take` gets the bytes of
// each (holes skipped).
template <typename Take>
void drain_record(pa_stream* s, Take take) {
  // On an error the size is the largest possible value, not zero, so the loop is then ended by the
  // failing peek below.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0) return;
    // Zero bytes means the queue is empty, and there must be no drop then. A null pointer with a
    // nonzero size is a hole: `take` is skipped, but the drop is still needed to move past it. The
    // bytes belong to the stream until the drop, so `take` must copy what it keeps.
    if (n == 0) return;
    if (data != nullptr) take(static_cast<const std::uint8_t*>(data), n);
    pa_stream_drop(s);
  }
}

// Each method connects anew and the connection closes on return, so answers reflect the server's
// present state and no thread stays behind between queries. Only a built stream keeps its
// connection. Device ids are PulseAudio sink or source names.
class PulseDevices final : public AudioDevices {
 public:
  explicit PulseDevices(PulseOptions options) : options_(std::move(options)) {}

  std::optional<Device> default_input_device() override {
    auto c = Connection::open(options_, "kova-agent");
    if (!c) return std::nullopt;
    auto names = server_names(**c);
    if (!names || names->source.empty()) return std::nullopt;
    return Device{names->source};
  }

  std::optional<Device> default_output_device() override {
    auto c = Connection::open(options_, "kova-agent");
    if (!c) return std::nullopt;
    if (!options_.voice_sink.empty()) {
      // A configured voice sink is used only if the server knows it. If not, the result is none,
      // without falling back to the default sink.
      if (!device_info(**c, options_.voice_sink, true)) return std::nullopt;
      return Device{options_.voice_sink};
    }
    auto names = server_names(**c);
    if (!names || names->sink.empty()) return std::nullopt;
    return Device{names->sink};
  }

  std::expected<StreamFormat, std::string> default_input_format(const Device& device) override {
    auto c = Connection::open(options_, "kova-agent");
    if (!c) return std::unexpected(std::move(c.error()));
    auto info = device_info(**c, device.id, false);
    if (!info) return std::unexpected(std::move(info.error()));
    return info->format;
  }

  std::expected<StreamFormat, std::string> default_output_format(const Device& device) override {
    auto c = Connection::open(options_, "kova-agent");
    if (!c) return std::unexpected(std::move(c.error()));
    auto info = device_info(**c, device.id, true);
    if (!info) return std::unexpected(std::move(info.error()));
    return info->format;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const Device& device, StreamFormat format,
                                                                             InputCallback data,
                                                                             ErrorCallback error) override {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
    // Tests the full count, not the byte stored in the spec: 258 channels would be cut to 2 there
    // and pass as stereo.
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string("invalid sample format"));
    // Fragments need not be aligned for floats: copied into one reused list.
    auto scratch = std::make_shared<std::vector<float>>();
    auto read = [data = std::move(data), scratch](pa_stream* st, std::size_t) {
      drain_record(st, [&](const std::uint8_t* bytes, std::size_t n) {
        // Rounds down to whole floats: 3,842 bytes give 960 samples and the last 2 bytes are left
        // out. The list is shared so that copies of the callback use the same memory, and it keeps
        // its capacity between fragments.
        scratch->resize(n / sizeof(float));
        if (scratch->empty()) return;
        std::memcpy(scratch->data(), bytes, scratch->size() * sizeof(float));
        data(scratch->data(), scratch->size());
      });
    };
    auto s = PulseStream::open(options_, device.id, true, spec, "kova microphone", std::move(read), std::move(error));
    if (!s) return std::unexpected(std::move(s.error()));
    return std::unique_ptr<AudioStream>(std::move(*s));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(const Device& device,
                                                                              StreamFormat format, OutputCallback data,
                                                                              ErrorCallback error) override {
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string("invalid sample format"));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
    const std::size_t frame = sizeof(float) * format.channels;
    auto write = [data = std::move(data), frame](pa_stream* st, std::size_t wanted) {
      // Rounds the request down to whole frames. With stereo floats a frame is 8 bytes, so a
      // request for 3,843 bytes becomes 3,840.
      std::size_t n = wanted / frame * frame;
      if (n == 0) return;
      void* buffer = nullptr;
      if (pa_stream_begin_write(st, &buffer, &n) < 0 || buffer == nullptr) return;
      // The server library may have changed `n` to the size it can offer, so it is rounded again.
      // If no whole frame fits, the buffer already reserved must be given back with a cancel.
      n = n / frame * frame;
      if (n == 0) {
        pa_stream_cancel_write(st);
        return;
      }
      // The callback gets a count of samples over all channels, not of frames, and writes straight
      // into the library's buffer. It must fill all of it, because all `n` bytes are then queued.
      data(static_cast<float*>(buffer), n / sizeof(float));
      pa_stream_write(st, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
    };
    auto s = PulseStream::open(options_, device.id, false, spec, "kova voice", std::move(write), std::move(error));
    if (!s) return std::unexpected(std::move(s.error()));
    return std::unique_ptr<AudioStream>(std::move(*s));
  }

 private:
  PulseOptions options_;
};

// The system-audio stream: the default sink's monitor as audio samples; a
// screen output is accepted and gives nothing (system-audio streams throw
// their frames away).
class SystemAudioStream final : public capture::BackendStream {
 public:
  SystemAudioStream(PulseOptions options, capture::BackendConfig config,
                    std::shared_ptr<capture::output::StreamOutput> output)
      : options_(std::move(options)), config_(config), output_(std::move(output)) {}

  std::optional<std::string> add_output(capture::OutputType type) override {
    if (type == capture::OutputType::Audio) audio_ = true;
    return std::nullopt;
  }

  void start(capture::Completion done) override {
    // Without an audio output there is nothing to record, so the start succeeds without contacting
    // the server. Outputs must therefore be added before this call.
    if (!audio_) {
      done(std::nullopt);
      return;
    }
    auto c = Connection::open(options_, "kova-agent");
    if (!c) {
      done(std::move(c.error()));
      return;
    }
    auto names = server_names(**c);
    if (!names || names->sink.empty()) {
      done(std::string("no default sink to hear"));
      return;
    }
    auto info = device_info(**c, names->sink, true);
    if (!info || info->monitor.empty()) {
      done(std::string("the default sink has no monitor"));
      return;
    }
    // Closes the query connection early, as the stream opens one of its own. The arrow reaches the
    // unique_ptr inside the expected, and `info` holds its own copies, so the monitor's name stays
    // valid.
    c->reset();
    capture::BackendConfig config;
    {
      // A copy taken under the mutex gives one consistent rate and channel count for the spec, the
      // time stamps and the samples, whatever update_configuration does meanwhile.
      std::lock_guard lock(mu_);
      config = config_;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channel_count)};
    auto output = output_;
    const std::uint32_t rate = config.sample_rate;
    const std::uint16_t channels = config.channel_count;
    // Time stamps count samples from the start: rising, and steady across
    // fragments.
    const std::int64_t base = static_cast<std::int64_t>(pulse_monotonic_us() * rate / 1'000'000u);
    // Frames delivered so far, shared so that copies of the callback count together. At 48,000 Hz
    // a start at 10 s gives a base of 480,000; a stereo fragment of 3,840 bytes holds 480 frames,
    // so the next sample is stamped 480,480.
    auto frames = std::make_shared<std::int64_t>(0);
    auto read = [output, rate, channels, base, frames](pa_stream* st, std::size_t) {
      drain_record(st, [&](const std::uint8_t* bytes, std::size_t n) {
        capture::Sample sample;
        sample.type = static_cast<int>(capture::OutputType::Audio);
        sample.pts_value = base + *frames;
        sample.pts_timescale = static_cast<std::int32_t>(rate);
        sample.audio.format_flags = capture::AudioSampleBuffer::kFormatIsFloat | 0x8;  // packed
        sample.audio.bits_per_channel = 32;
        sample.audio.channels_per_frame = channels;
        // One buffer holds all channels interleaved, as PulseAudio delivers them. The bytes are
        // copied because the fragment is dropped once this callback returns.
        sample.audio.buffers = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(bytes, bytes + n)};
        *frames += static_cast<std::int64_t>(n / (sizeof(float) * channels));
        output->on_sample(sample);
      });
    };
    auto stream = PulseStream::open(options_, info->monitor, true, spec, "kova system audio", std::move(read),
                                    [output](const std::string& error) {
                                      // Runs on the loop thread, at most once for a stream. The
                                      // captured pointer keeps the output alive for as long as the
                                      // stream holds its callbacks.
                                      output->on_stop(-1, fmt::format("the sound server failed: {}", error));
                                    });
    if (!stream) {
      done(std::move(stream.error()));
      return;
    }
    // The stream was opened corked, so samples begin to flow here and may reach the output before
    // `done` is called. On failure the local stream is destroyed, which closes its connection.
    if (auto played = (*stream)->play(); !played) {
      done(std::move(played.error()));
      return;
    }
    {
      std::lock_guard lock(mu_);
      stream_ = std::move(*stream);
    }
    done(std::nullopt);
  }

  void stop(capture::Completion done) override {
    std::unique_ptr<PulseStream> stream;
    {
      std::lock_guard lock(mu_);
      // Taken out under the mutex but destroyed after it is released. Destruction joins the loop
      // thread, which would hang if a callback there were waiting for mu_. As the thread has ended
      // before `done` is called, no sample comes after it. Stopping a stream that was not started
      // just completes.
      stream = std::move(stream_);
    }
    stream.reset();
    done(std::nullopt);
  }

  void update_configuration(const capture::BackendConfig& config) override {
    std::lock_guard lock(mu_);
    // Read by the next start; a stream already running keeps the values it copied.
    config_ = config;
  }

 private:
  PulseOptions options_;
  std::mutex mu_;
  capture::BackendConfig config_;
  std::shared_ptr<capture::output::StreamOutput> output_;
  bool audio_ = false;
  std::unique_ptr<PulseStream> stream_;
};

class SystemAudioBackend final : public capture::CaptureBackend {
 public:
  SystemAudioBackend(std::shared_ptr<display::DisplayPort> displays, PulseOptions options)
      : displays_(std::move(displays)), options_(std::move(options)) {}

  bool screen_capture_access() override { return true; }

  void shareable_content(std::function<void(std::expected<capture::ShareableContent, std::string>)> done) override {
    capture::ShareableContent content;
    // Without a display port the list stays empty and the call still succeeds.
    if (displays_)
      for (const auto& d : display::active_displays(*displays_)) content.displays.push_back(d.display_id);
    done(std::move(content));
  }

  // The display id and the window list are ignored, because the sound comes from the default sink
  // and not from a part of the screen. Nothing connects to the server until the stream is started.
  std::shared_ptr<capture::BackendStream> create_stream(std::uint32_t, const std::vector<std::uint64_t>&,
                                                        const capture::BackendConfig& config,
                                                        std::shared_ptr<capture::output::StreamOutput> output) override {
    return std::make_shared<SystemAudioStream>(options_, config, std::move(output));
  }

 private:
  std::shared_ptr<display::DisplayPort> displays_;
  PulseOptions options_;
};

}  // namespace

std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseOptions options) {
  return std::make_shared<PulseDevices>(std::move(options));
}

std::shared_ptr<capture::CaptureBackend> make_pulse_system_audio_backend(std::shared_ptr<display::DisplayPort> displays,
                                                                        PulseOptions options) {
  return std::make_shared<SystemAudioBackend>(std::move(displays), std::move(options));
}

}  // namespace kova_host_macos::audio
