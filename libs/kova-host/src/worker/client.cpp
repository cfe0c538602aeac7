/*
 * Carries the daemon's file, tunnel and terminal operations to the worker over a Unix domain
 * socket. Each operation claims its descriptors, opens a connection of its own, sends one request
 * authenticated by a keyed BLAKE3 tag and reads one reply. A files request ends with that reply;
 * reads, writes and tunnels go on using the same socket as a raw byte stream. A terminal keeps the
 * framing: two detached tasks move frames between the link and in-memory pipes and channels, whose
 * other ends the caller holds. Dropping an end is how either side tells the other that it is
 * finished.
 */
#include "kova_host/worker/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_host/worker/descriptors.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_trust/crypto/blake3.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_host::ipc::codec {
// These specializations tie the worker's messages to the shared frame functions. They have to be
// declared before the first read or write of such a frame in this translation unit.
template <>
struct MessageTraits<kova_wire::compact::worker::WorkerOpen> {
  static auto decode(std::span<const std::uint8_t> b) { return kova_wire::compact::worker::decode_worker_open(b); }
  static void encode(Bytes& out, const kova_wire::compact::worker::WorkerOpen& m) {
    kova_wire::compact::worker::encode_worker_open_into(out, m);
  }
};
template <>
struct MessageTraits<kova_wire::compact::worker::WorkerOpenReply> {
  static auto decode(std::span<const std::uint8_t> b) { return kova_wire::compact::worker::decode_worker_open_reply(b); }
  static void encode(Bytes& out, const kova_wire::compact::worker::WorkerOpenReply& m) {
    kova_wire::compact::worker::encode_worker_open_reply_into(out, m);
  }
};
template <>
struct MessageTraits<kova_wire::compact::worker::TerminalFrame> {
  static auto decode(std::span<const std::uint8_t> b) { return kova_wire::compact::worker::decode_terminal_frame(b); }
  static void encode(Bytes& out, const kova_wire::compact::worker::TerminalFrame& m) {
    kova_wire::compact::worker::encode_terminal_frame_into(out, m);
  }
};
}  // namespace kova_host::ipc::codec

