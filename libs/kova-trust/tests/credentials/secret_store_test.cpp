#include "kova_trust/credentials/secret_store.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_trust {
namespace {

namespace fs = std::filesystem;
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

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenSecretStore, CreatesKeysWithOwnerOnlyMode) {
  TempDir dir;
  const auto data = dir.path() / "a" / "b";
  ASSERT_TRUE(open_secret_store(data).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(data / "keys"));
  EXPECT_EQ(mode_of(data / "keys"), 0700u);
}

// A folder of the daemon's own keeps what it holds whatever its mode said,
// and ends owner-only: the host's identity and password stay.
TEST(OpenSecretStore, AFolderOfItsOwnIsNarrowedAndKept) {
  for (const mode_t mode : {0755, 0750, 0770, 0777, 0703}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto keys = dir.path() / "keys";
    fs::create_directory(keys);
    std::ofstream(keys / "kova-identity-p256") << "key";
    ASSERT_EQ(::chmod(keys.c_str(), mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(keys.c_str(), &before), 0);
    auto store = open_in(dir);
    struct stat after {};
    ASSERT_EQ(::stat(keys.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0700u);
    EXPECT_EQ(stored_text(store->get("kova-identity-p256").value().value()), "key");
    EXPECT_EQ(stored_names(dir.path()), std::set<std::string>{"keys"});
  }
}

// The folder checked at the open is the one used: swapped for a link later
// (by whoever may write the data folder), nothing is read from or written
// through the link.
TEST(OpenSecretStore, KeysSwappedForALinkAfterTheCheckLeadNowhere) {
  TempDir dir;
  auto store = open_in(dir);
  ASSERT_TRUE(store->put("kova-at-rest-key", as_bytes("ours")).has_value());
  const auto keys = dir.path() / "keys";
  const auto outside = dir.path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kova-at-rest-key") << "planted";
  fs::rename(keys, dir.path() / "held");
  fs::create_symlink(outside, keys);

  EXPECT_EQ(stored_text(store->get("kova-at-rest-key").value().value()), "ours");
  EXPECT_FALSE(store->get("kova-identity-p256").value().has_value());
  ASSERT_TRUE(store->put("password.record", as_bytes("sealed")).has_value());
  EXPECT_EQ(stored_names(outside), std::set<std::string>{"kova-at-rest-key"});
  EXPECT_EQ(slurp(outside / "kova-at-rest-key"), "planted");
  EXPECT_EQ(slurp(dir.path() / "held" / "password.record"), "sealed");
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
  EXPECT_EQ(FileSecretStore::temporary_name("x", 0x1f), "x.000000000000001f.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("x.y", 0x0123456789abcdef), "x.0123456789abcdef.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("a.b.c", ~std::uint64_t{0}), "a.b.ffffffffffffffff.tmp");
  EXPECT_EQ(FileSecretStore::temporary_name("password.record", 0), "password.0000000000000000.tmp");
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

// Only a regular file of the daemon's user is an entry. A link, a FIFO or
// another user's file (planted while the folder was open to others) is moved
// aside, never read or waited on, and the entry reads as absent; the daemon's
// own file is read whatever its mode and however many names it has (only the
// daemon's user can give it one in the folder, and a write replaces the name,
// never the file behind it).
TEST(FileSecretStore, EntriesThatAreNotTheDaemonsOwnAreMovedAside) {
  enum class Plant { Link, HardLink, Fifo, OtherOwner, OwnWide };
  for (const Plant plant : {Plant::Link, Plant::HardLink, Plant::Fifo, Plant::OtherOwner, Plant::OwnWide}) {
    SCOPED_TRACE(static_cast<int>(plant));
    if (plant == Plant::OtherOwner && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    auto store = open_in(dir);
    const auto outside = dir.path() / "outside";
    std::ofstream(outside) << "precious";
    const auto at = dir.path() / "keys" / "kova-identity-p256";
    switch (plant) {
      case Plant::Link: fs::create_symlink(outside, at); break;
      case Plant::HardLink: fs::create_hard_link(outside, at); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Plant::OtherOwner:
        std::ofstream(at) << "planted";
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        break;
      case Plant::OwnWide:
        std::ofstream(at) << "own";
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        break;
    }
    auto got = store->get("kova-identity-p256");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(slurp(outside), "precious");
    if (plant == Plant::OwnWide) {
      EXPECT_EQ(stored_text(got->value()), "own");
      continue;
    }
    if (plant == Plant::HardLink) {
      EXPECT_EQ(stored_text(got->value()), "precious");
      ASSERT_TRUE(store->put("kova-identity-p256", as_bytes("new")).has_value());
      EXPECT_EQ(slurp(at), "new");
      EXPECT_EQ(slurp(outside), "precious");
      continue;
    }
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "keys" / "kova-identity-p256.refused")));
  }
}

// The first value made is the one kept and handed to every later maker; a
// plant under the name is moved aside, never kept in the entry's place.
TEST(SecretStore, PutIfAbsentKeepsTheFirstValue) {
  TempDir dir;
  auto file = open_in(dir);
  MemorySecretStore memory;
  for (SecretStore* store : {file.get(), static_cast<SecretStore*>(&memory)}) {
    auto first = store->put_if_absent("k", as_bytes("first"));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->put);
    EXPECT_EQ(stored_text(first->bytes), "first");
    auto second = store->put_if_absent("k", as_bytes("second"));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->put);
    EXPECT_EQ(stored_text(second->bytes), "first");
    EXPECT_EQ(stored_text(store->get("k").value().value()), "first");
  }
  ASSERT_EQ(::mkfifo((dir.path() / "keys" / "fifo").c_str(), 0600), 0);
  auto made = file->put_if_absent("fifo", as_bytes("made"));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->put);
  EXPECT_EQ(slurp(dir.path() / "keys" / "fifo"), "made");
  EXPECT_EQ(stored_names(dir.path() / "keys"), (std::set<std::string>{"fifo", "fifo.refused", "k"}));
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
  static inline std::filesystem::path watched;  // set: its names at each write go to `seen`
  static inline std::set<std::string> seen;

  static void reset() {
    writes = 0;
    fail_write_at = -1;
    fail_errno = EIO;
    write_zero = false;
    fail_sync = false;
    interrupted_syncs = 0;
    fail_dir_sync = false;
    watched.clear();
    seen.clear();
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    if (!watched.empty()) seen.merge(stored_names(watched));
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

ssize_t sys_write_for_tests(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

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
  EXPECT_EQ(stored_names(dir.path() / "keys"), std::set<std::string>{"k"});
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

// What one writer sends the parent: whether its put reported success, then
// the key of the identity it ended with (nothing when it got none).
void write_as_another_process(const fs::path& keys, int go, int out, const std::string& value) {
  char start = 0;
  (void)::read(go, &start, 1);  // returns once the parent lets both go
  FileSecretStore store(keys);
  std::string report(1, store.put("password.record", as_bytes(value)).has_value() ? '1' : '0');
  auto identity = load_identity_key(store);
  if (identity) report.append(reinterpret_cast<const char*>((*identity)->spki().data()), (*identity)->spki().size());
  (void)::write(out, report.data(), report.size());
}

// Two processes on one folder at once, without any lock between them (two
// viewers started together): both makers of the device key end with the one
// key the folder keeps, and the value a put left there is one whose put
// reported success.
TEST(FileSecretStore, TwoProcessesWritingOneFolderAgree) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto keys = dir.path() / "keys";
    open_in(dir);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    int outs[2];
    for (int i = 0; i < 2; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pids[i] = ::fork();
      if (pids[i] == 0) {
        ::close(go[1]);
        ::close(out[0]);
        write_as_another_process(keys, go[0], out[1], "value of writer " + std::to_string(i));
        ::_exit(0);
      }
      ::close(out[1]);
      outs[i] = out[0];
    }
    ::close(go[0]);
    ::close(go[1]);  // both writers start
    std::string reports[2];
    for (int i = 0; i < 2; ++i) {
      char buf[256];
      ssize_t n = 0;
      while ((n = ::read(outs[i], buf, sizeof buf)) > 0) reports[i].append(buf, static_cast<std::size_t>(n));
      ::close(outs[i]);
      int status = 0;
      ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    FileSecretStore store(keys);
    auto kept = load_identity_key(store);
    ASSERT_TRUE(kept);
    const std::string kept_key(reinterpret_cast<const char*>((*kept)->spki().data()), (*kept)->spki().size());
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(reports[i].empty()) << "writer " << i;
      EXPECT_TRUE(reports[i].substr(1) == kept_key) << "writer " << i << " ended with another key";
    }
    const std::string stored = stored_text(store.get("password.record").value().value());
    const int writer = stored == "value of writer 0" ? 0 : stored == "value of writer 1" ? 1 : -1;
    ASSERT_GE(writer, 0) << stored;
    EXPECT_EQ(reports[writer][0], '1') << "writer " << writer << " was told its put failed";
    EXPECT_EQ(stored_names(keys), (std::set<std::string>{"kova-identity-p256", "password.record"}));
  }
}

