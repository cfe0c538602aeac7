// The agent's platform factory of this build, with and without a display
// server: what it makes, and why capture is missing when it is.
#include <gtest/gtest.h>

#include "kova_host_macos/agent_ports.hpp"
#include "xvfb.hpp"

namespace kova_host_macos {
namespace {

// Every facility that needs no display server.
void expect_always_made(const AgentPorts& p) {
  EXPECT_TRUE(p.console);
  EXPECT_TRUE(p.session);
  EXPECT_TRUE(p.permissions);
  EXPECT_TRUE(p.commands);
  EXPECT_TRUE(p.poster);
  EXPECT_TRUE(p.accessibility);
  EXPECT_TRUE(p.cursor);
  EXPECT_TRUE(p.encoder);
  EXPECT_TRUE(p.permission_requests);
  EXPECT_TRUE(p.pane_opener);
  EXPECT_TRUE(p.audio);
  EXPECT_TRUE(p.system_audio);
}

TEST(AgentPorts, OnAnXServerEverythingIsMade) {
  kova_test::Xvfb xvfb;
  AgentPortOptions options;
  options.display_name = xvfb.name();
  const AgentPorts p = make_agent_ports(options);
  expect_always_made(p);
  EXPECT_FALSE(p.capture_error) << p.capture_error->text();
  EXPECT_TRUE(p.capture);
  EXPECT_TRUE(p.displays);
  EXPECT_TRUE(p.pasteboard) << p.pasteboard_error;
}

TEST(AgentPorts, WithoutAnXServerCaptureSaysWhyAndTheClipboardStaysInMemory) {
  AgentPortOptions options;
  options.display_name = ":65000";  // no server there
  const AgentPorts p = make_agent_ports(options);
  expect_always_made(p);
  ASSERT_TRUE(p.capture_error);
  EXPECT_FALSE(p.capture_error->text().empty());
  EXPECT_FALSE(p.capture);
  EXPECT_FALSE(p.displays);
  EXPECT_FALSE(p.pasteboard);
  EXPECT_FALSE(p.pasteboard_error.empty());
}

}  // namespace
}  // namespace kova_host_macos
