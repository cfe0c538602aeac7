/*
 * Runs a display stream from the session's request to its stop. start_display_capture builds the
 * queues, has the hub register the stream and send the start to the holder's agent, and waits for
 * the agent's report or a deadline; on success stream_control relays the session's commands until
 * the stream ends. The stream table belongs to the hub's strand, so the coroutines change it
 * through hub->call. A start that fails after registration takes its entry out again, which also
 * frees the stream's id.
 */
#include "kova_host/service/displays.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "kova_host/service/console.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host::service::displays {

namespace {

using kova_rt::log::kv;
using kova_session::HostError;
namespace cmd = kova_session::stream_command;
const kova_rt::log::Logger kDisplaysLog("kova_host::service::displays");

// 0 gives `fallback`, anything else is held to `cap`.
template <class T>
T or_capped(T value, T fallback, T cap) {
  return value == 0 ? fallback : std::min(value, cap);
}

// No size stays no size, which is different from a size of 0x0.
std::optional<msg::Size> wire_size(const std::optional<kova_session::PixelSize>& s) {
  if (!s) return std::nullopt;
  return msg::Size{s->width, s->height};
}

// The agent message of one stream command.
msg::ServiceMessage to_message(std::uint8_t id, kova_session::DisplayStreamCommand&& c) {
  return std::visit(
      [id](auto&& v) -> msg::ServiceMessage {
        using C = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<C, cmd::KeyFrame>) return msg::RequestKeyFrame{id};
        if constexpr (std::is_same_v<C, cmd::Recover>) return msg::EncoderControl{id, v.frame};
        if constexpr (std::is_same_v<C, cmd::AckLongTermRef>) return msg::StreamReport{id, v.frame};
        if constexpr (std::is_same_v<C, cmd::SetRate>) return msg::UpdateCapture{id, v.bps, v.fps};
        if constexpr (std::is_same_v<C, cmd::Resize>) return msg::CaptureSize{id, wire_size(v.max_size)};
        if constexpr (std::is_same_v<C, cmd::LowLatency>) return msg::StreamFlag{id, v.on};
        if constexpr (std::is_same_v<C, cmd::ScreenAck>) return msg::ScreenControl{id, msg::ScreenAck{std::move(v.message)}};
        if constexpr (std::is_same_v<C, cmd::ScreenCredit>) {
          return msg::ScreenControl{id, msg::ScreenCredit{std::move(v.message)}};
        }
        if constexpr (std::is_same_v<C, cmd::ScreenReset>) {
          return msg::ScreenControl{id, msg::ScreenReset{std::move(v.message)}};
        }
        // Reached by whatever has no branch above, cmd::Stop included. A new command type would
        // therefore stop the stream until it gets a branch of its own.
        return msg::StopStream{id};
      },
      std::move(c));
}

// The entry goes, and with it the route at the holder's link.
boost::asio::awaitable<void> remove_stream(AgentHub& hub, std::uint8_t id) {
  co_await hub.call([id](AgentHub& hub) { hub.remove_stream(id); });
}

}  // namespace

// Reads a whole number of milliseconds with an optional plus sign: "250" and "+250" give 250, and
// "0" gives 0. Null, an empty text, a lone "+", a space, a minus sign or a number too large for 64
// bits gives the default.
std::uint64_t start_wait_ms(const char* value) {
  if (value == nullptr) return kDefaultStartWaitMs;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultStartWaitMs;
  std::uint64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultStartWaitMs;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With ms at 1844674407370955161, a digit of
    // 5 still fits and gives the largest 64-bit value, while a 6 gives the default.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultStartWaitMs;
    ms = ms * 10 + digit;
  }
  return ms;
}

