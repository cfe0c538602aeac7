// A file worker over the real file system, for the files tests: listings,
// download plans, folder creation, removal and renames that never replace
// (renameat2 with RENAME_NOREPLACE), and byte sources and sinks at offsets.
// Listing the empty path answers the home folder given at construction.
// Faults are scripted per call: open, write, shutdown, and any file
// operation (remove and rename included) can be made to fail.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova/v1/enums.kova.hpp"
#include "kova_session/files/file_worker.hpp"

namespace kova_test {

// Does its file work with plain blocking calls inside the coroutines. request() logs and hands
// over to answer(); open_read() and open_write() log, consult the faults and return an object that
// owns its descriptor and keeps its own offset. Sink faults are copied in at opening, so a change
// to the script affects only sinks opened later. Set the script before tasks start, as the lock
// covers the logs alone.
class FakeFileWorker final : public kova_session::FileWorker {
 public:
  using HostError = kova_session::HostError;
  using Answer = std::expected<kova::v1::FilesResponse, HostError>;

  explicit FakeFileWorker(std::string home) : home_(std::move(home)) {}

  // Scripted faults; each gets the path (or the operation) and answers the
  // fault, or nothing to act normally.
  std::function<std::optional<HostError>(const std::string&)> fail_open_read;
  // Asked before the file is opened, so a refused open creates nothing.
  std::function<std::optional<HostError>(const std::string&)> fail_open_write;
  // Asked once, at opening; an answer then fails every write of that sink.
  std::function<std::optional<std::string>(const std::string&)> fail_write;
  // Also asked at opening, though the fault shows only when the sink is shut down.
  std::function<std::optional<std::string>(const std::string&)> fail_shutdown;
  // Sees file operations only; listings and downloads don't pass through it.
  std::function<std::optional<Answer>(const kova::v1::FileOp&)> script_op;
  // A full disk that says nothing: bytes a sink takes past this offset of
  // its file are never stored, yet the writes and the shutdown succeed.
  std::optional<std::uint64_t> stores_up_to;
  // A rename onto an existing name answers HostError("File exists") rather
  // than FILE_ERROR_EXISTS.
  bool exists_as_message = false;
  // Each open_write gives the runtime a turn first, as a real worker's
  // round trip does, so that the writes of concurrent tasks interleave.
  bool yield_on_open_write = false;

  // Every work request, in order (read them once the tasks are done).
  std::vector<kova::v1::FilesRequest> requests;
  // Counts attempts, including those that then fail.
  int opened_reads = 0;
  // Every open_write: the path and the offset.
  std::vector<std::pair<std::string, std::uint64_t>> opened_writes;

  boost::asio::awaitable<Answer> request(kova::v1::FilesRequest request) override {
    {
      // The inner block frees the lock before the file system work begins.
      std::lock_guard lock(log_m_);
      requests.push_back(request);
    }
    co_return answer(request);
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::FileSource>, HostError>> open_read(
      std::string path, std::uint64_t offset) override {
    {
      std::lock_guard lock(log_m_);
      ++opened_reads;
    }
    if (fail_open_read) {
      if (auto e = fail_open_read(path)) co_return std::unexpected(*e);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failure to open is reported as NotFound, whatever errno says.
    if (fd < 0) co_return std::unexpected(HostError(HostError::Kind::NotFound));
    co_return std::make_unique<Source>(fd, offset);
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::FileSink>, HostError>> open_write(
      std::string path, std::uint64_t offset) override {
    {
      std::lock_guard lock(log_m_);
      // Logged before the turn is given up, so the log keeps the order of the calls and includes
      // opens that are refused later.
      opened_writes.emplace_back(path, offset);
    }
    if (yield_on_open_write) {
      // The lock is already released here; held across this suspension, it could end up being
      // unlocked on another thread.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    if (fail_open_write) {
      if (auto e = fail_open_write(path)) co_return std::unexpected(*e);
    }
    // There is no O_TRUNC: a transfer resumed at an offset must find the bytes before it still in
    // place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) co_return std::unexpected(HostError(HostError::Kind::Message, std::strerror(errno)));
    auto sink = std::make_unique<Sink>(fd, offset);
    sink->stores_up_to = stores_up_to;
    if (fail_write) sink->fault = fail_write(path);
    if (fail_shutdown) sink->shutdown_fault = fail_shutdown(path);
    co_return sink;
  }

 private:
  // Owns the descriptor. Reads go through pread at its own offset, which moves by what was really
  // read; at the end of the file it returns 0 bytes, not an error.
  struct Source final : kova_session::FileSource {
    Source(int f, std::uint64_t at) : fd(f), offset(at) {}
    ~Source() override { ::close(fd); }
    boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> read(std::span<std::uint8_t> out) override {
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0) co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Message, std::strerror(errno)));
      offset += static_cast<std::uint64_t>(n);
      co_return static_cast<std::size_t>(n);
    }
    int fd;
    std::uint64_t offset;
  };

