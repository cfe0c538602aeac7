// Where the test vectors are looked up: KOVA_TESTDATA from the environment of
// the run, else the folder the build was configured with.
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TestDataFolder, IsAlwaysSet) {
  const char* dir = std::getenv("KOVA_TESTDATA");
  ASSERT_NE(dir, nullptr);
  EXPECT_NE(std::string(dir), "");
  // A check registered next to this test reruns it with another folder in the
  // environment and looks for that folder here.
  std::cout << "KOVA_TESTDATA=" << dir << "\n";
}

}  // namespace