namespace kova_host::worker {

namespace asio = boost::asio;
using ipc::codec::CodecError;

namespace {

HostError other(std::string text) { return HostError(HostError::Kind::Message, std::move(text)); }

// A viewer's operation claims the descriptors it opens (a terminal two, for
// its reading and writing halves) until it returns with them open.
HostError descriptors_low() { return other(std::string(descriptors::kDescriptorsLow)); }

// Most significant byte first, whatever the machine's own order: 32 becomes seven zero bytes and
// then 0x20.
void put_be64(kova_trust::crypto::Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  h.update(b);
}

// Keeps only the number and files it under the system category. The readers here test for asio's
// eof before they convert, because eof belongs to a category of asio's own and its number would
// read as an unrelated system error.
std::expected<void, std::error_code> io_result(const boost::system::error_code& ec) {
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  return {};
}

// Reads the one reply of the worker-side close: clean end is success.
asio::awaitable<std::expected<void, std::error_code>> read_to_close(Socket& socket) {
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::expected<void, std::error_code>{};
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    (void)n;  // bytes after the reply are not expected on a write link; ignored
  }
}

// Ends when a frame cannot be read, when the output pipe's reader is gone, or after the exit
// frame. Returning destroys the pipe's writing end, so the caller reads what is still queued and
// then sees the end. If the link breaks, no exit item is sent, so a missing status has to be
// expected.
asio::awaitable<void> run_terminal_reader(ipc::codec::FrameReader reader, PipeWriter output,
                                          kova_rt::mpsc::Sender<TerminalExit> exit, std::uint32_t terminal) {
  for (;;) {
    auto frame = co_await ipc::codec::read_ipc_frame<wmsg::TerminalFrame>(reader);
    if (!frame) co_return;
    if (auto* data = std::get_if<wmsg::TerminalData>(&*frame)) {
      // Waits while the pipe is full, and no further frame is read meanwhile, so a slow consumer
      // holds back the worker instead of growing memory.
      if (!co_await output.write_all(data->bytes)) co_return;
      continue;
    }
    // Frames are handled in order, so all output that came before the exit is already in the pipe
    // when the status is sent.
    if (auto* ended = std::get_if<wmsg::TerminalExit>(&*frame)) {
      TerminalExit item{terminal, ended->status};
      (void)co_await exit.send(item);
      co_return;
    }
    // Resize and Close from the worker mean nothing to the daemon.
  }
}

// Merges terminal input and control messages into one stream of frames, one frame per pass. The
// end of the input, a closed control channel and an explicit close all lead to a single
// TerminalClose, which is the last frame sent.
asio::awaitable<void> run_terminal_writer(ipc::codec::FrameWriter writer, PipeReader input,
                                          kova_rt::mpsc::Receiver<TerminalControl> control) {
  std::vector<std::uint8_t> chunk(kTerminalInputChunk);
  thread_local std::minstd_rand pick(std::random_device{}());
  for (;;) {
    std::optional<wmsg::TerminalFrame> frame;
    bool last = false;
    auto from_input = [&](std::size_t n) {
      // Zero from the pipe means that its writer is gone and the queue is drained, not that there
      // is nothing to read yet.
      if (n == 0) {
        frame = wmsg::TerminalClose{};
        last = true;
      } else {
        frame = wmsg::TerminalData{ipc::codec::Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n))};
      }
    };
    auto from_control = [&](std::expected<TerminalControl, kova_rt::RecvError>& item) {
      if (!item) {
        frame = wmsg::TerminalClose{};
        last = true;
        return;
      }
      if (auto* r = std::get_if<TerminalResize>(&*item)) {
        // The limit is applied before the narrowing to 16 bits; without it a width of 70000 would
        // wrap to 4464.
        frame = wmsg::TerminalResize{static_cast<std::uint16_t>(std::min(r->first, kTerminalDimensionMax)),
                                     static_cast<std::uint16_t>(std::min(r->second, kTerminalDimensionMax))};
      } else {
        frame = wmsg::TerminalClose{};
        last = true;
      }
    };
    // Whichever is ready; when both are, neither has priority.
    const bool input_first = pick() % 2 == 0;
    // Tries both sources without waiting, in the order just drawn: with input_first the input
    // comes in round 0 and control in round 1, otherwise the reverse. The loop stops at the first
    // frame, and whatever the other source holds stays queued for a later pass.
    for (int round = 0; round < 2 && !frame; ++round) {
      if ((round == 0) == input_first) {
        if (auto n = input.try_read(chunk)) from_input(*n);
      } else {
        auto item = control.try_recv();
        // An empty channel just means nothing to do yet. Other errors are passed on, because
        // from_control turns them into the close.
        if (item || item.error().kind != kova_rt::RecvError::Kind::Empty) from_control(item);
      }
    }
    if (!frame) {
      // Both sources were empty, so wait for either. A control item has already been taken from
      // its channel and must be used now or it would be lost. A wake from the input brings no
      // bytes, so the loop goes round and try_read fetches them.
      auto woke = co_await kova_rt::select(input.readable().on_notified(), control.on_recv());
      if (woke.index() == 1) from_control(std::get<1>(woke));
      else continue;
    }
    // No more input is taken until the frame is written, so a slow worker lets the input pipe fill
    // and in turn holds up whoever writes to it.
    auto sent = co_await ipc::codec::write_ipc_frame(writer, *frame);
    if (!sent || last) co_return;  // dropping the writer half-closes the socket
  }
}

}  // namespace

// Computes the keyed hash over the label, the nonce and the encoded request. Both ends must use
// the same order and the same encoding, because a single differing byte changes the tag.
std::array<std::uint8_t, 32> worker_open_tag(const LinkKey& key, const std::array<std::uint8_t, 32>& nonce,
                                             const wmsg::WorkerRequest& request) {
  ipc::codec::Bytes encoded;
  wmsg::encode_worker_request_into(encoded, request);
  kova_trust::crypto::Blake3Hasher h(key);
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(kWorkerOpenLabel.data()), kWorkerOpenLabel.size()));
  put_be64(h, nonce.size());
  h.update(nonce);
  // The length in front of each variable part fixes where it begins and ends, so different splits
  // of the same bytes cannot give the same hash input.
  put_be64(h, encoded.size());
  h.update(encoded);
  return h.finalize();
}

// ---- byte sources and sinks ---------------------------------------------------

