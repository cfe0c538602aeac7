#include "kova_host_kit/password_check.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <memory>
#include <string>
#include <unordered_set>

#include "kova_host_kit/secret_bytes.hpp"

namespace kova_host_kit {

namespace {

// Lower case, 8 to 10 characters, so that each passes the length rule and
// is caught by the list instead.
constexpr std::array<std::string_view, 14> kCommonPasswords = {
    "12345678", "123456789", "1234567890", "11111111", "qwertyuiop", "qwerty123", "asdfghjkl",
    "1q2w3e4r", "abcd1234",  "password1",  "passw0rd", "iloveyou1",  "welcome1",  "letmein1",
};
// Full lower-casing maps every code point to one or more, so a text of more
// code points than the longest entry (all ASCII) can never match.
constexpr int kLongestCommonPassword = 10;

struct CommonTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CommonPasswordSet = std::unordered_set<std::string, CommonTextHash, std::equal_to<>>;

const CommonPasswordSet& common_password_set() {
  static const CommonPasswordSet set = [] {
    CommonPasswordSet entries;
    for (std::string_view entry : kCommonPasswords) entries.emplace(entry);
    return entries;
  }();
  return set;
}

// One per thread: break iterators keep state between calls. None when the
// ICU data cannot be loaded; then each code point counts as a character.
icu::BreakIterator* grapheme_breaker() {
  thread_local const std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return breaker.get();
}

const icu::Normalizer2* nfc_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfd_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

icu::StringPiece string_piece(std::string_view s) { return {s.data(), static_cast<int32_t>(s.size())}; }

// Canonical equivalence: equal bytes are equal; two different texts that
// are both already in NFC are not; otherwise their NFD forms decide.
bool canonically_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const icu::Normalizer2* composed = nfc_normalizer();
  const icu::Normalizer2* decomposed = nfd_normalizer();
  if (composed == nullptr || decomposed == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  if (composed->isNormalizedUTF8(string_piece(a), status) && composed->isNormalizedUTF8(string_piece(b), status) &&
      U_SUCCESS(status)) {
    return false;
  }
  // Reserved up front (NFD grows UTF-8 at most threefold), so no
  // reallocation leaves an unwiped copy behind.
  std::string na;
  std::string nb;
  na.reserve(3 * a.size());
  nb.reserve(3 * b.size());
  icu::StringByteSink<std::string> sink_a(&na);
  icu::StringByteSink<std::string> sink_b(&nb);
  status = U_ZERO_ERROR;
  decomposed->normalizeUTF8(0, string_piece(a), sink_a, nullptr, status);
  decomposed->normalizeUTF8(0, string_piece(b), sink_b, nullptr, status);
  const bool equal = U_SUCCESS(status) && na == nb;
  wipe_memory(na.data(), na.size());
  wipe_memory(nb.data(), nb.size());
  return equal;
}

UChar32 next_code_point(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  const auto length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  auto at = static_cast<int32_t>(i);
  U8_NEXT(s.data(), at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

enum class CaseMapping { lower, upper };

// Whether the full case mapping leaves the text unchanged. Mapped one code
// point at a time: in the root locale only the final-sigma rule looks at
// context, and it only ever changes a capital sigma, which changes anyway.
bool mapping_keeps(std::string_view text, CaseMapping mapping) {
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_code_point(text, i);
    std::array<UChar, 2> in{};
    int32_t in_length = 0;
    U16_APPEND_UNSAFE(in.data(), in_length, c);  // c is a scalar value
    std::array<UChar, 8> out{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t out_length =
        mapping == CaseMapping::lower
            ? u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), in_length, "", &status)
            : u_strToUpper(out.data(), static_cast<int32_t>(out.size()), in.data(), in_length, "", &status);
    if (U_FAILURE(status) || out_length != in_length || u_memcmp(out.data(), in.data(), in_length) != 0) return false;
  }
  return true;
}

// The Unicode classes the score counts; a flag once found is not looked
// for again.
struct PasswordClasses {
  bool lower = false;
  bool upper = false;
  bool number = false;
  bool other = false;  // neither a letter nor a number

  bool all() const { return lower && upper && number && other; }