kova_rt::Instant start_deadline(kova_rt::Instant now, std::uint64_t wait_ms) {
  using Rep = kova_rt::Duration::rep;
  constexpr auto kFallback = std::chrono::seconds(946'080'000);  // 30 years
  // The ticks between now and the last instant the clock can express. The wait is compared in
  // whole milliseconds before it is multiplied, so neither the product nor the sum below can
  // overflow; a longer wait gets the fallback.
  const Rep room = kova_rt::Instant::max().time_since_epoch().count() - now.time_since_epoch().count();
  constexpr Rep kPerMs = std::chrono::duration_cast<kova_rt::Duration>(std::chrono::milliseconds(1)).count();
  if (wait_ms > static_cast<std::uint64_t>(room / kPerMs)) return now + kFallback;
  return now + kova_rt::Duration(static_cast<Rep>(wait_ms) * kPerMs);
}

// Turns the viewer's capabilities into limits for the agent. A zero counts as not given and takes
// the default, and larger values are cut to the cap. Below profile version 2 the pixels, tiles and
// side are fixed, whatever the viewer says.
msg::ScreenLimits screen_limits(const kova::v1::ScreenCaps& caps, std::uint8_t frame_byte) {
  // Slots: 1 profile, 2 max pixels, 3 max tiles, 4 max side, 5 updates per
  // second, 6 in-flight bytes, 7 in-flight updates, 8 update bytes, 9 cache bytes.
  msg::ScreenLimits l;
  const bool v2 = caps.profile_version() >= 2;
  if (v2) {
    l.limit_1 = 2;
    l.limit_2 = or_capped<std::uint64_t>(caps.max_pixels(), 8'388'608, 8'388'608);
    l.limit_3 = or_capped<std::uint32_t>(caps.max_tiles(), 2'048, 2'048);
    // The longer side counts: 3000x5000 gives 5000. Without a size the 0 turns into 8192 on the
    // next line.
    const std::uint32_t side = caps.has_max_size() ? std::max(caps.max_size().width(), caps.max_size().height()) : 0;
    l.limit_4 = or_capped<std::uint32_t>(side, 8'192, 8'192);
    l.limit_5 = or_capped<std::uint32_t>(caps.max_updates_per_second(), 60, 60);
    l.limit_6 = or_capped<std::uint64_t>(caps.max_inflight_bytes(), 67'108'864, 67'108'864);
    // Default and cap differ here: 0 gives 50'331'648, 60'000'000 stays as it is, and 100'000'000
    // becomes 67'108'864.
    l.limit_8 = or_capped<std::uint64_t>(caps.max_update_bytes(), 50'331'648, 67'108'864);
  } else {
    l.limit_1 = 1;
    l.limit_2 = 2'097'152;
    l.limit_3 = 512;
    l.limit_4 = 4'096;
    l.limit_5 = or_capped<std::uint32_t>(caps.max_updates_per_second(), 30, 30);
    l.limit_6 = or_capped<std::uint64_t>(caps.max_inflight_bytes(), 16'777'216, 33'554'432);
    l.limit_8 = or_capped<std::uint64_t>(caps.max_update_bytes(), 16'777'216, 67'108'864);
  }
  // Common to both profiles: 0 gives 2, 3 stays 3, and 9 becomes 4.
  l.limit_7 = or_capped<std::uint32_t>(caps.max_inflight_updates(), 2, 4);
  l.limit_9 = or_capped<std::uint64_t>(caps.cache_bytes(), 33'554'432, 33'554'432);
  l.fixed = 50;
  l.frame_byte = frame_byte;
  return l;
}

// Used for the first start and again when a new holder restarts the stream. The epoch is a
// separate argument because a restart raises the stream's epoch while the stored request keeps its
// original one.
msg::StreamConfig build_start_stream(const kova_session::DisplayStreamRequest& request, std::uint8_t id,
                                     std::uint32_t epoch) {
  msg::StreamConfig c;
  if (const auto* video = std::get_if<kova_session::VideoCaptureSource>(&request.source)) {
    c.decoders.reserve(video->codecs.size());
    for (std::uint32_t codec : video->codecs) c.decoders.push_back(static_cast<std::int32_t>(codec));
  } else {
    c.screen = screen_limits(std::get<kova_session::ScreenCaptureSource>(request.source).caps, request.frame_byte);
  }
  c.size = wire_size(request.encode_size);
  c.extra = request.bit_depth;
  c.epoch = epoch;
  c.display = request.display;
  // A requested rate of 0 becomes 1, so the agent is not asked for a stream without frames; the
  // bit rate has a lower bound but no upper one here.
  c.fps = std::clamp<std::uint32_t>(request.fps, 1, kMaxFrameRate);
  c.bitrate = std::max(request.bitrate, kMinBitrate);
  c.first_setting = request.chroma_444;
  c.always_set = request.long_term_references;
  c.second_setting = request.low_latency;
  c.stream = id;
  return c;
}

