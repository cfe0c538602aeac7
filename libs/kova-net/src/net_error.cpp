/*
 * Turns the library's error values into short texts. The three variant errors are visited with one
 * lambda per alternative, while SignalClientError is a plain enum and maps to fixed strings.
 */
#include "kova_net/net_error.hpp"

#include <fmt/format.h>

namespace kova_net {
namespace {

// Merges several lambdas into one callable with all their call operators. std::visit needs a match
// for each alternative, so adding one to a variant without a lambda here stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, as they cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string LinkError::text() const {
  return std::visit(
      Overload{
          [](const Closed& e) { return fmt::format("link closed (code {})", e.code); },
          [](const IdleTimeout&) { return std::string("idle timeout or path death"); },
          [](const StreamReset& e) { return fmt::format("stream reset by peer (code {})", e.code); },
          [](const StreamLimit&) { return std::string("stream limit reached"); },
          [](const Unsupported& e) { return fmt::format("unsupported: {}", e.what); },
          [](const NotImplemented&) { return std::string("not implemented yet"); },
      },
      value);
}

// A link failure nests the link's own text after a prefix: a Closed with code 7 reads "link: link
// closed (code 7)". Other is passed through with no prefix.
std::string ConnectError::text() const {
  return std::visit(
      Overload{
          [](const PeerOffline&) { return std::string("peer is offline"); },
          [](const TimedOut&) { return std::string("timed out"); },
          [](const NoUsablePath&) { return std::string("no usable path"); },
          [](const Refused& e) { return fmt::format("refused: {}", e.text); },
          [](const IdentityMismatch& e) { return fmt::format("peer identity mismatch: {}", e.text); },
          [](const Signal& e) { return fmt::format("signal: {}", e.text); },
          [](const LinkFailure& e) { return fmt::format("link: {}", e.error.text()); },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const Other& e) { return e.text; },
          [](const NotImplemented&) { return std::string("not implemented yet"); },
      },
      value);
}

// Each wrapped text gets its source as a prefix, so a text of "x" in Io reads "io: x".
std::string EndpointError::text() const {
  return std::visit(Overload{
                        [](const Io& e) { return fmt::format("io: {}", e.text); },
                        [](const Tls& e) { return fmt::format("tls: {}", e.text); },
                        [](const Relay& e) { return fmt::format("relay: {}", e.text); },
                        [](const NotImplemented&) { return std::string("not implemented yet"); },
                    },
                    value);
}

// Returns views of string literals, which stay valid for the whole run.
std::string_view text(SignalClientError e) {
  switch (e) {
    case SignalClientError::NotConnected:
      return "not connected to the signal server";
    case SignalClientError::QueueFull:
      return "server error 3: send queue full";
  }
  // Reached only by a value outside the enumerators, which reads as not connected.
  return "not connected to the signal server";
}

}  // namespace kova_net
