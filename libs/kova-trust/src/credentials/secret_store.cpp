#include "kova_trust/credentials/secret_store.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_rt/exclusive_file.hpp"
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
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

}  // namespace

const SecretFileOps& default_secret_file_ops() { return kDefaultOps; }

FileSecretStore::FileSecretStore(std::filesystem::path keys_dir, const SecretFileOps& ops)
    : dir_(std::move(keys_dir)), ops_(&ops) {}

std::string FileSecretStore::temporary_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + ".tmp";
  return std::string(name.substr(0, dot)) + ".tmp";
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
  const std::filesystem::path path = dir_ / std::string(name);
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>{};
    return read_failed(name, errno);
  }
  Fd fd(raw);
  struct stat st {};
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
  const std::filesystem::path target = dir_ / std::string(name);
  const std::filesystem::path tmp = dir_ / temporary_name(name);

  const int raw = kova_rt::create_exclusive(tmp, 0600);
  if (raw < 0) {
    const int err = errno;
    kSecretStoreLog.warn("secret write failed", kova_rt::log::kv("entry", name),
                         kova_rt::log::kv("error", store_os_error(err)));
    return std::unexpected(SecretStoreError::WriteFailed);
  }
  Fd fd(raw);

  // Everything from here on leaves a temporary file that may hold part of the
  // secret: on failure it is removed before reporting.
  auto fail = [&](int err) -> std::expected<void, SecretStoreError> {
    ::unlink(tmp.c_str());
    kSecretStoreLog.warn("secret write failed", kova_rt::log::kv("entry", name),
                         kova_rt::log::kv("error", store_os_error(err)));
    return std::unexpected(SecretStoreError::WriteFailed);
  };

  // Exactly owner read and write, whatever the umask left of 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops_->write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (ops_->sync(fd.get()) == 0) break;
    if (errno != EINTR) return fail(errno);
  }
  if (const int err = fd.close(); err != 0) return fail(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. The new entry is in place from here on:
  // a failed directory sync is reported as a warning, not as a failed write,
  // or the caller would keep the old value in memory while the file holds
  // the new one.
  auto unsynced = [&](int err) -> std::expected<void, SecretStoreError> {
    kSecretStoreLog.warn("secret written, directory not synced", kova_rt::log::kv("entry", name),
                         kova_rt::log::kv("error", store_os_error(err)));
    return {};
  };
  int dir = -1;
  do {
    dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return unsynced(errno);
  Fd dir_fd(dir);
  for (;;) {
    if (ops_->sync(dir_fd.get()) == 0) break;
    if (errno != EINTR) return unsynced(errno);
  }
  return {};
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
  // Only a real folder of the daemon's own that nobody else may write holds
  // the keys: through a link they would go into another folder, and in
  // another user's folder that user could replace them. Anything else there
  // is moved aside and a fresh folder made.
  const int raw = kova_rt::open_own_dir(keys, 0700);
  if (raw < 0) return fail(store_os_error(errno));
  Fd dir(raw);
  if (::fchmod(dir.get(), 0700) != 0) return fail(store_os_error(errno));
  return std::unique_ptr<SecretStore>(std::make_unique<FileSecretStore>(keys));
}

}  // namespace kova_trust