  // Owns the descriptor until shutdown() or destruction, whichever comes first. A scripted write
  // fault is checked before anything reaches the file.
  struct Sink final : kova_session::FileSink {
    Sink(int f, std::uint64_t at) : fd(f), offset(at) {}
    ~Sink() override {
      if (fd >= 0) ::close(fd);
    }
    boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> write(std::span<const std::uint8_t> bytes) override {
      if (fault) co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Message, *fault));
      // With a limit of 100 and an offset of 90, a write of 20 stores 10 bytes, moves the offset
      // to 110 and still reports 20.
      if (stores_up_to && offset + bytes.size() > *stores_up_to) {
        // Once the offset is past the limit nothing is kept; the comparison also stops the
        // unsigned subtraction from wrapping.
        const std::size_t kept = offset < *stores_up_to ? static_cast<std::size_t>(*stores_up_to - offset) : 0;
        if (kept > 0 && ::pwrite(fd, bytes.data(), kept, static_cast<off_t>(offset)) < 0) {
          co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Message, std::strerror(errno)));
        }
        offset += bytes.size();
        co_return bytes.size();
      }
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Message, std::strerror(errno)));
      // A short write advances by what was stored, and the caller gets that count.
      offset += static_cast<std::uint64_t>(n);
      co_return static_cast<std::size_t>(n);
    }
    boost::asio::awaitable<std::expected<void, kova_session::HostError>> shutdown() override {
      if (fd >= 0) ::close(fd);
      // Marks the descriptor as closed, so that the destructor doesn't close it again.
      fd = -1;
      // Reported after the close, so the bytes written are in the file even when the shutdown
      // fails.
      if (shutdown_fault) {
        co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Message, *shutdown_fault));
      }
      co_return std::expected<void, kova_session::HostError>{};
    }
    int fd;
    std::uint64_t offset;
    std::optional<std::string> fault;
    std::optional<std::string> shutdown_fault;
    std::optional<std::uint64_t> stores_up_to;
  };

  // A refusal the protocol can express: it travels as a normal response, unlike the HostError
  // results, which take the place of a response.
  static kova::v1::FilesResponse error(kova::v1::FileErrorCode code, std::string detail = {}) {
    kova::v1::FileError e;
    e.set_code(code);
    e.set_detail(std::move(detail));
    kova::v1::FilesResponse r;
    r.set_error(std::move(e));
    return r;
  }
  static kova::v1::FilesResponse ok() {
    kova::v1::FilesResponse r;
    r.set_ok(true);
    return r;
  }
  static std::int64_t mtime_ms(const struct stat& st) {
    // Whole milliseconds; the rest is cut off.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }

  // Maps one request onto the file system and returns at once, without suspending.
  Answer answer(const kova::v1::FilesRequest& request) {
    namespace fs = std::filesystem;
    using Code = kova::v1::FileErrorCode;
    kova::v1::FilesResponse r;
    switch (request.op_case()) {
      case kova::v1::FilesRequest::OpCase::kList: {
        // The listing carries the path really used, so a caller that sent an empty one learns the
        // home folder.
        const std::string path = request.list().path().empty() ? home_ : request.list().path();
        std::error_code ec;
        // The error_code form doesn't throw; a missing path and a plain file both end up as not
        // found.
        if (!fs::is_directory(path, ec)) return error(Code::FILE_ERROR_NOT_FOUND);
        kova::v1::DirListing listing;
        listing.set_path(path);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the answer repeatable.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
          struct stat st {};
          // lstat describes a symbolic link itself, so a link to a folder is not listed as a
          // folder. Entries that vanish in between are skipped.
          if (::lstat((path + "/" + name).c_str(), &st) != 0) continue;
          kova::v1::DirEntry e;
          e.set_name(name);
          e.set_dir(S_ISDIR(st.st_mode));
          e.set_size(S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
          e.set_modified_ms(mtime_ms(st));
          listing.add_entries(std::move(e));
        }
        r.set_listing(std::move(listing));
        return r;
      }
      case kova::v1::FilesRequest::OpCase::kDownload: {
        const auto& d = request.download();
        kova::v1::TransferPlan plan;
        plan.set_transfer(d.transfer());
        plan.set_chunk_size(d.chunk_size());
        // Only the first path decides the root.
        if (!d.paths().empty()) plan.set_root(fs::path(d.paths()[0]).parent_path().string());
        std::uint32_t index = 0;
        for (const auto& p : d.paths()) {
          struct stat st {};
          // A missing top-level path fails the whole plan, while an entry below a folder that
          // can't be read is just left out.
          if (::stat(p.c_str(), &st) != 0) return std::unexpected(HostError(HostError::Kind::NotFound));
          add_planned(plan, index, fs::path(p).filename().string(), st);
          if (!S_ISDIR(st.st_mode)) continue;
          std::vector<fs::path> below;
          std::error_code ec;
          for (const auto& e : fs::recursive_directory_iterator(p, ec)) below.push_back(e.path());
          // Paths compare element by element, so a folder comes before what it contains.
          std::sort(below.begin(), below.end());
          for (const auto& b : below) {
            if (::stat(b.c_str(), &st) != 0) continue;
            // Names start with the chosen folder: for /a/dir, the file /a/dir/x/y is planned as
            // dir/x/y.
            add_planned(plan, index, fs::path(fs::path(p).filename() / fs::relative(b, p)).string(), st);
          }
        }
        r.set_plan(std::move(plan));
        return r;
      }
      case kova::v1::FilesRequest::OpCase::kFileOp: {
        const auto& op = request.file_op();
        if (script_op) {
          // A scripted answer replaces the operation, and the disk stays untouched.
          if (auto scripted = script_op(op)) return *scripted;
        }
        if (op.has_mkdir()) {
          // An existing name counts as success, so the call can be repeated; missing parents are
          // not created.
          if (::mkdir(op.mkdir().c_str(), 0755) != 0 && errno != EEXIST) return error(Code::FILE_ERROR_IO);
          return ok();
        }
        if (op.has_remove()) {
          std::error_code ec;
          // remove_all doesn't treat a missing path as an error, hence this check. symlink_status
          // doesn't follow links, so a dangling one still counts as present.
          if (!fs::exists(fs::symlink_status(op.remove(), ec))) return error(Code::FILE_ERROR_NOT_FOUND);
          fs::remove_all(op.remove(), ec);
          return ec ? error(Code::FILE_ERROR_IO, ec.message()) : ok();
        }
        if (op.has_rename()) {
          // The kernel tests for the target and renames in one step, so two tasks racing for a
          // name can't overwrite each other.
          if (::renameat2(AT_FDCWD, op.rename().from().c_str(), AT_FDCWD, op.rename().to().c_str(),
                          RENAME_NOREPLACE) == 0) {
            return ok();
          }
          if (errno == EEXIST) {
            if (exists_as_message) return std::unexpected(HostError(HostError::Kind::Message, "File exists"));
            return error(Code::FILE_ERROR_EXISTS);
          }
          return error(errno == ENOENT ? Code::FILE_ERROR_NOT_FOUND : Code::FILE_ERROR_IO, std::strerror(errno));
        }
        return error(Code::FILE_ERROR_BAD_PATH);
      }
      default: break;
    }
    // Answers request kinds the switch doesn't handle.
    return std::unexpected(HostError(HostError::Kind::Message, "unexpected worker reply"));
  }

  // Takes the index by reference, so numbering runs on across all chosen paths and the entries
  // below them. Folders are planned with size 0.
  static void add_planned(kova::v1::TransferPlan& plan, std::uint32_t& index, std::string rel, const struct stat& st) {
    kova::v1::PlannedFile f;
    f.set_index(index++);
    f.set_path(std::move(rel));
    f.set_dir(S_ISDIR(st.st_mode));
    f.set_size(S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
    f.set_modified_ms(mtime_ms(st));
    plan.add_files(std::move(f));
  }

  std::string home_;
  // The logs above are written from tasks on several threads.
  std::mutex log_m_;
};

}  // namespace kova_test
