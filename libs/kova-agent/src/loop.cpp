/*
 * Runs the agent's message loop: one coroutine waits on service messages, timers, console notices
 * and capture start results, and handles one event at a time. State lives in a context object
 * touched from the loop, while slow platform calls go to a blocking runner and answer through
 * channels or the outgoing queue. Most work is tied to a lease: input, tasks and stream starts
 * that name another lease are refused. Capture starts are asynchronous, so a stop or a newer
 * request marks the running start as superseded and its result is thrown away on arrival. When the
 * loop ends it closes the lease and drops the context.
 */
#include "kova_agent/loop.hpp"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

#include <array>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/interval.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_agent {

namespace ipc = kova_wire::compact::ipc;

namespace {

using kova_rt::log::kv;

const kova_rt::log::Logger kLoopLog("kova_host::agent");
const kova_rt::log::Logger kStartLog("kova_host::agent::start");

// How often the console session is checked. With a platform watch in place the timer is only a
// backstop to its notifications; without one, polling is the sole source, hence the shorter
// period.
constexpr auto kWatchArmed = std::chrono::seconds(2);
constexpr auto kWatchPolled = std::chrono::milliseconds(250);
constexpr auto kPermissionPeriod = std::chrono::seconds(2);
constexpr auto kFocusPeriod = std::chrono::milliseconds(33);
constexpr auto kLayoutPeriod = std::chrono::seconds(1);
// The cursor shape is polled at the fast rate until kInputBusy after the last accepted input, and
// at the slow rate otherwise.
constexpr auto kCursorFast = std::chrono::milliseconds(8);
constexpr auto kCursorSlow = std::chrono::milliseconds(33);
constexpr auto kInputBusy = std::chrono::milliseconds(150);

AgentMessage permissions_message(const PermissionState& p) {
  return AgentMessage(ipc::OsPermissions{p.screen_recording, p.accessibility, p.microphone});
}

// The kind of an input event, for log lines: the event's content (typed
// text, keys) is never logged.
std::string_view event_kind(const kova::v1::InputEvent& ev) {
  switch (ev.ev_case()) {
    case kova::v1::InputEvent::EvCase::kKey: return "key";
    case kova::v1::InputEvent::EvCase::kText: return "text";
    case kova::v1::InputEvent::EvCase::kButton: return "button";
    case kova::v1::InputEvent::EvCase::kScroll: return "scroll";
    case kova::v1::InputEvent::EvCase::kTouch: return "touch";
    case kova::v1::InputEvent::EvCase::kPen: return "pen";
    case kova::v1::InputEvent::EvCase::kDelta: return "delta";
    default: return "none";
  }
}

// Returns nullopt for bytes that don't decode; the reason is written to `error` only if the caller
// passed one.
std::optional<kova::v1::InputEvent> decode_event(const Bytes& bytes, std::string* error = nullptr) {
  auto ev = kova::v1::InputEvent::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Preserving);
  if (!ev) {
    if (error) *error = ev.error().text();
    return std::nullopt;
  }
  return std::move(*ev);
}

// The process's CPU time and resident memory; nullopt when unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> own_usage() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  // Seconds and microseconds become nanoseconds: 1 s and 500000 us give 1,500,000,000.
  auto ns = [](const timeval& tv) {
    return static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(tv.tv_usec) * 1000u;
  };
  // Where this file doesn't exist the function returns nullopt, and no usage report is sent at
  // all.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return std::nullopt;
  std::optional<std::uint64_t> rss_kib;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::uint64_t kib = 0;
    // The space in the pattern matches any run of blanks or tabs. Other lines of the file fail to
    // match and are passed over.
    if (std::sscanf(line, "VmRSS: %" SCNu64 " kB", &kib) == 1) {
      rss_kib = kib;
      break;
    }
  }
  std::fclose(f);
  if (!rss_kib) return std::nullopt;
  // User and system time are added up, and the kernel's KiB figure becomes bytes: 2048 kB gives
  // 2097152.
  return std::make_pair(ns(ru.ru_utime) + ns(ru.ru_stime), *rss_kib * 1024);
}

// Puts a start-up notice on the outgoing queue, waiting for room.
boost::asio::awaitable<void> notify_start_task(OutgoingSender out, AgentMessage message) {
  auto r = co_await out.send(std::move(message));
  if (!r) kStartLog.warn("capture startup notification failed: channel closed");
}

