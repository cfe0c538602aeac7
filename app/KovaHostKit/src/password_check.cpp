/*
 * Rates a new password and tells whether its confirmation matches. Lengths are counted in
 * user-visible characters, not bytes or code points, by splitting the text with ICU. The
 * constructor runs the rating first, then the length limit, then the comparison.
 */
#include "kova_host_kit/password_check.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kova_host_kit {

namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// The password's characters, each as its run of UTF-16 units.
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
  // The pieces may alias the buffer of text, so text must stay alive and unchanged while they are
  // in use. Empty text gives an empty list.
  std::vector<icu::UnicodeString> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return out;
  it->setText(text);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(text.tempSubStringBetween(start, end));
  }
  return out;
}

std::size_t count_characters(const icu::UnicodeString& text) { return characters(text).size(); }

// Entries must be lower case, because strength_of looks up the lowered password.
const std::unordered_set<std::string>& common_passwords() {
  static const std::unordered_set<std::string> list = {
      "12345678", "123456789", "1234567890", "11111111",  "qwertyuiop", "asdfghjkl", "abcdefgh",
      "abc12345", "qwerty123", "password1",  "passw0rd",  "iloveyou1",  "letmein1",  "welcome1",
  };
  return list;
}

// A character without the property still counts when it is its own lower case and has a different
// upper case. Digits and caseless letters fail both tests.
bool is_lower(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_LOWERCASE) || (u_tolower(c) == c && u_toupper(c) != c);
}
bool is_upper(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_UPPERCASE) || (u_toupper(c) == c && u_tolower(c) != c);
}
// Wider than 0 to 9: characters such as ½ also have a numeric type.
bool is_number(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

}  // namespace

PasswordCheck::PasswordCheck(std::string_view password, std::string_view confirmation)
    : strength(strength_of(password)), matches(false), too_long(false) {
  const icu::UnicodeString p = from_utf8(password);
  too_long = count_characters(p) > kMaximumLength;
  // Two empty fields are not a match; matches stays false.
  if (password.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    matches = password == confirmation;
    return;
  }
  // Normalizing lets an é typed as one code point equal an e followed by a combining accent. If
  // ICU has no normalizer, the raw bytes are compared instead.
  const icu::UnicodeString a = nfc->normalize(p, status);
  const icu::UnicodeString b = nfc->normalize(from_utf8(confirmation), status);
  matches = U_SUCCESS(status) && a == b;
}

PasswordCheck::Strength PasswordCheck::strength_of(std::string_view password) {
  const icu::UnicodeString text = from_utf8(password);
  const auto chars = characters(text);
  if (chars.size() < kMinimumLength) return Strength::tooShort;
  // Lowered in a copy, since chars may still point into text.
  icu::UnicodeString lowered = text;
  lowered.toLower(icu::Locale::getRoot());
  std::string lowered_utf8;
  lowered.toUTF8String(lowered_utf8);
  if (common_passwords().count(lowered_utf8)) return Strength::weak;
  std::set<icu::UnicodeString> distinct(chars.begin(), chars.end());
  // Repeating one or two characters, as in "abababab", is weak whatever the length.
  if (distinct.size() <= 2) return Strength::weak;
  bool lower = false, upper = false, number = false, other = false;
  for (const auto& ch : chars) {
    // Only the first code point of a character is classed, so a combining accent does not count as
    // a symbol.
    const UChar32 c = ch.char32At(0);
    lower = lower || is_lower(c);
    upper = upper || is_upper(c);
    const bool num = is_number(c);
    number = number || num;
    other = other || (!num && !u_isUAlphabetic(c));
  }
  // One point per class present, one at 12 characters and another at 16. Sixteen lower-case
  // letters score 1 + 1 + 1 = 3, fair; twelve characters mixing both cases and digits score 4,
  // strong.
  const int score = int{lower} + int{upper} + int{number} + int{other} + int{chars.size() >= 12} + int{chars.size() >= 16};
  if (score <= 2) return Strength::weak;
  if (score == 3) return Strength::fair;
  return Strength::strong;
}

}  // namespace kova_host_kit