// Returns a handle once the agent has reported the start as good. The passed holder is a first
// guess: the hub may put the stream on a newer holder, and from then on the agent id it returns is
// the one that counts.
boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, HostError>> start_display_capture(
    std::shared_ptr<AgentHub> hub, GuiSession snapshot, console::HolderAgent holder,
    kova_session::DisplayStreamRequest request) {
  using Result = std::expected<kova_session::DisplayStreamHandle, HostError>;

  // 3, 4. The stream's queues, cell and start waiter.
  const bool video = std::holds_alternative<kova_session::VideoCaptureSource>(request.source);
  // A video stream's frames go to the session through the request's sink,
  // whose cell carries the stream's end reason; a screen stream gets a queue.
  StreamQueue queue;
  std::optional<kova_rt::mpsc::Receiver<kova_session::TileTransaction>> tiles;
  std::shared_ptr<kova_session::StreamCell> cell;
  if (video) {
    if (request.frames) {
      cell = request.frames->cell();
      queue = request.frames;
    }
  } else {
    auto [tx, rx] = kova_rt::mpsc::channel<kova_session::TileTransaction>(kova_session::kTileQueue);
    queue = std::move(tx);
    tiles.emplace(std::move(rx));
  }
  // Covers screen streams and also a video request without a sink, which gets a cell but an empty
  // queue.
  if (!cell) cell = std::make_shared<kova_session::StreamCell>();
  auto [commands_tx, commands_rx] = kova_rt::mpsc::unbounded_channel<kova_session::DisplayStreamCommand>();
  auto [start_waiter, report_rx] = kova_rt::oneshot::channel<StartReport>();
  // A variable of its own: clang 14 lets no lambda capture a structured binding.
  auto waiter = std::move(start_waiter);

  // Copied now for the timeout log, since the request is moved into the entry below.
  const std::uint32_t display = request.display;
  // 5-12. Id, the start at the holder's agent, the table entry: one step on
  // the hub's strand. The holder is checked again there: the console may
  // have changed hands since the desktop read it, and the console's new
  // holder takes the start when it serves the session (as the desktop's own
  // check would have let it), or nobody does.
  DisplayStream entry;
  entry.start_waiter = std::move(waiter);
  entry.requester = snapshot;
  entry.epoch = request.epoch;
  entry.request = std::move(request);
  entry.request.frames.reset();  // held once, as the entry's queue
  entry.cell = cell;
  entry.queue = std::move(queue);
  auto start = [holder, entry = std::move(entry)](AgentHub& hub) mutable {
    return hub.start_stream(holder.agent_id, holder.lease_id, std::move(entry));
  };
  const auto started = co_await hub->call(std::move(start));
  if (!started) co_return Result(std::unexpected(started.error()));
  const std::uint8_t id = started->id;
  // The stop after a timeout must reach the agent that took the start, which may not be the one
  // the caller named.
  holder.agent_id = started->agent_id;

  // 13, 14. The wait; a report already there wins over a deadline reached.
  const kova_rt::Instant deadline = start_deadline(hub->clock().now(), start_wait_ms(std::getenv("KOVA_HOST_START_WAIT_MS")));
  auto woke = co_await kova_rt::select(kova_rt::oneshot::on_recv(report_rx), kova_rt::on_deadline(hub->clock(), deadline));

  // 15. The outcome.
  if (woke.index() == 1) {
    // The entry goes first, so a late report finds no stream to complete. The stop is addressed to
    // the agent that was asked, not to whoever holds the console by now.
    co_await remove_stream(*hub, id);
    kDisplaysLog.warn("capture start timed out", kv("stream", id), kv("display", display));
    send_to_registered(*hub, holder.agent_id, msg::StopStream{id});
    co_return Result(std::unexpected(HostError(HostError::Kind::TimedOut)));
  }
  auto& received = std::get<0>(woke);
  // The waiter was destroyed without a report, as happens when the stream's entry is removed
  // during the wait.
  if (!received) {
    co_await remove_stream(*hub, id);
    co_return Result(std::unexpected(HostError(HostError::Kind::NoConsoleUser)));
  }
  // The agent answered with a failure; its error is handed to the caller unchanged.
  if (!*received) {
    co_await remove_stream(*hub, id);
    co_return Result(std::unexpected(std::move(received->error())));
  }
  std::optional<kova_session::VideoStreamInfo> info;
  if (video) info = std::move(**received);  // a screen stream's report is not handed on
  // Started once the stream is known to run. The session gets the sending end with the handle
  // below, and the channel is unbounded, so commands sent before this task first runs are held for
  // it.
  kova_rt::spawn(co_await boost::asio::this_coro::executor, stream_control(hub, std::move(commands_rx), id),
                 "display stream control")
      .detach();
  using Items = decltype(kova_session::DisplayStreamHandle::items);
  kova_session::DisplayStreamHandle handle{video ? Items() : Items(std::move(*tiles)), std::move(info),
                                           std::move(commands_tx), std::move(cell)};
  co_return Result(std::move(handle));
}

