// Device grants: the permissions blob, the store's operations against a
// manual clock, and the file: save, load, and what happens to a bad file.
#include "kova_trust/records/grants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_rt/clock.hpp"
#include "kova_wire/compact/grant_record.hpp"

namespace kova_trust::grants {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kova-grants-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Grant grant(Bytes key, std::optional<std::uint32_t> user, std::string name = "viewer") {
  Grant g;
  g.key = std::move(key);
  g.user = user;
  g.name = std::move(name);
  g.permissions.view = true;
  g.created_unix_s = 1'700'000'000;
  return g;
}

TEST(GrantPermissions, Blob) {
  Permissions all{true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_THAT(encode_permissions(all),
              ElementsAre(0x08, 1, 0x10, 1, 0x18, 1, 0x20, 1, 0x28, 1, 0x30, 1, 0x38, 1, 0x40, 1, 0x48, 1, 0x50, 1,
                          0x58, 1));
  EXPECT_TRUE(encode_permissions({}).empty());
  EXPECT_EQ(decode_permissions(encode_permissions(all)), all);

  Permissions view;
  view.view = true;
  Permissions record;
  record.record = true;
  struct Case {
    const char* what;
    Bytes blob;
    std::optional<Permissions> expected;
  };
  const Case cases[] = {
      {"empty", {}, Permissions{}},
      {"any non-zero varint is true", {0x08, 0x02}, view},
      {"the last value wins", {0x08, 0x01, 0x08, 0x00}, Permissions{}},
      {"multi-byte varint", {0x58, 0x80, 0x01}, record},
      {"unknown varint, fixed and length fields are skipped",
       {0x60, 0x05, 0x69, 1, 2, 3, 4, 5, 6, 7, 8, 0x6A, 0x02, 0xFF, 0xFF, 0x75, 1, 2, 3, 4, 0x08, 0x01},
       view},
      {"field 1 as length-delimited", {0x0A, 0x00}, std::nullopt},
      {"field number 0", {0x00, 0x01}, std::nullopt},
      {"truncated varint", {0x08}, std::nullopt},
      {"truncated length", {0x6A, 0x05, 0x01}, std::nullopt},
      {"group wire type", {0x63, 0x64}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_permissions(c.blob), c.expected) << c.what;
}

class GrantStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "grants.bin"; }
  std::shared_ptr<FileGrantStore> load() { return FileGrantStore::load(file(), &clock_); }

  TempDir dir_;
  kova_rt::ManualClock clock_{kova_rt::WallTime(std::chrono::seconds(1'800'000'000))};
};

TEST_F(GrantStoreTest, FindSkipsExpiredGrantsButKeepsThem) {
  auto store = load();
  Grant expired = grant({1}, std::nullopt, "expired");
  expired.expires_unix_s = 1'800'000'000;  // equal to now: expired
  Grant later = grant({1}, 501, "later");
  later.expires_unix_s = 1'800'000'001;
  ASSERT_TRUE(store->put(expired));
  ASSERT_TRUE(store->put(later));

  const auto found = store->find(Bytes{1});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "later");
  EXPECT_FALSE(store->find(Bytes{2}));
  EXPECT_FALSE(store->find(Bytes{1, 0}));  // same prefix, other length

  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(store->find(Bytes{1}));
  EXPECT_EQ(store->list().size(), 2u);
  EXPECT_EQ(load()->list().size(), 2u);  // and in the file
}

TEST_F(GrantStoreTest, PutReplacesTheSameKeyAndUser) {
  auto store = load();
  ASSERT_TRUE(store->put(grant({1}, 501, "a")));
  ASSERT_TRUE(store->put(grant({1}, 502, "b")));
  ASSERT_TRUE(store->put(grant({2}, std::nullopt, "c")));
  ASSERT_TRUE(store->put(grant({1}, 501, "a2")));          // replaces "a", moves to the end
  ASSERT_TRUE(store->put(grant({2}, std::nullopt, "c2")));  // both without user: same grant
  std::vector<std::string> names;
  for (const Grant& g : store->list()) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("b", "a2", "c2"));

  ASSERT_TRUE(store->remove(Bytes{1}));  // every user's grant for the key
  names.clear();
  for (const Grant& g : load()->list()) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("c2"));
}

TEST_F(GrantStoreTest, SaveWritesTheWholeListThroughATemporaryFile) {
  auto store = load();
  Grant full = grant(Bytes(65, 0x04), 501);
  full.detail = "MacBook";
  full.permissions = Permissions{true, true, true, true, true, true, true, true, true, true, true};
  full.expires_unix_s = 1'900'000'000;
  ASSERT_TRUE(store->put(full));
  ASSERT_TRUE(store->put(grant({9}, std::nullopt)));

  EXPECT_EQ(load()->list(), store->list());
  EXPECT_FALSE(fs::exists(dir_.path() / "grants.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removing an absent key rewrites the same bytes (a new file took the old one's place).
  const Bytes before = read_all(file());
  const ino_t inode = st.st_ino;
  // Keep the old inode alive so that the new file cannot reuse its number.
  const fs::path keep = dir_.path() / "old";
  ASSERT_EQ(::link(file().c_str(), keep.c_str()), 0);
  ASSERT_TRUE(store->remove(Bytes{7}));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, inode);
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(GrantStoreTest, AMissingFileIsAnEmptyList) {
  EXPECT_TRUE(load()->list().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(dir_.path() / "grants.bin.bad"));
}

TEST_F(GrantStoreTest, AFileThatDoesNotDecodeIsMovedAsideNotOverwritten) {
  ASSERT_TRUE(load()->put(grant({1}, 501)));
  Bytes bytes = read_all(file());
  bytes.push_back(0x00);  // one byte too many
  write_all(file(), bytes);

  auto store = load();
  EXPECT_TRUE(store->list().empty());
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad"), bytes);
  ASSERT_TRUE(store->put(grant({2}, 502)));
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad"), bytes);
  EXPECT_EQ(load()->list().size(), 1u);

  // A second bad file gets a name of its own; the first one stays as it was.
  const Bytes other{0xFF, 0xFF, 0xFF};
  write_all(file(), other);
  EXPECT_TRUE(load()->list().empty());
  write_all(file(), other);
  EXPECT_TRUE(load()->list().empty());
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad"), bytes);
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad.1"), other);
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad.2"), other);
  EXPECT_FALSE(fs::exists(file()));
}

// A file that cannot be read (here: a directory stands in its place, which
// open accepts and read refuses) is not moved aside, is never replaced
// unseen, and is merged with the changes made meanwhile once it reads again.
TEST_F(GrantStoreTest, AnUnreadableFileStaysAndIsMergedBeforeTheNextWrite) {
  ASSERT_TRUE(load()->put(grant({1}, 501, "kept")));
  ASSERT_TRUE(load()->put(grant({3}, 501, "removed later")));
  const Bytes saved = read_all(file());
  fs::rename(file(), dir_.path() / "saved");
  fs::create_directory(file());

  auto store = load();
  EXPECT_TRUE(store->list().empty());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(dir_.path() / "grants.bin.bad"));

  // Still unreadable: the write fails and nothing replaces the file.
  const auto refused = store->put(grant({2}, 502, "new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GrantsError::Unreadable);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(store->find(Bytes{2}));  // the change is kept in memory

  // Readable again: the next write merges the file's grants with every
  // change made since start, removals included.
  fs::remove(file());
  fs::rename(dir_.path() / "saved", file());
  ASSERT_TRUE(store->remove(Bytes{3}));
  std::vector<std::string> names;
  for (const Grant& g : load()->list()) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("kept", "new"));
  EXPECT_EQ(store->list(), load()->list());
}

// A file that does not decode but cannot be moved aside (every `.bad` name
// taken) is kept as if unread: no write replaces it until it can be moved.
TEST_F(GrantStoreTest, ABadFileThatCannotBeMovedAsideIsNeverReplaced) {
  const Bytes bad{0xFF, 0xFF, 0xFF};
  write_all(file(), bad);
  for (int n = 0; n < 1000; ++n) {
    write_all(dir_.path() / (n == 0 ? std::string("grants.bin.bad") : "grants.bin.bad." + std::to_string(n)), {});
  }
  auto store = load();
  EXPECT_TRUE(store->list().empty());
  EXPECT_EQ(read_all(file()), bad);

  const auto refused = store->put(grant({1}, 501, "new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GrantsError::NotMovedAside);
  EXPECT_EQ(read_all(file()), bad);
  EXPECT_TRUE(store->find(Bytes{1}));

  // A name comes free: the next write moves the file there and saves.
  fs::remove(dir_.path() / "grants.bin.bad.500");
  ASSERT_TRUE(store->put(grant({2}, 502, "newer")));
  EXPECT_EQ(read_all(dir_.path() / "grants.bin.bad.500"), bad);
  std::vector<std::string> names;
  for (const Grant& g : load()->list()) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("new", "newer"));
}

// A FIFO in the file's place is not waited on: it counts as unreadable.
TEST_F(GrantStoreTest, AFifoInTheFilesPlaceIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto store = load();
  EXPECT_TRUE(store->list().empty());
  const auto refused = store->put(grant({1}, 501));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GrantsError::Unreadable);
  EXPECT_TRUE(fs::is_fifo(file()));

  fs::remove(file());
  ASSERT_TRUE(store->put(grant({2}, 502)));
  EXPECT_EQ(load()->list().size(), 2u);
}

TEST_F(GrantStoreTest, ABadPermissionsBlobKeepsTheGrantWithoutPermissions) {
  // Field 1 with wire type 2 in the first record's blob; a good blob in the second.
  std::vector<kova_wire::compact::GrantRecord> records(2);
  records[0].key = {1};
  records[0].name = "one";
  records[0].permissions = {0x0A, 0x00};
  records[1].key = {2};
  records[1].name = "two";
  records[1].permissions = {0x08, 0x01};
  write_all(file(), kova_wire::compact::encode_grant_records(records));

  const auto loaded = load()->list();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "one");
  EXPECT_EQ(loaded[0].permissions, Permissions{});
  EXPECT_TRUE(loaded[1].permissions.view);
}

TEST_F(GrantStoreTest, ASaveFailureKeepsTheChangeInMemory) {
  // A data directory that cannot hold files (its parent is a regular file).
  write_all(dir_.path() / "blocker", {});
  FileGrantStore store(dir_.path() / "blocker" / "grants.bin", {}, &clock_);
  const auto put = store.put(grant({1}, 501));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), GrantsError::WriteFailed);
  EXPECT_TRUE(store.find(Bytes{1}));
  EXPECT_FALSE(store.remove(Bytes{1}));
  EXPECT_TRUE(store.list().empty());
}

TEST(GrantStoreInMemory, WithoutAPathNothingIsSaved) {
  kova_rt::ManualClock clock;
  FileGrantStore store(std::nullopt, {}, &clock);
  EXPECT_TRUE(store.put(grant({1}, std::nullopt)));
  EXPECT_TRUE(store.find(Bytes{1}));
}

}  // namespace
}  // namespace kova_trust::grants
