// One admitted child's link as the daemon holds it: the queue its writer
// drains, the descriptor that closes it from outside, and, for the agent that
// holds the console, the table of the display streams it produces.
//
// The link's reader and writer run on the link's strand, and so does
// everything that touches its stream table: a frame goes from the reader
// through that table into the session's frame sink without a lock. The hub
// changes the table by posting to the strand, in the order it queues the
// matching messages for the agent, so a route is in place before the agent
// can answer the start that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kova/v1/screen.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::service {

namespace msg = kova_wire::compact::ipc;

// The header and the reset of an agent's screen update, decoded strictly from
// the kova.v1 bytes the agent sent: none when the header does not decode (the
// update is dropped); a reset that does not decode is left out.
struct ScreenUpdateParts {
  kova::v1::ScreenUpdateHeader header;
  std::optional<kova::v1::ScreenReset> reset;
};
[[nodiscard]] std::optional<ScreenUpdateParts> decode_screen_update(const msg::ScreenUpdate& update);

// Closes an admitted child's link from outside its connection task: the
// reader then sees the end of the stream and the connection ends as if the
// child had gone. Holds its own descriptor of the socket.
class LinkCloser {
 public:
  explicit LinkCloser(int fd);
  ~LinkCloser();
  LinkCloser(const LinkCloser&) = delete;
  LinkCloser& operator=(const LinkCloser&) = delete;
  void close_link();
  // The child's bytes wait unread on the link: the daemon, not the child, is
  // behind.
  bool input_waiting() const;

 private:
  int fd_;
};

// A video stream's frames go straight to the session's media queue.
using FrameQueue = std::shared_ptr<kova_session::FrameSink>;
using TileQueue = kova_rt::mpsc::Sender<kova_session::TileTransaction>;
using StreamQueue = std::variant<std::monostate, FrameQueue, TileQueue>;

// The start-up report of a stream: its video format (none for a screen
// stream or an encoder that names none), or why it failed.
using StartReport = std::expected<std::optional<kova_session::VideoStreamInfo>, kova_session::HostError>;

// Where one display stream's output goes while its epoch lasts, and what the
// link needs to judge the agent's later reports of it.
struct StreamRoute {
  std::uint32_t epoch = 0;
  std::uint8_t frame_byte = 0;  // the session's stream byte of its frames
  std::uint32_t display = 0;
  StreamQueue queue;
  std::shared_ptr<kova_session::StreamCell> cell;
  std::optional<kova_session::VideoStreamInfo> announced;
  bool starting = false;             // the hub waits for its first report
  std::uint32_t dropped_frames = 0;  // saturating; handed on with the next statistics
};

// What the link tells the hub about its streams; called on the link's strand.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // The stream of `epoch` ended (the session stopped reading it, or the
  // agent ended it): its entry goes. The link has dropped its route and
  // asked the agent to stop.
  virtual void stream_closed(std::uint8_t stream, std::uint32_t epoch) = 0;
  // The first report of a stream the hub waits for.
  virtual void stream_started(std::uint8_t stream, std::uint32_t epoch, StartReport report) = 0;
  // A running stream's encoder restarted with this format.
  virtual void stream_announced(std::uint8_t stream, std::uint32_t epoch, const kova_session::VideoStreamInfo& info) = 0;
  // The agent's statistics of the stream, with the frames the link dropped.
  virtual void stream_stats(std::uint8_t stream, std::uint32_t epoch, kova::v1::HostVideoPipeline stats) = 0;
  // Every other message of the agent.
  virtual void agent_message(std::uint64_t agent_id, msg::AgentMessage message) = 0;
};

class AgentLink {
 public:
  // `fd`: a descriptor of the link's socket of its own (closed with the
  // link), or -1 for none.
  AgentLink(kova_rt::Strand strand, std::uint64_t agent_id, kova_rt::mpsc::Sender<msg::ServiceMessage> queue, int fd,
            StreamOwner& owner);
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  std::uint64_t agent_id() const { return agent_id_; }
  const kova_rt::Strand& strand() const { return strand_; }

  // Queues a message for the agent without waiting, from any thread; false
  // when its queue is full or closed.
  bool send(msg::ServiceMessage message) { return queue_.try_send(std::move(message)).has_value(); }
  const kova_rt::mpsc::Sender<msg::ServiceMessage>& queue() const { return queue_; }

  void close_link() { closer_.close_link(); }
  bool input_waiting() const { return closer_.input_waiting(); }

  // On the strand. One message the reader took from the agent: stream
  // output and reports go through the stream table, everything else to the
  // owner. Only the holder's link has routes, so no other agent can end, or
  // fake the start of, a stream.
  void receive(msg::AgentMessage message);

  // On the strand. The lease the agent's stream output must carry (none:
  // the agent does not hold the console); a new lease empties the table.
  void hold(std::optional<std::uint64_t> lease);
  void add_route(std::uint8_t stream, StreamRoute route);
  void drop_route(std::uint8_t stream);

  // On the strand; for the statistics and the tests.
  const StreamRoute* route(std::uint8_t stream) const;
  // Stream output that carried another lease than the one held, dropped;
  // read from any thread.
  std::uint64_t stale_messages() const { return stale_messages_.load(std::memory_order_relaxed); }

  // Runs `f(*this)` on the strand, after what was posted before it.
  template <class F>
  static void post(const std::shared_ptr<AgentLink>& link, F f) {
    boost::asio::post(link->strand_, [link, f = std::move(f)]() mutable { f(*link); });
  }

 private:
  bool current(std::uint64_t agent_lease);
  void stream_report(std::uint8_t stream, std::uint32_t epoch, StartReport report);
  void video_frame(msg::VideoFrame&& frame);
  void screen_update(msg::ScreenUpdate&& update);
  void pipeline_stats(const msg::PipelineStats& m);

  const kova_rt::Strand strand_;
  const std::uint64_t agent_id_;
  kova_rt::mpsc::Sender<msg::ServiceMessage> queue_;  // try_send only: safe from any thread
  LinkCloser closer_;
  StreamOwner& owner_;
  // On the strand:
  std::optional<std::uint64_t> lease_;
  std::unordered_map<std::uint8_t, StreamRoute> routes_;
  std::atomic<std::uint64_t> stale_messages_{0};  // written on the strand
};

}  // namespace kova_host::service
