// The approval prompt as a value: its kind, cleaned name and fingerprint,
// the answer window, the accept guard, the decision, and the stored
// starting permissions.
#include "kova_host_kit/approval_prompt.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using Purpose = kova::v1::SessionPurpose;
// kNowUs and kShown stand for the same instant on two clocks: 5000 s in the daemon's monotonic
// microseconds, and 100 s on the app's continuous clock. A prompt takes both, so that it can turn
// the daemon's expiry into a deadline on its own clock.
constexpr std::uint64_t kNowUs = 5'000'000'000;
constexpr platform::ContinuousTime kShown = 100s;

kova::v1::Permissions allow(std::initializer_list<PermissionKind> kinds) {
  kova::v1::Permissions p;
  for (auto k : kinds) set_flag(p, k, true);
  return p;
}

// By default the request expires 60 s after kNowUs. The repeated 'r' and 's' bytes and console
// epoch 9 are there to be recognised later, when the decision test checks that they are echoed
// back.
lv1::PendingApproval pending(kova::v1::Permissions maximum, std::uint64_t expires_us = kNowUs + 60'000'000,
                             bool permissions_only = false, Purpose purpose = Purpose::SESSION_PURPOSE_DESKTOP) {
  lv1::PendingApproval p;
  p.set_request(std::string(32, 'r'));
  p.mutable_session()->set_session(std::string(16, 's'));
  p.mutable_session()->set_purpose(purpose);
  p.set_maximum(std::move(maximum));
  p.set_console_epoch(9);
  p.set_expires_monotonic_us(expires_us);
  p.set_permissions_only(permissions_only);
  return p;
}

// Passing every kind as the stored defaults leaves the request's maximum as the only limit on a
// prompt's permissions.
std::set<PermissionKind> all_kinds() { return {kAllPermissionKinds.begin(), kAllPermissionKinds.end()}; }

