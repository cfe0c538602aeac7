/*
 * Keeps the entries that let a viewer resume a session, and turns them into a byte string and
 * back. Live entries sit in `entries_` under the raw token; entries read by `restore` sit in
 * `restored_` under the token's SHA-256, because the saved form holds no raw token. `issue` adds
 * an entry, `touch` and the `store_` methods keep it current, and a take removes it, so a token
 * works once unless `give_back` returns it. Both maps are guarded by `m_`: the methods lock it
 * themselves, while the lookup helpers expect it to be held already.
 */
#include "kova_session/handshake/session_table.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "kova_wire/message.hpp"

namespace kova_session {

// Unlike `issue`, sweeps nothing and checks no limit; an entry already under the token is
// replaced.
void SessionTable::insert(const ResumeToken& token, ResumeEntry entry) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(token, std::move(entry));
}

// Adds an entry after sweeping out those whose window has passed. False means the table was still
// too full and nothing was added, though the sweep stays done.
bool SessionTable::issue(const ResumeToken& token, ResumeEntry entry, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  const auto expired = [&](const auto& kv) {
    const ResumeEntry& e = kv.second;
    // Entries of the session being issued for survive the sweep even when their window has passed.
    if (e.session_id == entry.session_id) return false;
    // Activity recorded in the future counts as none elapsed.
    const kova_rt::Duration idle = now > e.last_activity ? now - e.last_activity : kova_rt::Duration::zero();
    // The window is exclusive: with a window of 60 s an entry idle for 59 s stays and one idle for
    // exactly 60 s goes. `take_owned` and `save` draw the line at the same place.
    return idle >= e.window;
  };
  std::erase_if(entries_, expired);
  std::erase_if(restored_, expired);
  // Both maps count towards the limit, which is tested before the insert: with exactly kMaxEntries
  // held the insert still goes ahead, so the table can reach kMaxEntries + 1. That is also the
  // largest count `restore` accepts.
  if (entries_.size() + restored_.size() > kMaxEntries) return false;
  entries_.insert_or_assign(token, std::move(entry));
  return true;
}

