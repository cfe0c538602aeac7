// The session's handle on the file worker: the child that acts on the Mac's
// files as the console user. The daemon never opens a viewer-named path
// itself; listings, plans, renames, reads and writes all go through here.
// The worker link of the daemon implements it; tests use FakeFileWorker
// (tests/support/session_fakes) over a temporary folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/files.kova.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/host/desktop_records.hpp"

namespace kova_session {

// Bytes of one file from a given offset.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Up to out.size() bytes; 0 at the end of the file. Error: a Message
  // HostError with the I/O error's text.
  virtual boost::asio::awaitable<std::expected<std::size_t, HostError>> read(std::span<std::uint8_t> out) = 0;
};

// Writes into one file from a given offset, in order.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // Takes a prefix of `bytes` and says how many; 0 counts as a failure for
  // the caller ("write zero"). Error: as for FileSource::read.
  virtual boost::asio::awaitable<std::expected<std::size_t, HostError>> write(std::span<const std::uint8_t> bytes) = 0;
  // Completes the writes; a failure of any of them is reported here.
  virtual boost::asio::awaitable<std::expected<void, HostError>> shutdown() = 0;
};

class FileWorker {
 public:
  virtual ~FileWorker() = default;
  // One work request (`list`, `download` or `file_op`, with its id and
  // scope); the answer is the worker's response (its result may be absent).
  // HostError when the worker cannot be reached or answers out of turn.
  virtual boost::asio::awaitable<std::expected<kova::v1::FilesResponse, HostError>> request(
      kova::v1::FilesRequest request) = 0;
  // The file's bytes from `offset` to its end.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<FileSource>, HostError>> open_read(
      std::string path, std::uint64_t offset) = 0;
  // Opens the file for writing at `offset`, creating it when missing and
  // never truncating it.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<FileSink>, HostError>> open_write(
      std::string path, std::uint64_t offset) = 0;
};

}  // namespace kova_session
