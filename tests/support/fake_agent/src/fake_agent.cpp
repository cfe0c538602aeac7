/*
 * Plays the agent's end of the IPC link for tests. FakeAgent::run reads service messages in one
 * loop and reacts under the mutex of a shared state, while a pump task per started stream makes
 * frames at the set interval. Replies and frames go into one queue that a single writer task
 * empties onto the link, so messages from several tasks cannot mix on the wire. Call handshake
 * first and run once after it, since run takes the link out of the object.
 */
#include "kova_test/fake_agent.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"

namespace kova_test {

namespace codec = kova_host::ipc::codec;

// Shared by the FakeAgent, its run and the frame pumps, which may outlive the object. The helpers
// below do not lock, so the caller must hold m.
struct FakeAgent::Shared {
  kova_rt::Clock* clock;
  FakeAgentScript script;
  FakeAgentFaults faults;
  mutable std::mutex m;
  std::vector<ipcmsg::ServiceMessage> received;
  std::optional<std::uint64_t> lease;
  std::size_t frames = 0;
  // Per running stream: its epoch and whether it still runs.
  std::map<std::uint8_t, std::shared_ptr<bool>> running;
  std::optional<kova_rt::mpsc::Sender<ipcmsg::AgentMessage>> out;

  void send(ipcmsg::AgentMessage m) {
    if (faults.silent || !out) return;
    (void)out->try_send(std::move(m));
  }
  // The pump holds the same flag and ends at its next wake-up. Erasing the entry lets a restart of
  // this id use a new flag without reviving the old pump.
  void stop_stream(std::uint8_t id) {
    if (auto it = running.find(id); it != running.end()) {
      *it->second = false;
      running.erase(it);
    }
  }
  void stop_all() {
    for (auto& [id, on] : running) *on = false;
    running.clear();
  }
};

namespace {

boost::asio::awaitable<void> pump_frames(std::shared_ptr<FakeAgent::Shared> s, std::uint8_t stream,
                                         std::uint32_t epoch, std::uint64_t lease, std::shared_ptr<bool> on) {
  std::uint32_t frame = 0;
  for (;;) {
    co_await kova_rt::sleep_for(*s->clock, s->script.frame_interval);
    // Taken after the sleep and released at the end of the pass, so it is not held across a
    // suspension. The flag is read under it, so a stopped pump sends no further frame.
    std::lock_guard lock(s->m);
    if (!*on) co_return;
    ipcmsg::VideoFrame f;
    f.stream = stream;
    // With epoch 5 the stale form carries 4; epoch 0 would wrap to 4294967295.
    f.start = s->faults.stale_epoch ? epoch - 1 : epoch;
    f.lease = s->faults.stale_lease ? lease - 1 : lease;
    f.frame = frame++;
    // The counter was already raised above: the first pass sends number 0 with the key flag and
    // bytes of value 1, the second number 1 without the flag and bytes of value 2.
    f.flags = frame == 1 ? ipcmsg::kFrameKey : 0;
    f.capture_us = static_cast<std::uint64_t>(s->clock->now().time_since_epoch().count() / 1000);
    f.data = std::vector<std::uint8_t>(s->script.frame_bytes, static_cast<std::uint8_t>(frame));
    ++s->frames;
    s->send(std::move(f));
  }
}

boost::asio::awaitable<void> write_out(codec::FrameWriter writer, kova_rt::mpsc::Receiver<ipcmsg::AgentMessage> out) {
  for (;;) {
    auto next = co_await out.recv();
    if (!next) co_return;
    if (!co_await codec::write_agent_message(writer, *next)) co_return;
  }
}

}  // namespace

FakeAgent::FakeAgent(codec::IpcFramed link, kova_rt::Clock& clock, FakeAgentScript script, FakeAgentFaults faults)
    : shared_(std::make_shared<Shared>()), link_(std::move(link)) {
  shared_->clock = &clock;
  shared_->script = std::move(script);
  shared_->faults = faults;
}

FakeAgent::~FakeAgent() {
  std::lock_guard lock(shared_->m);
  shared_->stop_all();
}

boost::asio::awaitable<std::expected<void, std::string>> FakeAgent::handshake(
    const ipcmsg::Hello& hello, const std::optional<kova_host::ipc::auth::LaunchCapability>& capability) {
  auto r = co_await kova_host::ipc::auth::child_handshake(*link_, hello, capability);
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::expected<void, std::string>{};
}

void FakeAgent::send(ipcmsg::AgentMessage message) {
  std::lock_guard lock(shared_->m);
  // Unlike Shared::send, this ignores the silent fault. Before run has opened the queue, or after
  // it has ended, the message is dropped.
  if (shared_->out) (void)shared_->out->try_send(std::move(message));
}

boost::asio::awaitable<std::string> FakeAgent::run() {
  // The run may outlast this object (a test ends while it reads): it keeps
  // its own reference to the shared state.
  const auto shared = shared_;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [reader, writer] = std::move(*link_).split();
  link_.reset();
  auto [out, out_rx] = kova_rt::mpsc::unbounded_channel<ipcmsg::AgentMessage>();
  {
    std::lock_guard lock(shared->m);
    shared->out = std::move(out);
  }
  auto writing = kova_rt::spawn(executor, write_out(std::move(writer), std::move(out_rx)), "fake agent writer");
  std::string ended;
  std::vector<kova_rt::JoinHandle<void>> pumps;
  for (;;) {
    auto next = co_await codec::read_service_message(reader);
    if (!next) {
      ended = next.error().to_string();
      break;
    }
    std::lock_guard lock(shared->m);
    Shared& s = *shared;
    s.received.push_back(*next);
    if (std::holds_alternative<ipcmsg::Exit>(*next)) {
      ended = "exit";
      break;
    }
    if (const auto* g = std::get_if<ipcmsg::LeaseGranted>(&*next)) {
      s.lease = g->epoch;
      s.send(ipcmsg::OsPermissions{s.script.screen_recording, s.script.accessibility, s.script.microphone});
      s.send(ipcmsg::DisplaysChanged{s.script.layout});
    } else if (const auto* r = std::get_if<ipcmsg::LeaseRevoked>(&*next)) {
      if (s.faults.ignore_revokes) continue;
      // A revoke for an epoch not held leaves the lease and streams alone, yet is still answered
      // with LeaseEnded for that epoch.
      if (s.lease == r->epoch) {
        s.lease.reset();
        s.stop_all();
      }
      s.send(ipcmsg::LeaseEnded{r->epoch});
    } else if (const auto* start = std::get_if<ipcmsg::StartStream>(&*next)) {
      if (s.lease != start->lease && !s.faults.stale_lease) continue;  // another lease's start: ignored
      const auto& c = start->config;
      ipcmsg::StreamStarted started;
      started.stream = c.stream;
      started.start = c.epoch;
      started.codec = s.script.codec;
      started.chroma = s.script.chroma;
      started.bit_depth = s.script.bit_depth;
      started.width = s.script.width;
      started.height = s.script.height;
      started.description = "fake encoder";
      // Queued before the pump exists, so StreamStarted goes ahead of this pump's first frame.
      s.send(started);
      if (s.faults.foreign_stream) {
        started.stream = *s.faults.foreign_stream;
        s.send(started);
      }
      s.stop_stream(c.stream);
      auto on = std::make_shared<bool>(true);
      s.running[c.stream] = on;
      pumps.push_back(
          kova_rt::spawn(executor, pump_frames(shared, c.stream, c.epoch, start->lease, on), "fake agent frames"));
    } else if (const auto* stop = std::get_if<ipcmsg::StopStream>(&*next)) {
      s.stop_stream(stop->stream);
    } else if (const auto* req = std::get_if<ipcmsg::Request>(&*next)) {
      ipcmsg::TaskResult result;
      result.task = req->id;
      // The callback runs with the mutex held, so it must not call this agent's send, received,
      // lease or frames_sent, which would lock it again.
      result.result = s.script.answer ? s.script.answer(req->request) : std::vector<std::uint8_t>{};
      s.send(std::move(result));
    } else if (std::holds_alternative<ipcmsg::UsageQuery>(*next)) {
      s.send(ipcmsg::ResourceUsage{1'000'000, 1 << 20});
    }
  }
  {
    std::lock_guard lock(shared->m);
    shared->stop_all();
    // Must come before the join below: with the sender still alive the writer would wait for
    // another message and run would not return.
    shared->out.reset();
  }
  for (auto& p : pumps) p.abort();
  co_await writing.join();
  co_return ended;
}

std::vector<ipcmsg::ServiceMessage> FakeAgent::received() const {
  std::lock_guard lock(shared_->m);
  return shared_->received;
}

std::optional<std::uint64_t> FakeAgent::lease() const {
  std::lock_guard lock(shared_->m);
  return shared_->lease;
}

std::size_t FakeAgent::frames_sent() const {
  std::lock_guard lock(shared_->m);
  return shared_->frames;
}

}  // namespace kova_test
