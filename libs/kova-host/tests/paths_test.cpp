/*
 * Checks small host helpers against fixed inputs: data directories, program and host names, error
 * and permission texts, and the console wake-up. The path cases change HOME for the whole process,
 * so a guard object puts it back when the test ends. The wake-up case joins a fake console to a
 * notifier through a callback and polls the notifier by hand, without an event loop.
 */
#include "kova_host/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "kova_host/console_wake.hpp"
#include "kova_host/local_texts.hpp"
#include "kova_test/fake_console.hpp"

namespace kova_host {
namespace {

class HomeGuard {
 public:
  HomeGuard() {
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeGuard() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which the destructor restores by unsetting it; a HOME set
  // to "" is kept as such.
  std::optional<std::string> saved_;
};

TEST(Paths, DataDirByMode) {
  HomeGuard guard;
  EXPECT_EQ(paths::data_dir(false), "/Library/Application Support/Kova Host");
  ::setenv("HOME", "/Users/ada", 1);
  EXPECT_EQ(paths::data_dir(true), "/Users/ada/Library/Application Support/Kova Host Dev");
  ::setenv("HOME", "", 1);
  // An empty HOME counts like a missing one: the path becomes relative to the working directory.
  EXPECT_EQ(paths::data_dir(true), "Library/Application Support/Kova Host Dev");
  ::unsetenv("HOME");
  EXPECT_EQ(paths::data_dir(true), "Library/Application Support/Kova Host Dev");
}

TEST(Paths, ChildProgramAndHostName) {
  EXPECT_EQ(paths::child_program("kova-agent", std::filesystem::path("/opt/bin")), "/opt/bin/kova-agent");
  // Without a program directory: beside this executable.
  const auto beside = paths::child_program("kova-agent", std::nullopt);
  EXPECT_EQ(beside.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  // The suffix is removed as often as it occurs at the end, so ".local.local" leaves nothing.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"ada.local", "ada"}, {"ada.local.local", "ada"}, {"ada.example", "ada.example"}, {".local.local", ""}}) {
    EXPECT_EQ(paths::strip_local_suffix(in), out) << in;
  }
  EXPECT_FALSE(paths::local_host_name().ends_with(".local"));
}

TEST(LocalTexts, ErrorPermissionsAndRefusal) {
  const auto e = local::error_text(kova::local::v1::LocalErrorCode::LOCAL_ERROR_BUSY, "settings_not_saved");
  EXPECT_EQ(e.code(), kova::local::v1::LocalErrorCode::LOCAL_ERROR_BUSY);
  // The key gets a prefix for the code, and its underscores become spaces for the fallback.
  EXPECT_EQ(e.text().code(), "local.error.settings_not_saved");
  EXPECT_EQ(e.text().fallback(), "settings not saved");
  EXPECT_TRUE(e.text().args().empty());
  EXPECT_EQ(e.retry_after_ms(), 0u);

  kova_session::Permissions none{};
  kova_session::Permissions control_tunnel{};
  control_tunnel.control = true;
  control_tunnel.tunnel = true;
  EXPECT_EQ(permissions::names(none), "none");
  EXPECT_EQ(permissions::names(control_tunnel), "control, tunnel");
  kova_session::Permissions a{}, b{};
  a.view = a.files = true;
  b.view = true;
  EXPECT_FALSE(permissions::is_subset_of(a, b));
  EXPECT_TRUE(permissions::is_subset_of(b, a));
  EXPECT_TRUE(permissions::is_subset_of(none, none));

  EXPECT_EQ(server::uid_refused(501), "uid 501 may not connect");
  const MonotonicClock clock;
  const auto t1 = clock.now_micros();
  // Not strictly less: both readings may fall in the same microsecond.
  EXPECT_LE(t1, clock.now_micros());
}

// Ten console changes while the service is busy leave one wake-up, not ten.
TEST(ConsoleWake, BurstLeavesOneWakeUp) {
  auto wake = std::make_shared<kova_rt::Notify>();
  kova_test::FakeConsole console;
  ASSERT_TRUE(console.watch_console(console_wake(wake)));
  // Nobody is waiting yet, so the notifier stores a single permit however often it is called; the
  // first branch takes it and the second finds none.
  for (int i = 0; i < 10; ++i) console.notify();
  kova_rt::Notify::Branch first(*wake);
  EXPECT_TRUE(first.poll().has_value());
  kova_rt::Notify::Branch second(*wake);
  EXPECT_FALSE(second.poll().has_value());
}

}  // namespace
}  // namespace kova_host
