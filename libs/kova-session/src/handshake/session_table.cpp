#include "kova_session/handshake/session_table.hpp"

#include <algorithm>

#include "kova_trust/crypto/digests.hpp"

namespace kova_session {

void SessionTable::insert(const ResumeToken& token, ResumeEntry entry) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(token, std::move(entry));
}

bool SessionTable::issue(const ResumeToken& token, ResumeEntry entry, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  std::erase_if(entries_, [&](const auto& kv) {
    const ResumeEntry& e = kv.second;
    if (e.session_id == entry.session_id) return false;
    // Activity recorded in the future counts as none elapsed.
    const kova_rt::Duration idle = now > e.last_activity ? now - e.last_activity : kova_rt::Duration::zero();
    return idle >= e.window;
  });
  if (entries_.size() > kMaxEntries) return false;
  entries_.insert_or_assign(token, std::move(entry));
  return true;
}

namespace {

// The entry under `token` that belongs to `viewer_key`, or the map's end.
template <typename Entries>
auto find_owned(Entries& entries, std::span<const std::uint8_t> token, std::span<const std::uint8_t> viewer_key) {
  if (token.size() != ResumeToken{}.size()) return entries.end();
  ResumeToken key{};
  std::copy(token.begin(), token.end(), key.begin());
  auto it = entries.find(key);
  if (it == entries.end()) return it;
  const auto digest = kova_trust::crypto::key_digest(viewer_key);
  if (!std::equal(digest.begin(), digest.end(), it->second.key_digest.begin(), it->second.key_digest.end())) {
    return entries.end();
  }
  return it;
}

}  // namespace

std::optional<ResumeValues> SessionTable::take(std::span<const std::uint8_t> token,
                                               std::span<const std::uint8_t> viewer_key, std::uint32_t console_uid,
                                               kova_rt::Instant now) {
  std::lock_guard lock(m_);
  // Another viewer presenting a stolen token must not be able to burn it.
  auto it = find_owned(entries_, token, viewer_key);
  if (it == entries_.end()) return std::nullopt;
  ResumeEntry entry = std::move(it->second);
  entries_.erase(it);
  // The approval was given for the desktop of the user at the console then;
  // another user's desktop needs an authentication of its own.
  if (entry.console_uid != console_uid) return std::nullopt;
  if (!entry.values || now < entry.last_activity || now - entry.last_activity >= entry.window) return std::nullopt;
  return std::move(entry.values);
}

std::optional<std::array<std::uint8_t, 16>> SessionTable::session_of(std::span<const std::uint8_t> token,
                                                                     std::span<const std::uint8_t> viewer_key) const {
  std::lock_guard lock(m_);
  auto it = find_owned(entries_, token, viewer_key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.session_id;
}

void SessionTable::remove(const std::array<std::uint8_t, 16>& session_id) {
  std::lock_guard lock(m_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.session_id == session_id; });
}

void SessionTable::touch(const std::array<std::uint8_t, 16>& session_id, kova_rt::Instant now) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
    if (entry.session_id == session_id) entry.last_activity = now;
  }
}

void SessionTable::store_displays(const std::array<std::uint8_t, 16>& session_id,
                                  std::span<const std::uint32_t> displays) {
  std::lock_guard lock(m_);
  for (auto& [token, entry] : entries_) {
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

std::size_t SessionTable::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace kova_session
