/*
 * Keeps one refresh token behind load, save and remove, in memory, in a file or in the desktop's
 * Secret Service. Failures are not reported: load answers none and the other two just return, so a
 * caller can't tell a missing token from an unreadable one. Text read back from the file or the
 * service must be valid UTF-8. The factory at the end picks the Secret Service when it answers and
 * the file otherwise, and a token is not carried over from one to the other.
 */
#include "kova_host_kit/account/refresh_token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include <libsecret/secret.h>

#include "kova_host_kit/secret_bytes.hpp"

namespace kova_host_kit::account {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text: with size 3, i = 1 and n = 2 the last
    // byte would be s[3], and 1 + 2 >= 3 stops before reading it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bits can be well formed and the character still invalid: overlong forms, surrogates and
    // values past U+10FFFF end here. C0 80 decodes to cp = 0 with n = 1, which is below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from the first one not taken.
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Flushes the folder's own entries, because syncing a file does not make its new name, or its
// removal, last through a power loss. Best effort: a folder that can't be opened is skipped.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The attribute names must match those passed to lookup, store and clear below; the entry with a
// null name ends the list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "io.orvane.kovahost.RefreshToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

}  // namespace

std::optional<std::string> MemoryRefreshTokenStore::load() {
  std::lock_guard guard(lock_);
  return token_;
}
void MemoryRefreshTokenStore::save(std::string_view token) {
  std::lock_guard guard(lock_);
  token_ = std::string(token);
}
void MemoryRefreshTokenStore::remove() {
  std::lock_guard guard(lock_);
  token_.reset();
}

std::optional<std::string> FileRefreshTokenStore::load() {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Checks the open descriptor rather than the path, so the file measured is the file read. The
  // size limit also bounds the buffer below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= kMaxToken) {
    std::string data(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    // A file that shrank while being read leaves got short, and is dropped rather than returned in
    // part.
    if (got == data.size() && valid_utf8(data)) out = std::move(data);
    if (!out) wipe_memory(data.data(), data.size());
  }
  ::close(fd);
  return out;
}

// Writes a temporary file beside the old one and renames it into place, so a reader finds either
// the old token or the whole new one. The data is synced before the rename and the folder after
// it; the other way round, a crash could leave the name pointing at missing data.
void FileRefreshTokenStore::save(std::string_view token) {
  const auto folder = path_.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  std::random_device rd;
  const auto temp = path_.string() + ".tmp-" + std::to_string(rd());
  // O_EXCL fails rather than reuse an existing file, and the mode applies from creation, so other
  // users can't read the token even for a moment.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, token) && ::fsync(fd) == 0;
  ::close(fd);
  // Until the rename the old token is untouched, so a full disk costs only the temporary file.
  if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

void FileRefreshTokenStore::remove() {
  if (::unlink(path_.c_str()) == 0) {
    const auto folder = path_.parent_path();
    sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  }
}

std::optional<std::string> SecretServiceRefreshTokenStore::load() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", service_.c_str(),
                                              "account", "refresh", nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  std::optional<std::string> out;
  std::string_view text(secret);
  if (valid_utf8(text)) out = std::string(text);
  secret_password_free(secret);
  return out;
}

void SecretServiceRefreshTokenStore::save(std::string_view token) {
  GError* error = nullptr;
  // libsecret wants a C string and a view need not end in a zero byte, hence the copy.
  const std::string value(token);
  const std::string label = "Kova Host account (" + service_ + ")";
  secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                             &error, "service", service_.c_str(), "account", "refresh", nullptr);
  if (error) g_error_free(error);
}

void SecretServiceRefreshTokenStore::remove() {
  GError* error = nullptr;
  secret_password_clear_sync(token_schema(), nullptr, &error, "service", service_.c_str(), "account", "refresh",
                             nullptr);
  if (error) g_error_free(error);
}

bool SecretServiceRefreshTokenStore::available() {
  // Without a session bus libsecret would try to start one.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  // Asks for an open session, not just a proxy object, so a true answer means that the service
  // replied.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  const bool ok = service && !error;
  if (error) g_error_free(error);
  if (service) g_object_unref(service);
  return ok;
}

// A relative XDG_DATA_HOME counts as unset. With only HOME=/home/a, the service "x" gives
// /home/a/.local/share/io.orvane.kovahost/x.refresh; with neither variable the path starts in the
// working folder.
std::filesystem::path refresh_token_file(std::string_view service) {
  std::filesystem::path home;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    home = data;
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    home = std::filesystem::path(user) / ".local" / "share";
  } else {
    home = ".";
  }
  return home / "io.orvane.kovahost" / (std::string(service) + ".refresh");
}

std::shared_ptr<RefreshTokenStore> make_keychain_refresh_token_store(std::string service) {
  if (SecretServiceRefreshTokenStore::available()) {
    return std::make_shared<SecretServiceRefreshTokenStore>(std::move(service));
  }
  return std::make_shared<FileRefreshTokenStore>(refresh_token_file(service));
}

}  // namespace kova_host_kit::account