// Each write goes through a temporary file of its own, named after the
// entry; a temporary file found there (another writer's, or one a crash left)
// is neither removed nor used.
TEST(FileSecretStore, EachWriteGoesThroughATemporaryFileOfItsOwn) {
  TempDir dir;
  ASSERT_TRUE(open_secret_store(dir.path()).has_value());
  const auto keys = dir.path() / "keys";
  std::ofstream(keys / "x.tmp") << "another writer's";
  ::chmod((keys / "x.tmp").c_str(), 0644);
  FileSecretStore store(keys, kScripted);
  std::set<std::string> used;
  for (const char* name : {"x", "x.y", "x.y"}) {
    SCOPED_TRACE(name);
    Script::reset();
    Script::watched = keys;
    ASSERT_TRUE(store.put(name, as_bytes("value")).has_value());
    std::set<std::string> temporary;
    for (const auto& seen : Script::seen) {
      if (seen != "x.tmp" && seen != "x" && seen != "x.y") temporary.insert(seen);
    }
    ASSERT_EQ(temporary.size(), 1u);
    const std::string tmp = *temporary.begin();
    EXPECT_TRUE(tmp.size() == 22 && tmp.starts_with("x.") && tmp.ends_with(".tmp")) << tmp;
    EXPECT_TRUE(used.insert(tmp).second) << tmp;
    EXPECT_EQ(mode_of(keys / name), 0600u);
  }
  EXPECT_EQ(stored_names(keys), (std::set<std::string>{"x", "x.tmp", "x.y"}));
  EXPECT_EQ(slurp(keys / "x.tmp"), "another writer's");
}