// Waits for one start-up worker and hands its result to the loop.
boost::asio::awaitable<void> await_start_task(std::uint8_t stream, kova_rt::oneshot::Receiver<CaptureResult> worker,
                                              kova_rt::mpsc::Sender<StartResult> results) {
  // Receiving fails when the job was destroyed without sending. That is turned into an ordinary
  // failure, so the stream's pending entry is still resolved instead of blocking later starts.
  auto r = co_await worker.recv();
  StartResult item{stream, {}};
  if (r) {
    item.result = std::move(*r);
  } else {
    item.result = std::unexpected(CaptureFailure{"capture startup task failed: task cancelled", false});
  }
  (void)co_await results.send(std::move(item));
}

}  // namespace

namespace start {

// The send happens in a detached task because it may wait for room in the queue, and the loop must
// not stand still for that.
void notify_start(boost::asio::any_io_executor ex, OutgoingSender out, AgentMessage message) {
  kova_rt::spawn(ex, notify_start_task(std::move(out), std::move(message)), "notify_start").detach();
}

}  // namespace start

void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

// Strictly greater: a job that takes exactly kSlowJob is not reported.
bool job_was_slow(kova_rt::Duration took) { return took > kSlowJob; }

// Picks the largest unit that gives at least 1, so 1500000 ns prints as "1.5ms" and 999 ns stays
// "999ns". The escaped bytes are the UTF-8 micro sign.
std::string format_took(kova_rt::Duration took) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(took).count();
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}\xc2\xb5s", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

// The clock and the runner are kept as plain pointers, so both must outlive the context; the clock
// must also outlive jobs still running, which copy that pointer.
AgentContext::AgentContext(std::shared_ptr<AgentPlatform> platform, OutgoingSender outgoing,
                           kova_rt::mpsc::Sender<StartResult> start_results, kova_rt::Clock& clock,
                           BlockingRunner& blocking, boost::asio::any_io_executor executor, std::function<void()> release_memory)
    : platform_(std::move(platform)),
      outgoing_(std::move(outgoing)),
      start_results_(std::move(start_results)),
      clock_(&clock),
      blocking_(&blocking),
      executor_(std::move(executor)),
      release_memory_(std::move(release_memory)) {}

// Undoes what the lease holder set up, but leaves `lease_` itself alone: callers reset it
// afterwards where they go on running. It is also called at loop exit without any lease, so each
// step has to tolerate having nothing to undo.
void AgentContext::end_lease() {
  // A start already handed to a worker can't be recalled. Its entry stays in the map, marked, so
  // that on_start_result stops the capture when it arrives; dropping the queued request keeps it
  // from being started then.
  for (auto& [stream, pending] : pending_) {
    pending.superseded = true;
    pending.queued.reset();
  }
  active_.clear();
  platform_->restore_displays();
  captures_stopped();
  platform_->release_held_keys();
  if (auto r = platform_->system_audio(false, outgoing_); !r) {
    kLoopLog.warn(fmt::format("audio capture stop failed: {}", r.error().text()));
  }
  // The microphone and the voice belong to the lease too: a viewer whose
  // lease ended must not keep hearing the Mac or talking through it.
  if (auto r = platform_->set_microphone(false, outgoing_); !r) {
    kLoopLog.warn(fmt::format("host microphone change failed: {}", r.error().text()));
  }
  platform_->voice_out({});
}

// Arms the delayed memory release only when no stream runs and none is starting. A later call
// pushes the time back, and check_session does the actual release.
void AgentContext::captures_stopped() {
  if (active_.empty() && pending_.empty()) release_at_ = clock_->now() + kReleaseDelay;
}

