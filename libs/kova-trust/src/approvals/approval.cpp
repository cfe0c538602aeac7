/*
 * Turns text from a remote viewer into a label that can be shown in a prompt, and holds the fixed
 * texts and the timeout bounds of approvals. A label is decoded to code points, filtered, trimmed,
 * cut and encoded again, in that order. Nothing here keeps state between calls.
 */
#include "kova_trust/approvals/approval.hpp"

#include <algorithm>

namespace kova_trust::approval {

namespace {

// Counted in code points, not bytes: a cut label takes up to 40 * 4 bytes plus 3 for the ellipsis,
// 163 in all.
constexpr std::size_t kMaxLabelChars = 40;
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; a malformed sequence consumes one byte and
// reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, its payload bits and the smallest value that needs that
  // length. C3 A9 gives len 2 and cp 3, then (3 << 6) | 0x29 = U+00E9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Checked before the loop, so that s[i + k] stays inside the text when a sequence is cut off at
  // the end.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF would decode to 0x2F, below
  // min 0x80, so each of its two bytes becomes U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Controls and the marks that can reorder what is shown around the label.
bool is_removed(char32_t c) {
  // Removed characters leave no gap: "a", tab, "b" becomes "ab".
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view to_string(ApprovalOutcome::Kind kind) {
  switch (kind) {
    case ApprovalOutcome::Kind::Accepted: return "accepted";
    case ApprovalOutcome::Kind::Denied: return "denied";
    case ApprovalOutcome::Kind::NoOneThere: return "no one at the host";
    case ApprovalOutcome::Kind::TimedOut: return "approval timed out";
  }
  // A value outside the enum reads as a refusal, never as consent.
  return "denied";
}

std::string_view to_string(AnswerResult result) {
  switch (result) {
    case AnswerResult::Decided: return "decided";
    case AnswerResult::Withdrawn: return "approval_withdrawn";
    case AnswerResult::NotYours: return "not_your_prompt";
    case AnswerResult::TooEarly: return "approval_too_early";
  }
  return "approval_withdrawn";
}

kova_rt::Duration clamp_approval_timeout(std::uint32_t approval_timeout_s) {
  // 0 becomes 5 s, 30 stays 30 s and 600 becomes 120 s.
  return std::chrono::seconds(std::clamp<std::uint32_t>(approval_timeout_s, 5, 120));
}

ApprovalLimits ApprovalLimits::with_timeout_setting(std::uint32_t approval_timeout_s) {
  ApprovalLimits limits;
  limits.timeout = clamp_approval_timeout(approval_timeout_s);
  return limits;
}

std::string sanitize_label(std::string_view label) {
  std::u32string kept;
  kept.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    const char32_t c = next_code_point(label, i);
    if (!is_removed(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && is_white_space(kept[begin])) ++begin;
  while (end > begin && is_white_space(kept[end - 1])) --end;

  // Measured after trimming, so outer spaces don't use up the limit. 45 code points become the
  // first 40 and an ellipsis; exactly 40 stay whole.
  const bool cut = end - begin > kMaxLabelChars;
  if (cut) end = begin + kMaxLabelChars;
  std::string out;
  out.reserve((end - begin) * 4 + 3);
  for (std::size_t k = begin; k < end; ++k) append_utf8(out, kept[k]);
  if (cut) append_utf8(out, 0x2026);
  return out;
}

}  // namespace kova_trust::approval
