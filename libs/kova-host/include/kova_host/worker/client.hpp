// The daemon's side of the worker link: one user's kova-worker, reached
// through its own Unix socket with a new connection per operation.
//
// Each opening proves in its first frame that it comes from the daemon that
// launched the worker (a keyed tag over a fresh nonce and the request), sends
// the request in that same frame and reads exactly one reply frame. After the
// reply the socket belongs to the operation: a files answer is complete,
// reads, writes and tunnels carry raw bytes, a terminal carries frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/files.kova.fwd.hpp"
#include "kova/v1/terminal.kova.fwd.hpp"
#include "kova_host/ipc/codec.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_session/host/desktop_records.hpp"
#include "kova_wire/compact/worker.hpp"

namespace kova_host::worker {

namespace wmsg = kova_wire::compact::worker;
using kova_session::HostError;
using LinkKey = std::array<std::uint8_t, 32>;

// Frame limit of a worker link, both ways, for its whole life.
inline constexpr std::uint32_t kWorkerFrameLimit = 1'048'576;
// The label that opens every worker-open tag (19 bytes; the worker uses the same).
inline constexpr std::string_view kWorkerOpenLabel = "kova-worker-open-v1";
static_assert(kWorkerOpenLabel.size() == 19);
// Terminal pipes buffer at most this many bytes each.
inline constexpr std::size_t kTerminalPipeBytes = 65'536;
// Largest terminal input frame.
inline constexpr std::size_t kTerminalInputChunk = 16'384;
// Largest terminal dimension sent to the worker.
inline constexpr std::uint32_t kTerminalDimensionMax = 1000;

// BLAKE3 keyed by the link key over the label, the nonce and the encoded
// request, each length-prefixed (64-bit big-endian) except the label.
std::array<std::uint8_t, 32> worker_open_tag(const LinkKey& key, const std::array<std::uint8_t, 32>& nonce,
                                             const wmsg::WorkerRequest& request);

using Socket = ipc::codec::Socket;

// A byte source over a link: first the bytes that arrived behind the reply
// frame, then the socket until it ends.
class PrefixedReader {
 public:
  PrefixedReader(std::shared_ptr<Socket> socket, ipc::codec::Bytes prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}
  // Up to out.size() bytes; 0 at end of input.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out);

 private:
  std::shared_ptr<Socket> socket_;
  ipc::codec::Bytes prefix_;
  std::size_t at_ = 0;
};

// A byte sink over a link. Shutting it down, or dropping it, ends the sending
// direction; the worker reads end of input.
class SocketSink {
 public:
  explicit SocketSink(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  SocketSink(SocketSink&&) noexcept = default;
  SocketSink& operator=(SocketSink&&) noexcept = default;
  ~SocketSink() { shutdown(); }

  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes);
  void shutdown();
  // Ends the sending direction and reads until the worker closes: a clean
  // end means the worker wrote and synced everything; a reset or a read
  // error means it failed.
  boost::asio::awaitable<std::expected<void, std::error_code>> finish();

 private:
  std::shared_ptr<Socket> socket_;
};

// An in-memory byte pipe of bounded room between a terminal's task and the
// session. One reader, one writer.
namespace detail {
struct PipeState {
  std::mutex m;
  std::deque<std::uint8_t> bytes;
  bool writer_gone = false;
  bool reader_gone = false;
  kova_rt::Notify readable;
  kova_rt::Notify writable;
};
}  // namespace detail

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;
  ~PipeReader();
  // Up to out.size() bytes, waiting for some; 0 once the writer is gone and
  // everything was read.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  // As read_some without waiting: nothing when the pipe is empty and open.
  std::optional<std::size_t> try_read(std::span<std::uint8_t> out);
  kova_rt::Notify& readable() { return s_->readable; }

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept = default;
  ~PipeWriter();
  // Writes everything, waiting while the pipe is full; false once the reader is gone.
  boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

std::pair<PipeWriter, PipeReader> byte_pipe();

struct TerminalResize {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
struct TerminalCloseInput {};
using TerminalControl = std::variant<TerminalResize, TerminalCloseInput>;

struct TerminalExit {
  std::uint32_t terminal = 0;
  std::int32_t status = 0;
};

struct TerminalHandle {
  PipeReader output;
  PipeWriter input;
  kova_rt::mpsc::Sender<TerminalControl> control;
  kova_rt::mpsc::Receiver<TerminalExit> exit;
};

// An opened link and the worker's reply (Ready or Files).
struct OpenedLink {
  ipc::codec::IpcFramed link;
  wmsg::WorkerOpenReply reply;
};

class WorkerClient {
 public:
  WorkerClient(std::string socket_path, LinkKey link_key)
      : socket_path_(std::move(socket_path)), link_key_(link_key) {}

  const std::string& socket_path() const { return socket_path_; }

  boost::asio::awaitable<std::expected<kova::v1::FilesResponse, HostError>> files(kova::v1::FilesRequest request);
  boost::asio::awaitable<std::expected<PrefixedReader, HostError>> open_read(std::string path, std::uint64_t offset);
  boost::asio::awaitable<std::expected<SocketSink, HostError>> open_write(std::string path, std::uint64_t offset);
  boost::asio::awaitable<std::expected<TerminalHandle, HostError>> open_terminal(std::uint32_t terminal,
                                                                                 kova::v1::TerminalOpen open);
  boost::asio::awaitable<std::expected<std::pair<PrefixedReader, SocketSink>, HostError>> open_tunnel(
      std::string host, std::uint32_t port);

  // Connects, sends the WorkerOpen and reads the one reply; Refused becomes
  // PermissionDenied, NotFound or the worker's message.
  boost::asio::awaitable<std::expected<OpenedLink, HostError>> open_worker_link(wmsg::WorkerRequest request);

 private:
  std::string socket_path_;
  LinkKey link_key_;
};

}  // namespace kova_host::worker

namespace kova_session {
class FileWorker;
}

namespace kova_host::worker {

// The text of a files operation started while the session's user has no
// worker running.
inline constexpr std::string_view kNoFileWorker = "no file worker";

// The worker as a session's files use it: listings, plans and file
// operations (`files`), reads and writes, each on a link of its own.
// `resolve` names the worker at every operation, so a worker that was
// started again is reached at its new socket; when it names none, the
// operation fails with kNoFileWorker.
std::shared_ptr<kova_session::FileWorker> session_file_worker(std::function<std::shared_ptr<WorkerClient>()> resolve);

// The worker as a session uses it: each terminal the session opens is a
// worker terminal, its pipes and channels bridged to the session's queues by
// tasks of its own.
std::shared_ptr<kova_session::WorkerLink> session_worker_link(std::shared_ptr<WorkerClient> worker);

}  // namespace kova_host::worker