// Called on the watch timer and on console notifications alike, so it acts on changes of state and
// may run at any moment or several times in a row.
void AgentContext::check_session() {
  // Streams keep what they free for the next frame; once none is left that
  // memory is handed back (a stream that started since cancels it).
  if (release_at_ && (!active_.empty() || !pending_.empty())) release_at_.reset();
  // Cleared before the call, so one quiet period leads to one release.
  if (release_at_ && clock_->now() >= *release_at_) {
    release_at_.reset();
    if (release_memory_) release_memory_();
  }
  const bool on_console = platform_->session_on_console();
  // `session_lost_` is set only when a lease was taken away here, so ConsoleRegained is sent only
  // after a ConsoleLost. Without a lease, leaving the console is not reported.
  if (lease_ && !on_console) {
    end_lease();
    lease_.reset();
    session_lost_ = true;
    send_to_service(outgoing_, AgentMessage(ipc::ConsoleLost{}));
  } else if (on_console && session_lost_) {
    session_lost_ = false;
    send_to_service(outgoing_, AgentMessage(ipc::ConsoleRegained{}));
  }
  // Reports the running total, not the difference, and at most once per check: after 5 reported
  // drops and 3 more, the next message says 8.
  if (dropped_inputs_ != reported_dropped_inputs_) {
    reported_dropped_inputs_ = dropped_inputs_;
    send_to_service(outgoing_, AgentMessage(ipc::InputDropped{dropped_inputs_}));
  }
}

// A repeated grant of the same lease keeps its held keys, but permissions and the display layout
// are sent again either way.
void AgentContext::begin_lease(std::uint64_t lease) {
  // Keys held for the previous lease's viewer are not the new viewer's.
  if (lease_ && *lease_ != lease) platform_->release_held_keys();
  lease_ = lease;
  const PermissionState p = platform_->permissions();
  // Remembered so that refresh_permissions later sends only changes from what the service was just
  // told.
  permissions_ = p;
  send_to_service(outgoing_, permissions_message(p));
  const kova::v1::DisplayLayout layout = platform_->displays();
  const std::string encoded = layout.encode(kova_wire::Profile::Strict);
  send_to_service(outgoing_, AgentMessage(ipc::DisplaysChanged{Bytes(encoded.begin(), encoded.end())}));
}

// Allows one start in flight per stream. The answer arrives later through on_start_result, and
// until then the entry in `pending_` stands for the stream.
void AgentContext::start_stream(std::uint64_t lease, StreamConfig config) {
  // Naming every member makes this a compile error as soon as StreamConfig gains or loses a field.
  auto& [stream, start, display, codecs, fps, size, bitrate, prefer_444, bit_depth, long_term, low_latency, tiles] =
      config;
  (void)display, (void)codecs, (void)fps, (void)size, (void)bitrate, (void)prefer_444, (void)bit_depth,
      (void)long_term, (void)low_latency, (void)tiles;
  // The bindings refer into `config`, which is moved away below, so the key is copied out first.
  const std::uint8_t key = stream;
  if (auto it = pending_.find(key); it != pending_.end()) {
    // The latest request wins. If A is starting and B then C arrive, C replaces B in the single
    // queued slot, and C starts once A's result has been discarded.
    it->second.superseded = true;
    it->second.queued.emplace(std::move(config), lease);
    return;
  }
  pending_.emplace(key, PendingStart{lease, start, false, std::nullopt});
  auto [tx, rx] = kova_rt::oneshot::channel<CaptureResult>();
  auto job = [platform = platform_, config = std::move(config), lease, out = outgoing_,
              tx = std::make_shared<kova_rt::oneshot::Sender<CaptureResult>>(std::move(tx))]() mutable {
    CaptureResult r;
    // An exception must not leave the job without an answer, so it becomes a CaptureFailure like
    // any other failed start.
    try {
      r = platform->start_capture(config, lease, std::move(out));
    } catch (const std::exception& e) {
      r = std::unexpected(CaptureFailure{fmt::format("capture startup task failed: {}", e.what()), false});
    }
    (void)tx->send(std::move(r));
  };
  blocking_->submit(std::move(job));
  kova_rt::spawn(executor_, await_start_task(key, std::move(rx), start_results_), "await_start").detach();
}