boost::asio::awaitable<void> stream_control(std::shared_ptr<AgentHub> hub,
                                            kova_rt::mpsc::Receiver<kova_session::DisplayStreamCommand> commands,
                                            std::uint8_t id) {
  for (;;) {
    auto next = co_await commands.recv();
    // A dropped handle closes the channel and counts as a stop, so a session that goes away
    // without a word still frees its stream.
    if (!next || std::holds_alternative<cmd::Stop>(*next)) break;
    if (!console_holder(*hub)) continue;  // lost: no agent to take it
    // A restart on a new holder starts the stream as it is now.
    if (const auto* resize = std::get_if<cmd::Resize>(&*next)) {
      // Stored before the command is sent. If the console changes hands between the two steps, the
      // new agent starts with the new size and may then be told it once more; in the other order
      // the restart could miss it.
      auto keep = [id, size = resize->max_size](AgentHub& hub) { hub.keep_stream_size(id, size); };
      co_await hub->call(std::move(keep));
    } else if (const auto* flag = std::get_if<cmd::LowLatency>(&*next)) {
      auto keep = [id, on = flag->on](AgentHub& hub) { hub.keep_stream_low_latency(id, on); };
      co_await hub->call(std::move(keep));
    }
    send_to_holder(*hub, to_message(id, std::move(*next)));
  }
  // The end of the stream, also when nobody holds the console: the entry
  // and its id are freed; the stop goes to the holder if there is one.
  co_await remove_stream(*hub, id);
  // Runs after the entry is gone, so a grant arriving in between does not restart the stream.
  send_to_holder(*hub, msg::StopStream{id});
}

kova_session::HostDisplayLayout HubDisplayService::current_layout() {
  return to_host_layout(hub_->kept_display()->layout);
}

kova_session::DisplayPipelineStats HubDisplayService::pipeline_stats() {
  const auto table = hub_->pipelines();
  // `busiest` points into the table, so `table` has to stay in scope until the figures are read.
  // Without a pipeline the result is the default one.
  const PipelineEntry* busiest = busiest_pipeline(*table, hub_->clock().now());
  kova_session::DisplayPipelineStats out;
  if (!busiest) return out;
  const kova::v1::HostVideoPipeline* best = &busiest->stats;
  // Rounds to the nearest whole number, 59.6 to 60 and 59.4 to 59. Negative rates are raised to 0
  // first, as converting them to unsigned would be undefined.
  out.capture_fps = static_cast<std::uint32_t>(std::max(0.0f, best->captured_fps()) + 0.5f);
  const float all = best->captured_fps() + best->idle_fps();
  // Idle is a share of all frames: 45 captured and 15 idle give 0.25. With both at 0 the division
  // is skipped and the sample is not marked valid.
  if (all > 0) {
    out.idle = best->idle_fps() / all;
    out.valid_sample = true;
  }
  return out;
}

}  // namespace kova_host::service::displays

