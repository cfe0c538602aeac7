#include "kova_trust/credentials/secret_store.hpp"

#include <cerrno>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace kova_trust {
namespace {

using crypto::as_bytes;
using testing::TempDir;

std::string stored_text(const crypto::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> stored_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::unique_ptr<SecretStore> open_in(const TempDir& dir) {
  auto store = open_secret_store(dir.path());
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

TEST(OpenSecretStore, CreatesKeysWithOwnerOnlyMode) {
  TempDir dir;
  const auto data = dir.path() / "a" / "b";
  ASSERT_TRUE(open_secret_store(data).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(data / "keys"));
  EXPECT_EQ(mode_of(data / "keys"), 0700u);

  // An existing directory with wider permissions is narrowed.
  std::filesystem::create_directories(dir.path() / "c" / "keys");
  ::chmod((dir.path() / "c" / "keys").c_str(), 0755);
  ASSERT_TRUE(open_secret_store(dir.path() / "c").has_value());
  EXPECT_EQ(mode_of(dir.path() / "c" / "keys"), 0700u);
}

TEST(OpenSecretStore, FailsWithoutAKeysDirectoryAndReplacesAFileInItsPlace) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto under_file = open_secret_store(dir.path() / "file");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), SecretStoreError::NoKeysFolder);

  // "keys" itself is a file: not the daemon's folder, so it is moved aside
  // and a fresh folder made.
  std::ofstream(dir.path() / "keys") << "x";
  auto keys_file = open_secret_store(dir.path());
  ASSERT_TRUE(keys_file.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "keys"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "keys.refused"));
}

TEST(OpenSecretStore, WithoutDataDirectoryKeepsEntriesInMemoryOnly) {
  auto first = open_secret_store(std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->put("any name / at all", as_bytes("v")).has_value());
  EXPECT_EQ(stored_text((*first)->get("any name / at all").value().value()), "v");
  ASSERT_TRUE((*first)->put("any name / at all", as_bytes("w")).has_value());
  EXPECT_EQ(stored_text((*first)->get("any name / at all").value().value()), "w");
  // A second open (a restart) starts empty.
  auto second = open_secret_store(std::nullopt);
  EXPECT_FALSE((*second)->get("any name / at all").value().has_value());
}

TEST(FileSecretStore, EntryNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"a-b_c.d", true},
      {"kova-identity-p256", true},
      {"password.record", true},
      {"x.", true},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"../keys", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\xff", false},
  };
  TempDir dir;
  auto store = open_in(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = store->put(c.name, as_bytes("v"));
    auto get = store->get(c.name);
    EXPECT_EQ(FileSecretStore::valid_name(c.name), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(put.has_value());
      ASSERT_TRUE(get.has_value());
      EXPECT_TRUE(get->has_value());
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error(), SecretStoreError::BadName);
      ASSERT_FALSE(get.has_value());
      EXPECT_EQ(get.error(), SecretStoreError::BadName);
    }
  }
  // Nothing escaped the directory.
  EXPECT_EQ(stored_names(dir.path()), std::set<std::string>{"keys"});
}

