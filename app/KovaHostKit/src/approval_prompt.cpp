/*
 * Models one approval while the user decides on it: which permission switches are on, when it may
 * be accepted, how the viewer is named, and what decision message goes back. The constructor turns
 * on the defaults among the offered kinds and fixes the deadline; decision() later reads the
 * switches, again limited to the offered kinds. The two free functions at the end load and save
 * those defaults in QSettings.
 */
#include "kova_host_kit/approval_prompt.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include <QSettings>
#include <QStringList>

namespace kova_host_kit {

namespace {

namespace lv1 = kova::local::v1;
constexpr std::size_t kMaxNameCharacters = 40;
constexpr std::string_view kVoiceCallSuffix = " \u2014 voice call";
constexpr char kDefaultsKey[] = "approval.defaults";

// Control and format characters go, and with them the bidirectional marks, embeddings, overrides
// and isolates, which could reorder the text shown around a name.
bool dropped(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

ApprovalPrompt::ApprovalPrompt(lv1::PendingApproval p, platform::ContinuousTime shown, std::uint64_t now_us,
                               const std::set<PermissionKind>& defaults)
    : pending(std::move(p)), shown_at(shown) {
  // A default that this approval does not offer is skipped, not switched on.
  for (PermissionKind kind : offered_kinds()) {
    if (defaults.count(kind)) set_flag(permissions, kind, true);
  }
  // The expiry and now_us are on a different clock from shown_at, so only the time left between
  // them is carried over.
  deadline = shown_at + answer_window(pending.expires_monotonic_us(), now_us);
}

// A permissions-only approval is a call only if the microphone is the single kind offered; a
// second kind beside it makes it moreAccess.
ApprovalPrompt::Request ApprovalPrompt::request() const {
  const auto offered = offered_kinds();
  if (pending.permissions_only()) {
    return offered == std::vector{PermissionKind::microphone} ? Request::call : Request::moreAccess;
  }
  switch (pending.session().purpose()) {
    case kova::v1::SessionPurpose::SESSION_PURPOSE_TERMINAL:
      return Request::terminal;
    case kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION:
      return pending.maximum().terminal() ? Request::terminal : Request::chat;
    default:
      return Request::connect;
  }
}

std::string ApprovalPrompt::device_name() const {
  std::string_view name = pending.session().viewer_name();
  // The suffix goes before cleaning, because the length limit there could cut through it and leave
  // a piece that no longer matches.
  if (pending.permissions_only() && name.ends_with(kVoiceCallSuffix)) name.remove_suffix(kVoiceCallSuffix.size());
  return clean_display_name(name);
}

// Two bytes make a group of four digits: 1a, 2b, 3c becomes "1a2b 3c".
std::string ApprovalPrompt::fingerprint_text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : pending.session().viewer_fingerprint()) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i > 0) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

std::vector<PermissionKind> ApprovalPrompt::offered_kinds() const { return enabled(pending.maximum()); }

// The deadline itself is already too late, in step with seconds_left(), which gives 0 from that
// moment.
bool ApprovalPrompt::can_accept(platform::ContinuousTime at) const {
  return at - shown_at >= kAcceptDelay && at < deadline;
}

// Rounds up, so 1.2 s left reads as 2, and 0 appears only once the deadline is reached.
std::int64_t ApprovalPrompt::seconds_left(platform::ContinuousTime at) const {
  if (at >= deadline) return 0;
  return std::chrono::ceil<std::chrono::seconds>(deadline - at).count();
}

lv1::ApprovalDecision ApprovalPrompt::decision(bool accept, const std::string& boot_id) const {
  lv1::ApprovalDecision d;
  d.set_daemon_boot_id(boot_id);
  d.set_request(pending.request());
  d.set_session(pending.session().session());
  d.set_console_epoch(pending.console_epoch());
  d.set_accept(accept);
  if (accept) {
    kova::v1::Permissions granted;
    // Goes through the offered kinds, not the switches, so a flag outside the maximum is not
    // passed on. A refusal carries no permissions and no remember flag.
    for (PermissionKind kind : offered_kinds()) set_flag(granted, kind, flag(permissions, kind));
    d.set_permissions(std::move(granted));
    d.set_remember_user_scoped_device(remember);
  }
  return d;
}

std::string ApprovalPrompt::clean_display_name(std::string_view text) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    if (!dropped(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t end = kept.length();
  if (U_SUCCESS(status)) {
    chars->setText(kept);
    std::size_t count = 0;
    // Counts boundaries between user-perceived characters, so a letter and its combining marks
    // count as one and are not split. A shorter name keeps its full length, and so does a name for
    // which no iterator could be made.
    for (int32_t b = chars->next(); b != icu::BreakIterator::DONE; b = chars->next()) {
      if (++count == kMaxNameCharacters) {
        end = b;
        break;
      }
    }
  }
  std::string out;
  kept.tempSubString(0, end).toUTF8String(out);
  return out;
}

// An expiry that has passed, or lies beyond kLongestWindow, gives the fallback instead of being
// clamped; 400 ms left is raised to one second. The cap at INT64_MAX keeps the signed conversion
// from turning negative.
std::chrono::microseconds ApprovalPrompt::answer_window(std::uint64_t expires_us, std::uint64_t now_us) {
  if (expires_us <= now_us) return kFallbackWindow;
  const std::uint64_t remaining = std::min<std::uint64_t>(expires_us - now_us, INT64_MAX);
  const auto left = std::chrono::microseconds(static_cast<std::int64_t>(remaining));
  if (left > kLongestWindow) return kFallbackWindow;
  if (left <= std::chrono::seconds(1)) return std::chrono::seconds(1);
  return left;
}

std::set<PermissionKind> load_approval_defaults(const QSettings& store) {
  const QVariant stored = store.value(kDefaultsKey);
  std::set<PermissionKind> kinds;
  // A missing value, or one that is not a string list, turns on all kinds. In a stored list, names
  // that permission_kind() does not know are skipped.
  if (!stored.isValid() || stored.typeId() != QMetaType::QStringList) {
    kinds.insert(kAllPermissionKinds.begin(), kAllPermissionKinds.end());
    return kinds;
  }
  for (const QString& s : stored.toStringList()) {
    if (auto kind = permission_kind(s.toStdString())) kinds.insert(*kind);
  }
  return kinds;
}

void store_approval_defaults(QSettings& store, const std::set<PermissionKind>& kinds) {
  std::vector<std::string> raw;
  for (PermissionKind kind : kinds) raw.emplace_back(raw_value(kind));
  // Sorting by text makes the saved order independent of the order of the enum.
  std::sort(raw.begin(), raw.end());
  QStringList list;
  for (const auto& r : raw) list.push_back(QString::fromStdString(r));
  store.setValue(kDefaultsKey, list);
}

}  // namespace kova_host_kit
