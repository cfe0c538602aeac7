/*
 * Pins the text a user sees for each kind of AdminError.
 */
#include "kova_host_kit/status_text.hpp"

#include <gtest/gtest.h>

namespace kova_host_kit {
namespace {

TEST(StatusText, EveryFailureHasItsText) {
  const std::string lost = "Lost connection to Orvane Kova Host";
  // A refusal keeps its detail behind a fixed prefix and a daemon error shows its message alone,
  // without the code 3. The details of unavailable and protocol errors are dropped, and the last
  // four kinds share one text.
  const struct {
    AdminError error;
    std::string text;
  } cases[] = {
      {platform::AdminAuthorizationCancelled{}, "Not saved: the administrator prompt was cancelled."},
      {LocalAPIError::refused("client signed by another team"),
       "Orvane Kova Host refused this app: client signed by another team"},
      {LocalAPIError::daemon(3, "settings changed"), "settings changed"},
      {LocalAPIError::unavailable("No such file or directory"), "Orvane Kova Host service is not running"},
      {LocalAPIError::resync_required(), "Reconnecting to Orvane Kova Host\u2026"},
      {LocalAPIError::protocol("malformed frame"), lost},
      {LocalAPIError::closed(), lost},
      {LocalAPIError::timed_out(), lost},
      {LocalAPIError::busy(), lost},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.error), c.text);
  // The fallback without an error value gives that same shared text.
  EXPECT_EQ(status_text_unknown(), lost);
}

}  // namespace
}  // namespace kova_host_kit
