/*
 * Keeps a mutex-guarded list of grants in memory and, when the store has a path, rewrites the
 * whole list to that file after each put or remove. Each grant's permissions travel as a small
 * protocol buffers blob inside its record. If loading finds a file it can neither read nor move
 * aside, the store starts empty, marks the file unread and queues changes; the next save reads the
 * file again and replays the queue over its list before replacing it. Methods ending in _locked
 * expect the caller to hold mutex_.
 */
#include "kova_trust/records/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kova_rt/exclusive_file.hpp"
#include "kova_rt/log.hpp"
#include "kova_trust/credentials/key_rotation.hpp"
#include "kova_wire/compact/grant_record.hpp"

namespace kova_trust::grants {

namespace {

constexpr kova_rt::log::Logger kGrantsLog("kova_trust::grants");

using kova_rt::log::kv;

std::string os_error(int err) { return std::strerror(err); }

// How many `.bad` names a file that does not decode may take.
constexpr unsigned kBadNames = 1000;

// Two absent users compare equal and an absent user differs from any present one, so a put without
// a user replaces only a grant without a user.
bool same_user(const Grant& a, const std::optional<std::uint32_t>& user) { return a.user == user; }

bool same_key(const Grant& g, std::span<const std::uint8_t> key) {
  return std::ranges::equal(g.key, key);
}

// --- Protocol buffers, as far as the permissions blob needs them.

bool read_varint(std::span<const std::uint8_t> b, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  // Each byte carries seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 =
  // 300. Shifts run from 0 to 63, which allows ten bytes; of the tenth, only the lowest bit still
  // fits into v.
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) return false;
    const std::uint8_t byte = b[pos++];
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;  // more than ten bytes
}

bool skip_field(std::span<const std::uint8_t> b, std::size_t& pos, unsigned wire_type) {
  std::uint64_t v;
  switch (wire_type) {
    case 0:
      return read_varint(b, pos, v);
    case 1:
      // pos never passes b.size(), so the subtraction cannot wrap. Comparing with the bytes left,
      // rather than adding to pos first, also keeps a huge length in case 2 from overflowing.
      if (b.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 2:
      if (!read_varint(b, pos, v) || v > b.size() - pos) return false;
      pos += v;
      return true;
    case 5:
      if (b.size() - pos < 4) return false;
      pos += 4;
      return true;
    default:  // groups and undefined wire types
      return false;
  }
}

// The table position is the field number: 1 is view, 11 is record. Stored blobs depend on this
// order, so reordering entries would give existing grants different permissions. Null tells the
// decoder that the field is unknown and has to be skipped.
bool* flag(Permissions& p, std::uint64_t field) {
  bool* flags[] = {&p.view,     &p.control, &p.clipboard, &p.files, &p.audio,  &p.microphone,
                   &p.terminal, &p.tunnel,  &p.power,     &p.privacy, &p.record};
  return field >= 1 && field <= 11 ? flags[field - 1] : nullptr;
}

// --- Files.

enum class ReadResult { Ok, Missing, Failed };

ReadResult read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::string& error) {
  // Without blocking, so that a FIFO in the file's place cannot stall the
  // start; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as Missing, which callers treat as an empty list. Any
    // other error may hide existing grants and has to stay distinguishable.
    if (errno == ENOENT) return ReadResult::Missing;
    error = os_error(errno);
    return ReadResult::Failed;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st starts zeroed, so a mode of 0 marks a failed fstat, and only then does errno hold the
    // reason. The text is built before close, which may change errno.
    error = st.st_mode == 0 ? os_error(errno) : std::string("not a regular file");
    ::close(fd);
    return ReadResult::Failed;
  }
  out.clear();
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error(errno);
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return ReadResult::Ok;
}

// The OS error text of a failed step; logged, never returned.
std::expected<void, std::string> write_all_and_sync(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so each round continues from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  // fsync stands in for the full-sync file control of the Mac.
  if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Writes `bytes` to `tmp`, syncs it, renames it over `path` and syncs the
// directory, so that `path` holds either the old or the new list after a crash.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::span<const std::uint8_t> bytes) {
  const int fd = kova_rt::create_exclusive(tmp, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto written = write_all_and_sync(fd, bytes);
  // close runs in every case, but its error is recorded only if writing succeeded, so the first
  // failure is the one reported.
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which open would reject; the directory to sync is
  // then the current one.
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on path already names the new file. An error now means that the rename may not
  // survive a crash, not that the old list is still in place.
  if (dfd < 0) return std::unexpected(os_error(errno));
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return std::unexpected(os_error(err));
  return {};
}

// Moves a file that does not decode out of the way without ever replacing an
// earlier moved-aside file: the first free name of `<path>.bad`,
// `<path>.bad.1`, `<path>.bad.2`, ... (link fails on a taken name, where
// rename would replace it). False when every name is taken or the file
// system has no hard links: the file then stays, and must not be replaced.
bool move_aside(const std::filesystem::path& path) {
  int err = EEXIST;
  for (unsigned n = 0; n < kBadNames; ++n) {
    std::filesystem::path bad = path;
    bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::link(path.c_str(), bad.c_str()) == 0) {
      // Linking first and unlinking second means the content has at least one name at every
      // moment, even if the process dies in between.
      if (::unlink(path.c_str()) != 0) {
        // Both names now hold it; the copy aside is dropped again.
        err = errno;
        ::unlink(bad.c_str());
        break;
      }
      kGrantsLog.warn("grants file does not decode, moved aside; starting without grants", kv("path", path.string()),
                      kv("moved_to", bad.string()));
      return true;
    }
    err = errno;
    // Only a taken name is worth another try; any other error ends the search at once. With all
    // 1000 names taken, up to `.bad.999`, err is still EEXIST and that is what gets logged.
    if (err != EEXIST) break;
  }
  kGrantsLog.warn("grants file does not decode and could not be moved aside; starting without grants",
                  kv("path", path.string()), kv("error", os_error(err)));
  return false;
}

}  // namespace