namespace {

// The entry under `key` that belongs to `viewer_key`, or the map's end.
template <typename Entries>
auto find_owned(Entries& entries, const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> viewer_key) {
  auto it = entries.find(key);
  if (it == entries.end()) return it;
  // An entry holds only the digest of its viewer's key, so the presented key is hashed before
  // comparing. A mismatch gives the same end iterator as an unknown token, and callers cannot tell
  // the two apart.
  const auto digest = kova_trust::crypto::key_digest(viewer_key);
  if (!std::equal(digest.begin(), digest.end(), it->second.key_digest.begin(), it->second.key_digest.end())) {
    return entries.end();
  }
  return it;
}

std::optional<ResumeToken> token_of(std::span<const std::uint8_t> bytes) {
  // A wrong length is turned away here, before the copy into the fixed-size array, which would
  // otherwise overrun or stay partly filled.
  if (bytes.size() != ResumeToken{}.size()) return std::nullopt;
  ResumeToken token{};
  std::copy(bytes.begin(), bytes.end(), token.begin());
  return token;
}

std::array<std::uint8_t, 32> token_digest(const ResumeToken& token) { return kova_trust::crypto::sha256(token); }

// Takes the entry under `key` out of `entries` when it belongs to
// `viewer_key`: the entry when its console user and window still hold.
template <typename Entries>
std::optional<ResumeEntry> take_owned(Entries& entries, const std::array<std::uint8_t, 32>& key,
                                      std::span<const std::uint8_t> viewer_key, std::uint32_t console_uid,
                                      kova_rt::Instant now, bool& found) {
  // Another viewer presenting a stolen token must not be able to burn it.
  auto it = find_owned(entries, key, viewer_key);
  // `found` reports that the owner's entry was there, even if it is refused below. `take_held`
  // needs the difference to decide whether to look in the other map.
  found = it != entries.end();
  if (!found) return std::nullopt;
  ResumeEntry entry = std::move(it->second);
  // Erased before the checks that follow: once its owner presents the token it is spent, even when
  // the console user has changed or the window has passed.
  entries.erase(it);
  // The approval was given for the desktop of the user at the console then;
  // another user's desktop needs an authentication of its own.
  if (entry.console_uid != console_uid) return std::nullopt;
  // An entry whose last activity lies after `now` is refused here, whereas the sweep in `issue`
  // treats it as fresh and keeps it.
  if (!entry.values || now < entry.last_activity || now - entry.last_activity >= entry.window) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<ResumeValues> SessionTable::take(std::span<const std::uint8_t> token,
                                               std::span<const std::uint8_t> viewer_key, std::uint32_t console_uid,
                                               kova_rt::Instant now) {
  // The entry itself is dropped with `taken`, so after this call the token cannot be given back.
  auto taken = take_held(token, viewer_key, console_uid, now);
  if (!taken) return std::nullopt;
  return std::move(taken->values);
}

// Takes the entry out and returns it with the key and the map it came from, which is what
// `give_back` needs to put it back in the same place.
std::optional<TakenResume> SessionTable::take_held(std::span<const std::uint8_t> token,
                                                   std::span<const std::uint8_t> viewer_key, std::uint32_t console_uid,
                                                   kova_rt::Instant now) {
  const auto key = token_of(token);
  if (!key) return std::nullopt;
  std::lock_guard lock(m_);
  bool found = false;
  TakenResume taken;
  auto entry = take_owned(entries_, *key, viewer_key, console_uid, now, found);
  taken.key = *key;
  // Only a token that has no entry of this viewer in `entries_` is hashed and looked up in
  // `restored_`. An entry that was found but refused ends the search.
  if (!found && !restored_.empty()) {
    taken.key = token_digest(*key);
    taken.restored = true;
    entry = take_owned(restored_, taken.key, viewer_key, console_uid, now, found);
  }
  if (!entry) return std::nullopt;
  // Copied rather than moved, and before the entry is moved away: the entry keeps its own values,
  // so one that is given back can be resumed from again.
  taken.values = *entry->values;
  taken.entry = std::move(*entry);
  return taken;
}

void SessionTable::give_back(TakenResume taken) {
  std::lock_guard lock(m_);
  auto& entries = taken.restored ? restored_ : entries_;
  // `try_emplace` leaves an entry that has meanwhile come to stand under the same key untouched;
  // the returned one is then dropped.
  entries.try_emplace(taken.key, std::move(taken.entry));
}

// Looks up the session without spending the token. The console user and the window are not
// checked, so an answer here does not mean that a take will succeed.
std::optional<std::array<std::uint8_t, 16>> SessionTable::session_of(std::span<const std::uint8_t> token,
                                                                     std::span<const std::uint8_t> viewer_key) const {
  const auto key = token_of(token);
  if (!key) return std::nullopt;
  std::lock_guard lock(m_);
  if (auto it = find_owned(entries_, *key, viewer_key); it != entries_.end()) return it->second.session_id;
  if (auto it = find_owned(restored_, token_digest(*key), viewer_key); it != restored_.end()) {
    return it->second.session_id;
  }
  return std::nullopt;
}

void SessionTable::remove(const std::array<std::uint8_t, 16>& session_id) {
  std::lock_guard lock(m_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.session_id == session_id; });
  std::erase_if(restored_, [&](const auto& kv) { return kv.second.session_id == session_id; });
}

void SessionTable::touch(const std::array<std::uint8_t, 16>& session_id, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  // A session may have several tokens, so the whole map is walked. Entries in `restored_` keep the
  // activity time that `restore` worked out.
  for (auto& [token, entry] : entries_) {
    if (entry.session_id == session_id) entry.last_activity = now;
  }
}

void SessionTable::store_displays(const std::array<std::uint8_t, 16>& session_id,
                                  std::span<const std::uint32_t> displays) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
    // Entries without values are passed over: there is nothing to resume from, and `take_owned`
    // and `save` turn them down as well.
    if (entry.session_id == session_id && entry.values) entry.values->displays.assign(displays.begin(), displays.end());
  }
}

void SessionTable::store_settings(const std::array<std::uint8_t, 16>& session_id,
                                  const kova::v1::SessionSettings& settings) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
    if (entry.session_id == session_id && entry.values) entry.values->settings = settings;
  }
}

void SessionTable::store_numbering(const std::array<std::uint8_t, 16>& session_id, const Numbering& numbering) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
    if (entry.session_id == session_id && entry.values) entry.values->numbering = numbering;
  }
}

void SessionTable::store_running(const std::array<std::uint8_t, 16>& session_id,
                                 std::shared_ptr<RunningNumbering> running) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
    // All entries of the session share the one object, so later changes to it show through each of
    // them. `save` does not write it, only the plain `numbering`.
    if (entry.session_id == session_id && entry.values) entry.values->running = running;
  }
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(m_);
  return entries_.size() + restored_.size();
}

