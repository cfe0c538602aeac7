/*
 * Runs the Linux workspace against real files in a private folder and checks what it leaves on
 * disk. The fixture points XDG_DATA_HOME below that folder, so trash() on the workspace ends up in
 * data/Trash there, while the direct move_to_trash() calls take the data folder as an argument.
 * Revealing and starting are checked through small shell scripts that leave a file behind; they
 * run as separate processes, so the tests poll for that file. Environment and working folder
 * belong to the whole process and are therefore saved before they are changed.
 */
#include "kova_host_kit/platform/workspace.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <QtCore/QByteArray>

#include "file_tree.hpp"

namespace kova_host_kit::platform {
namespace {

namespace fs = std::filesystem;

struct LinuxWorkspaceFixture : ::testing::Test {
  // The process id keeps test programs running side by side apart. Tests within one process share
  // the name, so the constructor clears the folder first.
  fs::path dir = fs::path(::testing::TempDir()) / ("kova-workspace-" + std::to_string(::getpid()));
  // Member initialisers run before the constructor body, so this holds the value from before the
  // fixture's own. The workspace is also made before the change: the Trash test relies on trash()
  // looking the variable up when called.
  QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
  std::unique_ptr<Workspace> workspace = make_linux_workspace("kova-app");

  LinuxWorkspaceFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").string()));
  }
  ~LinuxWorkspaceFixture() override {
    // A null array means the variable was not set at all, so it is removed again instead of being
    // left behind as an empty value.
    if (old_data_home.isNull()) {
      qunsetenv("XDG_DATA_HOME");
    } else {
      qputenv("XDG_DATA_HOME", old_data_home);
    }
    fs::remove_all(dir);
  }
};

TEST_F(LinuxWorkspaceFixture, TrashMovesIntoTheUsersTrashAndMissingItemsFail) {
  fs::create_directories(dir / "Kova.app/Contents");
  std::ofstream(dir / "Kova.app/Contents/x").put('x');
  ASSERT_TRUE(workspace->trash((dir / "Kova.app").string()));
  EXPECT_FALSE(fs::exists(dir / "Kova.app"));
  EXPECT_TRUE(fs::exists(dir / "data/Trash/files/Kova.app/Contents/x"));
  EXPECT_TRUE(fs::exists(dir / "data/Trash/info/Kova.app.trashinfo"));
  EXPECT_FALSE(workspace->trash((dir / "Kova.app").string()));
}

// An executable shell script at `path` running `body`.
void write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary that closes at the end of the statement; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A started program runs on its own: waits (bounded) for the mark it leaves.
void wait_for(const fs::path& mark) {
  // Running out of time is not reported here: the caller's next expectation on the mark fails
  // instead.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file beside others goes alone, under its own name, with the record the
// desktop's Trash reads; a second one of the same name takes a free one.
TEST_F(LinuxWorkspaceFixture, TrashTakesOneFileByNameAndRecordsWhereItWas) {
  const fs::path bin = dir / "home/.local/bin";
  fs::create_directories(bin);
  for (const char* name : {"Orvane Kova Host", "unrelated-tool"}) std::ofstream(bin / name).put('x');
  const auto data = dir / "data";
  ASSERT_TRUE(move_to_trash((bin / "Orvane Kova Host").string(), data.string()));
  EXPECT_TRUE(fs::exists(bin / "unrelated-tool"));
  EXPECT_FALSE(fs::exists(bin / "Orvane Kova Host"));
  EXPECT_TRUE(fs::is_regular_file(data / "Trash/files/Orvane Kova Host"));
  const std::string record = read_text(data / "Trash/info/Orvane Kova Host.trashinfo");
  // Only the spaces of the name become %20; the slashes of the path stay as they are.
  const std::string encoded = (bin / "Orvane%20Kova%20Host").string();
  EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + encoded + "\nDeletionDate=")) << record;
  // DeletionDate=YYYY-MM-DDThh:mm:ss, local time.
  const auto date = record.substr(record.find("DeletionDate=") + 13);
  // The pattern has 19 characters and the closing newline makes 20, so the date is also the last
  // line of the record.
  EXPECT_EQ(date.size(), 20u) << date;
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[16], ':');

  // The different content tells the second file from the first, which already holds the plain name
  // in the Trash.
  std::ofstream(bin / "Orvane Kova Host").put('y');
  ASSERT_TRUE(move_to_trash((bin / "Orvane Kova Host").string(), data.string()));
  EXPECT_EQ(read_text(data / "Trash/files/Orvane Kova Host.2"), "y");
  EXPECT_TRUE(fs::exists(data / "Trash/info/Orvane Kova Host.2.trashinfo"));
  EXPECT_EQ(fakes::entries_below(bin), (std::set<std::string>{"unrelated-tool"}));
}