std::string_view to_string(GrantsError error) {
  switch (error) {
    case GrantsError::WriteFailed:
      return "grants file could not be written";
    case GrantsError::Unreadable:
      return "grants file could not be read";
    case GrantsError::NotMovedAside:
      return "grants file does not decode and could not be moved aside";
  }
  return "grants file could not be written";
}

// Writes two bytes for each permission that is set and nothing for the others, so no permissions
// gives an empty blob. View and files, fields 1 and 4, become 08 01 20 01. The highest tag, 11 <<
// 3 = 88, still fits a one-byte varint; a field above 15 would not.
std::vector<std::uint8_t> encode_permissions(const Permissions& p) {
  std::vector<std::uint8_t> blob;
  // flag hands out pointers to mutable members, hence the copy of the const argument.
  Permissions copy = p;
  for (std::uint64_t field = 1; field <= 11; ++field) {
    if (*flag(copy, field)) {
      blob.push_back(static_cast<std::uint8_t>(field << 3));
      blob.push_back(0x01);
    }
  }
  return blob;
}

// Unknown fields are skipped, so a blob with additional fields still decodes, but a known field
// that is not a varint rejects the whole blob. If a field repeats, its last value wins. A key of
// 0x58 splits into field 11 and wire type 0.
std::optional<Permissions> decode_permissions(std::span<const std::uint8_t> blob) {
  Permissions p;
  std::size_t pos = 0;
  while (pos < blob.size()) {
    std::uint64_t key;
    if (!read_varint(blob, pos, key) || key > 0xFFFFFFFFu) return std::nullopt;
    const std::uint64_t field = key >> 3;
    const unsigned wire_type = static_cast<unsigned>(key & 7);
    if (field == 0) return std::nullopt;
    if (bool* f = flag(p, field)) {
      std::uint64_t v;
      if (wire_type != 0 || !read_varint(blob, pos, v)) return std::nullopt;
      *f = v != 0;
    } else if (!skip_field(blob, pos, wire_type)) {
      return std::nullopt;
    }
  }
  return p;
}

std::vector<std::uint8_t> encode_grants_file(std::span<const Grant> grants) {
  std::vector<kova_wire::compact::GrantRecord> records;
  records.reserve(grants.size());
  for (const Grant& g : grants) {
    records.push_back({g.key, g.detail, g.name, encode_permissions(g.permissions), g.user, g.created_unix_s,
                       g.expires_unix_s});
  }
  return kova_wire::compact::encode_grant_records(records);
}

std::optional<std::vector<Grant>> decode_grants_file(std::span<const std::uint8_t> bytes) {
  auto records = kova_wire::compact::decode_grant_records(bytes);
  // One undecodable record list fails the file as a whole; load and merge_unread_locked answer
  // that by moving it aside.
  if (!records) return std::nullopt;
  std::vector<Grant> grants;
  grants.reserve(records->size());
  for (auto& r : *records) {
    // A blob that does not decode leaves the grant in place without permissions.
    const Permissions permissions = decode_permissions(r.permissions).value_or(Permissions{});
    grants.push_back({std::move(r.key), std::move(r.detail), std::move(r.name), permissions, r.user,
                      r.created_unix_s, r.expires_unix_s});
  }
  return grants;
}

FileGrantStore::FileGrantStore(std::optional<std::filesystem::path> path, std::vector<Grant> grants,
                               const kova_rt::Clock* clock)
    : path_(std::move(path)), clock_(clock), grants_(std::move(grants)) {}

