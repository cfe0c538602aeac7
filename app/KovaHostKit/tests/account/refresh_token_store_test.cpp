/*
 * Runs one shared contract against the memory store and the file store, then checks what is
 * special to files: modes, replacement, unreadable content and the fallback path. Work happens in
 * temporary folders that are deleted when a test ends. The last test changes the environment of
 * the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kova_host_kit/account/refresh_token_store.hpp"

namespace kova_host_kit::account {
namespace {

namespace fs = std::filesystem;

// Owns a new, uniquely named folder and deletes it with its content at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "kova-token-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What every store must do, whatever keeps the token.
void check_store_contract(RefreshTokenStore& store) {
  // The contract needs a store that starts empty, and it leaves the store empty again.
  EXPECT_EQ(store.load(), std::nullopt);
  store.remove();  // nothing there: no error
  // The literal is split because a hex escape takes in every hex digit that follows, and the f of
  // "fresh" is one. The text covers UTF-8 sequences of two, three and four bytes.
  const std::string unicode = "r\xC3\xA9" "fresh-\xE2\x9C\x93-\xF0\x9F\x94\x91";
  store.save(unicode);
  EXPECT_EQ(store.load(), unicode);
  store.save("second");
  EXPECT_EQ(store.load(), "second");
  store.remove();
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST(RefreshTokenStores, MemoryStoreKeepsOneTokenUntilRemoved) {
  MemoryRefreshTokenStore empty;
  check_store_contract(empty);
  MemoryRefreshTokenStore seeded("initial");
  EXPECT_EQ(seeded.load(), "initial");
  EXPECT_EQ(seeded.load(), "initial");
  seeded.remove();
  EXPECT_EQ(seeded.load(), std::nullopt);
}

TEST(RefreshTokenStores, FileStoreReplacesAPrivateFileAtomically) {
  TempFolder temp;
  // The folder "sub" does not exist yet, so loading and removing must cope without it and saving
  // must create it.
  FileRefreshTokenStore store(temp.path() / "sub" / "token.refresh");
  check_store_contract(store);

  store.save("kept");
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // one file, no temporary left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path().parent_path()), fs::directory_iterator()), 1);
  // a second store of the same file sees the same token
  EXPECT_EQ(FileRefreshTokenStore(store.path()).load(), "kept");
}

TEST(RefreshTokenStores, FileStoreTreatsUnreadableContentAsNoToken) {
  TempFolder temp;
  const auto file = temp.path() / "token";
  FileRefreshTokenStore store(file);
  std::ofstream(file, std::ios::binary) << "\xC3\x28";  // not UTF-8
  EXPECT_EQ(store.load(), std::nullopt);
  // One byte over the limit, but valid UTF-8, so the size alone is what refuses it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(FileRefreshTokenStore::kMaxToken + 1, 'a');
  EXPECT_EQ(store.load(), std::nullopt);
  // The name has to be free, as create_symlink fails on an existing path.
  fs::remove(file);
  std::ofstream(temp.path() / "elsewhere") << "planted";
  fs::create_symlink(temp.path() / "elsewhere", file);
  EXPECT_EQ(store.load(), std::nullopt);
  // saving replaces the link itself, never the file it points to
  store.save("mine");
  EXPECT_EQ(store.load(), "mine");
  std::ifstream planted(temp.path() / "elsewhere");
  std::string text;
  planted >> text;
  EXPECT_EQ(text, "planted");
}

TEST(RefreshTokenStores, WithoutAKeyringTheAppStoreIsTheFileInTheDataHome) {
  TempFolder temp;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied now, because later changes to the environment may invalidate the pointer from getenv.
  const std::string saved_bus = bus ? bus : "";
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved_data = data ? data : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);

  auto store = make_keychain_refresh_token_store(std::string(kAccountTokenService));
  store->save("t");
  EXPECT_EQ(refresh_token_file(kAccountTokenService),
            temp.path() / "io.orvane.kovahost" / "io.orvane.kovahost.account.refresh");
  EXPECT_TRUE(fs::exists(refresh_token_file(kAccountTokenService)));
  // another service never sees it
  EXPECT_EQ(make_keychain_refresh_token_store("other.service")->load(), std::nullopt);

  // If the variable was not set before, the unset above already left the right state. The checks
  // are EXPECT, not ASSERT, so a failed one still reaches this restore.
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (data) {
    ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace kova_host_kit::account
