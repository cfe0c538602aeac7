// An in-memory file worker for the files fuzzers: writes land in a map of
// byte vectors, reads come from it, and work requests are answered with a
// fixed plan or ok, so the fuzzers reach every step without a disk.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova_session/files/file_worker.hpp"

namespace kova_fuzz {

// Sources and sinks hold references to the vectors inside files, not copies, so a write shows up
// in a reader that is already open. Map nodes stay in place when other paths are added, but the
// worker must outlive its handles, and an entry must not be erased while one is open.
class MemoryFileWorker final : public kova_session::FileWorker {
 public:
  std::map<std::string, std::vector<std::uint8_t>> files;
  kova::v1::TransferPlan plan;

  // The request is taken by value because the coroutine body runs only once it is awaited, when a
  // caller's temporary could already be gone.
  boost::asio::awaitable<std::expected<kova::v1::FilesResponse, kova_session::HostError>> request(
      kova::v1::FilesRequest request) override {
    kova::v1::FilesResponse r;
    if (request.has_download()) {
      r.set_plan(plan);
    } else if (request.has_list()) {
      kova::v1::DirListing l;
      l.set_path("/home");
      r.set_listing(l);
    } else {
      r.set_ok(true);
    }
    co_return r;
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::FileSource>, kova_session::HostError>> open_read(
      std::string path, std::uint64_t offset) override {
    auto it = files.find(path);
    // The lookup uses find, so reading an unknown path is refused and does not create an empty
    // file.
    if (it == files.end()) co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::NotFound));
    co_return std::make_unique<Source>(it->second, offset);
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<kova_session::FileSink>, kova_session::HostError>> open_write(
      std::string path, std::uint64_t offset) override {
    // Indexing creates a missing file and keeps the contents of an existing one; nothing is
    // truncated at open.
    co_return std::make_unique<Sink>(files[path], offset);
  }

 private:
  struct Source final : kova_session::FileSource {
    Source(const std::vector<std::uint8_t>& b, std::uint64_t at) : bytes(b), offset(at) {}
    boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> read(std::span<std::uint8_t> out) override {
      // Zero bytes means end of file. The test also keeps the subtraction below from wrapping when
      // a reader was opened beyond the end.
      if (offset >= bytes.size()) co_return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - offset);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
      offset += n;
      co_return n;
    }
    const std::vector<std::uint8_t>& bytes;
    std::uint64_t offset;
  };
  // Keeps at most 1 MiB per file so a large offset allocates nothing.
  struct Sink final : kova_session::FileSink {
    Sink(std::vector<std::uint8_t>& b, std::uint64_t at) : bytes(b), offset(at) {}
    boost::asio::awaitable<std::expected<std::size_t, kova_session::HostError>> write(std::span<const std::uint8_t> in) override {
      // Bytes past the cap are dropped but still counted. At offset 1,048,570 a write of 10 bytes
      // stores 6, moves the offset to 1,048,580 and reports 10, so the caller never sees a short
      // write.
      if (offset < (1u << 20)) {
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset + in.size(), 1u << 20));
        // Growing the vector fills any gap between the old end and the offset with zeros.
        if (bytes.size() < end) bytes.resize(end);
        std::copy_n(in.begin(), end - offset, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      offset += in.size();
      co_return in.size();
    }
    boost::asio::awaitable<std::expected<void, kova_session::HostError>> shutdown() override {
      co_return std::expected<void, kova_session::HostError>{};
    }
    std::vector<std::uint8_t>& bytes;
    std::uint64_t offset;
  };
};

}  // namespace kova_fuzz