// Without a data folder, or with a Trash that cannot hold files, nothing is
// moved and nothing is written: not there, not in the working folder.
TEST_F(LinuxWorkspaceFixture, TrashWritesNothingWhenThereIsNoUsableTrash) {
  const fs::path item = dir / "bin/app";
  fs::create_directories(item.parent_path());
  std::ofstream(item).put('x');
  fs::create_directories(dir / "cwd");
  const fs::path old_cwd = fs::current_path();
  // The working folder lies inside the compared tree, so a Trash written to a relative path would
  // show up as a new entry.
  fs::current_path(dir / "cwd");
  fs::create_directories(dir / "broken/Trash");
  std::ofstream(dir / "broken/Trash/files").put('x');  // a file where the folder belongs
  const auto before = fakes::entries_below(dir);
  for (const std::optional<std::string>& data_home : {std::optional<std::string>{}, std::optional<std::string>{(dir / "missing").string()},
                                                     std::optional<std::string>{(dir / "broken").string()}}) {
    SCOPED_TRACE(data_home.value_or("none"));
    const auto r = move_to_trash(item.string(), data_home);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Trash"), std::string::npos) << r.error();
    EXPECT_EQ(fakes::entries_below(dir), before);
  }
  // Left before the fixture deletes the folder; otherwise later tests would run in a directory
  // that no longer exists.
  fs::current_path(old_cwd);
  // Here the Trash is usable and the item is what is missing: the failed move must not leave a
  // record behind.
  EXPECT_FALSE(move_to_trash((dir / "bin/none").string(), (dir / "data").string()));
  EXPECT_FALSE(fs::exists(dir / "data/Trash/info/none.trashinfo"));
}

// The first argument counts only when absolute; otherwise the home folder gives the answer, and a
// home that is relative or null gives none.
TEST(LinuxDataHome, FollowsTheDesktopsRules) {
  EXPECT_EQ(linux_data_home("/x/data", "/home/u"), "/x/data");
  EXPECT_EQ(linux_data_home("relative", "/home/u"), "/home/u/.local/share");  // a relative value is ignored
  EXPECT_EQ(linux_data_home(nullptr, "/home/u"), "/home/u/.local/share");
  EXPECT_EQ(linux_data_home("", "home"), std::nullopt);
  EXPECT_EQ(linux_data_home(nullptr, nullptr), std::nullopt);
}

TEST_F(LinuxWorkspaceFixture, RevealOpensTheFolderHoldingTheItem) {
  // A stand-in for the desktop's opener, first on the search path.
  fs::create_directories(dir / "tools");
  // The argument goes to a .tmp file that is then renamed, so .ran appears with its content
  // complete. wait_for() checks existence only and could otherwise let the test read an empty
  // file.
  write_script(dir / "tools/xdg-open", "printf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"");
  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString((dir / "tools").string()) + ":" + old_path);
  const auto shown = workspace->reveal((dir / "bin/Orvane Kova Host").string());
  // Put back before the assertion, which leaves the test at once on failure.
  qputenv("PATH", old_path);
  ASSERT_TRUE(shown);
  wait_for(dir / "tools/xdg-open.ran");
  EXPECT_EQ(read_text(dir / "tools/xdg-open.ran"), (dir / "bin").string());
}

TEST_F(LinuxWorkspaceFixture, OpeningAnApplicationFolderStartsItsProgram) {
  fs::create_directories(dir / "Kova.app");
  // The script bears the name the fixture gave to make_linux_workspace(). Only the mark's
  // existence is checked, so it needs no rename.
  write_script(dir / "Kova.app/kova-app", "echo started > \"$0.ran\"");
  ASSERT_TRUE(workspace->open_application((dir / "Kova.app").string()));
  wait_for(dir / "Kova.app/kova-app.ran");
  EXPECT_TRUE(fs::exists(dir / "Kova.app/kova-app.ran"));
  EXPECT_FALSE(workspace->open_application((dir / "missing.app").string()));
}

}  // namespace
}  // namespace kova_host_kit::platform
