#include "kova_host_kit/platform/workspace.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QtCore/QByteArray>

namespace kova_host_kit::platform {
namespace {

namespace fs = std::filesystem;

struct LinuxWorkspaceFixture : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("kova-workspace-" + std::to_string(::getpid()));
  QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
  std::unique_ptr<Workspace> workspace = make_linux_workspace("kova-app");

  LinuxWorkspaceFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").string()));
  }
  ~LinuxWorkspaceFixture() override {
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

TEST_F(LinuxWorkspaceFixture, OpeningAnApplicationFolderStartsItsProgram) {
  fs::create_directories(dir / "Kova.app");
  const fs::path program = dir / "Kova.app/kova-app";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho started > \"$0.ran\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(workspace->open_application((dir / "Kova.app").string()));
  // The program runs on its own; wait (bounded) for the mark it leaves.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir / "Kova.app/kova-app.ran") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(dir / "Kova.app/kova-app.ran"));
  EXPECT_FALSE(workspace->open_application((dir / "missing.app").string()));
}

}  // namespace
}  // namespace kova_host_kit::platform