namespace kova_host::service {

using kova_session::HostError;

// Counts on from the last id and wraps from 255 to 0, so with 254 and 255 in use the search goes
// on at 0. 256 tries visit each possible id once; if all are taken there is no result, and
// start_stream answers Busy.
std::optional<std::uint8_t> AgentHub::choose_stream_id() {
  kova_rt::assert_on(strand_);
  if (streams_.empty()) return next_stream_id_++;
  for (int tried = 0; tried < 256; ++tried) {
    const std::uint8_t id = next_stream_id_++;
    if (!streams_.contains(id)) return id;
  }
  return std::nullopt;
}

std::expected<StartedStream, HostError> AgentHub::start_stream(std::uint64_t agent_id, std::uint64_t lease_id,
                                                               DisplayStream entry) {
  kova_rt::assert_on(strand_);
  const auto& now = console_.holder;
  if (!now) return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  // The console changed hands after the caller read it. The stream moves to the new holder if that
  // is the requester's own session or the hub follows the console; the lease id must change along
  // with the agent id, since the start message carries it.
  if (now->agent_id != agent_id || now->lease_id != lease_id) {
    if (!(now->session == entry.requester) && !console_follow()) {
      return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
    }
    agent_id = now->agent_id;
    lease_id = now->lease_id;
  }
  const auto chosen = choose_stream_id();
  if (!chosen) return std::unexpected(HostError(HostError::Kind::Busy));
  const std::uint8_t id = *chosen;
  msg::StreamConfig config = displays::build_start_stream(entry.request, id, entry.request.epoch);
  auto agent = agents_.find(agent_id);
  if (agent == agents_.end()) return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  // Room in the agent's queue is reserved before anything else changes. A full queue thus refuses
  // the start with no route and no table entry to undo, and the later send has its place.
  auto place = agent->second.queue.try_reserve();
  if (!place) return std::unexpected(HostError(HostError::Kind::Busy));
  entry.id = id;
  // The route before the start, so that the agent's first frame finds it.
  post_to_link(agent_id, [id, route = route_of(entry)](AgentLink& link) mutable { link.add_route(id, std::move(route)); });
  (void)place->send(msg::StartStream{lease_id, std::move(config)});
  // Last, because the entry is moved away and route_of still needed it. The agent may already have
  // the start by now, but other work on this strand, such as restarting streams for a new holder,
  // cannot run before the entry is in the table.
  streams_.insert_or_assign(id, std::move(entry));
  return StartedStream{id, agent_id};
}

void AgentHub::remove_stream(std::uint8_t id) {
  kova_rt::assert_on(strand_);
  // Removing an id twice does nothing the second time. Erasing the entry also destroys its start
  // waiter, which wakes a start still waiting for its report.
  if (streams_.erase(id) == 0) return;
  publish_pipelines();
  if (!console_.holder) return;
  post_to_link(console_.holder->agent_id, [id](AgentLink& link) { link.drop_route(id); });
}

void AgentHub::keep_stream_size(std::uint8_t id, std::optional<kova_session::PixelSize> size) {
  kova_rt::assert_on(strand_);
  // An unknown id is ignored: the stream may have ended while the command was on its way. The
  // value is used when the stream is restarted on a new holder; the running capture is changed by
  // the message stream_control sends.
  if (auto it = streams_.find(id); it != streams_.end()) it->second.request.encode_size = size;
}

void AgentHub::keep_stream_low_latency(std::uint8_t id, bool on) {
  kova_rt::assert_on(strand_);
  // Treated like the size above: kept for a restart, and ignored once the stream is gone.
  if (auto it = streams_.find(id); it != streams_.end()) it->second.request.low_latency = on;
}

}  // namespace kova_host::service
