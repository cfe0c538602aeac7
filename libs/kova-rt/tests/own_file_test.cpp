#include "kova_rt/own_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kova-own-file-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string stored_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// Whatever stands at the name that is not the daemon's own file is moved
// aside unchanged (each to a name of its own, none replaced), and the writer
// gets a fresh file; the daemon's own file is appended to as it is.
TEST(OwnFile, AnythingButTheDaemonsOwnFileIsMovedAsideAndReplaced) {
  Scratch dir;
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "precious\n";
  const fs::path at = dir.path() / "stored.log";
  enum class Plant { Link, HardLink, WorldWritable, Fifo, Folder };
  const Plant plants[] = {Plant::Link, Plant::HardLink, Plant::WorldWritable, Plant::Fifo, Plant::Folder};
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    SCOPED_TRACE(i);
    switch (plants[i]) {
      case Plant::Link: fs::create_symlink(outside, at); break;
      case Plant::HardLink: fs::create_hard_link(outside, at); break;
      case Plant::WorldWritable:
        std::ofstream(at) << "planted\n";
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Plant::Folder: fs::create_directory(at); break;
    }
    const int fd = kova_rt::open_own_file(at, O_WRONLY | O_APPEND, true, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    put(fd, "record\n");
    ::close(fd);
    EXPECT_EQ(stored_text(at), "record\n");
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);  // never a file the next open would refuse
    fs::path aside = at;
    aside += i == 0 ? std::string(".refused") : ".refused." + std::to_string(i);
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
    fs::remove(at);
  }
  EXPECT_EQ(stored_text(outside), "precious\n");

  // The daemon's own file: kept and appended to.
  std::ofstream(at) << "before\n";
  ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
  const int fd = kova_rt::open_own_file(at, O_WRONLY | O_APPEND, true, 0600);
  ASSERT_GE(fd, 0);
  put(fd, "after\n");
  ::close(fd);
  EXPECT_EQ(stored_text(at), "before\nafter\n");
}

// A reader neither waits on a FIFO nor reads what was planted: it finds
// nothing, and the plant is out of the way.
TEST(OwnFile, ReaderFindsNothingWhereAPlantStood) {
  Scratch dir;
  const fs::path at = dir.path() / "stored.log";
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(kova_rt::open_own_file(at, O_RDONLY, false, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "stored.log.refused")));
  EXPECT_EQ(kova_rt::open_own_file(at, O_RDONLY, false, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A folder: a link in its place or a world-writable one is moved aside and a
// fresh folder made; the folder a link led to is left as it was.
TEST(OwnFile, FolderThatIsNotTheDaemonsOwnIsReplaced) {
  Scratch dir;
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directory(outside);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  const fs::path keys = dir.path() / "keys";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link);
    if (link) {
      fs::create_symlink(outside, keys);
    } else {
      fs::create_directory(keys);
      ASSERT_EQ(::chmod(keys.c_str(), 0777), 0);
    }
    const int fd = kova_rt::open_own_dir(keys, 0700);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::lstat(keys.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove(keys);
  }
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "keys.refused")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "keys.refused.1")));
}

}  // namespace
