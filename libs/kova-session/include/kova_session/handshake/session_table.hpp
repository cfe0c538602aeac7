// The host-wide table of resumable sessions. A viewer whose link dropped may
// come back within the resume window with the token its SessionReady carried
// and carry on with the permissions and displays it had, without asking the
// person at the Mac again.
//
// A token alone is not enough: the entry is bound to the viewer's key and to
// the console user the session was approved for, so a token that leaks, or a
// console that changed hands in between, resumes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/session.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/permissions.hpp"

namespace kova_session {

using ResumeToken = std::array<std::uint8_t, 32>;

// How long a viewer whose link dropped may come back with its token.
inline constexpr kova_rt::Duration kResumeWindow = std::chrono::seconds(60);

// Where a session's numbering stands: its next datagram sequence number, its
// next video stream epoch and its next audio stream epoch. A viewer carries
// its receive state over a resume, so a resumed session numbers on from
// here; started again from the first numbers, its datagrams would read as
// ones the viewer has long had, and its sound as an old stream's.
struct Numbering {
  std::uint64_t next_sequence = 0;
  std::uint32_t next_epoch = 1;
  std::uint32_t next_audio_epoch = 1;
};

// The numbering of a session that still runs. A viewer whose link was lost
// on the way may come back before the host has noticed; the resumed session
// then takes the numbering over from the old one, which is still drawing
// numbers for its dead link, and the old one ends: it has been replaced.
class RunningNumbering {
 public:
  virtual ~RunningNumbering() = default;
  // Stops the session's datagrams for good and ends the session as
  // replaced by `successor` (the taker's listed id; CLOSE_REASON_REPLACED,
  // not resumable), then gives where its numbering stands: from here on
  // only the taker draws numbers, so none is used twice. Once the session
  // has ended, where it stopped; none when that is not known. May be called
  // from any strand.
  virtual boost::asio::awaitable<std::optional<Numbering>> hand_over(const std::array<std::uint8_t, 16>& successor) = 0;
};

// What a resumed session takes over from the old one.
struct ResumeValues {
  Permissions granted;
  std::vector<std::uint32_t> displays;
  // The viewer's last SessionSettings; none: it never sent any.
  std::optional<kova::v1::SessionSettings> settings;
  // Where the session's numbering stood when it ended.
  Numbering numbering;
  // The session's own numbering while it runs (not kept across a restart,
  // which ends every session first).
  std::shared_ptr<RunningNumbering> running;
};

struct ResumeEntry {
  std::array<std::uint8_t, 32> key_digest{};  // SHA-256 of the viewer key
  std::array<std::uint8_t, 16> session_id{};
  std::uint32_t console_uid = 0;  // the console user the session was admitted for
  kova_rt::Instant last_activity{};
  kova_rt::Duration window{};
  std::optional<ResumeValues> values;  // none: not resumable
};

// What a resume took from the table for a session that has yet to start:
// the inherited values, and the entry as it was filed, to be filed again
// when that session never starts.
struct TakenResume {
  ResumeValues values;
  std::array<std::uint8_t, 32> key{};  // the token, or its digest for an entry a restart kept
  bool restored = false;
  ResumeEntry entry;
};

class SessionTable {
 public:
  // Entries the table holds at most after a purge before it issues no more.
  static constexpr std::size_t kMaxEntries = 1'023;

  // Files `entry` under `token`, replacing an entry with the same token.
  void insert(const ResumeToken& token, ResumeEntry entry);
  // Issues a resume token for a new session: first purges every entry of
  // another session idle for its whole window (by last activity, so a live
  // session that outlasts its window keeps its entry); then files `entry`
  // unless more than kMaxEntries remain. False: no token was issued.
  bool issue(const ResumeToken& token, ResumeEntry entry, kova_rt::Instant now);
  // The inherited values of the entry under `token`, when the token is 32
  // bytes, the entry belongs to `viewer_key` and to `console_uid`, and its
  // window has not passed. A key mismatch leaves the entry in place; any
  // other lookup that finds it removes it, so a token serves at most once.
  std::optional<ResumeValues> take(std::span<const std::uint8_t> token, std::span<const std::uint8_t> viewer_key,
                                   std::uint32_t console_uid, kova_rt::Instant now);
  // As take, keeping what give_back needs to undo it.
  std::optional<TakenResume> take_held(std::span<const std::uint8_t> token, std::span<const std::uint8_t> viewer_key,
                                       std::uint32_t console_uid, kova_rt::Instant now);
  // Files a taken entry again as it was, so that its token serves the
  // viewer's next try within the same window; nothing when an entry is
  // filed under its token meanwhile.
  void give_back(TakenResume taken);
  // The session whose entry is filed under `token` for `viewer_key`, leaving
  // the entry in place; none for any other token or key.
  std::optional<std::array<std::uint8_t, 16>> session_of(std::span<const std::uint8_t> token,
                                                         std::span<const std::uint8_t> viewer_key) const;
  // Removes every entry of the session.
  void remove(const std::array<std::uint8_t, 16>& session_id);
  // Sets the last activity of the session's entries.
  void touch(const std::array<std::uint8_t, 16>& session_id, kova_rt::Instant now);
  // Keep what a resumed session takes over up to date; entries that cannot
  // be resumed stay so.
  void store_displays(const std::array<std::uint8_t, 16>& session_id, std::span<const std::uint32_t> displays);
  void store_settings(const std::array<std::uint8_t, 16>& session_id, const kova::v1::SessionSettings& settings);
  void store_numbering(const std::array<std::uint8_t, 16>& session_id, const Numbering& numbering);
  void store_running(const std::array<std::uint8_t, 16>& session_id, std::shared_ptr<RunningNumbering> running);
  std::size_t size() const;

  // The entries as a daemon that restarts keeps them for the one that
  // follows: each under the SHA-256 of its token (a token is a secret and is
  // never written), with the time it has been idle at `now`. Entries that
  // cannot be resumed, or whose window has passed, are left out.
  std::string save(kova_rt::Instant now) const;
  // Files what `save` wrote, `away` after it was written, as entries found
  // by the digest of their token; each serves at most once, as any other.
  // False when the bytes are not such a record; nothing is filed then. An
  // entry's window is at most `max_window`, the host's own: the file is
  // not trusted to lengthen it.
  bool restore(std::span<const std::uint8_t> saved, kova_rt::Duration away, kova_rt::Instant now,
               kova_rt::Duration max_window = kResumeWindow);

 private:
  mutable std::mutex m_;
  std::map<ResumeToken, ResumeEntry> entries_;
  // Entries of the daemon before a restart, by the SHA-256 of their token.
  std::map<std::array<std::uint8_t, 32>, ResumeEntry> restored_;
};

}  // namespace kova_session