// A writer in another process that stops between its write and its rename:
// once its file is synced it says so on `stalled` and waits for a byte on
// `go` (or for its kill) before going on.
struct Stall {
  static inline int stalled = -1;
  static inline int go = -1;
  static inline bool done = false;
  static int sync(int fd) {
    if (!done) {
      done = true;
      const char b = 's';
      (void)::write(stalled, &b, 1);
      char c = 0;
      (void)::read(go, &c, 1);
    }
    return ::fsync(fd);
  }
};

constexpr SecretFileOps kStalling{&sys_write_for_tests, &Stall::sync};

struct StalledWriter {
  pid_t pid = -1;
  int go = -1;  // a byte lets it rename
};

// A process that opens its own store on `keys` and puts `value` under `name`,
// stopped after its write; exits 0 when the put succeeded.
StalledWriter start_stalled_writer(const fs::path& keys, const std::string& name, const std::string& value) {
  int stalled[2], go[2];
  EXPECT_EQ(::pipe(stalled), 0);
  EXPECT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stalled[0]);
    ::close(go[1]);
    Stall::stalled = stalled[1];
    Stall::go = go[0];
    FileSecretStore store(keys, kStalling);
    ::_exit(store.put(name, as_bytes(value)).has_value() ? 0 : 1);
  }
  ::close(stalled[1]);
  ::close(go[0]);
  char b = 0;
  EXPECT_EQ(::read(stalled[0], &b, 1), 1);  // written and synced, not renamed
  ::close(stalled[0]);
  return {pid, go[1]};
}

std::set<std::string> temporary_names(const fs::path& keys) {
  std::set<std::string> out;
  for (const auto& name : stored_names(keys))
    if (name.ends_with(".tmp")) out.insert(name);
  return out;
}

// Writers killed between their write and their rename leave each a copy of
// their secret; the next store opened on the folder (the daemon's or a
// viewer's) removes them. A writer still at it keeps its file through any
// number of such opens, in its own process or another, and its put lands.
TEST(FileSecretStore, OpeningRemovesWhatKilledWritersLeftAndSparesLiveOnes) {
  TempDir dir;
  ASSERT_TRUE(open_secret_store(dir.path()).has_value());
  const auto keys = dir.path() / "keys";
  std::ofstream(keys / "notes.tmp") << "not a temporary name of the store";
  std::vector<StalledWriter> writers;
  for (int i = 0; i < 5; ++i) writers.push_back(start_stalled_writer(keys, "password.record", "secret " + std::to_string(i)));
  const auto live = temporary_names(keys);
  ASSERT_EQ(live.size(), 6u);  // the five writers' and the plant
  for (const auto& name : live) {
    if (name == "notes.tmp") continue;
    EXPECT_TRUE(slurp(keys / name).starts_with("secret ")) << name;
  }

  // Opened while all five are alive, here and by path: nothing of theirs goes.
  {
    FileSecretStore here(keys);
    auto reopened = open_in(dir);
    EXPECT_EQ(temporary_names(keys), live);
  }

  // Four are killed; the last goes on.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::kill(writers[i].pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(writers[i].pid, nullptr, 0), writers[i].pid);
    ::close(writers[i].go);
  }
  EXPECT_EQ(temporary_names(keys), live);
  FileSecretStore after(keys);
  const auto left = temporary_names(keys);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains("notes.tmp"));
  EXPECT_EQ(slurp(keys / *std::find_if(left.begin(), left.end(), [](auto& n) { return n != "notes.tmp"; })),
            "secret 4");

  ASSERT_EQ(::write(writers[4].go, "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writers[4].pid, &status, 0), writers[4].pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(writers[4].go);
  EXPECT_EQ(stored_text(after.get("password.record").value().value()), "secret 4");
  EXPECT_EQ(temporary_names(keys), std::set<std::string>{"notes.tmp"});
}

}  // namespace
}  // namespace kova_trust
