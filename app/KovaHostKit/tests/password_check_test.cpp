#include "kova_host_kit/password_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova_host_kit {
namespace {

using Strength = PasswordCheck::Strength;

std::string times(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Flags are two regional indicators each; the family is joined by ZWJs.
constexpr std::string_view kFlags8 =
    "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EF\U0001F1F5\U0001F1EC\U0001F1E7"
    "\U0001F1FA\U0001F1F8\U0001F1EE\U0001F1F9\U0001F1EA\U0001F1F8\U0001F1E8\U0001F1E6";
constexpr std::string_view kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
constexpr std::string_view kThumbDark = "\U0001F44D\U0001F3FF";
constexpr std::string_view kDecomposedE = "e\u0301";  // e + combining acute
constexpr std::string_view kZalgoA = "a\u0300\u0301\u0302\u0303\u0304\u0306\u0307\u0308\u030A\u0323\u0327";

TEST(PasswordCheck, StrengthFollowsTheRulesInOrder) {
  const struct {
    std::string password;
    Strength strength;
  } cases[] = {
      {"Abc12!x", Strength::tooShort},  // every class, one character short
      {"Abc12!xy", Strength::strong},
      {"zzzzzzzzzzzzzzzzzzzz", Strength::weak},
      {"A1A1A1A1A1A1A1A1", Strength::weak},  // would score 4 but has two distinct characters
      {"abcdefghijkl", Strength::weak},      // lower case, 12 characters: 2
      {"abcdefghijklmnop", Strength::fair},  // 16: 3
      {"Abcdef12g", Strength::fair},
      {"Abcdef12g!", Strength::strong},
      {"PASSw0rd", Strength::weak},  // on the list; its classes alone make it fair
      {"correct horse", Strength::fair},
      // Emoji: one character each, neither letter nor number.
      {std::string(kFlags8.substr(0, 7 * 8)), Strength::tooShort},
      {std::string(kFlags8), Strength::weak},
      {"Aa1" + std::string(kFlags8.substr(0, 5 * 8)), Strength::strong},
      {times(kFamily, 7), Strength::tooShort},
      {times(kThumbDark, 4) + times(kFamily, 4), Strength::weak},  // 8 characters, 2 distinct
      // Combining marks stay with their base letter.
      {times(kDecomposedE, 7), Strength::tooShort},
      {times(kZalgoA, 7), Strength::tooShort},
      {"Caf" + times(kDecomposedE, 3) + "12", Strength::fair},
      // The three spellings of a ring-A are one character: two distinct in all.
      {times("\u00C51A\u030A1\u212B1", 3), Strength::weak},
      // Mixed scripts: cases, letters and digits of other scripts count.
      {"\u041F\u0430\u0440\u043E\u043B\u044C\u0661\u0662\u0663!", Strength::strong},  // Cyrillic, Arabic-Indic
      {"\u65E5\u672C\u8A9E\u306E\u30D1\u30B9\u30EF\u30FC\u30C9", Strength::weak},     // letters without case
      {"Stra\u00DFe\u0663\u0663", Strength::fair},                                    // sharp s is lower case
      {"\u039A\u03C9\u03B4\u03B9\u03BA\u03CC\u03C2\u0391\u03C3\u03C6\u03B1\u03BB\u03B5\u03AF\u03B1\u03C2",
       Strength::strong},                                                    // Greek, 16 characters, both cases
      {"\uFF21\uFF42\uFF43\uFF44\uFF45\uFF11\uFF12\uFF13", Strength::fair},  // full-width
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordCheck::strength_of(c.password), c.strength) << c.password;
    EXPECT_EQ(PasswordCheck(c.password, c.password).strength, c.strength) << c.password;
  }
}

TEST(PasswordCheck, CommonPasswordsRateWeakInAnyCase) {
  for (std::string_view entry : PasswordCheck::commonPasswords()) {
    std::string upper(entry);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string title(entry);
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    for (const std::string& typed : {std::string(entry), upper, title}) {
      EXPECT_TRUE(PasswordCheck::is_common(typed)) << typed;
      EXPECT_EQ(PasswordCheck::strength_of(typed), Strength::weak) << typed;
    }
  }
  // Full lower-casing: the Kelvin sign becomes a plain k.
  EXPECT_TRUE(PasswordCheck::is_common("ASDFGHJ\u212AL"));
  EXPECT_FALSE(PasswordCheck::is_common("password12"));
  EXPECT_FALSE(PasswordCheck::is_common(" password1"));
}

TEST(PasswordCheck, ConfirmationMatchesUnderCanonicalEquivalenceOnly) {
  const struct {
    std::string_view password;
    std::string_view confirmation;
    bool matches;
  } cases[] = {
      {"", "", false},
      {"Caf\u00E9Cr\u00E8me1", "Cafe\u0301Cre\u0300me1", true},            // precomposed, decomposed
      {"\u1112\u1161\u11AB\uAD6D\uC5B4!!", "\uD55C\uAD6D\uC5B4!!", true},  // Hangul jamo, syllable
      {"\u212Bngstr\u00F6m", "\u00C5ngstro\u0308m", true},                 // sign and letter ring-A
      {"o\u0323\u031B tone1", "o\u031B\u0323 tone1", true},                // marks in canonical order
      {"Caf\u00E9Cr\u00E8me1", "caf\u00E9cr\u00E8me1", false},             // case matters
      {"hunter22 ", "hunter22", false},                                    // nothing trimmed
      {"\uFB01nesse!!", "finesse!!", false},                               // ligature: compatibility only
      {"secret-one", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordCheck(c.password, c.confirmation).matches, c.matches) << c.password << " / " << c.confirmation;
    EXPECT_EQ(PasswordCheck(c.confirmation, c.password).matches, c.matches && !c.confirmation.empty());
  }
}

TEST(PasswordCheck, LengthLimitsCountCharacters) {
  for (std::string_view character : {std::string_view("x"), kDecomposedE, kFamily, kFlags8.substr(0, 8)}) {
    const std::string at_limit = times(character, PasswordCheck::maximumLength);
    const std::string over = times(character, PasswordCheck::maximumLength + 1);
    EXPECT_FALSE(PasswordCheck(at_limit, at_limit).tooLong);
    EXPECT_TRUE(PasswordCheck(over, over).tooLong);
    EXPECT_FALSE(PasswordCheck(over, over).is_acceptable());
  }
}

TEST(PasswordCheck, AcceptanceNeedsLengthAndAMatchButNotStrength) {
  EXPECT_FALSE(PasswordCheck("Ab1!xyz", "Ab1!xyz").is_acceptable());  // 7 characters
  const PasswordCheck weak("aaaaaaaa", "aaaaaaaa");
  EXPECT_EQ(weak.strength, Strength::weak);
  EXPECT_TRUE(weak.is_acceptable());
  EXPECT_FALSE(PasswordCheck("Abcdef12g!", "Abcdef12g?").is_acceptable());
}

TEST(PasswordCheck, IllFormedBytesCountAsReplacementCharacters) {
  const std::string stray(8, '\x80');  // each reads as U+FFFD
  EXPECT_EQ(PasswordCheck::strength_of(stray), Strength::weak);
  EXPECT_EQ(PasswordCheck::strength_of("\xC3"), Strength::tooShort);
  const std::string long_stray(5000, '\xC3');
  EXPECT_TRUE(PasswordCheck(long_stray, long_stray).tooLong);
  EXPECT_FALSE(PasswordCheck::is_common(std::string(40, '\x80')));
}

}  // namespace
}  // namespace kova_host_kit
