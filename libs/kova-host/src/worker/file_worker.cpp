// The worker as a session's files reach it: each request, read and write
// goes out on a worker link of its own, to the worker the resolver names at
// that moment.
#include <functional>
#include <utility>

#include "kova/v1/files.kova.hpp"
#include "kova_host/worker/client.hpp"
#include "kova_session/files/file_worker.hpp"

namespace kova_host::worker {

namespace {

using kova_session::FileSink;
using kova_session::FileSource;

// A socket error as the files code reports it: its text.
kova_session::HostError io_error(const std::error_code& ec) {
  // Only the text survives: the code and category of the error are dropped, so callers can't
  // branch on which socket error it was.
  return kova_session::HostError(kova_session::HostError::Kind::Message, ec.message());
}

// Owns the reader of one open file and turns its socket errors into the HostError the files code
// expects.
class WorkerFileSource final : public FileSource {
 public:
  explicit WorkerFileSource(PrefixedReader reader) : reader_(std::move(reader)) {}
  boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> read(std::span<std::uint8_t> out) override {
    // One read_some per call, so the caller may get fewer bytes than out holds and has to call
    // again for the rest.
    auto n = co_await reader_.read_some(out);
    if (!n) co_return std::unexpected(io_error(n.error()));
    co_return *n;
  }

 private:
  PrefixedReader reader_;
};

class WorkerFileSink final : public FileSink {
 public:
  explicit WorkerFileSink(SocketSink sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> write(std::span<const std::uint8_t> bytes) override {
    // write_all takes the whole span or fails, which is why the full size is returned below. On an
    // error the caller doesn't learn how many bytes had already gone out.
    auto written = co_await sink_.write_all(bytes);
    if (!written) co_return std::unexpected(io_error(written.error()));
    co_return bytes.size();
  }
  // The worker syncs what it wrote and closes; a reset says a write failed.
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> shutdown() override {
    auto finished = co_await sink_.finish();
    if (!finished) co_return std::unexpected(io_error(finished.error()));
    co_return std::expected<void, kova_session::HostError>{};
  }

 private:
  SocketSink sink_;
};

// Keeps no client between calls, so a worker replaced between two operations is picked up by the
// next one. A source or sink that is already open stays on the stream it was opened with.
class SessionFileWorker final : public kova_session::FileWorker {
 public:
  explicit SessionFileWorker(std::function<std::shared_ptr<WorkerClient>()> resolve) : resolve_(std::move(resolve)) {}

  // kova_session::FileWorker.
  boost::asio::awaitable<std::expected<kova::v1::FilesResponse, HostError>> request(
      kova::v1::FilesRequest request) override {
    // The local shared_ptr keeps the client alive across the co_await below, even if the resolver
    // names another worker in the meantime.
    auto client = resolve_();
    if (!client) co_return std::unexpected(no_worker());
    co_return co_await client->files(std::move(request));
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<FileSource>, HostError>> open_read(
      std::string path, std::uint64_t offset) override {
    auto client = resolve_();
    if (!client) co_return std::unexpected(no_worker());
    auto reader = co_await client->open_read(std::move(path), offset);
    if (!reader) co_return std::unexpected(reader.error());
    // Only the reader outlives this call, wrapped in the source; the client pointer is released
    // when the coroutine ends.
    co_return std::make_unique<WorkerFileSource>(std::move(*reader));
  }
  boost::asio::awaitable<std::expected<std::unique_ptr<FileSink>, HostError>> open_write(
      std::string path, std::uint64_t offset) override {
    auto client = resolve_();
    if (!client) co_return std::unexpected(no_worker());
    auto sink = co_await client->open_write(std::move(path), offset);
    if (!sink) co_return std::unexpected(sink.error());
    co_return std::make_unique<WorkerFileSink>(std::move(*sink));
  }

 private:
  // A null client from the resolver means that there is no worker; all three operations answer it
  // with this one message.
  static HostError no_worker() { return HostError(HostError::Kind::Message, std::string(kNoFileWorker)); }

  std::function<std::shared_ptr<WorkerClient>()> resolve_;
};

}  // namespace

// The returned object stores resolve and calls it once per operation, so whatever it captures must
// live as long as that object. It may return null.
std::shared_ptr<kova_session::FileWorker> session_file_worker(
    std::function<std::shared_ptr<WorkerClient>()> resolve) {
  return std::make_shared<SessionFileWorker>(std::move(resolve));
}

}  // namespace kova_host::worker
