/*
 * Sends the host's protobuf messages down the control stream and closes that stream in order.
 * Messages enter a queue through queue_host_message without waiting, and write_session_stream
 * takes them off one at a time, frames each with its length and writes it out in full before it
 * takes the next. The first failure ends the loop, closes the queue and is reported once. The
 * remaining coroutines serve the end of a session and path upgrades: one waits a limited time for
 * the writer, one drains the link until it closes, one hands candidates to an upgrade handle.
 */
#include "kova_session/control/control_writer.hpp"

#include <boost/asio/this_coro.hpp>

#include "kova/v1/session.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"

namespace kova_session {
namespace {

constexpr kova_rt::log::Logger kControlWriterLog("kova_host::net::session");

// The span only borrows the text, so the string behind it must outlive every write that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes all of `frame`, then flushes.
boost::asio::awaitable<std::expected<void, ControlWriteError>> write_frame(ControlSend& stream,
                                                                           std::string_view frame) {
  auto rest = as_bytes(frame);
  // The stream may take fewer bytes than offered: if a 10-byte frame is written and 4 are taken,
  // the next round offers the remaining 6.
  while (!rest.empty()) {
    auto n = co_await stream.write(rest);
    if (!n) co_return std::unexpected(ControlWriteError::write(n.error()));
    // Without this exit a stream that takes nothing would keep the loop going round with the same
    // bytes.
    if (*n == 0) co_return std::unexpected(ControlWriteError::no_bytes_taken());
    // The clamp keeps subspan within its range, since an offset past the end is undefined
    // behaviour.
    rest = rest.subspan(std::min(*n, rest.size()));
  }
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(ControlWriteError::flush(flushed.error()));
  co_return std::expected<void, ControlWriteError>{};
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, LinkFailure>> recv_once(
    std::shared_ptr<SessionLink> link) {
  co_return co_await link->recv_datagram();
}

}  // namespace

// The link error is part of the text only for write and flush failures; the size and the limit
// matter only for a frame that is too large.
std::string ControlWriteError::text() const {
  switch (kind) {
    case Kind::FrameTooLarge:
      return fmt::format("host message of {} bytes exceeds the {}-byte frame limit", size, limit);
    case Kind::Write: return "control stream write failed: " + std::string(to_string(link));
    case Kind::NoBytesTaken: return "control stream write failed: no bytes taken";
    case Kind::Flush: return "control stream flush failed: " + std::string(to_string(link));
  }
  return "control stream write failed: " + std::string(to_string(link));
}

// A message the queue does not take is dropped and the caller is not told, so this can be called
// from code that must not wait.
void queue_host_message(OutboundSender& outbound, kova::v1::HostMessage message) {
  (void)outbound.try_send(std::move(message));
}

// The limit applies to the encoded message alone, without its length prefix. A message of exactly
// frame_limit bytes still passes.
std::optional<std::string> frame_host_message(const kova::v1::HostMessage& message, std::size_t frame_limit) {
  const std::size_t n = message.encoded_size(kova_wire::Profile::Preserving);
  if (n > frame_limit) return std::nullopt;
  std::string frame;
  // Five spare bytes leave room for the length prefix, so that the string need not grow while it
  // is filled.
  frame.reserve(n + 5);
  put_varint(frame, n);
  // The profile must match the one used for encoded_size above, or the prefix would announce a
  // different length than the bytes that follow.
  message.encode_to(frame, kova_wire::Profile::Preserving);
  return frame;
}

boost::asio::awaitable<void> write_session_stream(ControlSend& stream, std::size_t frame_limit,
                                                  OutboundReceiver outbound, WriterFailure on_failure) {
  std::optional<ControlWriteError> failure;
  for (;;) {
    auto next = co_await outbound.recv();
    if (!next) break;  // closed and drained
    auto frame = frame_host_message(*next, frame_limit);
    if (!frame) {
      // The framing returns no size when it refuses, so the size is computed again for the error
      // text.
      failure = ControlWriteError::too_large(next->encoded_size(kova_wire::Profile::Preserving), frame_limit);
      break;
    }
    auto written = co_await write_frame(stream, *frame);
    if (!written) {
      failure = written.error();
      break;
    }
  }
  // Nothing queued behind a failure can reach the viewer any more; later
  // senders see a closed queue.
  outbound.close();
  (void)co_await stream.finish();
  // The writer ends once the viewer holds every frame (a Goodbye above all):
  // the link is closed right after the writer's end, and a close overtakes
  // whatever is still unsent or unacknowledged. Whoever waits for the writer
  // bounds this.
  if (!failure) co_await stream.delivered();
  // Reported only after the queue and the stream are closed, so the callback already finds the
  // queue refusing new messages. A normal end never calls it.
  if (failure) {
    const std::string text = failure->text();
    kControlWriterLog.warn("control writer stopped", kova_rt::log::kv("error", text));
    if (on_failure) on_failure(ErrorKind::internal(text));
  }
}

namespace startup {
// Waits for the writer to end, but no longer than the limit. Which of the two came first is not
// passed on, and the handle is detached in both cases.
boost::asio::awaitable<void> timeout_poll(kova_rt::JoinHandle<void> writer, kova_rt::Clock& clock,
                                          kova_rt::Duration limit) {
  (void)co_await kova_rt::select(writer.on_join(), kova_rt::on_timeout(clock, limit));
  writer.detach();
}
}  // namespace startup

boost::asio::awaitable<void> linger_until_closed(std::shared_ptr<SessionLink> link, kova_rt::Clock& clock,
                                                 kova_rt::Duration limit) {
  // Fixed once, before the loop, so that arriving datagrams cannot extend the wait: with a limit
  // of 2 seconds, datagrams at 0.5 and 1.5 seconds still leave the end at 2.
  const auto deadline = clock.now() + limit;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The receive holds its own reference: an aborted linger leaves it behind.
    auto recv = kova_rt::spawn(ex, recv_once(link), "linger-recv");
    auto r = co_await kova_rt::select(recv.on_join(), kova_rt::on_deadline(clock, deadline));
    // Index 1 is the deadline; the receive still pending is shut down before returning.
    if (r.index() == 1) {
      (void)co_await recv.shutdown();
      co_return;
    }
    // Two layers are checked: whether the task itself ended well, and whether its receive did. A
    // datagram that did arrive is discarded and the loop receives again.
    const auto& got = std::get<0>(r);
    if (!got || !*got) co_return;  // the viewer closed, or the link is gone
  }
}

// The handle is taken by value, so the coroutine keeps the upgrade alive while it is suspended. A
// null handle makes this a no-op.
boost::asio::awaitable<void> run_path_upgrade(std::shared_ptr<PathUpgrade> handle,
                                              kova::v1::PathCandidates candidates) {
  if (handle) co_await handle->candidates(std::move(candidates));
}

}  // namespace kova_session