// The saved table: "KVRS" and a format byte (3), the entry count (u32), then
// per entry the token's SHA-256, the viewer key's SHA-256, the session id,
// the console uid (u32), the window and the idle time (u64 milliseconds),
// the permission flags (u16, `view` in bit 0, in field order), the display
// ids (u32 count, then u32 each) and the encoded SessionSettings (u32 length,
// 0 when none; a present but empty message is not told apart), then the
// next datagram sequence (u64), the next video stream epoch (u32) and the
// next audio stream epoch (u32). Numbers are little-endian. Format 2, the
// same without the audio epoch, is still read (its sessions' sound starts
// from the first epoch again); a table of another format is not read, and
// its sessions are not resumed.
namespace {

constexpr std::string_view kSavedMagic = "KVRS";
constexpr std::uint8_t kSavedFormat = 3;
constexpr std::uint8_t kSavedFormatWithoutAudio = 2;
// This limit and the next hold on both sides: `save` leaves out an entry that exceeds them, since
// `restore` would reject the whole table over it.
constexpr std::size_t kMaxSavedDisplays = 64;
constexpr std::size_t kMaxSavedSettings = 16 * 1024;

std::uint16_t permission_bits(const Permissions& p) {
  // The position in this list is the bit number, so it must match the list in `permissions_of`,
  // and a new flag belongs at the end of both. View and clipboard alone give bits 0 and 2, which
  // is 5.
  const bool flags[] = {p.view, p.control, p.clipboard, p.files, p.audio, p.microphone,
                        p.terminal, p.tunnel, p.power, p.privacy, p.record};
  std::uint16_t bits = 0;
  for (std::size_t i = 0; i < std::size(flags); ++i)
    if (flags[i]) bits = static_cast<std::uint16_t>(bits | (1u << i));
  return bits;
}

Permissions permissions_of(std::uint16_t bits) {
  Permissions p;
  bool* flags[] = {&p.view, &p.control, &p.clipboard, &p.files, &p.audio, &p.microphone,
                   &p.terminal, &p.tunnel, &p.power, &p.privacy, &p.record};
  // Bits beyond the listed flags are ignored.
  for (std::size_t i = 0; i < std::size(flags); ++i) *flags[i] = (bits >> i) & 1u;
  return p;
}

template <typename T>
void put_le(std::string& out, T v) {
  // Lowest byte first whatever the machine's own order: the u16 0x0102 is written as 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

// Reads the saved record front to back; every read is checked against what
// is left.
class SavedReader {
 public:
  explicit SavedReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  template <typename T>
  std::optional<T> number() {
    // A failed read consumes nothing, so a later, shorter read may still succeed. Callers must
    // therefore test every result and not just the last.
    if (rest_.size() < sizeof(T)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(rest_[i]) << (8 * i);
    rest_ = rest_.subspan(sizeof(T));
    return static_cast<T>(v);
  }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> bytes() {
    if (rest_.size() < N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), rest_.data(), N);
    rest_ = rest_.subspan(N);
    return out;
  }
  // The result points into the input and is valid only as long as those bytes are; `bytes` makes a
  // copy instead.
  std::optional<std::span<const std::uint8_t>> span(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

std::uint64_t whole_ms(kova_rt::Duration d) {
  // Fractions are cut off, so 1.9 ms becomes 1, and a negative duration becomes 0 instead of
  // wrapping to a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

}  // namespace

// Writes the idle time instead of the instant of last activity, so that `restore` can count back
// from its own `now`. Entries that could not be resumed any more are left out.
std::string SessionTable::save(kova_rt::Instant now) const {
  std::lock_guard lock(m_);
  std::string body;
  std::uint32_t count = 0;
  const auto add = [&](const std::array<std::uint8_t, 32>& digest, const ResumeEntry& e) {
    // All reasons to skip come before the first append, so that `body` never holds part of an
    // entry and `count` matches what was written.
    if (!e.values || now < e.last_activity || now - e.last_activity >= e.window) return;
    if (e.values->displays.size() > kMaxSavedDisplays) return;
    std::string settings;
    if (e.values->settings) e.values->settings->encode_to(settings, kova_wire::Profile::Preserving);
    if (settings.size() > kMaxSavedSettings) return;
    body.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    body.append(reinterpret_cast<const char*>(e.key_digest.data()), e.key_digest.size());
    body.append(reinterpret_cast<const char*>(e.session_id.data()), e.session_id.size());
    put_le<std::uint32_t>(body, e.console_uid);
    put_le<std::uint64_t>(body, whole_ms(e.window));
    put_le<std::uint64_t>(body, whole_ms(now - e.last_activity));
    put_le<std::uint16_t>(body, permission_bits(e.values->granted));
    put_le<std::uint32_t>(body, static_cast<std::uint32_t>(e.values->displays.size()));
    for (const std::uint32_t d : e.values->displays) put_le<std::uint32_t>(body, d);
    put_le<std::uint32_t>(body, static_cast<std::uint32_t>(settings.size()));
    body += settings;
    put_le<std::uint64_t>(body, e.values->numbering.next_sequence);
    put_le<std::uint32_t>(body, e.values->numbering.next_epoch);
    put_le<std::uint32_t>(body, e.values->numbering.next_audio_epoch);
    ++count;
  };
  // Live tokens are hashed here, while keys in `restored_` are digests already; hashing those
  // again would make their tokens impossible to find after the next restore.
  for (const auto& [token, e] : entries_) add(token_digest(token), e);
  for (const auto& [digest, e] : restored_) add(digest, e);
  // The header is built last because the count is known only once the skipped entries are out.
  std::string out(kSavedMagic);
  out.push_back(static_cast<char>(kSavedFormat));
  put_le<std::uint32_t>(out, count);
  return out + body;
}

// Reads the table all or nothing: entries gather in a local map and reach `restored_` only after
// the last byte has been checked. `away` is the time that passed between saving and now, and it
// counts as idle time. Entries past their window are dropped without failing the rest.
bool SessionTable::restore(std::span<const std::uint8_t> saved, kova_rt::Duration away, kova_rt::Instant now,
                           kova_rt::Duration max_window) {
  SavedReader in(saved);
  const auto magic = in.span(kSavedMagic.size());
  if (!magic || std::memcmp(magic->data(), kSavedMagic.data(), kSavedMagic.size()) != 0) return false;
  const auto format = in.number<std::uint8_t>();
  // An empty optional differs from both formats, so input that ends after the magic is rejected
  // here too.
  if (format != kSavedFormat && format != kSavedFormatWithoutAudio) return false;
  const bool with_audio = format == kSavedFormat;
  const auto count = in.number<std::uint32_t>();
  if (!count || *count > kMaxEntries + 1) return false;
  std::map<std::array<std::uint8_t, 32>, ResumeEntry> read;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto digest = in.bytes<32>();
    const auto key = in.bytes<32>();
    const auto session = in.bytes<16>();
    const auto uid = in.number<std::uint32_t>();
    const auto window_ms = in.number<std::uint64_t>();
    const auto idle_ms = in.number<std::uint64_t>();
    const auto bits = in.number<std::uint16_t>();
    const auto displays = in.number<std::uint32_t>();
    // The reads above run on after a failure, so their results are tested together before one is
    // used. The display count is limited before the loop that trusts it.
    if (!displays || *displays > kMaxSavedDisplays || !digest || !key || !session || !uid || !window_ms ||
        !idle_ms || !bits) {
      return false;
    }
    ResumeValues values;
    values.granted = permissions_of(*bits);
    for (std::uint32_t d = 0; d < *displays; ++d) {
      const auto id = in.number<std::uint32_t>();
      if (!id) return false;
      values.displays.push_back(*id);
    }
    const auto settings_len = in.number<std::uint32_t>();
    if (!settings_len || *settings_len > kMaxSavedSettings) return false;
    const auto settings = in.span(*settings_len);
    if (!settings) return false;
    if (!settings->empty()) {
      auto decoded = kova::v1::SessionSettings::decode(kova_wire::as_chars(*settings), kova_wire::Profile::Strict);
      if (!decoded) return false;
      values.settings = std::move(*decoded);
    }
    const auto next_sequence = in.number<std::uint64_t>();
    const auto next_epoch = in.number<std::uint32_t>();
    // Format 2 has no such field, so nothing is read and the first epoch, 1, stands in.
    const auto next_audio_epoch = with_audio ? in.number<std::uint32_t>() : std::optional<std::uint32_t>(1);
    if (!next_sequence || !next_epoch || !next_audio_epoch) return false;
    values.numbering = Numbering{*next_sequence, *next_epoch, *next_audio_epoch};
    // Both times come from a file: an absurd one makes an entry that has
    // passed its window, and no window outlasts the host's own.
    const std::uint64_t day_ms = 24ull * 3600 * 1000;
    const auto window = std::min<kova_rt::Duration>(std::chrono::milliseconds(std::min(*window_ms, day_ms)),
                                                    std::max(max_window, kova_rt::Duration::zero()));
    // Capping at a day before the addition keeps huge stored numbers from overflowing. With a 10
    // minute window, 2 minutes idle at saving and 5 minutes away, the idle time is 7 minutes: the
    // entry stays, with 3 minutes left.
    const auto idle = std::chrono::milliseconds(std::min(*idle_ms, day_ms)) +
                      std::chrono::duration_cast<std::chrono::milliseconds>(away);
    // Skipped only now, when all fields of the entry have been read and the reader stands at the
    // next one. A negative `away` drops every entry.
    if (away < kova_rt::Duration::zero() || idle >= window) continue;
    ResumeEntry e;
    e.key_digest = *key;
    e.session_id = *session;
    e.console_uid = *uid;
    e.window = window;
    e.last_activity = now - idle;
    e.values = std::move(values);
    read.insert_or_assign(*digest, std::move(e));
  }
  // Bytes left over after the last entry make the whole table invalid.
  if (!in.done()) return false;
  std::lock_guard lock(m_);
  for (auto& [digest, e] : read) restored_.insert_or_assign(digest, std::move(e));
  return true;
}

}  // namespace kova_session
