/*
 * Connects the agent to its service over a local socket, authenticates, then runs the message loop
 * between two spawned tasks. The reader turns frames into messages on a bounded channel, and the
 * loop's replies pass through an outgoing queue that the writer empties onto the socket. Senders
 * may also write to that socket directly through shared state, which is valid only while the
 * writer is attached. Shutdown goes in order: loop, reader, then writer, so that queued replies
 * still get a chance to leave.
 */
#include "kova_agent/link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "direct_write.hpp"
#include "kova_agent/connect.hpp"
#include "kova_agent/loop.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host/ipc/auth.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/task.hpp"

namespace kova_agent {

namespace {

const kova_rt::log::Logger kLinkLog("kova_host::agent");

namespace codec = kova_host::ipc::codec;

}  // namespace

// Ends when a read gives no message or when the receiving side is gone. It owns the channel's
// sender, so its end closes the channel, and the loop sees that as a closed link.
boost::asio::awaitable<void> reader_task(codec::FrameReader reader, kova_rt::mpsc::Sender<ServiceMessage> incoming) {
  for (;;) {
    auto message = co_await codec::read_service_message(reader);
    if (!message) co_return;
    kLinkLog.trace("agent got a frame");
    // Waits while the loop is behind: nothing more is read meanwhile.
    auto queued = co_await incoming.send(std::move(*message));
    if (!queued) co_return;
  }
}

namespace {

// Lets senders write to `writer`'s socket themselves while the writer runs,
// and stops them before the socket goes (the writer may end by cancellation).
class DirectAttachment {
 public:
  // A null `direct` makes the whole object a no-op. Otherwise the descriptor and frame limit are
  // set together under the mutex, so a sender that takes it never sees one without the other.
  DirectAttachment(DirectWrite* direct, codec::FrameWriter& writer) : direct_(direct) {
    if (!direct_) return;
    std::lock_guard lock(direct_->m);
    direct_->fd = writer.socket().native_handle();
    direct_->max_frame_length = writer.max_frame_length();
  }
  ~DirectAttachment() { detach(); }
  DirectAttachment(const DirectAttachment&) = delete;
  DirectAttachment& operator=(const DirectAttachment&) = delete;

  // Runs twice on a normal exit, once by call and once from the destructor; the second run only
  // clears again what is already clear.
  void detach() {
    if (!direct_) return;
    std::lock_guard lock(direct_->m);
    direct_->fd = -1;
    direct_->rest_place.reset();
  }

 private:
  DirectWrite* direct_;
};

}  // namespace

boost::asio::awaitable<void> writer_task(codec::FrameWriter writer, kova_rt::mpsc::Receiver<OutgoingItem> outgoing,
                                         std::shared_ptr<DirectWrite> direct) {
  // A local is destroyed before the coroutine's parameters, so even when the task is cancelled the
  // descriptor is withdrawn while `writer` still holds the socket open.
  DirectAttachment attachment(direct.get(), writer);
  for (;;) {
    auto item = co_await outgoing.recv();
    if (!item) break;
    std::expected<void, codec::CodecError> written;
    if (auto* message = std::get_if<AgentMessage>(&*item)) {
      written = co_await codec::write_ipc_frame(writer, *message);
    } else {
      auto& rest = std::get<OutgoingFrame>(*item);
      written = co_await writer.write_raw(rest.bytes, rest.from);
    }
    // Lowered only after the write has ended, successful or not, so an item still being written
    // stays counted.
    if (direct) direct->handed_over.fetch_sub(1, std::memory_order_seq_cst);
    if (!written) {
      kLinkLog.warn(fmt::format("agent writer stopped: {}", written.error().to_string()));
      break;
    }
  }
  // Later offers find the queue closed; the writer's end shuts the socket's
  // sending direction down, so the service reads the end of the stream.
  attachment.detach();
  outgoing.close();
}

void size_send_buffer(codec::Socket& socket) {
  const int fd = socket.native_handle();
  int current = 0;
  socklen_t length = sizeof current;
  // A buffer that is already large enough is left alone, never shrunk. If the size can't be read,
  // the request below is made anyway.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current >= kLinkSendBuffer) return;
  const int wanted = kLinkSendBuffer;
  // The system may cap it (or refuse): the link works with any size.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
}

// An error comes back only for a failed connection or handshake. Once the agent is authenticated
// the result is success, however the loop ended.
boost::asio::awaitable<std::expected<void, std::string>> run(RunArgs args, LinkEnv env) {
  using Result = std::expected<void, std::string>;
  auto socket = co_await connect_service(args.socket_path);
  if (!socket) co_return Result(std::unexpect, socket.error());
  kLinkLog.debug("agent connected");
  size_send_buffer(*socket);
  codec::IpcFramed link(std::move(*socket), codec::kMaxFrameBeforeAuth);

  kova_wire::compact::ipc::Hello hello;
  hello.kind = args.kind;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.uid = args.uid;
  hello.console = args.platform->console_session();
  const PermissionState permissions = args.platform->permissions();
  hello.screen_recording = permissions.screen_recording;
  hello.accessibility = permissions.accessibility;
  hello.microphone = permissions.microphone;
  auto accepted = co_await kova_host::ipc::auth::child_handshake(link, hello, args.capability);
  if (!accepted) co_return Result(std::unexpect, accepted.error().to_string());
  kLinkLog.debug("agent authenticated");

  auto [reader, writer] = std::move(link).split();
  auto outgoing = make_outgoing();
  auto writer_handle = kova_rt::spawn(
      env.executor, writer_task(std::move(writer), std::move(outgoing.receiver), std::move(outgoing.direct)),
      "agent-writer");
  auto [in_tx, in_rx] = kova_rt::mpsc::channel<ServiceMessage>(kIncomingCapacity);
  auto reader_handle = kova_rt::spawn(env.executor, reader_task(std::move(reader), std::move(in_tx)), "agent-reader");

  LoopDeps deps{std::move(args.platform), std::move(outgoing.sender), std::move(in_rx), env.clock, env.blocking, env.seed};
  (void)co_await run_message_loop(std::move(deps));

  (void)co_await reader_handle.shutdown();
  // What is queued goes out if the service reads it within the drain time.
  auto drained = co_await writer_handle.join_for(*env.clock, kWriterDrain);
  // Reached when the writer is still busy or the queue is still open after the drain time, for
  // example because a running job holds a sender.
  if (!drained && drained.error() == kova_rt::JoinError::TimedOut) (void)co_await writer_handle.shutdown();
  co_return Result();
}

}  // namespace kova_agent
