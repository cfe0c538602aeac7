// Why the viewer's link, or one of its streams, failed: what the session's
// link seams (control stream halves, datagram receive, stream accepts, the
// keying-material export) report, with fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace kova_session {

enum class LinkFailure : std::uint8_t {
  Closed,         // the link or its connection is gone
  TimedOut,       // the connection's idle timeout ended it
  StreamReset,    // the viewer reset the stream
  StreamStopped,  // the viewer stopped the stream, or it was already finished
  StreamLimit,    // no more streams may be opened
  Unsupported,    // the link cannot do this (keying material export)
  WriteZero,      // a write took no bytes (a writer gives up then)
  Failed,         // any other failure
};

constexpr std::string_view to_string(LinkFailure f) {
  switch (f) {
    case LinkFailure::Closed: return "connection closed";
    case LinkFailure::TimedOut: return "connection timed out";
    case LinkFailure::StreamReset: return "stream reset by peer";
    case LinkFailure::StreamStopped: return "stream stopped by peer";
    case LinkFailure::StreamLimit: return "stream limit reached";
    case LinkFailure::Unsupported: return "not supported by the link";
    case LinkFailure::WriteZero: return "write accepted no bytes";
    case LinkFailure::Failed: return "link failed";
  }
  return "link failed";
}

}  // namespace kova_session