// The other half of start_stream: decides whether a finished start is still wanted. Results that
// are not wanted are stopped, even failed ones, without checking whether a capture exists.
void AgentContext::on_start_result(StartResult result) {
  auto it = pending_.find(result.stream);
  if (it == pending_.end()) {
    platform_->stop_capture(result.stream);
    return;
  }
  // The entry leaves the map before anything else happens; otherwise the restart below would find
  // it in start_stream and merely queue itself again.
  PendingStart entry = std::move(it->second);
  pending_.erase(it);
  // Discarded if a newer start or a stop came in, if no lease is left, or if another lease has
  // taken over since the request.
  if (entry.superseded || !lease_ || entry.lease != *lease_) {
    platform_->stop_capture(result.stream);
    // The replacement request runs only if the lease it was made under is still current.
    if (entry.queued && lease_ && entry.queued->second == *lease_) {
      start_stream(entry.queued->second, std::move(entry.queued->first));
    }
    // Has no effect if the queued request was just started, because that put a new pending entry
    // in the map.
    captures_stopped();
    return;
  }
  AgentMessage notice;
  if (result.result) {
    active_.insert(result.stream);
    StreamStarted& s = *result.result;
    // Stream and start number come from the request as recorded here, whatever the platform filled
    // in, so the service can match the answer to what it asked for.
    s.stream = result.stream;
    s.start = entry.start;
    notice = AgentMessage(std::move(s));
  } else {
    CaptureFailure& f = result.result.error();
    notice = AgentMessage(ipc::StreamFailed{result.stream, entry.start, std::move(f.text), f.permission});
  }
  start::notify_start(executor_, outgoing_, std::move(notice));
}

// A start in flight keeps its entry until its result comes in. If the stream is requested again
// before that, start_stream finds the entry and queues the new request behind it.
void AgentContext::stop_stream(std::uint8_t stream) {
  if (auto it = pending_.find(stream); it != pending_.end()) {
    it->second.superseded = true;
    it->second.queued.reset();
  }
  active_.erase(stream);
  platform_->stop_capture(stream);
  captures_stopped();
}

// Input that names another lease is dropped whole and counted per event, so a refused message with
// 3 events adds 3. The count goes out with the next check_session.
void AgentContext::inject_events(std::uint64_t lease, const std::vector<Bytes>& events) {
  if (!matching(lease)) {
    dropped_inputs_ += events.size();
    kLoopLog.debug("input for another lease dropped", kv("lease", lease),
                   kv("current", lease_ ? fmt::format("{}", *lease_) : std::string("none")));
    return;
  }
  // Picked up by the loop through take_input_activity at its next pass, where it speeds up the
  // cursor polling.
  input_activity_ = true;
  for (const Bytes& bytes : events) {
    auto ev = decode_event(bytes);
    // One undecodable event is skipped and the rest of the message still goes in.
    if (!ev) continue;
    const std::string_view kind = event_kind(*ev);
    kLoopLog.trace("inject", kv("kind", kind));
    if (auto r = platform_->inject_input(*ev); !r) {
      kLoopLog.warn(fmt::format("input not injected: {}", r.error().text()), kv("kind", kind));
    }
  }
}

void AgentContext::inject_pointer(std::uint64_t lease, std::int32_t x, std::int32_t y, std::uint32_t buttons) {
  if (!matching(lease)) {
    dropped_inputs_ += 1;
    kLoopLog.debug("pointer for another lease dropped", kv("lease", lease),
                   kv("current", lease_ ? fmt::format("{}", *lease_) : std::string("none")));
    return;
  }
  input_activity_ = true;
  kLoopLog.trace("pointer", kv("x", x), kv("y", y), kv("buttons", buttons));
  if (auto r = platform_->inject_pointer(x, y, buttons); !r) {
    kLoopLog.warn(fmt::format("pointer not injected: {}", r.error().text()), kv("x", x), kv("y", y), kv("buttons", buttons));
  }
}

// Events are injected in their given order and the pointer state comes last. A failure of one step
// is logged and doesn't hold back the following ones.
void AgentContext::inject_batch(std::uint64_t lease, const std::vector<Bytes>& events,
                                const std::optional<std::tuple<std::int32_t, std::int32_t, std::uint32_t>>& pointer) {
  if (!matching(lease)) {
    dropped_inputs_ += events.size();
    return;
  }
  input_activity_ = true;
  for (const Bytes& bytes : events) {
    std::string error;
    auto ev = decode_event(bytes, &error);
    if (!ev) {
      kLoopLog.warn(fmt::format("invalid input batch event: {}", error));
      continue;
    }
    if (auto r = platform_->inject_input(*ev); !r) {
      kLoopLog.warn(fmt::format("input batch injection failed: {}", r.error().text()), kv("kind", event_kind(*ev)));
    }
  }
  if (pointer) {
    const auto [x, y, buttons] = *pointer;
    if (auto r = platform_->inject_pointer(x, y, buttons); !r) {
      kLoopLog.warn(fmt::format("input batch pointer failed: {}", r.error().text()));
    }
  }
}

