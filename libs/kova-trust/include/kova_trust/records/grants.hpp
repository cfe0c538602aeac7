// Device grants: viewers the host accepted before and may let in again
// without asking, each bound to its key bytes, a set of permissions, and
// optionally one OS user and an expiry.
//
// The daemon keeps one list in memory and rewrites `grants.bin` in the data
// directory whole after every change (a temporary file, synced, renamed over
// the old one, then the directory synced). The file is the grant record list
// of the compact encoding (kova_wire/compact/grant_record.hpp), with each
// grant's permissions as a kova.v1 `Permissions` message in protocol buffers.
//
// A file that was read whole but does not decode is moved aside to
// `grants.bin.bad` (or `grants.bin.bad.1`, `.2`, ... when that name is taken)
// with a warning. A file that could not be read at all (a FIFO, a directory
// or anything else that is not a regular file counts as unreadable and is
// never waited on), or that does not decode and could not be moved aside,
// stays where it is: the store starts empty, reads it again before its first
// write and merges the changes made since into it, and refuses to write while
// it stays unreadable or cannot be moved aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"

namespace kova_trust::grants {

// Why a change of the grants could not be saved. The list in memory keeps the
// change; the reason (an OS error) is logged.
enum class GrantsError : std::uint8_t {
  WriteFailed,    // "grants file could not be written"
  Unreadable,     // "grants file could not be read"
  NotMovedAside,  // "grants file does not decode and could not be moved aside"
};

std::string_view to_string(GrantsError error);

// What a viewer may do, in the field order of the kova.v1 message.
struct Permissions {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool microphone = false;
  bool terminal = false;
  bool tunnel = false;
  bool power = false;
  bool privacy = false;
  bool record = false;

  bool operator==(const Permissions&) const = default;
};

// The kova.v1 `Permissions` message: for every true flag in field order its
// key byte and the value 1; an empty blob for no permission, 22 bytes for all.
[[nodiscard]] std::vector<std::uint8_t> encode_permissions(const Permissions& p);

// Reads a `Permissions` message: fields 1 to 11 are varints (non-zero is true),
// other fields are skipped. nullopt when the bytes are not such a message.
[[nodiscard]] std::optional<Permissions> decode_permissions(std::span<const std::uint8_t> blob);

struct Grant {
  std::vector<std::uint8_t> key;                // the viewer's key bytes
  std::optional<std::string> detail;            // from the approval request, kept unchanged
  std::string name;                             // from the approval request, kept unchanged
  Permissions permissions;
  std::optional<std::uint32_t> user;            // the OS user the grant is limited to
  std::uint64_t created_unix_s = 0;
  std::optional<std::uint64_t> expires_unix_s;  // absent: never expires

  bool operator==(const Grant&) const = default;
};

// The grant store as the approval queue, the session and the local API use it.
class GrantStore {
 public:
  virtual ~GrantStore() = default;

  // A copy of the first grant for `key` that has not expired, if any.
  [[nodiscard]] virtual std::optional<Grant> find(std::span<const std::uint8_t> key) const = 0;
  // Replaces every grant with the same key and user by `grant`, appended at the
  // end, then saves. The list keeps the change even when saving fails.
  [[nodiscard]] virtual std::expected<void, GrantsError> put(Grant grant) = 0;
  // Removes every grant for `key`, whatever its user, then saves (also when
  // nothing was removed).
  [[nodiscard]] virtual std::expected<void, GrantsError> remove(std::span<const std::uint8_t> key) = 0;
  // Copies of all grants in list order.
  [[nodiscard]] virtual std::vector<Grant> list() const = 0;
};

// The file's bytes for `grants`, and the grants a file's bytes hold.
[[nodiscard]] std::vector<std::uint8_t> encode_grants_file(std::span<const Grant> grants);
[[nodiscard]] std::optional<std::vector<Grant>> decode_grants_file(std::span<const std::uint8_t> bytes);

class FileGrantStore final : public GrantStore {
 public:
  // A store over `grants`, saving to `path` (nothing is saved without a path).
  // `clock` (not null) gives the wall time for expiry and must outlive the
  // store.
  FileGrantStore(std::optional<std::filesystem::path> path, std::vector<Grant> grants,
                 const kova_rt::Clock* clock);

  // Loads `path` (`grants.bin`) and builds the store over it. A missing file
  // gives an empty list; so does a file that does not decode, which is moved
  // aside to a free `<path>.bad` name, and a file that cannot be read or
  // moved aside, which is left in place (see save). A grant whose permissions do not decode is
  // kept without any permission.
  static std::shared_ptr<FileGrantStore> load(const std::filesystem::path& path,
                                              const kova_rt::Clock* clock);

  std::optional<Grant> find(std::span<const std::uint8_t> key) const override;
  std::expected<void, GrantsError> put(Grant grant) override;
  std::expected<void, GrantsError> remove(std::span<const std::uint8_t> key) override;
  std::vector<Grant> list() const override;

 private:
  // A put (remove = false) or a remove of `grant.key`, kept while the file
  // that was there at start has not been read.
  struct Change {
    bool remove = false;
    Grant grant;
  };
  void apply_locked(const Change& change);
  // Before a write: the file left unread at start is read again and the
  // changes made since are replayed over its grants. Fails while it still
  // cannot be read, or does not decode and cannot be moved aside, so that it
  // is never replaced unseen.
  std::expected<void, GrantsError> merge_unread_locked();
  std::expected<void, GrantsError> save_locked();

  std::optional<std::filesystem::path> path_;
  const kova_rt::Clock* clock_;
  mutable std::mutex mutex_;  // guards everything below and every write of the file
  std::vector<Grant> grants_;
  bool unread_ = false;
  std::vector<Change> unmerged_;
};

}  // namespace kova_trust::grants
