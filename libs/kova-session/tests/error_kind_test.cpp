/*
 * Checks three things derived from an error kind: its display text, the numeric close code and the
 * reason given in a handshake goodbye. Each table row holds all three for one error, so a change
 * to one mapping is seen beside the others.
 */
#include <gtest/gtest.h>

#include "kova/v1/enums.kova.hpp"
#include "kova_session/error_kind.hpp"

namespace kova_session {
namespace {

using kova::v1::CloseReason;

TEST(ErrorKind, DisplayCloseCodeAndGoodbyeReasonPerVariant) {
  struct Case {
    ErrorKind error;
    std::string_view display;
    std::uint32_t code;
    CloseReason goodbye;
  };
  const Case cases[] = {
      {ErrorKind::protocol("x"), "protocol: x", 1, CloseReason::CLOSE_REASON_PROTOCOL_ERROR},
      {ErrorKind::auth("denied"), "authentication failed: denied", 2, CloseReason::CLOSE_REASON_AUTH_FAILED},
      // A policy refusal is not reported as a policy close to the viewer.
      {ErrorKind::policy("p"), "refused by policy: p", 3, CloseReason::CLOSE_REASON_NORMAL},
      {ErrorKind::timeout("ViewerHello"), "timed out: ViewerHello", 0, CloseReason::CLOSE_REASON_NORMAL},
      {ErrorKind::link("idle"), "link: idle", 0, CloseReason::CLOSE_REASON_NORMAL},
      {ErrorKind::peer_closed("bye"), "closed by peer: bye", 0, CloseReason::CLOSE_REASON_NORMAL},
      {ErrorKind::internal("i"), "internal: i", 5, CloseReason::CLOSE_REASON_NORMAL},
      {ErrorKind::unimplemented(), "not implemented yet", 5, CloseReason::CLOSE_REASON_NORMAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(close_code(c.error), c.code);
    EXPECT_EQ(handshake_goodbye_reason(c.error.variant()), c.goodbye);
  }
  // No error gives the same code 0 as a timeout, a link failure or a close by the peer, so 0 alone
  // does not mean a clean end. Internal and unimplemented errors likewise share 5.
  EXPECT_EQ(close_code(std::nullopt), 0u);
  EXPECT_EQ(debug_name(ErrorKind::Variant::PeerClosed), "PeerClosed");
}

}  // namespace
}  // namespace kova_session
