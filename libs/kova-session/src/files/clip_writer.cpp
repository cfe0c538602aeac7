// The session's clipboard writer, blob streams, the screenshot reply and the
// join completion.
#include <utility>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_writer.hpp"

namespace kova_session::clip {

ClipboardWriteSender& ClipboardWriteSender::operator=(ClipboardWriteSender&& o) noexcept {
  // Assigning to itself must do nothing, because release would let go of the very channel that is
  // to be kept.
  if (this != &o) {
    release();
    c_ = std::move(o.c_);
  }
  return *this;
}

ClipboardWriteSender::~ClipboardWriteSender() { release(); }

// Tells the writer that no more values will come, then lets go of the channel. Calling it again is
// harmless, but has_receiver and send need a channel and must not be called afterwards.
void ClipboardWriteSender::release() {
  if (!c_) return;
  {
    std::lock_guard lock(c_->m);
    c_->sender_gone = true;
  }
  // Wakes a writer that is waiting for a value, so that it sees the flag and ends.
  c_->changed.notify_one();
  c_.reset();
}

bool ClipboardWriteSender::has_receiver() const {
  std::lock_guard lock(c_->m);
  return !c_->receiver_gone;
}

// The channel holds one value, not a queue: a newer clipboard replaces one the writer has not yet
// picked up.
void ClipboardWriteSender::send(std::vector<ClipItem> items) {
  std::optional<std::vector<ClipItem>> replaced;
  {
    std::lock_guard lock(c_->m);
    replaced = std::exchange(c_->value, std::move(items));
    // The writer compares this with the version it saw last. After two quick sends it goes from 0
    // to 2, and the writer wakes to one new value, the second.
    ++c_->version;
  }
  // What the writer never took is released outside the lock.
  replaced.reset();
  c_->changed.notify_one();
}

// Starts the writer on first use and again whenever the previous one has ended; otherwise the
// running writer gets the new items.
void publish_clipboard_write(std::optional<ClipboardWriteSender>& slot, std::vector<ClipItem> items,
                             const DesktopUser& host, const boost::asio::any_io_executor& executor) {
  if (!slot || !slot->has_receiver()) {
    auto channel = std::make_shared<ClipboardWriteChannel>();
    kova_rt::spawn(executor,
                   desktop_task(
                       host, [&](Desktop& d) { return run_clipboard_writer(channel, d); },
                       [&] { return end_clipboard_writer(channel); }),
                   "clip-writer")
        .detach();
    // Replacing a sender already in the slot destroys it, which releases its old channel.
    slot.emplace(std::move(channel));
  }
  slot->send(std::move(items));
}

namespace {

// Marks the writer gone when it ends, however it ends.
struct MarkWriterGone {
  // A plain reference is enough: the mark is a local of a coroutine whose channel parameter is
  // destroyed after it.
  ClipboardWriteChannel& c;
  ~MarkWriterGone() {
    std::lock_guard lock(c.m);
    c.receiver_gone = true;
  }
};

}  // namespace

// Writes the latest value to the desktop each time the version changes, and ends once the sender
// has gone and nothing new is left.
boost::asio::awaitable<void> run_clipboard_writer(std::shared_ptr<ClipboardWriteChannel> channel, Desktop& host) {
  MarkWriterGone mark{*channel};
  std::uint64_t seen = 0;
  for (;;) {
    std::optional<std::vector<ClipItem>> value;
    {
      std::lock_guard lock(channel->m);
      // Checked before sender_gone, so a value sent just before the sender went away is still
      // written.
      if (channel->version != seen) {
        seen = channel->version;
        // Copied out under the lock so that the slow clipboard write runs without it and a new
        // send need not wait.
        value = channel->value;
      } else if (channel->sender_gone) {
        co_return;
      }
    }
    if (!value) {
      co_await channel->changed.notified();
      continue;
    }
    (void)co_await host.write_clipboard(std::move(*value));
  }
}

// Writes nothing and only marks the writer as gone, so that the next publish starts a new one.
boost::asio::awaitable<void> end_clipboard_writer(std::shared_ptr<ClipboardWriteChannel> channel) {
  MarkWriterGone mark{*channel};
  co_return;
}

// Owns the link and the data for the whole transfer, since send_blob only borrows them. The
// outcome is dropped, and nothing is sent if either is null.
boost::asio::awaitable<void> run_blob_send(std::shared_ptr<SessionLink> link, std::string mime, SharedBytes data,
                                           std::uint64_t request) {
  if (!link || !data) co_return;
  (void)co_await streams::send_blob(*link, std::move(mime), *data, request);
}

namespace {

// Queues the screenshot's result for the viewer.
void queue_screenshot_result(const kova::v1::ScreenshotRequest& request,
                             const std::expected<SharedBytes, HostError>& png, OutboundSender& outbound) {
  // The result carries the request's id, and on failure the error's display text as its code. The
  // image itself never travels in this message.
  kova::v1::ScreenshotResult result;
  result.set_id(request.id());
  if (!png) {
    result.set_ok(false);
    kova::v1::LocalizedText error;
    error.set_code(png.error().display());
    result.set_error(std::move(error));
  } else {
    result.set_ok(true);
  }
  kova::v1::HostMessage m;
  m.set_screenshot(std::move(result));
  queue_host_message(outbound, std::move(m));
}

}  // namespace

boost::asio::awaitable<void> reply_screenshot(kova::v1::ScreenshotRequest request, Desktop& host,
                                              std::shared_ptr<SessionLink> link, OutboundSender outbound) {
  const std::expected<SharedBytes, HostError> png = co_await host.take_screenshot(request.display());
  // The result is queued before the blob stream is opened. Both carry the request's id, which ties
  // the image to its answer.
  queue_screenshot_result(request, png, outbound);
  if (!png || !link || !*png) co_return;
  (void)co_await streams::send_blob(*link, "image/png", **png, request.id());
}

// Answers with the same kind of result as a failed capture, without needing a desktop or a link.
boost::asio::awaitable<void> refuse_screenshot(kova::v1::ScreenshotRequest request, OutboundSender outbound) {
  queue_screenshot_result(request, std::unexpected(HostError(HostError::Kind::NoConsoleUser)), outbound);
  co_return;
}

}  // namespace kova_session::clip

