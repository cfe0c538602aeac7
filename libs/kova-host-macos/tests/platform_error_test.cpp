/*
 * Pins the exact display text of both error types, case by case, together with the check that
 * tells a missing permission from other errors.
 */
#include "kova_host_macos/platform_error.hpp"

#include <gtest/gtest.h>

namespace kova_host_macos {
namespace {

TEST(AgentErrorTest, DisplayTexts) {
  // An empty detail keeps its prefix and the trailing space, as in "unsupported: ". failed() has
  // no prefix, so its text is the detail alone and may be empty.
  const std::pair<AgentError, std::string_view> cases[] = {
      {AgentError::no_console_session(), "no console user session"},
      {AgentError::permission_denied(), "permission denied"},
      {AgentError::unsupported("hdr"), "unsupported: hdr"},
      {AgentError::unsupported(""), "unsupported: "},
      {AgentError::busy(), "busy"},
      {AgentError::not_found(), "not found"},
      {AgentError::timed_out(), "timed out"},
      {AgentError::failed("disk on fire"), "disk on fire"},
      {AgentError::failed(""), ""},
      {AgentError::os_permission_missing("screen"), "OS permission missing: screen"},
      {AgentError::not_implemented(), "not implemented yet"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

TEST(MacErrorTest, DisplayTexts) {
  const std::pair<MacError, std::string_view> cases[] = {
      {MacError::unsupported("x"), "unsupported: x"},
      {MacError::permission_missing("Screen Recording"), "permission missing: Screen Recording"},
      {MacError::permission_missing(""), "permission missing: "},
      {MacError::device("gone"), "device: gone"},
      {MacError::codec("busy"), "codec: busy"},
      {MacError::not_implemented(), "not implemented yet"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  // The answer depends on the kind of error and not on its text: both errors here carry the same
  // detail, "a".
  EXPECT_TRUE(MacError::permission_missing("a").is_permission_missing());
  EXPECT_FALSE(MacError::device("a").is_permission_missing());
}

}  // namespace
}  // namespace kova_host_macos
