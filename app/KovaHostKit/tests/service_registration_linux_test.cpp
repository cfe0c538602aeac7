/*
 * Registers jobs through the Linux service registration in a temporary config folder and checks
 * the files it writes and the systemctl commands it issues. A fake tool runner records those
 * commands in a journal and answers with scripted exit statuses, so the user's own systemd is left
 * alone. The background service becomes a systemd user unit, the login item an autostart entry.
 * The remaining tests cover the config folder choice, the quoting of paths for both file formats,
 * and the real tool runner with /bin/sh.
 */
#include "kova_host_kit/platform/service_registration.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_tool_runner.hpp"

namespace kova_host_kit::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LinuxRegistrationFixture : ::testing::Test {
  // The process id keeps test binaries running at the same time out of each other's folder.
  fs::path dir = fs::path(::testing::TempDir()) / ("kova-linux-registration-" + std::to_string(::getpid()));
  fakes::Journal journal;
  // Built from journal, and reg in turn from tools, so the order of these members matters.
  fakes::FakeToolRunner tools{journal};
  std::unique_ptr<ServiceRegistration> reg;
  const ServiceJob agent{"io.orvane.kovahost.service.plist"};

  LinuxRegistrationFixture() {
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir / "app");
    // The space and the percent sign in app_program are there for the login item test, which
    // checks how they are written.
    reg = make_linux_service_registration({.config_folder = (dir / "config").string(),
                                           .daemon_program = (dir / "app/kova-hostd").string(),
                                           .app_program = (dir / "app/Kova 100%").string(),
                                           .app_name = "Orvane Kova Host",
                                           .systemctl_path = "/usr/bin/systemctl"},
                                          tools);
  }
  ~LinuxRegistrationFixture() override { fs::remove_all(dir); }
};

TEST_F(LinuxRegistrationFixture, AgentBecomesAnEnabledUserUnit) {
  EXPECT_EQ(reg->status(agent), ServiceStatus::not_found);  // no daemon program to run
  EXPECT_FALSE(reg->register_job(agent));
  // The content does not matter: once a file lies at the daemon's path, the status moves from
  // not_found to not_registered.
  std::ofstream(dir / "app/kova-hostd").put('x');
  EXPECT_EQ(reg->status(agent), ServiceStatus::not_registered);

  // Only the commands of the next registration should be in the comparison below.
  journal.lines.clear();
  ASSERT_TRUE(reg->register_job(agent));
  // The unit name is the job's name with .plist replaced by .service, hence the doubled ending:
  // io.orvane.kovahost.service.plist gives io.orvane.kovahost.service.service.
  const fs::path unit = dir / "config/systemd/user/io.orvane.kovahost.service.service";
  EXPECT_NE(slurp(unit).find("ExecStart=\"" + (dir / "app/kova-hostd").string() + "\" \"--dev\"\n"), std::string::npos);
  // The order matters: systemd has to reload its unit files before it can enable one just written.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{
                               "run /usr/bin/systemctl --user daemon-reload",
                               "run /usr/bin/systemctl --user enable --now io.orvane.kovahost.service.service"}));

  // The key is the whole command line, the value its exit status: 0 reads as enabled, 1 as not
  // registered, though the unit file is there both times.
  tools.script["/usr/bin/systemctl --user is-enabled --quiet io.orvane.kovahost.service.service"] = 0;
  EXPECT_EQ(reg->status(agent), ServiceStatus::enabled);
  tools.script["/usr/bin/systemctl --user is-enabled --quiet io.orvane.kovahost.service.service"] = 1;
  EXPECT_EQ(reg->status(agent), ServiceStatus::not_registered);

  ASSERT_TRUE(reg->unregister_job(agent));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(reg->status(agent), ServiceStatus::not_registered);

  tools.script["/usr/bin/systemctl --user enable --now io.orvane.kovahost.service.service"] = 1;
  auto failed = reg->register_job(agent);
  // Must be an ASSERT, since error() may be read only when there is no value.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "systemctl enable exited with status 1");

  // A launch verb becomes a systemctl subcommand, print is-active and kickstart restart, and the
  // label gets .service appended.
  EXPECT_EQ(reg->launch_command(LaunchVerb::print, "io.orvane.kova.host.app").arguments,
            (std::vector<std::string>{"--user", "is-active", "--quiet", "io.orvane.kova.host.app.service"}));
  EXPECT_EQ(reg->launch_command(LaunchVerb::kickstart, "x").arguments,
            (std::vector<std::string>{"--user", "restart", "x.service"}));
}