  void add(std::string_view character) {
    std::size_t i = 0;
    const UChar32 first = next_code_point(character, i);
    if (!number || !other) {
      const bool letter = u_hasBinaryProperty(first, UCHAR_ALPHABETIC);
      const bool numeric = u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
      number = number || numeric;
      other = other || (!letter && !numeric);
    }
    if (!lower) {
      lower = u_hasBinaryProperty(first, UCHAR_LOWERCASE) ||
              (mapping_keeps(character, CaseMapping::lower) && !mapping_keeps(character, CaseMapping::upper));
    }
    if (!upper) {
      upper = u_hasBinaryProperty(first, UCHAR_UPPERCASE) ||
              (mapping_keeps(character, CaseMapping::upper) && !mapping_keeps(character, CaseMapping::lower));
    }
  }
};

// One pass over the password's characters.
struct PasswordScan {
  int characters = 0;
  int distinct = 0;  // counted up to 3
  PasswordClasses classes;

  explicit PasswordScan(std::string_view text) {
    std::array<std::string_view, 2> seen;
    auto take = [&](std::string_view character) {
      ++characters;
      classes.add(character);
      if (distinct > 2) return;
      for (int k = 0; k < distinct; ++k) {
        if (canonically_equal(seen[static_cast<std::size_t>(k)], character)) return;
      }
      if (distinct < 2) seen[static_cast<std::size_t>(distinct)] = character;
      ++distinct;
    };
    // Past this point nothing more can change the result.
    auto settled = [&] { return characters > PasswordCheck::maximumLength && distinct > 2 && classes.all(); };

    icu::BreakIterator* breaker = grapheme_breaker();
    if (breaker == nullptr) {
      for (std::size_t i = 0; i < text.size() && !settled();) {
        const std::size_t start = i;
        next_code_point(text, i);
        take(text.substr(start, i - start));
      }
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    breaker->setText(&ut, status);
    if (U_SUCCESS(status)) {
      int32_t start = breaker->first();
      for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE && !settled();
           start = end, end = breaker->next()) {
        take(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
      }
    }
    utext_close(&ut);
  }
};

// Lower-cases with the full mapping into fixed buffers (wiped after use)
// and looks the result up; only short texts can match.
bool lowered_is_common(std::string_view text) {
  // Longer texts hold more code points than any entry, or ill-formed bytes
  // that read as U+FFFD, which no entry holds.
  if (text.size() > 4 * kLongestCommonPassword) return false;
  std::array<UChar, 4 * kLongestCommonPassword> wide{};
  std::array<UChar, 8 * kLongestCommonPassword> lowered{};
  std::array<char, 4 * kLongestCommonPassword> ascii{};
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  bool common = false;
  if (U_SUCCESS(status)) {
    const int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length, "", &status);
    // Every entry is ASCII: anything else rules a match out.
    bool plain = U_SUCCESS(status) && lowered_length <= static_cast<int32_t>(ascii.size());
    for (int32_t k = 0; plain && k < lowered_length; ++k) {
      if (lowered[static_cast<std::size_t>(k)] >= 0x80) plain = false;
      ascii[static_cast<std::size_t>(k)] = static_cast<char>(lowered[static_cast<std::size_t>(k)]);
    }
    common = plain &&
             common_password_set().contains(std::string_view(ascii.data(), static_cast<std::size_t>(lowered_length)));
  }
  wipe_memory(wide.data(), sizeof(wide));
  wipe_memory(lowered.data(), sizeof(lowered));
  wipe_memory(ascii.data(), sizeof(ascii));
  return common;
}

PasswordCheck::Strength rate_password(std::string_view password, const PasswordScan& scan) {
  using Strength = PasswordCheck::Strength;
  if (scan.characters < PasswordCheck::minimumLength) return Strength::tooShort;
  if (lowered_is_common(password)) return Strength::weak;
  if (scan.distinct <= 2) return Strength::weak;
  const int score = scan.classes.lower + scan.classes.upper + scan.classes.number + scan.classes.other +
                    (scan.characters >= 12) + (scan.characters >= 16);
  if (score <= 2) return Strength::weak;
  return score == 3 ? Strength::fair : Strength::strong;
}

}  // namespace

PasswordCheck::PasswordCheck(std::string_view password, std::string_view confirmation) {
  const PasswordScan scan(password);
  strength = rate_password(password, scan);
  matches = !password.empty() && canonically_equal(password, confirmation);
  tooLong = scan.characters > maximumLength;
}

PasswordCheck::Strength PasswordCheck::strength_of(std::string_view password) {
  return rate_password(password, PasswordScan(password));
}

std::span<const std::string_view> PasswordCheck::commonPasswords() { return kCommonPasswords; }

bool PasswordCheck::is_common(std::string_view text) { return lowered_is_common(text); }

}  // namespace kova_host_kit
