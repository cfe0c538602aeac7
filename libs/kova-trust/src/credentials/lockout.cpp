/*
 * Limits guessing by counting failed attempts per viewer key, across the host, and against the
 * one-time code. admit counts an attempt as failed before its result is known and returns an
 * Attempt that remembers the state it changed. The caller later passes that Attempt to succeeded
 * or withdraw to undo the count, or leaves it standing when the secret was wrong. Methods ending
 * in _locked expect mu_ to be held already. A valid grant exempts an attempt from the host-wide
 * lock and count, but not from those of its key.
 */
#include "kova_trust/credentials/lockout.hpp"

#include <algorithm>
#include <cstring>

#include "kova_trust/crypto/crypto.hpp"

namespace kova_trust {
namespace {

// Elapsed times are compared in whole seconds: 599.9 s is still inside a
// 600 s window.
bool at_least(MonoInstant earlier, MonoInstant now, std::chrono::seconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - earlier) >= span;
}

// Stops at the first recent entry, so the deque must stay ordered from oldest to newest.
void drop_older_than(std::deque<MonoInstant>& times, MonoInstant now, std::chrono::seconds window) {
  while (!times.empty() && at_least(times.front(), now, window)) times.pop_front();
}

}  // namespace

KeyDigest viewer_key_digest(std::span<const std::uint8_t> viewer_key) { return crypto::sha256(viewer_key); }

std::uint32_t LockStatus::retry_after_s() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // A remainder under one second, or a negative one, is reported as 1: 0.4 s truncates to 0 and is
  // raised, so a locked viewer is never told to wait 0 seconds.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, 1, UINT32_MAX));
}

std::size_t Lockout::DigestHash::operator()(const KeyDigest& d) const noexcept {
  // The digests are SHA-256 outputs: their bytes are already uniform.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

LockStatus Lockout::check(const KeyDigest& key, bool valid_grant, MonoInstant now) const {
  std::lock_guard lock(mu_);
  // The comparison is strict: a lock has ended at the very instant of lock_until.
  if (auto it = entries_.find(key); it != entries_.end() && it->second.lock_until && *it->second.lock_until > now) {
    return {LockStatus::Kind::LockedKey, *it->second.lock_until - now};
  }
  if (!valid_grant && host_lock_until_ && *host_lock_until_ > now) {
    return {LockStatus::Kind::LockedHost, *host_lock_until_ - now};
  }
  return {};
}

void Lockout::prune(MonoInstant now) {
  // Scans only when the table is full, so the usual failure does not pay for a walk over all
  // entries.
  if (entries_.size() < kMaxEntries) return;
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    const bool locked = e.lock_until && *e.lock_until > now;
    const bool stale = !e.last_seen || at_least(*e.last_seen, now, kKeyWindow);
    return !locked && stale;
  });
  if (entries_.size() < kMaxEntries) return;
  // Still full: forget the entry seen longest ago (never seen counts as oldest).
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Stopping at the first unseen entry also means that oldest has a last_seen whenever the
    // comparison below reads it.
    if (!it->second.last_seen) {
      oldest = it;
      break;
    }
    if (*it->second.last_seen < *oldest->second.last_seen) oldest = it;
  }
  entries_.erase(oldest);
}

FailureOutcome Lockout::record_failure(const KeyDigest& key, bool valid_grant, bool one_time_code, MonoInstant now) {
  std::lock_guard lock(mu_);
  return record_failure_locked(key, valid_grant, one_time_code, now);
}

FailureOutcome Lockout::record_failure_locked(const KeyDigest& key, bool valid_grant, bool one_time_code,
                                              MonoInstant now) {
  FailureOutcome outcome;

  // Must run before the entry is created: a new entry has no last_seen yet and would be the first
  // to be evicted.
  prune(now);
  Entry& e = entries_[key];
  e.last_seen = now;
  drop_older_than(e.failures, now, kKeyWindow);
  e.failures.push_back(now);
  if (e.failures.size() >= kKeyFailureLimit) {
    // Each lock lasts twice as long as the one before, up to kMaxLock: after a 60 s lock the
    // stored backoff is 120 s if the cap allows. The failures are cleared, so the next lock needs
    // a full new set.
    const MonoDuration d = e.backoff.count() == 0 ? MonoDuration(kFirstLock) : e.backoff;
    e.lock_until = now + d;
    e.failures.clear();
    e.backoff = std::min<MonoDuration>(2 * d, kMaxLock);
    outcome.lock = d;
  }

  if (!valid_grant) {
    drop_older_than(host_failures_, now, kHostWindow);
    host_failures_.push_back(now);
    // A running host-wide lock is not extended.
    if (host_failures_.size() >= kHostFailureLimit && (!host_lock_until_ || *host_lock_until_ <= now)) {
      host_lock_until_ = now + kHostLock;
    }
  }

  // This counter is shared by all keys, so guesses spread over several viewers still add up to a
  // revocation.
  if (one_time_code && ++one_time_failures_ >= kOneTimeCodeFailureLimit) {
    one_time_failures_ = 0;
    outcome.revoke_one_time_code = true;
  }
  return outcome;
}