TEST_F(LinuxRegistrationFixture, LoginItemIsAnAutostartEntry) {
  const auto login = ServiceJob::login_item();
  // No daemon program exists in this test, yet the status is not not_found: the login item does
  // not depend on it.
  EXPECT_EQ(reg->status(login), ServiceStatus::not_registered);
  ASSERT_TRUE(reg->register_job(login));
  EXPECT_EQ(reg->status(login), ServiceStatus::enabled);
  const std::string entry = slurp(dir / "config/autostart/io.orvane.kovahost.desktop");
  // A desktop entry reads % in Exec as the start of a field code, so a literal one is doubled:
  // Kova 100% becomes Kova 100%%.
  EXPECT_NE(entry.find("Exec=\"" + (dir / "app/Kova 100%%").string() + "\" --login-item\n"), std::string::npos)
      << entry;
  ASSERT_TRUE(reg->unregister_job(login));
  EXPECT_EQ(reg->status(login), ServiceStatus::not_registered);
  EXPECT_TRUE(reg->unregister_job(login));  // already gone
  EXPECT_TRUE(journal.lines.empty());       // no systemctl for the login item
}

TEST(LinuxConfigFolder, XdgThenHomeBothAbsolute) {
  EXPECT_EQ(linux_config_folder("/x/cfg", "/home/ada"), "/x/cfg");
  // A relative XDG value is ignored, not resolved against the working folder; a relative home
  // below leaves no folder at all.
  EXPECT_EQ(linux_config_folder("rel", "/home/ada"), "/home/ada/.config");
  EXPECT_EQ(linux_config_folder(nullptr, "/home/ada"), "/home/ada/.config");
  EXPECT_EQ(linux_config_folder(nullptr, "home/ada"), std::nullopt);
  EXPECT_EQ(linux_config_folder("", nullptr), std::nullopt);
}

TEST(ExecWords, QuoteWhatTheReadersWouldExpand) {
  struct Case {
    const char* path;
    const char* unit;
    const char* desktop;
  };
  // Both formats double %. A unit also doubles $ and puts a backslash before quotes and
  // backslashes. A desktop entry escapes twice, once for the quoted word and once for the string
  // value: a quote becomes \" and then \\", and a single backslash ends up as four.
  const Case cases[] = {
      {"/opt/kova/kova-hostd", R"("/opt/kova/kova-hostd")", R"("/opt/kova/kova-hostd")"},
      {"/a b/100%/$HOME", R"("/a b/100%%/$$HOME")", R"("/a b/100%%/\\$HOME")"},
      {R"(/q"uote\back`tick)", R"("/q\"uote\\back`tick")", R"("/q\\"uote\\\\back\\`tick")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A refused path shows up as the word "refused" in the failure message instead of ending the
    // test.
    EXPECT_EQ(unit_exec_word(c.path).value_or("refused"), c.unit);
    EXPECT_EQ(desktop_exec_word(c.path).value_or("refused"), c.desktop);
  }
  // A line break would end the Exec line and start a new key, so such a path is refused, not
  // escaped.
  EXPECT_FALSE(unit_exec_word("/a\nExecStartPre=/bin/evil"));
  EXPECT_FALSE(desktop_exec_word("/a\nExec=evil"));
}

}  // namespace
}  // namespace kova_host_kit::platform

namespace kova_host_kit::platform {
namespace {

TEST(LinuxToolRunner, ExitStatusOrWhyItDidNotRun) {
  auto runner = make_linux_tool_runner();
  // Output on either stream does not affect the result; only the exit status comes back.
  EXPECT_EQ(runner->run("/bin/sh", {"-c", "echo noise; echo more >&2; exit 7"}), 7);
  EXPECT_EQ(runner->run("/bin/sh", {"-c", "exit 0"}), 0);
  auto missing = runner->run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  // $$ is the shell's own process id, so it kills itself. A death by signal is an error with the
  // signal's number, not an exit status.
  auto killed = runner->run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "ended by signal 9");
}

}  // namespace
}  // namespace kova_host_kit::platform