std::shared_ptr<FileGrantStore> FileGrantStore::load(const std::filesystem::path& path, const kova_rt::Clock* clock) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  std::vector<Grant> grants;
  bool unread = false;
  switch (read_file(path, bytes, error)) {
    case ReadResult::Missing:
      // With no file there is nothing to preserve: unread stays false and the first save creates
      // the file.
      break;
    case ReadResult::Failed:
      // Perhaps only for now (permissions, I/O, descriptors): the file stays
      // and is read again before the first write.
      kGrantsLog.warn("grants file could not be read; starting without grants", kv("path", path.string()),
                      kv("error", error));
      unread = true;
      break;
    case ReadResult::Ok:
      if (auto decoded = decode_grants_file(bytes)) {
        grants = std::move(*decoded);
      } else if (!move_aside(path)) {
        // Kept unread: the next write tries again and never replaces it.
        unread = true;
      }
      break;
  }
  auto store = std::make_shared<FileGrantStore>(path, std::move(grants), clock);
  // Set before anyone else can hold the store, so no lock is needed.
  store->unread_ = unread;
  return store;
}

void FileGrantStore::apply_locked(const Change& change) {
  const Grant& grant = change.grant;
  // A removal matches on the key alone and drops the grants of every user for it; the other fields
  // of change.grant are unused.
  if (change.remove) {
    std::erase_if(grants_, [&](const Grant& g) { return same_key(g, grant.key); });
    return;
  }
  // At most one grant per key and user pair is left, and the new one goes to the end. The list
  // order matters because find returns the first match.
  std::erase_if(grants_, [&](const Grant& g) { return same_key(g, grant.key) && same_user(g, grant.user); });
  grants_.push_back(grant);
}

std::expected<void, GrantsError> FileGrantStore::merge_unread_locked() {
  if (!unread_) return {};
  std::vector<std::uint8_t> bytes;
  std::string error;
  switch (read_file(*path_, bytes, error)) {
    case ReadResult::Failed:
      kGrantsLog.error("grants file still cannot be read; not replacing it", kv("path", path_->string()),
                       kv("error", error));
      return std::unexpected(GrantsError::Unreadable);
    case ReadResult::Missing:
      // The changes made so far are already in grants_, so without a file to merge there is
      // nothing to replay. The same holds once the file has been moved aside.
      break;
    case ReadResult::Ok:
      if (auto decoded = decode_grants_file(bytes)) {
        std::vector<Change> changes = std::move(unmerged_);
        // The file's list replaces the one in memory, then the queued changes run in their
        // original order. With K1 and K2 in the file, a queued put of K3 and a removal of K1 leave
        // K2 and K3.
        grants_ = std::move(*decoded);
        for (const Change& change : changes) apply_locked(change);
      } else if (!move_aside(*path_)) {
        return std::unexpected(GrantsError::NotMovedAside);
      }
      break;
  }
  // Cleared only after success. The error returns above keep both the flag and the queue, so the
  // next save tries again.
  unread_ = false;
  unmerged_.clear();
  return {};
}

std::optional<Grant> FileGrantStore::find(std::span<const std::uint8_t> key) const {
  const std::uint64_t now = time::unix_now_s(*clock_);  // before the lock
  std::lock_guard lock(mutex_);
  for (const Grant& g : grants_) {
    // A grant is valid strictly before its expiry: one expiring at 100 is found at 99 but not at
    // 100. Expired grants are passed over, not erased, so a later grant for the same key can still
    // match, and list and the file keep them.
    if (same_key(g, key) && (!g.expires_unix_s || *g.expires_unix_s > now)) return g;
  }
  return std::nullopt;
}

std::expected<void, GrantsError> FileGrantStore::put(Grant grant) {
  std::lock_guard lock(mutex_);
  Change change{false, std::move(grant)};
  // The change takes effect in memory before saving and is not rolled back, so after an error find
  // already sees it. The file catches up with the next successful save.
  apply_locked(change);
  // Must come before save_locked, whose merge may replace grants_ with the file's list; a change
  // missing from the queue would be lost there. Moving is fine because apply_locked has stored its
  // own copy.
  if (unread_) unmerged_.push_back(std::move(change));
  return save_locked();
}

std::expected<void, GrantsError> FileGrantStore::remove(std::span<const std::uint8_t> key) {
  std::lock_guard lock(mutex_);
  Change change{true, {}};
  change.grant.key.assign(key.begin(), key.end());
  apply_locked(change);
  if (unread_) unmerged_.push_back(std::move(change));
  return save_locked();
}

std::vector<Grant> FileGrantStore::list() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it without the lock while the store changes.
  return grants_;
}

std::expected<void, GrantsError> FileGrantStore::save_locked() {
  // A store without a path lives in memory only, and its changes count as saved.
  if (!path_) return {};
  // Has to precede the encoding below, since merging can replace grants_. If it fails, the
  // existing file is left untouched.
  if (auto merged = merge_unread_locked(); !merged) return merged;
  std::filesystem::path tmp = *path_;
  // The temporary file sits in the same directory, as rename cannot cross file systems. The
  // extension is replaced, not appended: `grants.bin` gives `grants.tmp`.
  tmp.replace_extension("tmp");
  auto saved = replace_file(*path_, tmp, encode_grants_file(grants_));
  if (!saved) {
    kGrantsLog.warn("grants file not saved", kv("path", path_->string()), kv("error", saved.error()));
    return std::unexpected(GrantsError::WriteFailed);
  }
  return {};
}

}  // namespace kova_trust::grants