// Runs a request on the blocking runner and answers with a TaskResult carrying the same id. A
// stale lease is answered too, with an error, so the requester isn't left waiting.
void AgentContext::run_task(std::uint64_t id, std::uint64_t lease, AgentTask task) {
  if (!matching(lease)) {
    send_to_service(outgoing_, AgentMessage(ipc::TaskResult{id, std::expected<Bytes, std::string>(
                                                                 std::unexpect, std::string("stale lease"))}));
    return;
  }
  auto job = [platform = platform_, out = outgoing_, id, task = std::move(task)]() mutable {
    std::expected<Bytes, std::string> result;
    try {
      // Audio capture is the one task that needs the outgoing queue, so it has its own call here
      // and succeeds with an empty result.
      if (const auto* audio = std::get_if<ipc::SystemAudio>(&task)) {
        auto r = platform->system_audio(audio->on, out);
        if (r) {
          result = Bytes{};
        } else {
          result = std::unexpected(r.error().text());
        }
      } else if (auto r = platform->request(task)) {
        result = std::move(*r);
      } else {
        result = std::unexpected(r.error().text());
      }
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    // This runs on a worker, not on the loop, so it can use the blocking send.
    send_blocking(out, AgentMessage(ipc::TaskResult{id, std::move(result)}));
  };
  blocking_->submit(std::move(job));
}

void AgentContext::query_usage() {
  auto usage = own_usage();
  if (!usage) return;
  send_to_service(outgoing_, AgentMessage(ipc::ResourceUsage{usage->first, usage->second}));
}

// Runs a periodic platform call off the loop, at most one at a time per flag: if the previous run
// is still going, this tick is skipped and not queued. `name` is kept as a pointer and must
// outlive the job, which the string literals passed below do.
void AgentContext::run_job(const char* name, std::shared_ptr<std::atomic<bool>> busy,
                           void (AgentPlatform::*op)(OutgoingSender)) {
  if (busy->exchange(true)) return;
  auto job = [platform = platform_, out = outgoing_, busy, name, op, clock = clock_]() mutable {
    const kova_rt::Instant began = clock->now();
    // Caught here so that the flag is still cleared below; otherwise one failure would end all
    // later runs of this job.
    try {
      ((*platform).*op)(std::move(out));
    } catch (const std::exception& e) {
      kLoopLog.warn(fmt::format("{} job failed: {}", name, e.what()));
    }
    const kova_rt::Duration took = clock->now() - began;
    if (job_was_slow(took)) kLoopLog.warn(fmt::format("{} tick was slow", name), kv("took", format_took(took)));
    busy->store(false);
  };
  // A refused job never reaches its own reset, so the flag is cleared here.
  if (!blocking_->submit(std::move(job))) busy->store(false);
}

void AgentContext::cursor_tick() { run_job("cursor", cursor_busy_, &AgentPlatform::cursor_shape); }
void AgentContext::watcher_job() { run_job("watcher", watcher_busy_, &AgentPlatform::text_focus); }
// Shares its flag with watcher_job, so the two never overlap. If a focus job is still running when
// streaming ends, the layout check waits for a later tick.
void AgentContext::layout_job() { run_job("layout check", watcher_busy_, &AgentPlatform::check_layout); }

// Reports permission changes and, while screen recording is missing, probes whether it has been
// granted since. A positive probe ends the loop with ScreenGranted; every other outcome lets it
// continue.
boost::asio::awaitable<std::optional<LoopEnd>> AgentContext::refresh_permissions() {
  if (!lease_) co_return std::nullopt;
  const PermissionState p = platform_->permissions();
  if (!permissions_ || *permissions_ != p) {
    permissions_ = p;
    send_to_service(outgoing_, permissions_message(p));
  }
  // The probe is pointless when the permission is already reported or a capture is running.
  if (p.screen_recording || !active_.empty()) co_return std::nullopt;
  auto [tx, rx] = kova_rt::oneshot::channel<ScreenProbe>();
  blocking_->submit([platform = platform_,
                     tx = std::make_shared<kova_rt::oneshot::Sender<ScreenProbe>>(std::move(tx))]() mutable {
    ScreenProbe answer = ScreenProbe::Unknown;
    try {
      answer = platform->probe_screen_permission();
    } catch (const std::exception&) {
      answer = ScreenProbe::NotGranted;
    }
    (void)tx->send(answer);
  });
  // The loop itself awaits this call, so no other event is handled until the probe has answered.
  auto answer = co_await rx.recv();
  if (answer && *answer == ScreenProbe::Granted) {
    kLoopLog.info("Screen Recording was granted: restarting the agent to use it");
    co_return LoopEnd::ScreenGranted;
  }
  co_return std::nullopt;
}

// Returns a value only for Exit; for everything else the loop goes on. A `return` inside the
// visitor leaves just the handler of that message, not this function.
std::optional<LoopEnd> AgentContext::dispatch(ServiceMessage message) {
  if (!std::holds_alternative<ipc::Exit>(message)) kLoopLog.trace("agent message", kv("msg", message.index()));
  std::optional<LoopEnd> end;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ipc::Challenge> || std::is_same_v<M, ipc::Accepted>) {
          // Handshake messages: nothing to do once admitted.
        } else if constexpr (std::is_same_v<M, ipc::LeaseGranted>) {
          begin_lease(m.epoch);
        } else if constexpr (std::is_same_v<M, ipc::LeaseRevoked>) {
          // A revocation for a lease that isn't current changes nothing here, yet it is still
          // confirmed with its own epoch.
          if (matching(m.epoch)) {
            end_lease();
            lease_.reset();
          }
          send_to_service(outgoing_, AgentMessage(ipc::LeaseEnded{m.epoch}));
        } else if constexpr (std::is_same_v<M, ipc::StartStream>) {
          if (matching(m.lease)) start_stream(m.lease, std::move(m.config));
        } else if constexpr (std::is_same_v<M, ipc::StopStream>) {
          stop_stream(m.stream);
        } else if constexpr (std::is_same_v<M, ipc::UpdateCapture>) {
          platform_->update_capture(m.stream, m.first, m.second);
        } else if constexpr (std::is_same_v<M, ipc::RequestKeyFrame>) {
          platform_->request_key_frame(m.stream);
        } else if constexpr (std::is_same_v<M, ipc::EncoderControl>) {
          platform_->recover_stream(m.stream, m.value);
        } else if constexpr (std::is_same_v<M, ipc::StreamReport>) {
          platform_->ack_long_term_ref(m.stream, m.value);
        } else if constexpr (std::is_same_v<M, ipc::Input>) {
          inject_events(m.lease, m.events);
        } else if constexpr (std::is_same_v<M, ipc::Pointer>) {
          inject_pointer(m.lease, m.x, m.y, m.buttons);
        } else if constexpr (std::is_same_v<M, ipc::InputHold>) {
          if (matching(m.lease)) platform_->sync_held_keys(std::move(m.keys), m.buttons);
        } else if constexpr (std::is_same_v<M, ipc::InputRelease>) {
          platform_->release_held_keys();
        } else if constexpr (std::is_same_v<M, ipc::Request>) {
          run_task(m.id, m.lease, std::move(m.request));
        } else if constexpr (std::is_same_v<M, ipc::SystemAudioCapture>) {
          if (!matching(m.lease)) return;
          if (auto r = platform_->system_audio(m.on, outgoing_); !r) {
            kLoopLog.warn(fmt::format("audio capture change failed: {}", r.error().text()));
          }
        } else if constexpr (std::is_same_v<M, ipc::ScreenControl>) {
          platform_->screen_control(m.stream, m.control);
        } else if constexpr (std::is_same_v<M, ipc::VoiceOut>) {
          if (!matching(m.lease)) return;
          std::vector<float> pcm;
          pcm.reserve(m.samples.size());
          // Maps 16-bit samples to the range from -1 to just below 1: -32768 gives -1.0 and 16384
          // gives 0.5.
          for (const std::int16_t s : m.samples) pcm.push_back(static_cast<float>(s) / 32768.0f);
          platform_->voice_out(std::move(pcm));
        } else if constexpr (std::is_same_v<M, ipc::Exit>) {
          end = LoopEnd::Shutdown;
        } else if constexpr (std::is_same_v<M, ipc::InputBatch>) {
          std::optional<std::tuple<std::int32_t, std::int32_t, std::uint32_t>> p;
          if (m.pointer) p.emplace(m.pointer->x, m.pointer->y, m.pointer->buttons);
          inject_batch(m.lease, m.events, p);
        } else if constexpr (std::is_same_v<M, ipc::CaptureSize>) {
          std::optional<MaxSize> max;
          if (m.size) max = MaxSize{m.size->width, m.size->height};
          platform_->set_max_size(m.stream, max);
        } else if constexpr (std::is_same_v<M, ipc::UsageQuery>) {
          query_usage();
        } else if constexpr (std::is_same_v<M, ipc::StreamFlag>) {
          platform_->set_stream_option(m.stream, m.value ? 1 : 0);
        } else if constexpr (std::is_same_v<M, ipc::Microphone>) {
          // Switching on needs the current lease; switching off is accepted from anyone, so a late
          // "off" still takes effect.
          if (m.on && !matching(m.lease)) return;
          if (auto r = platform_->set_microphone(m.on, outgoing_); !r) {
            kLoopLog.warn(fmt::format("host microphone change failed: {}", r.error().text()));
          }
        } else {
          // Never true for a real type, so a message type added to the variant without a branch
          // above stops the build.
          static_assert(sizeof(M) == 0, "every service message is handled");
        }
      },
      message);
  return end;
}

