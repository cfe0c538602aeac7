/*
 * Reduces file transfer failures to short texts. Worker and stream errors become their message on
 * creation, so text() returns it unchanged; a rename's detail gets a prefix, and a link failure is
 * worded from its code.
 */
#include "kova_session/files/file_io_error.hpp"

#include "kova_session/error_kind.hpp"
#include "kova_session/host/desktop_records.hpp"

namespace kova_session {

FileIoError FileIoError::worker(const HostError& error) { return FileIoError(Kind::Worker, error.display()); }

FileIoError FileIoError::stream(const ErrorKind& error) { return FileIoError(Kind::Stream, error.message()); }

std::string FileIoError::text() const {
  switch (kind_) {
    case Kind::Worker:
    case Kind::Stream: return detail_;
    case Kind::EarlyEof: return "early eof";
    case Kind::WriteZero: return "write zero";
    case Kind::NoFreeName: return "no free name";
    case Kind::NotStored: return "bytes not stored";
    case Kind::Rename: return "rename: " + detail_;
    case Kind::Link: return std::string(to_string(link_));
  }
  // Reached only when kind_ matches no case above.
  return detail_;
}

}  // namespace kova_session
