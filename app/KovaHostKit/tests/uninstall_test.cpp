/*
 * Runs the whole uninstall on a throwaway home folder and checks which files are left, which
 * commands ran and what the user was told. Several fakes write to one shared journal, so the order
 * of steps across them can be compared as a single list. The Linux fixture builds on the first one
 * but uses the real Linux workspace, with HOME pointing into the temporary folder, so files really
 * move to a Trash there. The working folder and the environment belong to the whole process, so
 * tests that change them put them back.
 */
#include "kova_host_kit/uninstall.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QtCore/QByteArray>

#include "fake_defaults.hpp"
#include "fake_platform.hpp"
#include "fake_service_registration.hpp"
#include "fake_tool_runner.hpp"
#include "fake_workspace.hpp"
#include "file_tree.hpp"
#include "kova_host_kit/host_service.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders too, so a fixture can name a deep path directly.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).put('x');
}

// Every file below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  // A set, because the directory iterator promises no order. Only regular files go in, so an
  // emptied folder left behind does not show.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

struct UninstallFixture : ::testing::Test {
  fs::path root = fs::path(::testing::TempDir()) / ("kova-uninstall-" + std::to_string(::getpid()));
  fs::path home = root / "home";
  // Declared before the fakes, which are built from it; the context further down refers to all of
  // them and comes last.
  fakes::Journal journal;
  fakes::FakeToolRunner tools{journal};
  fakes::FakeServiceRegistration registration{journal};
  fakes::FakeDefaults defaults;
  fakes::FakeWorkspace workspace{journal};
  kova_host_kit::testing::FakeAlerts alerts;
  HostService service{{registration, tools, defaults, "/bin/launchctl", "42", "/Applications/Kova.app"}};
  UninstallContext context{
      .stop_model = [this] { journal.add("stop model"); },
      .service = service,
      .tools = tools,
      .tool_paths = {.launch = "/bin/launchctl", .permission_reset = "/usr/bin/tccutil", .quarantine_clear = {}},
      .defaults = defaults,
      .workspace = workspace,
      .home = home.string(),
      .bundle_identifier = "io.orvane.kovahost",
      .bundle_path = "/Applications/Kova.app",
      .terminate = [this] { journal.add("terminate"); },
      .alerts = alerts,
  };

  UninstallFixture() {
    fs::remove_all(root);
    const fs::path lib = home / "Library";
    // The app's own items are mixed with neighbours in the same folders (other.app, other.plist,
    // Other) that have to survive.
    for (const char* f : {"Caches/io.orvane.kovahost/a", "Caches/other.app/keep", "HTTPStorages/io.orvane.kovahost/b",
                          "Saved Application State/io.orvane.kovahost.savedState/c",
                          "Preferences/io.orvane.kovahost.plist", "Preferences/other.plist",
                          "Application Support/Kova Host Dev/run/control.sock",
                          "Application Support/Kova Host Dev/host.key", "Application Support/Other/keep"}) {
      touch(lib / f);
    }
    // Lies beside home, not in it, to show that nothing above the home folder is touched.
    touch(root / "outside");
    defaults.values["setup.finished"] = "1";
    tools.script["/bin/launchctl print gui/501/io.orvane.kovahost.service"] = 113;
    tools.script["/bin/launchctl print gui/501/io.orvane.kova.host.app"] = 113;
    // The tests capture stderr and search it for log lines, so logging has to be set up first.
    kova_rt::log::init(*kova_rt::log::Filter::parse("info"));
  }
  // Takes the whole tree away, including whatever the uninstall kept on purpose.
  ~UninstallFixture() override { fs::remove_all(root); }
};

TEST_F(UninstallFixture, RunsEveryStepInOrderAndKeepsTheDataFolderWhenAsked) {
  uninstall(context, /*keep_data=*/true);
  const std::vector<std::string> expected = {
      "stop model",
      "status io.orvane.kovahost.service.plist",
      "status io.orvane.kova.host.app.plist",
      "run /bin/launchctl print gui/501/io.orvane.kovahost.service",
      "run /bin/launchctl print gui/501/io.orvane.kova.host.app",
      "unregister login item",
      "run /usr/bin/tccutil reset All io.orvane.kovahost.hostd",
      "run /usr/bin/tccutil reset All io.orvane.kovahost",
      "trash /Applications/Kova.app",
      "terminate",
  };
  // Comparing the full list catches a missing, extra or swapped step. The model stops before
  // anything else, the app goes to the Trash only after the permission resets, and terminate comes
  // last.
  EXPECT_EQ(journal.lines, expected);
  // The fake defaults do not write to the journal, so the removal is counted here.
  EXPECT_EQ(defaults.domain_removed, 1);
  EXPECT_TRUE(defaults.values.empty());
  // Keeping the data saves host.key but not run/control.sock in the same folder: the run folder
  // goes either way.
  EXPECT_EQ(files_below(root), (std::set<std::string>{"outside", "home/Library/Caches/other.app/keep",
                                                      "home/Library/Preferences/other.plist",
                                                      "home/Library/Application Support/Kova Host Dev/host.key",
                                                      "home/Library/Application Support/Other/keep"}));
}

