// The published test vectors live in the repository (tests/data), so that a
// checkout on its own runs every test; the README beside them names where
// each file comes from.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TestDataFolder, IsInsideTheCheckoutAndEveryFileHasItsSource) {
  const std::filesystem::path dir(KOVA_TEST_DATA);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  // tests/data of the repository whose top CMakeLists.txt builds this test.
  EXPECT_TRUE(std::filesystem::exists(dir.parent_path().parent_path() / "CMakeLists.txt")) << dir;

  std::ifstream in(dir / "README.md");
  ASSERT_TRUE(in) << "no README.md in " << dir;
  std::stringstream readme;
  readme << in.rdbuf();
  int vectors = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "README.md") continue;
    ++vectors;
    EXPECT_NE(readme.str().find("## " + name), std::string::npos) << name << " has no section in the README";
  }
  EXPECT_GT(vectors, 0);
}

}  // namespace
