/*
 * Pins the exact wording of the network error types, so a changed message shows up as a failed
 * test. One table pairs text() results from link, connect, endpoint and signalling client errors
 * with the strings expected, and a single loop compares them. Where an error wraps another, as a
 * connect error does with a link error, the row checks that the inner text follows the outer
 * prefix.
 */
#include "kova_net/net_error.hpp"

#include <gtest/gtest.h>

namespace kova_net {
namespace {

TEST(NetError, TextsAreFixed) {
  // Both sides are owned strings, so each row holds its finished text and does not depend on the
  // temporary error it was made from.
  struct Case {
    std::string got;
    std::string want;
  };
  // The first row uses the largest 32-bit code, which must print unsigned and not as -1. Its
  // reason bytes 'x' and 'y' must not appear in the text.
  const Case cases[] = {
      {LinkError{LinkError::Closed{{'x', 'y'}, 4294967295u, true}}.text(), "link closed (code 4294967295)"},
      {LinkError{LinkError::IdleTimeout{}}.text(), "idle timeout or path death"},
      {LinkError{LinkError::StreamReset{7}}.text(), "stream reset by peer (code 7)"},
      {LinkError{LinkError::StreamLimit{}}.text(), "stream limit reached"},
      {LinkError{LinkError::Unsupported{"keying material export"}}.text(), "unsupported: keying material export"},
      {LinkError{LinkError::NotImplemented{}}.text(), "not implemented yet"},
      {ConnectError{ConnectError::LinkFailure{LinkError{LinkError::Closed{{}, 9, false}}}}.text(),
       "link: link closed (code 9)"},
      {ConnectError{ConnectError::Refused{"peer does not support datagrams"}}.text(),
       "refused: peer does not support datagrams"},
      {ConnectError{ConnectError::Other{"exact words"}}.text(), "exact words"},
      {ConnectError{ConnectError::PeerOffline{}}.text(), "peer is offline"},
      {ConnectError{ConnectError::TimedOut{}}.text(), "timed out"},
      {ConnectError{ConnectError::NoUsablePath{}}.text(), "no usable path"},
      {ConnectError{ConnectError::IdentityMismatch{"key differs"}}.text(), "peer identity mismatch: key differs"},
      {ConnectError{ConnectError::Signal{"not registered"}}.text(), "signal: not registered"},
      {ConnectError{ConnectError::Cancelled{}}.text(), "cancelled"},
      {ConnectError{ConnectError::NotImplemented{}}.text(), "not implemented yet"},
      {EndpointError{EndpointError::Io{"Address in use"}}.text(), "io: Address in use"},
      {EndpointError{EndpointError::Tls{"bad key"}}.text(), "tls: bad key"},
      {EndpointError{EndpointError::Relay{"refused"}}.text(), "relay: refused"},
      {EndpointError{EndpointError::NotImplemented{}}.text(), "not implemented yet"},
      // As the signalling client shows the same failures.
      {std::string(text(SignalClientError::NotConnected)), "not connected to the signal server"},
      {std::string(text(SignalClientError::QueueFull)), "server error 3: send queue full"},
  };
  // EXPECT and not ASSERT, so one changed text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kova_net