asio::awaitable<std::expected<std::size_t, std::error_code>> PrefixedReader::read_some(std::span<std::uint8_t> out) {
  // Zero is also the sign for the end of the stream, so callers need a non-empty buffer to tell
  // the two apart.
  if (out.empty()) co_return std::size_t{0};
  // Bytes that into_stream handed over with the socket go out first, since they precede anything
  // still to be read from it. With 10 such bytes and a 4-byte buffer, the calls return 4, 4 and 2,
  // and only the next one reads the socket.
  if (at_ < prefix_.size()) {
    const std::size_t n = std::min(out.size(), prefix_.size() - at_);
    std::memcpy(out.data(), prefix_.data() + at_, n);
    at_ += n;
    // Once used up, the prefix gives its memory back, so a long transfer does not carry it along.
    if (at_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      at_ = 0;
    }
    co_return n;
  }
  auto [ec, n] = co_await socket_->async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  co_return n;
}

asio::awaitable<std::expected<void, std::error_code>> SocketSink::write_all(std::span<const std::uint8_t> bytes) {
  // async_write finishes only when all bytes are written or an error occurs, so the count adds
  // nothing to the error code.
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return io_result(ec);
}

// Closes the sending direction only. The worker sees the end of the data while its answer, or the
// other half of a tunnel, can still be read. A missing or closed socket is accepted, and an error
// is dropped.
void SocketSink::shutdown() {
  if (!socket_ || !socket_->is_open()) return;
  boost::system::error_code ec;
  socket_->shutdown(Socket::shutdown_send, ec);
}

// The sending side is shut first, so the worker learns that no more data follows before we wait
// for it to close. The wait discards what it reads; on a tunnel those bytes would be taken from
// the PrefixedReader that shares the socket. Unlike shutdown, this needs a socket to be present.
asio::awaitable<std::expected<void, std::error_code>> SocketSink::finish() {
  shutdown();
  co_return co_await read_to_close(*socket_);
}

// A moved-from end has no state and does nothing. Otherwise the queued bytes are dropped and a
// waiting writer is woken, so its write_all sees reader_gone and returns false instead of waiting
// for room that nobody will make.
PipeReader::~PipeReader() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    s_->reader_gone = true;
    s_->bytes.clear();
  }
  s_->writable.notify_one();
}

// Three outcomes: no value when nothing is queued yet, zero when the writer is gone and the queue
// is empty, otherwise the number of bytes taken. Queued bytes are handed out before the end is
// reported. The buffer must not be empty, or its zero would look like the end.
std::optional<std::size_t> PipeReader::try_read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  {
    std::lock_guard lock(s_->m);
    if (s_->bytes.empty()) {
      if (s_->writer_gone) return 0;
      return std::nullopt;
    }
    n = std::min(out.size(), s_->bytes.size());
    std::copy_n(s_->bytes.begin(), n, out.begin());
    s_->bytes.erase(s_->bytes.begin(), s_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Room has been made, so a writer waiting on a full pipe can go on. The lock is released first,
  // so the woken side does not run into it.
  s_->writable.notify_one();
  return n;
}

asio::awaitable<std::size_t> PipeReader::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    // A wake only says that something changed, so the state is looked at again each time.
    if (auto n = try_read(out)) co_return *n;
    co_await s_->readable.notified();
  }
}

// Unlike the reader's end, this one leaves the queued bytes in place, and the reader still gets
// them before it sees the end.
PipeWriter::~PipeWriter() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    s_->writer_gone = true;
  }
  s_->readable.notify_one();
}

// True means that all bytes are queued, not that they have been read. False means that the reader
// is gone; part of the data may have been queued before that.
asio::awaitable<bool> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    {
      std::lock_guard lock(s_->m);
      if (s_->reader_gone) co_return false;
      // The queue never exceeds kTerminalPipeBytes, so this subtraction cannot wrap. If the limit
      // were 8 with 6 bytes queued, a write of 5 would put in 2 and wait for room for the other 3.
      n = std::min(bytes.size(), kTerminalPipeBytes - s_->bytes.size());
      s_->bytes.insert(s_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (n > 0) {
      s_->readable.notify_one();
      bytes = bytes.subspan(n);
      continue;
    }
    co_await s_->writable.notified();
  }
  co_return true;
}

