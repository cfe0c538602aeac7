#include "kova_trust/credentials/secret_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_rt/log.hpp"
#include "kova_rt/own_file.hpp"

namespace kova_trust {
namespace {

constexpr kova_rt::log::Logger kSecretStoreLog{"kova_trust::secret_store"};

std::string store_os_error(int err) { return std::generic_category().message(err); }

// The name in double quotes, with quotes, backslashes and characters that do
// not print escaped by a backslash.
std::string quoted(std::string_view name) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
      out += "}";
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A multi-byte sequence: copied when well formed and not a C1 control
    // (U+0080..U+009F), escaped byte by byte otherwise.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = len != 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
      const unsigned cp = static_cast<unsigned char>(name[i + 1]);
      out += "\\u{";
      out.push_back(digits[cp >> 4]);
      out.push_back(digits[cp & 15]);
      out += "}";
      i += 1;
      continue;
    }
    if (ok) {
      out.append(name.substr(i, len));
      i += len - 1;
      continue;
    }
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  out += "\"";
  return out;
}

ssize_t sys_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

// macOS forces the data to stable storage with F_FULLFSYNC; fsync is the
// nearest Linux equivalent.
int sys_sync(int fd) { return ::fsync(fd); }

const SecretFileOps kDefaultOps{&sys_write, &sys_sync};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::unexpected<SecretStoreError> bad_name(std::string_view name) {
  kSecretStoreLog.warn("bad secret name", kova_rt::log::kv("name", quoted(name)));
  return std::unexpected(SecretStoreError::BadName);
}

std::unexpected<SecretStoreError> read_failed(std::string_view name, int err) {
  kSecretStoreLog.warn("secret read failed", kova_rt::log::kv("entry", name), kova_rt::log::kv("error", store_os_error(err)));
  return std::unexpected(SecretStoreError::ReadFailed);
}

std::unexpected<SecretStoreError> write_failed(std::string_view name, int err) {
  kSecretStoreLog.warn("secret write failed", kova_rt::log::kv("entry", name),
                       kova_rt::log::kv("error", store_os_error(err)));
  return std::unexpected(SecretStoreError::WriteFailed);
}

// How many temporary names a write draws while each one drawn is taken.
constexpr int kTemporaryTries = 8;
// Times a put_if_absent looks again when what stood under the name was
// moved aside while it looked.
constexpr int kAbsentTries = 3;

// Takes the lock a writer holds on its temporary file; false with errno set.
bool lock_temporary(int fd, int how) {
  for (;;) {
    if (::flock(fd, how) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A file system that keeps no locks: its writers go unlocked, and sweeps,
// which cannot take a lock there either, remove nothing.
bool no_locks_here(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// A temporary file written, synced and closed, still under its name in the
// folder, and the lock its writer holds on it until it is renamed or removed.
struct Temporary {
  std::string name;
  Fd lock;
};

// Writes `bytes` to a new file of this write's own in the folder `dir`; the
// file, or the error number. Nothing is left on failure, and no file but the
// one made here is ever touched: another writer's temporary file (in this
// process or another) stays as it is.
std::expected<Temporary, int> write_temporary(int dir, const SecretFileOps& ops, std::string_view name,
                                              crypto::ByteView bytes) {
  std::string tmp;
  int raw = -1;
  for (int i = 0; i < kTemporaryTries && raw < 0; ++i) {
    std::uint64_t nonce = 0;
    if (::getentropy(&nonce, sizeof nonce) != 0) return std::unexpected(errno);
    tmp = FileSecretStore::temporary_name(name, nonce);
    do {
      raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      if (errno != EEXIST) return std::unexpected(errno);
      continue;
    }
    // Locked for as long as the file is this write's, so that another
    // store's sweep takes only the files of writers that are gone. A sweep
    // that came between the create and the lock took the name with it: the
    // file has no name left, and another one is drawn.
    struct stat st {};
    if ((!lock_temporary(raw, LOCK_EX) && !no_locks_here(errno)) || ::fstat(raw, &st) != 0) {
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      ::close(raw);
      return std::unexpected(err);
    }
    if (st.st_nlink == 0) {
      ::close(raw);
      raw = -1;
    }
  }
  if (raw < 0) return std::unexpected(EEXIST);
  Temporary made{tmp, Fd(raw)};
  // From here on the file may hold part of the secret: removed on failure,
  // while the lock still keeps sweeps off it.
  auto fail = [&](int err) -> std::expected<Temporary, int> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(err);
  };
  // Written through a second descriptor: closing it reports a failed write
  // back, and the lock stays with the first.
  Fd fd(::fcntl(made.lock.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno);
  // Exactly owner read and write, whatever the umask left of 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops.write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (ops.sync(fd.get()) == 0) break;
    if (errno != EINTR) return fail(errno);
  }
  if (const int err = fd.close(); err != 0) return fail(err);
  return made;
}

// Whether `name` is one `FileSecretStore::temporary_name` makes: an entry's
// stem, a dot, 16 lower-case hexadecimal digits and ".tmp". Nothing else in
// the folder is a sweep's to remove (a viewer's key folder is any folder its
// user names).
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + 1 + kDigits + kEnd.size() || !name.ends_with(kEnd)) return false;
  const std::string_view digits = name.substr(name.size() - kEnd.size() - kDigits, kDigits);
  const std::string_view stem = name.substr(0, name.size() - kEnd.size() - kDigits - 1);
  if (name[stem.size()] != '.' || !FileSecretStore::valid_name(stem)) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes from the folder `dir` the temporary files of writers that are gone
// (killed between their write and their rename, each leaving a copy of its
// secret): a writer holds its lock until its file is renamed or removed, so
// a file whose lock can be taken has nobody writing it. Only regular files of
// the store's user under a temporary name are looked at; they are opened
// without waiting or following a link.
void sweep_temporaries(int dir) {
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name)) continue;
    int raw = -1;
    do {
      raw = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) continue;
    Fd fd(raw);
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    if (!lock_temporary(fd.get(), LOCK_EX | LOCK_NB)) continue;  // its writer is still at it
    // The name must still be the file locked: a writer that renamed it away
    // has let go of the lock, and its entry is not a temporary file.
    if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino || ::unlinkat(dir, entry->d_name, 0) != 0) {
      continue;
    }
    kSecretStoreLog.info("stale temporary file removed", kova_rt::log::kv("name", entry->d_name));
  }
  ::closedir(listing);
}

