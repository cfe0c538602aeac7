/*
 * Builds the coroutines that a session spawns for its side work: opened streams, tunnels,
 * terminals, file transfers, clipboard, screenshots and host commands. The tasks are started with
 * what they need by value or from parts_ and work_, and those with a result for the session post
 * it to the inbox with try_send, so they do not wait for the loop. Display mode changes and host
 * commands are all handed the same control_lock_. File streams, the clipboard's file offer and
 * end_transfers work on the same work_, which the constructor fills from parts_.
 */
#include "kova_session/loop/session_tasks.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/task.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_session/files/files_task.hpp"
#include "kova_session/streams/stream_open.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_session/streams/terminal_pumps.hpp"

namespace kova_session {

namespace {

// A stream nothing handles yet: the viewer is told the host reads none of
// it and sends nothing more.
void close_unhandled(LinkBiStream& stream) {
  // Either half may be absent, as a one-way stream has no send half, so each is checked by itself.
  if (stream.recv) stream.recv->stop(0);
  if (stream.send) stream.send->reset(0);
}

}  // namespace

// The clipboard writer's sender together with the mutex that guards it. clipboard_write holds m
// while publish_clipboard_write works on the sender by reference.
struct SessionTasksImpl::ClipWriterSlot {
  std::mutex m;
  std::optional<clip::ClipboardWriteSender> sender;
};

SessionTasksImpl::SessionTasksImpl(Parts parts)
    : parts_(std::move(parts)),
      control_lock_(std::make_shared<HostControlLock>()),
      clip_writer_(std::make_shared<ClipWriterSlot>()) {
  // Copied from parts_, not from the constructor's parameter, which has been moved from by the
  // time the body runs.
  work_.permissions = parts_.permissions;
  work_.link = parts_.link;
  work_.pacer = parts_.pacer;
  work_.features = parts_.features;
  work_.worker = parts_.file_worker;
  work_.host = parts_.host;
  work_.activity = parts_.activity;
  work_.viewer_key = parts_.viewer_key;
  work_.clock = parts_.clock;
}

boost::asio::awaitable<void> SessionTasksImpl::read_stream_open(std::unique_ptr<ControlRecv> recv,
                                                                std::unique_ptr<ControlSend> send,
                                                                InboxSender context, kova_rt::Clock& clock) {
  // Tells the header task whether the inbox took the opened stream. The sender is moved into the
  // callback, so it lives as long as the callback does.
  OpenedStreamPost post = [context = std::move(context)](OpenedStream opened) mutable {
    return context.try_send(InboxEvent(std::move(opened))).has_value();
  };
  // A missing send half marks a stream that the viewer opened one way, whose header is read by the
  // variant that needs no way to answer.
  if (send) {
    co_await run_stream_header_task(std::move(recv), std::move(send), std::move(post), clock);
  } else {
    co_await run_uni_stream_header_task(std::move(recv), std::move(post), clock);
  }
}

// The media type is not used here: the result carries just the request number and the bytes, and
// the request number is what ties the bytes to their offer.
boost::asio::awaitable<void> SessionTasksImpl::blob_receive(std::uint64_t request, std::string, std::uint64_t size,
                                                            std::unique_ptr<ControlRecv> recv, InboxSender context) {
  // recv is owned by this coroutine's frame, so the reference stays good for the whole read.
  auto bytes = co_await streams::read_exact(*recv, size);
  // A blob that ended early is dropped; the offer waits on (a newer offer or
  // the viewer's cancel ends it).
  if (!bytes) co_return;
  (void)context.try_send(InboxEvent(inbox::ViewerClipData{request, std::move(*bytes)}));
}

boost::asio::awaitable<void> SessionTasksImpl::tunnel_stream(kova::v1::TunnelConnect connect, LinkBiStream stream) {
  // A tunnel touches nothing of the session but its stream, which lives on
  // the link's strand: it copies there, between the loop's rounds.
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // The tunnel is a task of its own, so ending this coroutine does not by itself end it; the guard
  // below does that.
  auto tunnel = kova_rt::spawn(ex,
                               run_tunnel_stream(std::move(connect), parts_.tunnel_policy, parts_.tunnel_connector,
                                                 std::move(stream)),
                               "tunnel");
  // Runs when this coroutine is destroyed while it waits in join, as well as on a normal return.
  // Without it the tunnel would go on copying after its owner had gone. It refers to the handle,
  // so it has to be declared after it and be destroyed first.
  struct AbortOnExit {
    kova_rt::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{tunnel};
  (void)co_await tunnel.join();
}

// Routes by the header's kind. A files stream needs both halves because requests are answered on
// it, while file data is just received and needs the receiving half and its own header detail.
// Whatever fits neither case is closed.
boost::asio::awaitable<void> SessionTasksImpl::file_stream(kova::v1::StreamOpen header, LinkBiStream stream,
                                                           InboxSender) {
  if (header.kind() == kova::v1::StreamKind::STREAM_KIND_FILES && stream.send && stream.recv) {
    co_await work::run_files_task(work_, std::move(stream.recv), std::move(stream.send));
  } else if (header.kind() == kova::v1::StreamKind::STREAM_KIND_FILE_DATA && header.has_file_data() && stream.recv) {
    co_await transfer::receive_file_data(header.file_data(), work_, std::move(stream.recv));
  } else {
    close_unhandled(stream);
  }
}

boost::asio::awaitable<void> SessionTasksImpl::terminal_stream(std::uint32_t, KeptRegistry::StreamAttach attach,
                                                               kova_rt::mpsc::Receiver<TerminalChunk> output,
                                                               LinkBiStream stream) {
  // The viewer's keystrokes go in while the output comes out; the stream's
  // task ends once both directions have.
  auto input = kova_rt::spawn(co_await boost::asio::this_coro::executor,
                              run_terminal_input_pump(std::move(stream.recv), std::move(attach.input)),
                              "terminal-input");
  // Ends the keystroke task if this coroutine is destroyed while output is still being pumped, so
  // no input reaches the terminal from a stream that is over.
  struct AbortOnExit {
    kova_rt::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{input};
  // The replay from the attach is passed along with the live output queue, so a single pump writes
  // both to the viewer.
  co_await run_terminal_output_pump(std::move(stream.send), std::move(attach.replay), std::move(output));
  (void)co_await input.join();
}

// Display modes and host commands are wired where they are built.
boost::asio::awaitable<void> SessionTasksImpl::display_mode(kova::v1::SetDisplayMode request, InboxSender context) {
  // This function is not a coroutine and must return one, so without an outbound queue it returns
  // an empty one. The lambda captures nothing and takes the sender as a parameter, since a capture
  // would die with the lambda object before the coroutine runs.
  if (!parts_.outbound) return [](InboxSender) -> boost::asio::awaitable<void> { co_return; }(std::move(context));
  // One callback serves a present desktop, the other its absence. Both move the request and the
  // sender out, so just one of them may run, and they refer to this call's locals, which are there
  // only while this call is running.
  return desktop_task(
      parts_.host,
      [&](Desktop& d) {
        return display_mode_task(control_lock_, d, *parts_.outbound, std::move(request),
                                 post_to<inbox::DisplayModeResult>(std::move(context)));
      },
      [&] {
        return display_mode_without_desktop(control_lock_, *parts_.outbound, std::move(request),
                                            post_to<inbox::DisplayModeResult>(std::move(context)));
      });
}

// Not a coroutine: `command` is this call's own parameter, which take_command
// moves to the task's one heap copy and wipes.
boost::asio::awaitable<void> SessionTasksImpl::command(kova::v1::HostCommand command, InboxSender context) {
  auto taken = take_command(command);
  // A session without a permission cell gets a subscription to a cell holding default permissions,
  // so the command task has something to check in either case.
  auto permissions = parts_.permissions ? parts_.permissions->subscribe()
                                        : std::make_shared<PermissionCell>(Permissions{})->subscribe();
  return desktop_task(
      parts_.host,
      [&](Desktop& d) {
        return host_command_task(control_lock_, d, post_to<inbox::CommandOutcome>(std::move(context)),
                                 std::move(permissions), parts_.features, std::move(taken));
      },
      [&] {
        return host_command_without_desktop(control_lock_, post_to<inbox::CommandOutcome>(std::move(context)),
                                            std::move(taken));
      });
}

boost::asio::awaitable<void> SessionTasksImpl::screenshot(kova::v1::ScreenshotRequest request, OutboundSender outbound) {
  // Awaited instead of returned, which keeps request and outbound in this coroutine's frame for as
  // long as the callbacks' references to them may be used.
  co_await desktop_task(
      parts_.host,
      [&](Desktop& d) { return clip::reply_screenshot(std::move(request), d, parts_.link, std::move(outbound)); },
      [&] { return clip::refuse_screenshot(std::move(request), std::move(outbound)); });
}

boost::asio::awaitable<void> SessionTasksImpl::clipboard_read(std::vector<std::string> types, bool files,
                                                              InboxSender context) {
  // Held in the frame until the end, because the read below borrows the desktop from it. Without a
  // desktop the task ends and posts no clipboard read.
  const auto use = parts_.host.acquire();
  if (!use) co_return;
  // Named first: g++ 12 destroys a temporary handed to a coroutine inside a
  // co_await expression twice, which here released the worker once too often.
  std::shared_ptr<FileWorker> worker = files ? work_.worker : nullptr;
  auto snapshot = co_await clip::read_host_clipboard(std::move(types), use->desktop(), std::move(worker));
  inbox::HostClipboardRead read;
  for (const auto& item : snapshot.items) {
    read.formats.push_back(ClipData{item.format, *item.data});
  }
  {
    // The files the viewer may now list and fetch through "kova-clip:".
    std::lock_guard lock(work_.clip_offer->m);
    // The offer is replaced or cleared on every read, so a clipboard without files withdraws the
    // earlier listing. It is stored before the event is posted, so the listing reference is
    // already valid when the session learns of it.
    if (snapshot.files) {
      work_.clip_offer->offer = transfer::ClipFileOffer{snapshot.files->listing_ref, snapshot.files->paths};
    } else {
      work_.clip_offer->offer.reset();
    }
  }
  if (snapshot.files) {
    kova::v1::ClipFileSummary summary;
    summary.set_count(snapshot.files->count);
    summary.set_total_bytes(snapshot.files->total_bytes);
    summary.set_listing_ref(snapshot.files->listing_ref);
    read.files = std::move(summary);
  }
  (void)context.try_send(InboxEvent(std::move(read)));
}

boost::asio::awaitable<void> SessionTasksImpl::clipboard_write(std::vector<ClipData> formats) {
  std::vector<clip::ClipItem> items;
  for (auto& f : formats) {
    // The bytes are moved into a shared constant buffer, so handing the item on does not copy them
    // again.
    items.push_back(clip::ClipItem{std::move(f.mime), std::make_shared<const std::vector<std::uint8_t>>(std::move(f.bytes))});
  }
  // Only the handing over is this task's: one writer per session writes the
  // newest set handed over.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Taken after the last co_await: a mutex held over a suspension could be released on another
  // thread or block the strand.
  std::lock_guard lock(clip_writer_->m);
  clip::publish_clipboard_write(clip_writer_->sender, std::move(items), parts_.host, executor);
}

boost::asio::awaitable<void> SessionTasksImpl::blob_send(std::uint64_t request, std::string mime,
                                                         std::vector<std::uint8_t> bytes) {
  // The bytes go into a shared constant buffer owned by the send, so nothing of the caller's has
  // to outlive this call.
  co_await clip::run_blob_send(parts_.link, std::move(mime),
                               std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), request);
}

boost::asio::awaitable<void> SessionTasksImpl::cursor_stream(kova_rt::mpsc::Receiver<host_event::CursorShape> shapes) {
  co_await run_cursor_stream(parts_.link, std::move(shapes));
}

// An ordinary call, not a coroutine: the reports are made before it returns, from the same work_
// that the file streams were given.
void SessionTasksImpl::end_transfers() { transfer::report_cut_uploads(work_); }

}  // namespace kova_session