TEST(FileSecretStore, TemporaryNames) {
  EXPECT_EQ(FileSecretStore::temporary_name("x"), "x.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("x.y"), "x.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("a.b.c"), "a.b.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("password.record"), "password.tmp");
}

TEST(FileSecretStore, WritesWholeFilesWithOwnerOnlyMode) {
  TempDir dir;
  auto store = open_in(dir);
  const auto keys = dir.path() / "keys";
  EXPECT_FALSE(store->get("password.record").value().has_value());

  const std::string value("\x00\x01 secret \xff", 12);
  ASSERT_TRUE(store->put("password.record", as_bytes(value)).has_value());
  EXPECT_EQ(stored_text(store->get("password.record").value().value()), value);
  EXPECT_EQ(mode_of(keys / "password.record"), 0600u);
  EXPECT_EQ(stored_names(keys), std::set<std::string>{"password.record"});

  // Replacing and empty values; a second handle on the directory sees them.
  ASSERT_TRUE(store->put("password.record", {}).has_value());
  auto other = open_in(dir);
  EXPECT_TRUE(other->get("password.record").value().value().empty());
  std::string big(100000, 'z');
  ASSERT_TRUE(other->put("password.record", as_bytes(big)).has_value());
  EXPECT_EQ(stored_text(store->get("password.record").value().value()), big);
}

TEST(FileSecretStore, WritesGoThroughTheTemporaryFile) {
  // A directory in the way of the temporary file makes the write fail,
  // which shows the path it takes.
  for (const char* name : {"x", "x.y"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto store = open_in(dir);
    std::filesystem::create_directory(dir.path() / "keys" / "x.tmp");
    auto put = store->put(name, as_bytes("v"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error(), SecretStoreError::WriteFailed);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys" / name));
  }
}

TEST(FileSecretStore, ReadErrors) {
  TempDir dir;
  auto store = open_in(dir);
  std::filesystem::create_directory(dir.path() / "keys" / "entry");
  auto get = store->get("entry");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error(), SecretStoreError::ReadFailed);
}

// Scripted system calls: the write path must survive short and interrupted
// writes and leave no temporary file behind when it fails.
struct Script {
  static inline int writes = 0;
  static inline int fail_write_at = -1;  // index of the write that fails, -1 never
  static inline int fail_errno = EIO;
  static inline bool write_zero = false;
  static inline bool fail_sync = false;
  static inline int interrupted_syncs = 0;
  static inline bool fail_dir_sync = false;

  static void reset() {
    writes = 0;
    fail_write_at = -1;
    fail_errno = EIO;
    write_zero = false;
    fail_sync = false;
    interrupted_syncs = 0;
    fail_dir_sync = false;
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    const int n = writes++;
    if (n == fail_write_at) {
      errno = fail_errno;
      return -1;
    }
    if (write_zero && n > 0) return 0;
    if (n % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, data, size < 3 ? size : 3);  // short writes
  }
  static int sync(int fd) {
    if (interrupted_syncs > 0) {
      --interrupted_syncs;
      errno = EINTR;
      return -1;
    }
    struct stat st{};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (fail_sync || (fail_dir_sync && dir)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
};

constexpr SecretFileOps kScripted{&Script::write, &Script::sync};

TEST(FileSecretStore, ShortAndInterruptedWritesComplete) {
  TempDir dir;
  ASSERT_TRUE(open_secret_store(dir.path()).has_value());
  FileSecretStore store(dir.path() / "keys", kScripted);
  Script::reset();
  Script::interrupted_syncs = 2;
  ASSERT_TRUE(store.put("k", as_bytes("0123456789abcdef")).has_value());
  EXPECT_EQ(stored_text(store.get("k").value().value()), "0123456789abcdef");
  EXPECT_GT(Script::writes, 6);
}

TEST(FileSecretStore, FailedWritesRemoveTheTemporaryFile) {
  struct Case {
    const char* what;
    void (*arrange)();
  };
  const Case cases[] = {
      {"write error", [] { Script::fail_write_at = 2; }},
      {"disk full", [] { Script::fail_write_at = 1, Script::fail_errno = ENOSPC; }},
      {"write accepts nothing", [] { Script::write_zero = true; }},
      {"sync error", [] { Script::fail_sync = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(open_secret_store(dir.path()).has_value());
    FileSecretStore store(dir.path() / "keys", kScripted);
    Script::reset();
    ASSERT_TRUE(store.put("k.v", as_bytes("old")).has_value());
    Script::reset();
    c.arrange();
    auto put = store.put("k.v", as_bytes("a longer new secret value"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error(), SecretStoreError::WriteFailed);
    // The old value is intact and no partial secret is left around.
    EXPECT_EQ(stored_text(store.get("k.v").value().value()), "old");
    EXPECT_EQ(stored_names(dir.path() / "keys"), std::set<std::string>{"k.v"});
  }

  // A failed rename (a non-empty directory holds the entry's name).
  TempDir dir;
  auto store = open_in(dir);
  std::filesystem::create_directories(dir.path() / "keys" / "k" / "inside");
  auto put = store->put("k", as_bytes("secret"));
  ASSERT_FALSE(put.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys" / "k.tmp"));
}

// Once the rename is done the new value is what a reader gets: a directory
// sync that fails after it must not turn the write into a reported failure.
TEST(FileSecretStore, FailedDirectorySyncAfterTheRenameStillSucceeds) {
  TempDir dir;
  ASSERT_TRUE(open_secret_store(dir.path()).has_value());
  FileSecretStore store(dir.path() / "keys", kScripted);
  Script::reset();
  ASSERT_TRUE(store.put("k.v", as_bytes("old")).has_value());
  Script::reset();
  Script::fail_dir_sync = true;
  ASSERT_TRUE(store.put("k.v", as_bytes("new")).has_value());
  EXPECT_EQ(stored_text(store.get("k.v").value().value()), "new");
  EXPECT_EQ(stored_names(dir.path() / "keys"), std::set<std::string>{"k.v"});
}

TEST(FileSecretStore, LeftoverTemporaryFileIsNarrowedToOwnerOnly) {
  TempDir dir;
  auto store = open_in(dir);
  const auto tmp = dir.path() / "keys" / "k.tmp";
  std::ofstream(tmp) << "stale";
  ::chmod(tmp.c_str(), 0644);
  ASSERT_TRUE(store->put("k", as_bytes("secret")).has_value());
  EXPECT_EQ(mode_of(dir.path() / "keys" / "k"), 0600u);
}

}  // namespace
}  // namespace kova_trust