// Makes a rename into the folder durable. The new entry is in place already:
// a failed sync is a warning, not a failed write, or the caller would keep
// the old value in memory while the file holds the new one.
void sync_folder(int dir, const SecretFileOps& ops, std::string_view name) {
  for (;;) {
    if (ops.sync(dir) == 0) return;
    if (errno != EINTR) break;
  }
  kSecretStoreLog.warn("secret written, directory not synced", kova_rt::log::kv("entry", name),
                       kova_rt::log::kv("error", store_os_error(errno)));
}

}  // namespace

const SecretFileOps& default_secret_file_ops() { return kDefaultOps; }

FileSecretStore::FileSecretStore(const std::filesystem::path& keys_dir, const SecretFileOps& ops)
    : dir_(-1), ops_(&ops) {
  do {
    dir_ = ::open(keys_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_ < 0 && errno == EINTR);
  if (dir_ < 0) {
    kSecretStoreLog.warn("keys directory could not be opened", kova_rt::log::kv("path", keys_dir.string()),
                         kova_rt::log::kv("error", store_os_error(errno)));
    return;
  }
  sweep_temporaries(dir_);
}

FileSecretStore::FileSecretStore(int dir_fd, const SecretFileOps& ops) : dir_(dir_fd), ops_(&ops) {
  if (dir_ >= 0) sweep_temporaries(dir_);
}

FileSecretStore::~FileSecretStore() {
  if (dir_ >= 0) ::close(dir_);
}

std::string FileSecretStore::temporary_name(std::string_view name, std::uint64_t nonce) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(nonce));
  return std::string(stem) + "." + digits + ".tmp";
}

std::string_view to_string(SecretStoreError error) {
  switch (error) {
    case SecretStoreError::BadName:
      return "bad secret name";
    case SecretStoreError::ReadFailed:
      return "secret entry could not be read";
    case SecretStoreError::WriteFailed:
      return "secret entry could not be written";
    case SecretStoreError::NoKeysFolder:
      return "keys directory could not be prepared";
    case SecretStoreError::NoStore:
      return "no secret store";
  }
  return "secret entry could not be read";
}

bool FileSecretStore::valid_name(std::string_view name) {
  bool ok = !name.empty() && name.front() != '.';
  for (char ch : name) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '.' || ch == '_';
    ok = ok && allowed;
  }
  return ok;
}

