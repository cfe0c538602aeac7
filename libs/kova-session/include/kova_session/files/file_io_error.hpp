// Why a file's bytes could not be moved: read from or written through the
// file worker, renamed into place, or carried on a FILE_DATA or BLOB
// stream. The viewer reads the text after "io: " in a FILE_ERROR_IO answer,
// so each kind's text is fixed; the kinds that carry a text carry the
// worker's or the link's own.
#pragma once

#include <cstdint>
#include <string>

#include "kova_session/link/link_failure.hpp"

namespace kova_session {

class ErrorKind;
class HostError;

class FileIoError {
 public:
  enum class Kind : std::uint8_t {
    Worker,      // the worker, or the socket to it, failed: carries its text
    EarlyEof,    // "early eof": the file ended before the planned length
    WriteZero,   // "write zero": the worker took none of the bytes
    NoFreeName,  // "no free name": every candidate name is taken
    Rename,      // "rename: {}": carries the worker's answer
    Link,        // a stream write or finish failed: the LinkFailure's text
    Stream,      // the stream could not be opened or read: carries the session error's text
    NotStored,   // "bytes not stored": the file does not hold what was written
  };

  static FileIoError worker(const HostError& error);
  static FileIoError early_eof() { return FileIoError(Kind::EarlyEof); }
  static FileIoError write_zero() { return FileIoError(Kind::WriteZero); }
  static FileIoError not_stored() { return FileIoError(Kind::NotStored); }
  static FileIoError no_free_name() { return FileIoError(Kind::NoFreeName); }
  static FileIoError rename(std::string answer) { return FileIoError(Kind::Rename, std::move(answer)); }
  static FileIoError link(LinkFailure failure) {
    FileIoError e(Kind::Link);
    e.link_ = failure;
    return e;
  }
  static FileIoError stream(const ErrorKind& error);

  Kind kind() const { return kind_; }
  // The carried text (Worker, Rename, Stream); empty otherwise.
  const std::string& detail() const { return detail_; }
  // The text the viewer and the log see.
  std::string text() const;

  friend bool operator==(const FileIoError&, const FileIoError&) = default;

 private:
  explicit FileIoError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  LinkFailure link_ = LinkFailure::Failed;
};

}  // namespace kova_session