// The window is the expiry minus now, used as it stands from 1 s to 120 s. A shorter positive one
// is raised, so 400 ms becomes 1 s. Zero, a past expiry or anything above 120 s gives 30 s instead
// of the nearest bound, so 120'001 ms gives 30 s and not 120 s.
TEST(ApprovalPrompt, AnswerWindowFollowsTheDaemonsExpiryWithinBounds) {
  const struct {
    std::int64_t expires_in_ms;
    std::chrono::milliseconds window;
  } cases[] = {{300'000, 30s}, {400, 1s}, {-5, 30s}, {0, 30s}, {90'000, 90s}, {120'000, 120s}, {120'001, 30s}, {1'000, 1s}};
  for (const auto& c : cases) {
    // The table is in milliseconds and the expiry in microseconds, hence the factor 1000. A
    // negative entry still works in unsigned arithmetic, because the sum wraps back: -5 ms gives
    // 4'999'995'000, just before kNowUs.
    const ApprovalPrompt prompt(pending(allow({PermissionKind::view}), kNowUs + c.expires_in_ms * 1000), kShown, kNowUs,
                                all_kinds());
    EXPECT_EQ(prompt.deadline, kShown + c.window) << c.expires_in_ms;
  }
}

// The accept range is half open: the first second after showing is excluded, its end is included,
// and the deadline itself is already too late. With a 10 s window that is from 101 s up to, but
// not including, 110 s on the continuous clock.
TEST(ApprovalPrompt, AcceptOnlyFromOneSecondUntilTheDeadline) {
  const ApprovalPrompt prompt(pending(allow({PermissionKind::view}), kNowUs + 10'000'000), kShown, kNowUs, all_kinds());
  EXPECT_FALSE(prompt.can_accept(kShown + 500ms));
  EXPECT_FALSE(prompt.can_accept(kShown + 1s - 1ns));
  EXPECT_TRUE(prompt.can_accept(kShown + 1s));
  EXPECT_TRUE(prompt.can_accept(kShown + 10s - 1ns));
  EXPECT_FALSE(prompt.can_accept(kShown + 10s));
  // Seconds left are rounded up, so 2.1 s shows as 3, and they stop at 0 after the deadline
  // instead of going negative.
  EXPECT_EQ(prompt.seconds_left(kShown + 10s - 2100ms), 3);
  EXPECT_EQ(prompt.seconds_left(kShown + 11s), 0);
}

// With permissions_only set, the microphone alone makes a call, while a wider or an empty set
// makes moreAccess. Otherwise the purpose decides, except that a companion session asking for the
// terminal counts as terminal. A purpose number without a case of its own, such as 77, falls back
// to connect.
TEST(ApprovalPrompt, KindFollowsPurposeAndWhatIsAsked) {
  using K = PermissionKind;
  using R = ApprovalPrompt::Request;
  const struct {
    kova::v1::Permissions maximum;
    bool permissions_only;
    Purpose purpose;
    R kind;
  } cases[] = {
      {allow({K::microphone}), true, Purpose::SESSION_PURPOSE_DESKTOP, R::call},
      {allow({K::microphone, K::view}), true, Purpose::SESSION_PURPOSE_DESKTOP, R::moreAccess},
      {allow({}), true, Purpose::SESSION_PURPOSE_DESKTOP, R::moreAccess},
      {allow({K::terminal}), false, Purpose::SESSION_PURPOSE_COMPANION, R::terminal},
      {allow({K::view}), false, Purpose::SESSION_PURPOSE_COMPANION, R::chat},
      {allow({K::view}), false, Purpose::SESSION_PURPOSE_TERMINAL, R::terminal},
      {allow({K::view}), false, Purpose::SESSION_PURPOSE_TUNNEL, R::connect},
      {allow({K::view}), false, static_cast<Purpose>(77), R::connect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApprovalPrompt(pending(c.maximum, kNowUs + 1, c.permissions_only, c.purpose), kShown, kNowUs, all_kinds())
                  .request(),
              c.kind);
  }
}

TEST(ApprovalPrompt, NamesAreCleanedByUserPerceivedCharacter) {
  // The direction override, the left-to-right mark and the bell character are dropped, while the
  // apostrophe and the space stay.
  EXPECT_EQ(ApprovalPrompt::clean_display_name("Eve\u202E's\u200E Mac\u0007"), "Eve's Mac");
  EXPECT_EQ(ApprovalPrompt::clean_display_name(std::string(55, 'a')), std::string(40, 'a'));
  // A family emoji (7 scalars) and a letter with two combining marks are one
  // character each: 40 of them are kept whole.
  std::string family, marked;
  for (int i = 0; i < 45; ++i) family += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Each marked letter is three code points and five bytes, so a limit counted in either unit
  // would cut the name well before 40 letters.
  for (int i = 0; i < 45; ++i) marked += "e\u0301\u0323";
  std::string family40, marked40;
  for (int i = 0; i < 40; ++i) marked40 += "e\u0301\u0323";
  EXPECT_EQ(ApprovalPrompt::clean_display_name(marked), marked40);
  // The joiners are format characters and go; the people stay, 40 of them.
  for (int i = 0; i < 14; ++i) family40 += "\U0001F468\U0001F469\U0001F467";
  // The limit applies after the joiners are gone, so each person counts as one character. Fourteen
  // families give 42 people of 4 bytes each, and the first 160 bytes are 40 of them.
  EXPECT_EQ(ApprovalPrompt::clean_display_name(family), family40.substr(0, 40 * 4));

  // The microphone alone with permissions_only makes this a call, and only then is the voice call
  // suffix taken off the device name. Once the flag is cleared, the same text is kept whole.
  lv1::PendingApproval call = pending(allow({PermissionKind::microphone}), kNowUs + 1, true);
  call.mutable_session()->set_viewer_name("Ana's iPad \u2014 voice call");
  EXPECT_EQ(ApprovalPrompt(call, kShown, kNowUs, all_kinds()).device_name(), "Ana's iPad");
  call.set_permissions_only(false);
  EXPECT_EQ(ApprovalPrompt(call, kShown, kNowUs, all_kinds()).device_name(), "Ana's iPad \u2014 voice call");

  // Fingerprint bytes become lowercase hex in groups of four digits. Five bytes leave a last group
  // of two, which is not padded.
  call.mutable_session()->set_viewer_fingerprint(std::string("\xAB\xCD\xEF\x01\x23", 5));
  EXPECT_EQ(ApprovalPrompt(call, kShown, kNowUs, all_kinds()).fingerprint_text(), "abcd ef01 23");
}

TEST(ApprovalPrompt, DecisionNeverGrantsBeyondTheMaximum) {
  using K = PermissionKind;
  // The stored defaults are files and view, and the request allows view and control. Only view is
  // in both, so control is offered but not switched on beforehand.
  ApprovalPrompt prompt(pending(allow({K::view, K::control})), kShown, kNowUs, {K::files, K::view});
  EXPECT_EQ(enabled(prompt.permissions), (std::vector{K::view}));  // defaults limited to the request
  prompt.permissions = allow({K::view, K::control, K::power, K::record});  // widened by hand
  prompt.remember = true;
  // The permissions field can be changed freely before this call, so decision() applies the
  // maximum again: power and record drop out here.
  const auto accept = prompt.decision(true, "boot");
  EXPECT_EQ(accept.daemon_boot_id(), "boot");
  EXPECT_EQ(accept.request(), std::string(32, 'r'));
  EXPECT_EQ(accept.session(), std::string(16, 's'));
  EXPECT_EQ(accept.console_epoch(), 9u);
  EXPECT_TRUE(accept.accept());
  EXPECT_EQ(enabled(accept.permissions()), (std::vector{K::view, K::control}));
  EXPECT_TRUE(accept.remember_user_scoped_device());

  // remember is still true at this point, yet a refusal must not carry it. The permissions are
  // left unset, which is not the same as an empty set.
  const auto decline = prompt.decision(false, "boot");
  EXPECT_FALSE(decline.accept());
  EXPECT_FALSE(decline.has_permissions());
  EXPECT_FALSE(decline.remember_user_scoped_device());
}

TEST(ApprovalDefaults, StoredSortedAndReadBackAbsentWhenMalformed) {
  // The process id in the name keeps test runs in parallel from sharing one settings file.
  const auto file = std::filesystem::path(::testing::TempDir()) / ("kova-defaults-" + std::to_string(::getpid()) + ".ini");
  using K = PermissionKind;
  {
    // The inner scope ends this store, which writes its values to the file before the second store
    // below opens it.
    QSettings store(QString::fromStdString(file.string()), QSettings::IniFormat);
    EXPECT_EQ(load_approval_defaults(store), all_kinds());  // absent
    store_approval_defaults(store, {K::view, K::control});
    EXPECT_EQ(store.value("approval.defaults").toStringList(), (QStringList{"control", "view"}));
    EXPECT_EQ(load_approval_defaults(store), (std::set{K::view, K::control}));
    // An entry that names no known kind is skipped and the others are kept, so one bad name does
    // not throw away the whole list.
    store.setValue("approval.defaults", QStringList{"files", "view", "screen"});
    EXPECT_EQ(load_approval_defaults(store), (std::set{K::files, K::view}));
    // An empty list is a real choice and reads back as no permissions, unlike an absent key, which
    // reads back as all of them.
    store_approval_defaults(store, {});
    EXPECT_EQ(load_approval_defaults(store), std::set<K>{});
    store.setValue("approval.defaults", 42);
    EXPECT_EQ(load_approval_defaults(store), all_kinds());
    store_approval_defaults(store, {K::record});
  }
  QSettings again(QString::fromStdString(file.string()), QSettings::IniFormat);
  // The INI format writes a list of one entry just like a plain text, so loading has to accept
  // that form as well as a list.
  EXPECT_EQ(load_approval_defaults(again), std::set{K::record});  // one entry survives the file
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kova_host_kit