namespace {

// The loop's sources, in the order of the selection table.
enum Source : int {
  kIncoming,
  kWatchTick,
  kConsoleNotify,
  kPermissionTick,
  kStartResults,
  kCursorDeadline,
  kFocusTick,
  kLayoutTick,
  kSourceCount,
};

using Event = std::variant<std::expected<ServiceMessage, kova_rt::RecvError>, kova_rt::Instant,
                           kova_rt::Notify::Branch::Notified, kova_rt::Instant,
                           std::expected<StartResult, kova_rt::RecvError>, kova_rt::Instant, kova_rt::Instant,
                           kova_rt::Instant>;

}  // namespace

// Owns the context and every timer, and returns the reason it ended: a closed link, an Exit
// message or a newly granted screen permission.
boost::asio::awaitable<LoopEnd> run_message_loop(LoopDeps deps) {
  kova_rt::Clock& clock = *deps.clock;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [results_tx, results_rx] = kova_rt::mpsc::channel<StartResult>(kStartResultCapacity);
  auto ctx = std::make_unique<AgentContext>(deps.platform, std::move(deps.outgoing), std::move(results_tx), clock,
                                            *deps.blocking, executor, std::move(deps.release_memory));
  auto notify = std::make_shared<kova_rt::Notify>();
  const bool watch_armed = deps.platform->start_console_watch(notify);
  // The context has its own reference by now. Letting go of this one means that dropping the
  // context at the end also drops the loop's last hold on the platform.
  deps.platform.reset();
  kova_rt::Interval watch_tick(clock, watch_armed ? kova_rt::Duration(kWatchArmed) : kova_rt::Duration(kWatchPolled),
                               kova_rt::MissedTickPolicy::Burst);
  kova_rt::Interval permission_tick(clock, kPermissionPeriod, kova_rt::MissedTickPolicy::Skip);
  kova_rt::Interval focus_tick(clock, kFocusPeriod, kova_rt::MissedTickPolicy::Skip);
  kova_rt::Interval layout_tick(clock, kLayoutPeriod, kova_rt::MissedTickPolicy::Skip);
  // Already due, so the first cursor check comes as soon as a leased stream makes this source
  // active.
  kova_rt::Instant cursor_deadline = clock.now();
  kova_rt::Instant busy_until = clock.now();
  std::mt19937_64 rng(deps.seed);
  kova_rt::mpsc::Receiver<ServiceMessage>& incoming = deps.incoming;

  std::optional<LoopEnd> end;
  while (!end) {
    // Moves the cursor deadline forward but never back: one 30 ms away becomes 8 ms, one 3 ms away
    // stays.
    if (ctx->take_input_activity()) {
      const kova_rt::Instant now = clock.now();
      busy_until = now + kInputBusy;
      if (cursor_deadline > now + kCursorFast) cursor_deadline = now + kCursorFast;
    }
    // Permissions are polled only under a lease. Cursor and focus need a running stream as well,
    // and the layout check takes over when there is none.
    const bool leased = ctx->lease().has_value();
    const bool streaming = ctx->streaming();
    const bool enabled[kSourceCount] = {true, true, true, leased, true, leased && streaming, leased && streaming,
                                        leased && !streaming};

    // Ready sources first, looking from a random one on; then wait for any.
    std::optional<Event> event;
    // The random start keeps a source that is always ready, such as a flood of input, from
    // starving the others. With 6 the order is 6, 7, 0 and on to 5. The generator is seeded by the
    // caller, so a run's choices can be repeated.
    const int first = static_cast<int>(rng() % kSourceCount);
    for (int k = 0; k < kSourceCount && !event; ++k) {
      const int s = (first + k) % kSourceCount;
      if (!enabled[s]) continue;
      switch (s) {
        case kIncoming:
          if (auto r = incoming.on_recv().poll()) event.emplace(std::in_place_index<kIncoming>, std::move(*r));
          break;
        case kWatchTick:
          if (auto r = watch_tick.on_tick().poll()) event.emplace(std::in_place_index<kWatchTick>, *r);
          break;
        case kConsoleNotify:
          if (auto r = notify->on_notified().poll()) event.emplace(std::in_place_index<kConsoleNotify>, *r);
          break;
        case kPermissionTick:
          if (auto r = permission_tick.on_tick().poll()) event.emplace(std::in_place_index<kPermissionTick>, *r);
          break;
        case kStartResults:
          if (auto r = results_rx.on_recv().poll()) event.emplace(std::in_place_index<kStartResults>, std::move(*r));
          break;
        case kCursorDeadline:
          if (auto r = kova_rt::on_deadline(clock, cursor_deadline).poll())
            event.emplace(std::in_place_index<kCursorDeadline>, *r);
          break;
        case kFocusTick:
          if (auto r = focus_tick.on_tick().poll()) event.emplace(std::in_place_index<kFocusTick>, *r);
          break;
        case kLayoutTick:
          if (auto r = layout_tick.on_tick().poll()) event.emplace(std::in_place_index<kLayoutTick>, *r);
          break;
      }
    }
    // Reached only if nothing was ready. Four sources are always enabled, so there is always
    // something to wait for.
    if (!event) {
      event.emplace(co_await kova_rt::select(
          incoming.on_recv(), watch_tick.on_tick(), notify->on_notified(),
          kova_rt::maybe_branch(enabled[kPermissionTick], [&] { return permission_tick.on_tick(); }),
          results_rx.on_recv(),
          kova_rt::maybe_branch(enabled[kCursorDeadline], [&] { return kova_rt::on_deadline(clock, cursor_deadline); }),
          kova_rt::maybe_branch(enabled[kFocusTick], [&] { return focus_tick.on_tick(); }),
          kova_rt::maybe_branch(enabled[kLayoutTick], [&] { return layout_tick.on_tick(); })));
    }

    switch (event->index()) {
      case kIncoming: {
        auto& r = std::get<kIncoming>(*event);
        if (!r) {
          // The reader has ended and its channel is closed, so no further message can come.
          end = LoopEnd::LinkClosed;
          break;
        }
        end = ctx->dispatch(std::move(*r));
        break;
      }
      case kWatchTick:
      case kConsoleNotify:
        ctx->check_session();
        break;
      case kPermissionTick:
        end = co_await ctx->refresh_permissions();
        break;
      case kStartResults: {
        auto& r = std::get<kStartResults>(*event);
        if (r) ctx->on_start_result(std::move(*r));
        break;
      }
      case kCursorDeadline: {
        const kova_rt::Instant now = clock.now();
        // Counted from now and not from the old deadline, so a late pass doesn't cause a burst of
        // catch-up checks. At 1000 ms the next check is due at 1008 while input is recent,
        // otherwise at 1033.
        cursor_deadline = now + (now < busy_until ? kova_rt::Duration(kCursorFast) : kova_rt::Duration(kCursorSlow));
        ctx->cursor_tick();
        break;
      }
      case kFocusTick:
        ctx->watcher_job();
        break;
      case kLayoutTick:
        ctx->layout_job();
        break;
    }
  }
  // Done for every way out, so displays, held keys, audio and microphone are handed back even when
  // the link simply broke.
  ctx->end_lease();
  // Drops the context's outgoing sender; once running jobs have let go of their copies too, the
  // writer can reach the end of its queue.
  ctx.reset();
  co_return *end;
}

}  // namespace kova_agent