// Clears the failures only; a running lock and the grown backoff stay.
void Lockout::reset(const KeyDigest& key, MonoInstant now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.failures.clear();
    it->second.last_seen = now;
  }
}

Admission Lockout::admit(const KeyDigest& key, bool valid_grant, bool one_time_code, MonoInstant now) {
  Admission admission;
  // The check and the count under one hold, so that no other attempt slips
  // in between them.
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second.lock_until && *it->second.lock_until > now) {
    admission.refused = {LockStatus::Kind::LockedKey, *it->second.lock_until - now};
    return admission;
  }
  if (!valid_grant && host_lock_until_ && *host_lock_until_ > now) {
    admission.refused = {LockStatus::Kind::LockedHost, *host_lock_until_ - now};
    return admission;
  }
  Attempt& attempt = admission.attempt;
  attempt.key = key;
  attempt.valid_grant = valid_grant;
  attempt.one_time_code = one_time_code;
  attempt.at = now;
  // Copied beforehand because a lock empties the list. The + 1 below stands for this attempt, so
  // the copy is made only when it could reach the limit.
  std::vector<MonoInstant> failures_before;
  if (auto it = entries_.find(key); it != entries_.end()) {
    attempt.backoff_before = it->second.backoff;
    attempt.lock_until_before = it->second.lock_until;
    if (it->second.failures.size() + 1 >= kKeyFailureLimit) {
      failures_before.assign(it->second.failures.begin(), it->second.failures.end());
    }
  }
  attempt.host_lock_until_before = host_lock_until_;
  admission.failure = record_failure_locked(key, valid_grant, one_time_code, now);
  attempt.lock = admission.failure.lock;
  if (attempt.lock) attempt.failures_before = std::move(failures_before);
  // Recording changes the host lock only when it starts one, so a difference means this attempt
  // started it.
  attempt.started_host_lock = host_lock_until_ != attempt.host_lock_until_before;
  return admission;
}

// Ignores a lock that the attempt itself caused by being counted in advance, so a correct secret
// can still be accepted on the attempt that reached the limit.
LockStatus Lockout::check(const Attempt& attempt, MonoInstant now) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(attempt.key); it != entries_.end() && it->second.lock_until &&
                                            *it->second.lock_until > now) {
    // A lock is recognised by its end time: an attempt at 100 s that set a 60 s lock owns one
    // ending at 160 s, while one ending at 170 s came from another attempt and refuses this one.
    const bool own = attempt.lock && *it->second.lock_until == attempt.at + *attempt.lock;
    if (!own) return {LockStatus::Kind::LockedKey, *it->second.lock_until - now};
  }
  if (!attempt.valid_grant && host_lock_until_ && *host_lock_until_ > now) {
    const bool own = attempt.started_host_lock && *host_lock_until_ == attempt.at + kHostLock;
    if (!own) return {LockStatus::Kind::LockedHost, *host_lock_until_ - now};
  }
  return {};
}

void Lockout::take_back_locked(const Attempt& attempt) {
  if (auto it = entries_.find(attempt.key); it != entries_.end()) {
    Entry& e = it->second;
    // Restores the earlier lock and backoff only while this attempt's lock is still in place; a
    // later one is left alone.
    if (attempt.lock && e.lock_until == attempt.at + *attempt.lock) {
      e.lock_until = attempt.lock_until_before;
      e.backoff = attempt.backoff_before;
      // The lock emptied the key's failures, this attempt's among them; the
      // others come back, ahead of any recorded since.
      e.failures.insert(e.failures.begin(), attempt.failures_before.begin(), attempt.failures_before.end());
    } else if (auto f = std::find(e.failures.begin(), e.failures.end(), attempt.at); f != e.failures.end()) {
      e.failures.erase(f);
    }
  }
  if (!attempt.valid_grant) {
    if (auto f = std::find(host_failures_.begin(), host_failures_.end(), attempt.at); f != host_failures_.end()) {
      host_failures_.erase(f);
    }
    if (attempt.started_host_lock && host_lock_until_ == attempt.at + kHostLock) {
      host_lock_until_ = attempt.host_lock_until_before;
    }
  }
  // The counter may have returned to 0 on reaching its limit, so it is checked before the
  // decrement.
  if (attempt.one_time_code && one_time_failures_ > 0) --one_time_failures_;
}

// Goes further than withdraw: besides undoing this attempt's count, it forgets the key's earlier
// failures.
void Lockout::succeeded(const Attempt& attempt, MonoInstant now) {
  std::lock_guard lock(mu_);
  take_back_locked(attempt);
  if (auto it = entries_.find(attempt.key); it != entries_.end()) {
    it->second.failures.clear();
    it->second.last_seen = now;
  }
}

void Lockout::withdraw(const Attempt& attempt) {
  std::lock_guard lock(mu_);
  take_back_locked(attempt);
}

std::size_t Lockout::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kova_trust