TEST_F(UninstallFixture, WithoutKeepingDataTheDataFolderGoesAndFailuresOnlyLog) {
  workspace.fail.insert("/Applications/Kova.app");
  // Answers the commands that have no script entry, here the tccutil resets; the launchctl ones
  // are scripted in the fixture.
  tools.default_result = std::unexpected("no such tool");
  ::testing::internal::CaptureStderr();
  uninstall(context, /*keep_data=*/false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(home / "Library/Application Support/Kova Host Dev"));
  EXPECT_TRUE(fs::exists(home / "Library/Application Support/Other/keep"));
  EXPECT_NE(err.find("/usr/bin/tccutil failed: no such tool"), std::string::npos) << err;
  EXPECT_NE(err.find("could not move the app to the Trash: trash refused"), std::string::npos) << err;
  // Neither failure stops the uninstall: it still reaches its last step.
  EXPECT_EQ(journal.lines.back(), "terminate");
  // Only the failed move to the Trash reaches the user; the failed permission resets stay in the
  // log.
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "The app could not be moved to the Trash");
  EXPECT_EQ(alerts.shown[0].informative, "trash refused. It stays where it is; the rest was removed.");
}

TEST_F(UninstallFixture, MissingItemsAreSkippedWithoutALogLine) {
  // With Library gone, the cache, preference and data items are all missing at once.
  fs::remove_all(home / "Library");
  ::testing::internal::CaptureStderr();
  uninstall(context, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Looks for this one message only, so other log lines do not fail the test.
  EXPECT_EQ(err.find("could not remove"), std::string::npos) << err;
}

// A missing or relative home, or an identifier that would name a whole
// folder, deletes nothing outside the app's own items.
TEST_F(UninstallFixture, ComputedPathsNeverReachOutsideTheirFolders) {
  const auto before = files_below(root);
  // Kept so that it can be restored below; otherwise the fixture would delete the folder the
  // process stands in.
  const fs::path cwd = fs::current_path();
  fs::current_path(root);  // a relative home would resolve here
  // Absent, relative and empty. From this working folder "home" would lead to the real test files,
  // so a wrong deletion shows up as a difference.
  for (std::optional<std::string> bad_home : {std::optional<std::string>{}, std::optional<std::string>{"home"},
                                              std::optional<std::string>{""}}) {
    context.home = bad_home;
    uninstall(context, false);
    EXPECT_EQ(files_below(root), before);
  }
  fs::current_path(cwd);

  context.home = home.string();
  // Joined to Library/Caches, ".." names Library, "." names Caches itself and "../.." the home
  // folder; "a/../.." comes down to ".." again.
  for (const char* id : {"..", ".", "../..", "a/../.."}) {
    SCOPED_TRACE(id);
    context.bundle_identifier = id;
    for (const auto& item : uninstall_items(context.home, id, true)) {
      // Items that do not lie strictly inside their own folder are left out here; those that pass
      // must also lie inside home.
      if (!strictly_inside(item.path, item.inside)) continue;
      EXPECT_TRUE(strictly_inside(item.path, home.string())) << item.path;
    }
    uninstall(context, true);
    EXPECT_TRUE(fs::exists(home / "Library/Caches/other.app/keep"));
    EXPECT_TRUE(fs::exists(home / "Library/Preferences/other.plist"));
  }

  context.bundle_identifier = "";  // counts as absent: the app's own identifier
  uninstall(context, true);
  EXPECT_FALSE(fs::exists(home / "Library/Caches/io.orvane.kovahost"));
  EXPECT_TRUE(fs::exists(home / "Library/Caches/other.app/keep"));
  // An empty identifier joined to Caches would name the folder itself, so its survival is checked
  // as well as the neighbour's.
  EXPECT_TRUE(fs::exists(home / "Library/Caches"));
}

// The app as it is installed on Linux: its program in ~/.local/bin beside
// programs that are not the app's, its sign-in link among other desktop
// entries, and the desktop's real Trash.
struct LinuxUninstallFixture : UninstallFixture {
  fs::path bin = home / ".local/bin";
  fs::path program = bin / "Orvane Kova Host";
  fs::path applications = home / ".local/share/applications";
  fs::path cwd = root / "cwd";
  // This and the two saved variables are read while the members are initialized, before the
  // constructor body changes any of them.
  fs::path old_cwd = fs::current_path();
  QByteArray old_home = qgetenv("HOME");
  QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
  std::unique_ptr<platform::Workspace> desktop = platform::make_linux_workspace("Orvane Kova Host");
  // stop_model and two of the tool paths are empty here, and the uninstall still has to run to its
  // end. Each entry in installed pairs a file with the folder it must lie in.
  UninstallContext linux_context{
      .stop_model = {},
      .service = service,
      .tools = tools,
      .tool_paths = {.launch = "/bin/launchctl", .permission_reset = {}, .quarantine_clear = {}},
      .defaults = defaults,
      .workspace = *desktop,
      .home = home.string(),
      .bundle_identifier = "io.orvane.kovahost",
      .bundle_path = program.string(),
      .terminate = [this] { journal.add("terminate"); },
      .alerts = alerts,
      .installed = {{(applications / "io.orvane.kovahost-auth.desktop").string(), applications.string()}},
  };

  LinuxUninstallFixture() {
    touch(program);
    // This and other.desktop are the neighbours that must still be there afterwards.
    touch(bin / "unrelated-tool");
    touch(applications / "io.orvane.kovahost-auth.desktop");
    touch(applications / "other.desktop");
    fs::create_directories(cwd);
    fs::current_path(cwd);  // where a Trash without a data folder once landed
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    // Without this variable the data folder falls back to .local/share under HOME, which puts the
    // Trash inside the test's tree.
    qunsetenv("XDG_DATA_HOME");
  }
  ~LinuxUninstallFixture() override {
    // This body runs before the base destructor deletes root, so the process has left the folder
    // by then.
    fs::current_path(old_cwd);
    qputenv("HOME", old_home);
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so the variable is unset again only if it was unset before.
    if (old_data_home.isNull()) {
      qunsetenv("XDG_DATA_HOME");
    } else {
      qputenv("XDG_DATA_HOME", old_data_home);
    }
  }
};

TEST_F(LinuxUninstallFixture, OnlyTheAppsOwnFilesGoAndTheProgramIsInTheTrash) {
  uninstall(linux_context, true);
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(journal.lines.back(), "terminate");
  const fs::path trash = home / ".local/share/Trash";
  EXPECT_EQ(files_below(bin), (std::set<std::string>{"unrelated-tool"}));
  EXPECT_EQ(files_below(applications), (std::set<std::string>{"other.desktop"}));
  // A Trash keeps the item under files and a record of the same name plus .trashinfo under info;
  // both have to be there.
  EXPECT_EQ(files_below(trash), (std::set<std::string>{"files/Orvane Kova Host", "info/Orvane Kova Host.trashinfo"}));
  EXPECT_TRUE(fs::is_empty(cwd));
}

// No data folder, so no Trash: the program stays, the alert says why, and
// no Trash is made anywhere (the working folder included).
TEST_F(LinuxUninstallFixture, WithoutATrashTheAlertSaysSoAndNothingIsWritten) {
  // Takes the sign-in link along with the data folder, so that item is missing too.
  fs::remove_all(home / ".local/share");
  fs::remove_all(home / "Library");
  // Taken after both removals, when the app's files there are gone already; any difference
  // afterwards comes from the uninstall itself.
  const auto before = fakes::entries_below(root);
  uninstall(linux_context, true);
  EXPECT_EQ(fakes::entries_below(root), before);
  EXPECT_TRUE(fs::is_empty(cwd));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "The app could not be moved to the Trash");
  // The alert names the missing data folder, so the user can see why there was no Trash.
  EXPECT_NE(alerts.shown[0].informative.find((home / ".local/share").string()), std::string::npos)
      << alerts.shown[0].informative;
  EXPECT_EQ(journal.lines.back(), "terminate");
}