// Both ends share one state, which lives until the second of them is gone. Each notification wakes
// a single waiter, which fits one reader and one writer.
std::pair<PipeWriter, PipeReader> byte_pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {PipeWriter(s), PipeReader(s)};
}

// ---- the link -----------------------------------------------------------------

asio::awaitable<std::expected<OpenedLink, HostError>> WorkerClient::open_worker_link(wmsg::WorkerRequest request) {
  // Socket addresses take a C-style path, which an embedded null would cut short.
  if (socket_path_.find('\0') != std::string::npos) co_return std::unexpected(other("paths must not contain interior null bytes"));
  // The path needs room for its terminating null; on Linux sun_path has 108 bytes, so 107
  // characters are the most. Testing here gives the caller an error value, where asio's endpoint
  // would throw.
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    co_return std::unexpected(other("path must be shorter than SUN_LEN"));
  }
  auto ex = co_await asio::this_coro::executor;
  Socket socket(ex);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path_),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(other(std::error_code(ec.value(), std::system_category()).message()));
  ipc::codec::IpcFramed link(std::move(socket), kWorkerFrameLimit);

  wmsg::WorkerOpen open;
  // Without random bytes there is no fresh nonce for the tag, so the process stops rather than
  // send a request with a predictable one.
  if (auto drawn = kova_trust::os_random_source().fill(open.nonce); !drawn) {
    std::fprintf(stderr, "OS random source failed: %s\n", std::system_category().message(drawn.error().os_error).c_str());
    std::abort();
  }
  // The tag has to be computed before the request is moved into the message on the next line, or
  // it would cover an emptied request.
  open.tag = worker_open_tag(link_key_, open.nonce, request);
  open.request = std::move(request);
  if (auto sent = co_await ipc::codec::write_ipc_frame(link, open); !sent) {
    co_return std::unexpected(other(sent.error().to_string()));
  }
  auto reply = co_await ipc::codec::read_ipc_frame<wmsg::WorkerOpenReply>(link);
  if (!reply) co_return std::unexpected(other(reply.error().to_string()));
  // The two known refusals become error kinds that callers can test, with permission_denied
  // winning if both are set. The worker's text is kept only for other refusals.
  if (auto* refused = std::get_if<wmsg::Refused>(&*reply)) {
    if (refused->permission_denied) co_return std::unexpected(HostError(HostError::Kind::PermissionDenied));
    if (refused->not_found) co_return std::unexpected(HostError(HostError::Kind::NotFound));
    co_return std::unexpected(other(std::move(refused->message)));
  }
  // Any reply other than a refusal counts as success here. The link goes back together with it,
  // because the operation may continue on the same connection.
  co_return OpenedLink{std::move(link), std::move(*reply)};
}

asio::awaitable<std::expected<kova::v1::FilesResponse, HostError>> WorkerClient::files(kova::v1::FilesRequest request) {
  auto claim = descriptors::claim_descriptors(1);
  if (!claim) co_return std::unexpected(descriptors_low());
  const std::string bytes = request.encode(kova_wire::Profile::Strict);
  // The Protobuf request travels as opaque bytes inside the worker's own frame, and the response
  // comes back the same way.
  wmsg::WorkerRequest wrapped = wmsg::FilesRequest{ipc::codec::Bytes(bytes.begin(), bytes.end())};
  auto opened = co_await open_worker_link(std::move(wrapped));
  if (!opened) co_return std::unexpected(opened.error());
  // open_worker_link accepts any reply that is not a refusal, so the expected kind is checked
  // here.
  auto* answer = std::get_if<wmsg::FilesReply>(&opened->reply);
  if (!answer) co_return std::unexpected(other("unexpected worker reply"));
  auto response = kova::v1::FilesResponse::decode(kova_wire::as_chars(answer->response), kova_wire::Profile::Preserving);
  if (!response) co_return std::unexpected(other("failed to decode Protobuf message: " + response.error().text()));
  co_return std::move(*response);
}

