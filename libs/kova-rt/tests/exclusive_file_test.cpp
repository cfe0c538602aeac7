// The temporary file of a replace is always a new file of ours: whatever
// stood under its name goes as a name, and nothing is written through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "kova_rt/exclusive_file.hpp"

namespace kova_rt {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which fails the comparisons below.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExclusiveFile, WhateverStandsUnderTheNameIsReplacedNotWrittenThrough) {
  char name[] = "/tmp/kova-exclusive-XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  const fs::path victim = dir / "victim";
  const fs::path tmp = dir / "state.tmp";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"a link to another file", [&] { fs::create_symlink(victim, tmp); }},
      {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", tmp); }},
      {"a stale file open to all", [&] {
         // The temporary stream closes at the end of this statement, so the stale text is on file
         // before the mode changes.
         std::ofstream(tmp) << "stale";
         ::chmod(tmp.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh each round, so damage done in one case does not carry into the next.
    std::ofstream(victim) << "keep";
    c.plant();
    const int fd = create_exclusive(tmp, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    struct stat st {};
    // lstat does not follow links: a link still standing under the name fails the regular-file
    // check even if its target is a regular file.
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Reusing the stale file would keep 0666, and 0666 & 0077 is 0066.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(slurp(tmp), "new");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // Frees the name, since create_symlink in the next case fails on an existing one.
    fs::remove(tmp);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kova_rt
