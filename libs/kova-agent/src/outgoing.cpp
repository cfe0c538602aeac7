#include "kova_agent/outgoing.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "direct_write.hpp"
#include "kova_rt/log.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_agent {

namespace {

const kova_rt::log::Logger kOutgoingLog("kova_host::agent");

constexpr std::array<std::string_view, 23> kAgentMessageNames = {
    "Hello",         "Proof",           "LeaseEnded",        "StreamStarted",    "StreamFailed",
    "VideoFrame",    "ScreenUpdate",    "TaskResult",        "DisplaysChanged",  "TextFocusChanged",
    "ClipboardChanged", "CursorMoved",  "ScreenLockChanged", "OsPermissions",    "SystemAudioChunk",
    "ConsoleLost",   "ConsoleRegained", "InputDropped",      "CursorShapeChanged", "SystemAudioFailed",
    "ResourceUsage", "PipelineStats",   "MicrophoneChunk",
};
static_assert(std::variant_size_v<AgentMessage> == kAgentMessageNames.size());

// An upper bound of the encoded size, without encoding (texts and byte strings
// are only referenced).
std::size_t encoded_bound(const AgentMessage& message) {
  using C = kova_wire::compact::Codec<AgentMessage>;
  typename C::Enc enc;
  C::push(enc, message);
  return C::bound(enc);
}

// Byte strings at least this long are written to the socket from the message
// itself rather than copied into the frame first.
constexpr std::size_t kWrittenInPlace = 16 * 1024;
// At most this many such byte strings per frame (beyond: copied).
constexpr std::size_t kMaxInPlace = 32;
// A frame buffer larger than this is not kept for the next frame.
constexpr std::size_t kKeptFrameCapacity = 1 << 20;

// One more frame for the writer, taken back unless `keep` is set. Raised under
// the direct path's lock: once it is raised no direct write is under way, so
// the frame queued next follows every byte written directly.
struct HandOver {
  explicit HandOver(DirectWrite& d) : direct(d) {
    std::lock_guard lock(direct.m);
    direct.handed_over.fetch_add(1, std::memory_order_seq_cst);
  }
  // For a caller holding the lock.
  HandOver(DirectWrite& d, std::adopt_lock_t) : direct(d) {
    direct.handed_over.fetch_add(1, std::memory_order_seq_cst);
  }
  ~HandOver() {
    if (!keep) direct.handed_over.fetch_sub(1, std::memory_order_seq_cst);
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  DirectWrite& direct;
  bool keep = false;
};

// A frame as the encoder left it: `head` (length prefix included) with the
// long byte strings of the message left out, and where they go.
struct PiecedFrame {
  Bytes head;
  std::vector<kova_wire::compact::column::Reference> runs;
  std::vector<iovec> pieces;