asio::awaitable<std::expected<PrefixedReader, HostError>> WorkerClient::open_read(std::string path,
                                                                                   std::uint64_t offset) {
  auto claim = descriptors::claim_descriptors(1);
  if (!claim) co_return std::unexpected(descriptors_low());
  wmsg::WorkerRequest wrapped = wmsg::ReadRequest{std::move(path), offset};
  auto opened = co_await open_worker_link(std::move(wrapped));
  if (!opened) co_return std::unexpected(opened.error());
  // Framing ends with the reply. The prefix must travel on with the socket, or the first bytes of
  // the file could be lost.
  auto [socket, prefix] = std::move(opened->link).into_stream();
  co_return PrefixedReader(std::make_shared<Socket>(std::move(socket)), std::move(prefix));
}

asio::awaitable<std::expected<SocketSink, HostError>> WorkerClient::open_write(std::string path, std::uint64_t offset) {
  auto claim = descriptors::claim_descriptors(1);
  if (!claim) co_return std::unexpected(descriptors_low());
  wmsg::WorkerRequest wrapped = wmsg::WriteRequest{std::move(path), offset};
  auto opened = co_await open_worker_link(std::move(wrapped));
  if (!opened) co_return std::unexpected(opened.error());
  auto [socket, prefix] = std::move(opened->link).into_stream();
  co_return SocketSink(std::make_shared<Socket>(std::move(socket)));
}

asio::awaitable<std::expected<std::pair<PrefixedReader, SocketSink>, HostError>> WorkerClient::open_tunnel(
    std::string host, std::uint32_t port) {
  // Tested before the cast to 16 bits, which would turn 65537 into port 1, and before a descriptor
  // is claimed.
  if (port > 65'535) co_return std::unexpected(other("bad port"));
  auto claim = descriptors::claim_descriptors(1);
  if (!claim) co_return std::unexpected(descriptors_low());
  wmsg::WorkerRequest wrapped = wmsg::TunnelRequest{std::move(host), static_cast<std::uint16_t>(port)};
  auto opened = co_await open_worker_link(std::move(wrapped));
  if (!opened) co_return std::unexpected(opened.error());
  auto [socket, prefix] = std::move(opened->link).into_stream();
  // Both directions use one socket and thus one descriptor. It closes when the last of the two
  // ends lets go, so either may be dropped first.
  auto shared = std::make_shared<Socket>(std::move(socket));
  co_return std::pair<PrefixedReader, SocketSink>{PrefixedReader(shared, std::move(prefix)), SocketSink(shared)};
}

asio::awaitable<std::expected<TerminalHandle, HostError>> WorkerClient::open_terminal(std::uint32_t terminal,
                                                                                     kova::v1::TerminalOpen open) {
  auto claim = descriptors::claim_descriptors(2);
  if (!claim) co_return std::unexpected(descriptors_low());
  const std::string bytes = open.encode(kova_wire::Profile::Strict);
  wmsg::WorkerRequest wrapped = wmsg::TerminalRequest{terminal, ipc::codec::Bytes(bytes.begin(), bytes.end())};
  auto opened = co_await open_worker_link(std::move(wrapped));
  if (!opened) co_return std::unexpected(opened.error());
  auto [reader, writer] = std::move(opened->link).split();
  // The output pipe runs from the reader task to the caller, the input pipe from the caller to the
  // writer task. Each task gets the end opposite to the one returned in the handle.
  auto [output_tx, output_rx] = byte_pipe();
  auto [input_tx, input_rx] = byte_pipe();
  auto [control_tx, control_rx] = kova_rt::mpsc::unbounded_channel<TerminalControl>();
  // The reader task sends at most one exit item and then returns, so this channel does not fill
  // up.
  auto [exit_tx, exit_rx] = kova_rt::mpsc::channel<TerminalExit>(8);
  auto ex = co_await asio::this_coro::executor;
  // The tasks are detached and own their halves of the link, so the handle's ends are what stops
  // them. Dropping the input or control end makes the writer send its close; dropping the output
  // end stops the reader at its next data frame.
  kova_rt::spawn(ex, run_terminal_reader(std::move(reader), std::move(output_tx), std::move(exit_tx), terminal),
                 "terminal-reader")
      .detach();
  kova_rt::spawn(ex, run_terminal_writer(std::move(writer), std::move(input_rx), std::move(control_rx)),
                 "terminal-writer")
      .detach();
  co_return TerminalHandle{std::move(output_rx), std::move(input_tx), std::move(control_tx), std::move(exit_rx)};
}

}  // namespace kova_host::worker
