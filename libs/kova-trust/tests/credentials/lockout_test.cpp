#include "kova_trust/credentials/lockout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kova_trust {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr MonoInstant at(std::chrono::nanoseconds since_start) { return MonoInstant{} + std::chrono::hours(1000) + since_start; }

KeyDigest key(std::uint8_t n) {
  const std::vector<std::uint8_t> viewer_key{n, 1, 2, 3};
  return viewer_key_digest(viewer_key);
}

TEST(Lockout, FifthFailureLocksThenBackoffDoubles) {
  Lockout l;
  const KeyDigest k = key(1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(l.record_failure(k, false, false, at(seconds(i))).lock);
  }
  EXPECT_FALSE(l.check(k, false, at(seconds(4))).locked());
  const auto fifth = l.record_failure(k, false, false, at(seconds(4)));
  ASSERT_TRUE(fifth.lock);
  EXPECT_EQ(*fifth.lock, seconds(300));
  const LockStatus s = l.check(k, false, at(seconds(4)));
  EXPECT_EQ(s.kind, LockStatus::Kind::LockedKey);
  EXPECT_EQ(s.retry_after_s(), 300u);
  EXPECT_EQ(l.check(k, false, at(seconds(303) + milliseconds(500))).retry_after_s(), 1u);
  EXPECT_FALSE(l.check(k, false, at(seconds(304))).locked());

  // Each further lock doubles, up to an hour.
  const seconds expected[] = {seconds(600), seconds(1200), seconds(2400), seconds(3600), seconds(3600)};
  seconds t(10'000);
  for (seconds want : expected) {
    std::optional<MonoDuration> lock;
    for (int i = 0; i < 5; ++i) lock = l.record_failure(k, true, false, at(t + seconds(i))).lock;
    ASSERT_TRUE(lock);
    EXPECT_EQ(*lock, want);
    t += seconds(10'000);
  }
}

TEST(Lockout, WindowIsTenMinutesInWholeSeconds) {
  Lockout l;
  const KeyDigest k = key(2);
  // Failures 600 s apart never lock.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(l.record_failure(k, true, false, at(seconds(600 * i))).lock);

  // 599.9 s after the first failure it still counts.
  Lockout w;
  w.record_failure(k, true, false, at(seconds(0)));
  for (int i = 1; i < 4; ++i) w.record_failure(k, true, false, at(seconds(i)));
  EXPECT_TRUE(w.record_failure(k, true, false, at(milliseconds(599'900))).lock);
}

TEST(Lockout, ResetForgetsFailuresButKeepsBackoff) {
  Lockout l;
  const KeyDigest k = key(3);
  for (int i = 0; i < 4; ++i) l.record_failure(k, true, false, at(seconds(i)));
  l.reset(k, at(seconds(5)));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.record_failure(k, true, false, at(seconds(10 + i))).lock);
  EXPECT_EQ(l.record_failure(k, true, false, at(seconds(20))).lock, MonoDuration(seconds(300)));
  // A success after the lock does not shorten the next one.
  l.reset(k, at(seconds(400)));
  std::optional<MonoDuration> lock;
  for (int i = 0; i < 5; ++i) lock = l.record_failure(k, true, false, at(seconds(500 + i))).lock;
  EXPECT_EQ(lock, MonoDuration(seconds(600)));
  // Resetting an unknown key creates nothing.
  l.reset(key(99), at(seconds(600)));
  EXPECT_EQ(l.entry_count(), 1u);
}

TEST(Lockout, HostWideLockSparesGrantHolders) {
  Lockout l;
  // Twenty grantless failures from different keys within an hour.
  for (std::uint8_t i = 0; i < 19; ++i) l.record_failure(key(i), false, false, at(seconds(i * 100)));
  EXPECT_FALSE(l.check(key(200), false, at(seconds(1900))).locked());
  // The twentieth is itself only a wrong secret (no per-key lock), but locks the host.
  EXPECT_FALSE(l.record_failure(key(19), false, false, at(seconds(1900))).lock);
  const LockStatus host = l.check(key(200), false, at(seconds(1900)));
  EXPECT_EQ(host.kind, LockStatus::Kind::LockedHost);
  EXPECT_EQ(host.retry_after_s(), 3600u);
  EXPECT_FALSE(l.check(key(200), true, at(seconds(1900))).locked());
  // A running host lock is not extended by further failures.
  l.record_failure(key(50), false, false, at(seconds(2000)));
  EXPECT_EQ(l.check(key(200), false, at(seconds(2000))).retry_after_s(), 3500u);
  EXPECT_FALSE(l.check(key(200), false, at(seconds(5500))).locked());

  // Failures of grant holders do not count towards it.
  Lockout g;
  for (std::uint8_t i = 0; i < 40; ++i) g.record_failure(key(i), true, false, at(seconds(i)));
  EXPECT_FALSE(g.check(key(200), false, at(seconds(50))).locked());
}

TEST(Lockout, EveryThirdOneTimeCodeFailureRevokes) {
  Lockout l;
  const bool expected[] = {false, false, true, false, false, true};
  for (int i = 0; i < 6; ++i) {
    // Different viewers share the counter; other failures do not move it.
    l.record_failure(key(static_cast<std::uint8_t>(100 + i)), true, false, at(seconds(i)));
    EXPECT_EQ(l.record_failure(key(static_cast<std::uint8_t>(i)), true, true, at(seconds(i))).revoke_one_time_code,
              expected[i])
        << i;
  }
}

// Attempts counted when they are answered: what a success or an unanswered
// attempt takes back, and what stays.
TEST(Lockout, AdmittedAttemptsAreTakenBackOnlyBySuccessOrWithdrawal) {
  // A success takes back its host-wide failure: twenty right logins of
  // grantless viewers in an hour lock nobody out.
  Lockout l;
  for (int i = 0; i < 25; ++i) {
    const Admission a = l.admit(key(static_cast<std::uint8_t>(i)), false, false, at(seconds(i)));
    ASSERT_FALSE(a.refused.locked()) << i;
    l.succeeded(a.attempt, at(seconds(i)));
  }
  EXPECT_FALSE(l.check(key(200), false, at(seconds(30))).locked());

  // Unanswered attempts (a malformed KE1) count for nothing.
  for (int i = 0; i < 10; ++i) l.withdraw(l.admit(key(1), false, false, at(seconds(40))).attempt);
  EXPECT_FALSE(l.check(key(1), false, at(seconds(40))).locked());

  // One-time codes: a success gives its count back, so two failures and a
  // success leave the code in place; the third failure revokes it.
  Lockout otc;
  EXPECT_FALSE(otc.admit(key(1), false, true, at(seconds(0))).failure.revoke_one_time_code);
  EXPECT_FALSE(otc.admit(key(2), false, true, at(seconds(1))).failure.revoke_one_time_code);
  const Admission right = otc.admit(key(3), false, true, at(seconds(2)));
  EXPECT_TRUE(right.failure.revoke_one_time_code);  // counted before its KE3 is known
  Lockout otc2;
  otc2.admit(key(1), false, true, at(seconds(0)));
  otc2.succeeded(otc2.admit(key(2), false, true, at(seconds(1))).attempt, at(seconds(1)));
  EXPECT_FALSE(otc2.admit(key(3), false, true, at(seconds(2))).failure.revoke_one_time_code);
  EXPECT_TRUE(otc2.admit(key(4), false, true, at(seconds(3))).failure.revoke_one_time_code);

  // A lock another attempt started holds against an attempt admitted before it.
  Lockout keyed;
  const Admission early = keyed.admit(key(9), false, false, at(seconds(0)));
  for (int i = 0; i < 4; ++i) keyed.admit(key(9), false, false, at(seconds(1)));
  EXPECT_EQ(keyed.check(early.attempt, at(seconds(2))).kind, LockStatus::Kind::LockedKey);
  EXPECT_EQ(keyed.admit(key(9), false, false, at(seconds(2))).refused.kind, LockStatus::Kind::LockedKey);
}

TEST(Lockout, FullTablePrunesStaleEntriesOrTheOldest) {
  auto wide_key = [](std::uint32_t n) {
    const std::vector<std::uint8_t> k{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 7};
    return viewer_key_digest(k);
  };
  {
    // Nothing is stale (all within 600 s): the one entry seen longest ago makes room.
    Lockout l;
    for (std::uint32_t i = 0; i < Lockout::kMaxEntries; ++i) {
      l.record_failure(wide_key(i), true, false, at(seconds(1 + i / 8)));
    }
    EXPECT_EQ(l.entry_count(), Lockout::kMaxEntries);
    l.record_failure(wide_key(70'000), true, false, at(seconds(513)));
    EXPECT_EQ(l.entry_count(), Lockout::kMaxEntries);
  }
  {
    // Stale entries go; a locked one stays even when it was last seen long ago.
    Lockout l;
    const KeyDigest locked = wide_key(70'001);
    for (int i = 0; i < 5; ++i) l.record_failure(locked, true, false, at(seconds(300)));  // locked until 600
    for (int i = 0; i < 5; ++i) l.record_failure(locked, true, false, at(seconds(600)));  // locked until 1200
    for (std::uint32_t i = 1; i < Lockout::kMaxEntries; ++i) l.record_failure(wide_key(i), true, false, at(seconds(0)));
    EXPECT_EQ(l.entry_count(), Lockout::kMaxEntries);
    l.record_failure(wide_key(70'002), true, false, at(seconds(1199)));
    EXPECT_EQ(l.entry_count(), 2u);
    EXPECT_EQ(l.check(locked, true, at(seconds(1199))).kind, LockStatus::Kind::LockedKey);
  }
}

}  // namespace
}  // namespace kova_trust