  void encode(const AgentMessage& message) {
    head.resize(4);
    runs.clear();
    kova_wire::compact::ipc::encode_agent_message_referencing(head, message, runs, kWrittenInPlace);
  }
  std::size_t size() const {
    std::size_t n = head.size();
    for (const auto& r : runs) n += r.bytes.size();
    return n;
  }
  void set_length(std::size_t length) {
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
  }
  // The frame's pieces in order, for sendmsg.
  void gather() {
    pieces.clear();
    std::size_t at = 0;
    for (const auto& r : runs) {
      if (r.at > at) pieces.push_back(iovec{head.data() + at, r.at - at});
      pieces.push_back(iovec{const_cast<std::uint8_t*>(r.bytes.data()), r.bytes.size()});
      at = r.at;
    }
    if (head.size() > at) pieces.push_back(iovec{head.data() + at, head.size() - at});
  }
  // The frame's bytes from `from` on, in one buffer.
  Bytes rest_from(std::size_t from) const {
    Bytes out;
    out.reserve(size() - std::min(from, size()));
    for (const iovec& piece : pieces) {
      const auto* p = static_cast<const std::uint8_t*>(piece.iov_base);
      if (from >= piece.iov_len) {
        from -= piece.iov_len;
        continue;
      }
      out.insert(out.end(), p + from, p + piece.iov_len);
      from = 0;
    }
    return out;
  }
};

thread_local PiecedFrame tl_pieced;

// Writes `message` to the writer's socket when the writer is idle and nothing
// is queued (true). A frame the socket took only part of goes, in the place
// kept for it, ahead of everything queued later (true). False: nothing was
// written.
bool write_directly(DirectWrite& d, kova_rt::mpsc::Sender<OutgoingItem>& frames, const AgentMessage& message) {
  if (d.handed_over.load(std::memory_order_seq_cst) != 0) return false;
  // A sender that finds another one writing queues instead of waiting.
  std::unique_lock lock(d.m, std::try_to_lock);
  if (!lock.owns_lock() || d.fd < 0 || d.handed_over.load(std::memory_order_seq_cst) != 0) return false;
  if (!d.rest_place) {
    auto place = frames.try_reserve();
    if (!place) return false;
    d.rest_place.emplace(std::move(*place));
  }
  PiecedFrame& frame = tl_pieced;
  frame.encode(message);
  const std::size_t total = frame.size();
  // Too long: the writer refuses it in turn. Too many pieces: copied.
  if (total - 4 > d.max_frame_length || frame.runs.size() > kMaxInPlace) return false;
  frame.set_length(total - 4);
  frame.gather();
  msghdr msg{};
  msg.msg_iov = frame.pieces.data();
  msg.msg_iovlen = frame.pieces.size();
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::sendmsg(d.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;  // the writer meets the failure with the queued frame
  }
  if (written != total) {
    // Nothing is queued, and nothing can be until `m` is free: the rest is
    // the writer's next frame. The queue cannot be closed: the writer lets go
    // of the socket (under `m`) before it closes the queue.
    HandOver handed(d, std::adopt_lock);
    handed.keep = d.rest_place->send(OutgoingItem(OutgoingFrame{frame.rest_from(written), 0})).has_value();
    d.rest_place.reset();
  }
  if (frame.head.capacity() > kKeptFrameCapacity) frame.head = Bytes();
  return true;
}

// Queues `message` in the place `permit` holds; gives it back when the queue
// has closed.
std::optional<AgentMessage> queue_message(DirectWrite& d, kova_rt::mpsc::Permit<OutgoingItem>& permit,
                                          AgentMessage&& message) {
  HandOver handed(d);
  auto r = permit.send(OutgoingItem(std::move(message)));
  if (r) {
    handed.keep = true;
    return std::nullopt;
  }
  return std::get<AgentMessage>(std::move(r.error().value));
}

}  // namespace

std::expected<void, kova_rt::TrySendError> OutgoingSender::try_send(AgentMessage&& message) {
  if (!direct_) return messages_->try_send(std::move(message));
  if (write_directly(*direct_, *frames_, message)) return {};
  auto permit = frames_->try_reserve();
  if (!permit) return std::unexpected(permit.error());
  if (auto back = queue_message(*direct_, *permit, std::move(message))) {
    message = std::move(*back);
    return std::unexpected(kova_rt::TrySendError::Closed);
  }
  return {};
}

boost::asio::awaitable<std::expected<void, kova_rt::SendError<AgentMessage>>> OutgoingSender::send(
    AgentMessage message) {
  using Result = std::expected<void, kova_rt::SendError<AgentMessage>>;
  if (!direct_) co_return co_await messages_->send(std::move(message));
  auto direct = direct_;  // the sender may go while this waits
  if (write_directly(*direct, *frames_, message)) co_return Result();
  auto permit = co_await frames_->reserve();
  if (!permit) co_return Result(std::unexpect, kova_rt::SendError<AgentMessage>{std::move(message)});
  if (auto back = queue_message(*direct, *permit, std::move(message))) {
    co_return Result(std::unexpect, kova_rt::SendError<AgentMessage>{std::move(*back)});
  }
  co_return Result();
}

std::expected<void, kova_rt::SendError<AgentMessage>> OutgoingSender::blocking_send(AgentMessage message) {
  if (!direct_) return messages_->blocking_send(std::move(message));
  if (write_directly(*direct_, *frames_, message)) return {};
  auto permit = frames_->try_reserve();
  if (permit) {
    if (auto back = queue_message(*direct_, *permit, std::move(message))) {
      return std::unexpected(kova_rt::SendError<AgentMessage>{std::move(*back)});
    }
    return {};
  }
  if (permit.error() == kova_rt::TrySendError::Closed) {
    return std::unexpected(kova_rt::SendError<AgentMessage>{std::move(message)});
  }
  // Full: wait for room like any other sender.
  HandOver handed(*direct_);
  auto r = frames_->blocking_send(OutgoingItem(std::move(message)));
  if (!r) return std::unexpected(kova_rt::SendError<AgentMessage>{std::get<AgentMessage>(std::move(r.error().value))});
  handed.keep = true;
  return {};
}

Outgoing make_outgoing() {
  // One place more, kept by the direct path for a frame's rest.
  auto [tx, rx] = kova_rt::mpsc::channel<OutgoingItem>(kOutgoingCapacity + 1);
  auto direct = std::make_shared<DirectWrite>();
  if (auto place = tx.try_reserve()) direct->rest_place.emplace(std::move(*place));
  return Outgoing{OutgoingSender(std::move(tx), direct), std::move(rx), std::move(direct)};
}

std::string_view message_name(const AgentMessage& message) { return kAgentMessageNames[message.index()]; }

bool fit_for_link(AgentMessage& message, std::size_t limit) {
  if (encoded_bound(message) <= limit) return true;
  const std::size_t size = kova_wire::compact::encode(message).size();
  if (size <= limit) return true;
  if (auto* result = std::get_if<TaskResult>(&message)) {
    result->result = std::unexpected(fmt::format("result too large for the link ({} bytes)", size));
    return true;
  }
  kOutgoingLog.warn("agent message too large for the link dropped", kova_rt::log::kv("msg", message_name(message)),
                    kova_rt::log::kv("bytes", size));
  return false;
}

void send_to_service(OutgoingSender& out, AgentMessage message) {
  if (!fit_for_link(message)) return;
  auto r = out.try_send(std::move(message));
  if (!r) {
    const std::string_view reason =
        r.error() == kova_rt::TrySendError::Full ? "no available capacity" : "channel closed";
    kOutgoingLog.warn(fmt::format("agent message to the service dropped: {}", reason));
  }
}

void send_blocking(OutgoingSender& out, AgentMessage message) {
  if (!fit_for_link(message)) return;
  (void)out.blocking_send(std::move(message));
}

}  // namespace kova_agent
