// The audit log: what happened with sessions at the host, for the person at
// the Mac to read back through the local API.
//
// Two halves are updated together under one mutex: `audit.log` in the data
// directory, one JSON object per line, appended to and rotated to
// `audit.log.1` past 8 MiB; and a ring of the latest 10,000 records in memory
// from which pages are served. At start the current file is replayed into the
// ring. Appending never fails towards the caller: a record whose line cannot
// be written still enters the ring, and the failure is logged (at most once a
// minute, with the number of failures since the last warning). The file stays
// open between records, so that appending needs no free descriptor.
//
// The file is created with mode 0600: it names users and sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova_rt/clock.hpp"

struct stat;  // <sys/stat.h>

namespace kova_trust::audit {

inline constexpr std::size_t kRingCapacity = 10'000;
inline constexpr std::uint32_t kMaxPageLimit = 200;
inline constexpr std::uint64_t kRotateAboveBytes = 8 * 1024 * 1024;

// One record as stored in the file and the ring.
struct Line {
  std::uint64_t seq = 0;
  std::int64_t unix_ms = 0;
  std::string kind;     // dotted event name such as "session.start"
  std::string text;     // English description written by the caller
  std::string session;  // the session handle in lower-case hex; empty for none
  std::uint32_t uid = 0;

  bool operator==(const Line&) const = default;
};

// The JSON line for `line`, without the line feed.
[[nodiscard]] std::string render_line(const Line& line);

// Parses one line of the file; nullopt when it is not exactly one record.
[[nodiscard]] std::optional<Line> parse_line(std::string_view text);

// One record as a local client receives it (the local API's `AuditRecord`).
struct PageRecord {
  std::uint64_t sequence = 0;
  std::int64_t unix_ms = 0;
  std::string kind;
  std::string text_code;      // always the kind
  std::string text_fallback;  // the record's text
  std::vector<std::uint8_t> session;

  bool operator==(const PageRecord&) const = default;
};

// The local API's `AuditPage`.
struct Page {
  std::vector<PageRecord> records;
  std::uint64_t next = 0;
  bool more = false;
};

// The bytes of a hexadecimal session text: pairs from the start, a pair that
// is not a hexadecimal byte skipped, an odd last character ignored.
[[nodiscard]] std::vector<std::uint8_t> session_bytes(std::string_view hex);

class AuditLog {
 public:
  // A log writing to `path` (`audit.log`), or in memory only without one.
  // `clock` (not null; the runtime's) gives the wall time of records and the
  // monotonic time of the failure warnings, and must outlive the log.
  AuditLog(std::optional<std::filesystem::path> path, const kova_rt::Clock* clock);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Creates the log on `path` and replays the file into the ring.
  static std::shared_ptr<AuditLog> open(const std::filesystem::path& path, const kova_rt::Clock* clock);

  // Reads the current file into the ring: unreadable files are empty, lines
  // that are not one record are skipped, and the counter continues after the
  // largest sequence found.
  void replay();

  // Appends one record; `session` is the session's handle (empty for none).
  void append(std::string_view kind, std::string_view text, std::span<const std::uint8_t> session,
              std::uint32_t uid);

  // Up to `limit` (0 reads as 1, at most 200) records after `since`, of user
  // `uid` when given.
  [[nodiscard]] Page read_page(std::uint64_t since, std::uint32_t limit, std::optional<std::uint32_t> uid) const;

  // The sequence number of the last record appended or replayed.
  [[nodiscard]] std::uint64_t last_seq() const;

 private:
  void write_line_locked(const Line& line);
  // Makes `fd_` the file the path names; `named` is what the path leads to
  // now (null: nothing, as after a rotation). False when no file is open to
  // write to.
  bool open_file_locked(const struct ::stat* named);
  void warn_failure_locked(std::string_view what, int err);

  std::optional<std::filesystem::path> path_;
  std::filesystem::path rotated_path_;
  const kova_rt::Clock* clock_;

  mutable std::mutex mutex_;  // guards everything below and all file access
  std::deque<Line> ring_;
  std::uint64_t counter_ = 0;
  std::optional<kova_rt::Instant> last_warning_;
  std::uint64_t suppressed_failures_ = 0;
  // `audit.log`, kept open between records, and the file it was.
  int fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// `AuditLog::append` under the name the callers of the session code use.
inline void append_audit_record(AuditLog& log, std::string_view kind, std::string_view text,
                                std::span<const std::uint8_t> session, std::uint32_t uid) {
  log.append(kind, text, session, uid);
}

}  // namespace kova_trust::audit