// Handed a folder as the app (the program's folder, as before), the
// uninstall moves nothing and says so.
TEST_F(LinuxUninstallFixture, AFolderIsNeverTakenForTheApp) {
  linux_context.bundle_path = bin.string();
  uninstall(linux_context, true);
  // Both programs stay, the app's own included: a refused folder is not searched for the program
  // inside it.
  EXPECT_EQ(files_below(bin), (std::set<std::string>{"Orvane Kova Host", "unrelated-tool"}));
  EXPECT_FALSE(fs::exists(home / ".local/share/Trash/files/bin"));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_NE(alerts.shown[0].informative.find("is a folder"), std::string::npos) << alerts.shown[0].informative;
}

// Paths are resolved before they are compared, so a trailing slash, "." or ".." cannot disguise
// the folder itself or its parent.
TEST(StrictlyInside, ResolvesDotsAndRefusesTheFolderItself) {
  EXPECT_TRUE(strictly_inside("/h/Library/Caches/id", "/h/Library/Caches"));
  EXPECT_TRUE(strictly_inside("/h/Library/Caches/id", "/h/Library/Caches/"));
  EXPECT_FALSE(strictly_inside("/h/Library/Caches/", "/h/Library/Caches"));
  EXPECT_FALSE(strictly_inside("/h/Library/Caches/.", "/h/Library/Caches"));
  EXPECT_FALSE(strictly_inside("/h/Library/Caches/..", "/h/Library/Caches"));
  // Whole path components are compared: CachesX starts with the same letters but is a different
  // folder.
  EXPECT_FALSE(strictly_inside("/h/Library/CachesX/id", "/h/Library/Caches"));
  // Relative paths are refused even where one would lie inside the other.
  EXPECT_FALSE(strictly_inside("Library/Caches/id", "Library/Caches"));
}

}  // namespace
}  // namespace kova_host_kit