std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> FileSecretStore::get(std::string_view name) const {
  if (!valid_name(name)) return bad_name(name);
  const std::string entry(name);
  // A folder of the daemon's own under the name is an entry that cannot be
  // read, not a plant: it neither leads elsewhere nor blocks.
  struct stat st {};
  if (::fstatat(dir_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    return read_failed(name, EISDIR);
  }
  // Anything but a regular file of the daemon's user (a link, a FIFO,
  // another user's file) is moved aside without being read or waited on, and
  // the entry is absent. Neither the file's mode nor a second name is held
  // against it: nobody but the daemon may enter the folder, and an entry is
  // only ever replaced by rename, so a backup's hard link changes nothing.
  const int raw = kova_rt::open_own_file_at(dir_, entry, O_RDONLY, false, 0600, kova_rt::OthersWrite::Allowed,
                                            kova_rt::OtherNames::Allowed);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>{};
    return read_failed(name, errno);
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return read_failed(name, errno);
  // Read to the end even if the size changed since fstat; a larger buffer
  // replaces the old one, which wipes itself.
  crypto::SecretBytes buf(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      crypto::SecretBytes bigger(buf.size() * 2);
      std::memcpy(bigger.data(), buf.data(), used);
      buf = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(name, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes(crypto::ByteView(buf.data(), used)));
}

std::expected<void, SecretStoreError> FileSecretStore::put(std::string_view name, crypto::ByteView bytes) {
  if (!valid_name(name)) return bad_name(name);
  auto tmp = write_temporary(dir_, *ops_, name, bytes);
  if (!tmp) return write_failed(name, tmp.error());
  if (::renameat(dir_, tmp->name.c_str(), dir_, std::string(name).c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_, tmp->name.c_str(), 0);
    return write_failed(name, err);
  }
  sync_folder(dir_, *ops_, name);
  return {};
}

std::expected<StoredSecret, SecretStoreError> FileSecretStore::put_if_absent(std::string_view name,
                                                                            crypto::ByteView bytes) {
  if (!valid_name(name)) return bad_name(name);
  auto tmp = write_temporary(dir_, *ops_, name, bytes);
  if (!tmp) return write_failed(name, tmp.error());
  const std::string entry(name);
  int err = EEXIST;
  for (int i = 0; i < kAbsentTries; ++i) {
    // Moved in only where nothing stands, so a value another writer put
    // there first is never replaced: both keep that one.
    if (::renameat2(dir_, tmp->name.c_str(), dir_, entry.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(dir_, *ops_, name);
      return StoredSecret{crypto::SecretBytes(bytes), true};
    }
    err = errno;
    if (err != EEXIST) break;
    auto found = get(name);
    if (!found || *found) {
      ::unlinkat(dir_, tmp->name.c_str(), 0);
      if (!found) return std::unexpected(found.error());
      return StoredSecret{std::move(**found), false};
    }
    // What stood there was not an entry and is moved aside now: try again.
  }
  ::unlinkat(dir_, tmp->name.c_str(), 0);
  return write_failed(name, err);
}

std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> MemorySecretStore::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<crypto::SecretBytes>{};
  return std::optional<crypto::SecretBytes>(it->second);
}

std::expected<void, SecretStoreError> MemorySecretStore::put(std::string_view name, crypto::ByteView bytes) {
  crypto::SecretBytes value(bytes);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), std::move(value));
  return {};
}

std::expected<StoredSecret, SecretStoreError> MemorySecretStore::put_if_absent(std::string_view name,
                                                                              crypto::ByteView bytes) {
  std::lock_guard lock(mutex_);
  auto [it, put] = entries_.try_emplace(std::string(name), bytes);
  return StoredSecret{it->second, put};
}

std::expected<std::unique_ptr<SecretStore>, SecretStoreError> open_secret_store(
    const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::unique_ptr<SecretStore>(std::make_unique<MemorySecretStore>());
  const std::filesystem::path keys = *data_dir / "keys";
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  auto fail = [&](std::string reason) -> std::expected<std::unique_ptr<SecretStore>, SecretStoreError> {
    kSecretStoreLog.error("keys directory could not be prepared", kova_rt::log::kv("path", keys.string()),
                          kova_rt::log::kv("error", reason));
    return std::unexpected(SecretStoreError::NoKeysFolder);
  };
  if (ec) return fail(ec.message());
  // Only a real folder of the daemon's own holds the keys: through a link
  // they would go into another folder, and in another user's folder that
  // user could replace them. Anything else there is moved aside and a fresh
  // folder made. A folder of its own that others could write is kept, with
  // the identity and password in it, and narrowed; its entries are checked
  // one by one as they are read.
  const int raw = kova_rt::open_own_dir(keys, 0700, kova_rt::OthersWrite::Allowed);
  if (raw < 0) return fail(store_os_error(errno));
  Fd dir(raw);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(store_os_error(errno));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    kSecretStoreLog.warn("keys directory was writable by its group or others; narrowed to its owner",
                         kova_rt::log::kv("path", keys.string()),
                         kova_rt::log::kv("mode", fmt::format("{:04o}", st.st_mode & 07777)));
  }
  if (::fchmod(dir.get(), 0700) != 0) return fail(store_os_error(errno));
  return std::unique_ptr<SecretStore>(std::make_unique<FileSecretStore>(dir.release()));
}

}  // namespace kova_trust
