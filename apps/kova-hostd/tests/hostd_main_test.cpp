/*
 * Checks start-up inside the test process, without a daemon run: one test counts thread raises
 * through main, the other passes command lines through parse_args and run_options and compares the
 * resulting paths and flags.
 */
#include "hostd_main.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

#include "hostd_args.hpp"
#include "kova_test/fake_macos_platform.hpp"

namespace kova_hostd {
namespace {

// The main thread and each of the two workers raise themselves once.
TEST(HostdMain, MainThreadAndBothWorkersAreRaised) {
  auto qos = std::make_shared<kova_test::FakeQos>();
  // --version ends in prepare, after the runtime is up but before any daemon run.
  const char* const argv[] = {"kova-hostd", "--version"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(main(argv, qos), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kova-hostd 0.1.0\n");
  // One direct call in main plus one before_first_wait per worker: 1 + 2 = 3.
  EXPECT_EQ(qos->calls(), 3u);
}

kova_host::RunOptions options_for(std::vector<const char*> argv) {
  // parse_args takes the first element as the program name, so options start at the second.
  argv.insert(argv.begin(), "kova-hostd");
  auto parsed = parse_args(argv);
  EXPECT_TRUE(std::holds_alternative<HostdArgs>(parsed));
  return run_options(std::get<HostdArgs>(parsed));
}

TEST(HostdStartUp, PathsByMode) {
  const char* home = std::getenv("HOME");
  // Copied because setenv may invalidate getenv's pointer; home later serves only as a null check.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/Users/ada", 1);
  const auto none = options_for({});
  EXPECT_EQ(none.data_dir, "/Library/Application Support/Kova Host");
  EXPECT_EQ(none.config, "/Library/Application Support/Kova Host/host.toml");
  EXPECT_EQ(none.local_api, "/var/run/kova-host/control.sock");
  EXPECT_EQ(none.ipc, "/var/run/kova-host/ipc.sock");
  EXPECT_FALSE(none.spawn_children);
  EXPECT_TRUE(none.lan);

  const auto dev = options_for({"--dev"});
  EXPECT_EQ(dev.data_dir, "/Users/ada/Library/Application Support/Kova Host Dev");
  EXPECT_EQ(dev.local_api, "/Users/ada/Library/Application Support/Kova Host Dev/run/control.sock");
  EXPECT_EQ(dev.ipc, "/Users/ada/Library/Application Support/Kova Host Dev/run/ipc.sock");
  EXPECT_TRUE(dev.spawn_children);  // implied by --dev

  // A data directory without --dev moves the settings, not the sockets.
  const auto x = options_for({"--data-dir", "/srv/x", "--no-lan", "--log-dir", "/l", "--signal-url", "wss://s"});
  EXPECT_EQ(x.config, "/srv/x/host.toml");
  EXPECT_EQ(x.ipc, "/var/run/kova-host/ipc.sock");
  EXPECT_FALSE(x.lan);
  EXPECT_EQ(x.signal_url, "wss://s");
  // An unset HOME is removed again, not left as an empty string.
  if (home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace kova_hostd