namespace kova_session::streams {

// Opens a stream whose header gives the request id, type and size, then writes the bytes and
// finishes it. The link and the data are borrowed and must outlive the coroutine. A failure to
// open is reported as a stream error, later ones as link errors. Success means the stream was
// finished; delivery is not awaited.
boost::asio::awaitable<std::expected<void, FileIoError>> send_blob(SessionLink& link, std::string mime,
                                                                   std::span<const std::uint8_t> data,
                                                                   std::uint64_t request) {
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
  auto* blob = open.mutable_blob();
  blob->set_request_id(request);
  blob->set_mime(std::move(mime));
  blob->set_size(data.size());
  auto stream = co_await run_av_stream_writer(link, open, kBlobStreamPriority);
  if (!stream) co_return std::unexpected(FileIoError::stream(stream.error()));
  auto written = co_await write_all(**stream, data);
  if (!written) co_return std::unexpected(FileIoError::link(written.error()));
  auto finished = co_await (*stream)->finish();
  if (!finished) co_return std::unexpected(FileIoError::link(finished.error()));
  co_return std::expected<void, FileIoError>{};
}

}  // namespace kova_session::streams

namespace kova_session {

// Announces a pending join, and does nothing if there is none. The history goes only to a resumed
// viewer with the chat feature, and is queued before the join is reported as activity.
void flush_pending(std::optional<PendingJoin>& pending, bool reattached, const FeatureMap& features,
                   OutboundSender& outbound, std::optional<ActivitySender>& activity) {
  if (!pending) return;
  // Moves the history out even if it is not sent. The pending join itself stays set, so a second
  // call would report the join again, with an empty history.
  std::vector<kova::v1::ChatEntry> history = std::exchange(pending->history, {});
  if (pending->resumed && has_feature(features, kFeatureChat)) {
    kova::v1::ChatHistory chat;
    chat.set_entries(std::move(history));
    kova::v1::HostMessage m;
    m.set_chat_history(std::move(chat));
    queue_host_message(outbound, std::move(m));
  }
  if (activity) (void)activity->try_send(activity::Joined{pending->handle, pending->resumed, reattached});
}

}  // namespace kova_session
