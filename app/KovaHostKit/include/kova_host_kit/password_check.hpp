// Rates a typed host password and its confirmation on every keystroke. The
// sheets accept a password only when the check is acceptable; the strength
// only informs. Lengths count user-perceived characters (grapheme
// clusters): an accented letter or a flag counts once, however many code
// points make it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kova_host_kit {

struct PasswordCheck {
  enum class Strength : std::uint8_t { tooShort = 0, weak = 1, fair = 2, strong = 3 };

  static constexpr int minimumLength = 8;
  static constexpr int maximumLength = 128;

  // Both texts are UTF-8 (ill-formed bytes count as U+FFFD). Nothing is
  // kept: the check holds no copy of either text.
  PasswordCheck(std::string_view password, std::string_view confirmation);

  Strength strength = Strength::tooShort;
  // Not empty and canonically equivalent to the confirmation (a precomposed
  // and a decomposed accent compare equal; case matters; nothing trimmed).
  bool matches = false;
  // More than maximumLength characters.
  bool tooLong = false;

  bool is_acceptable() const { return strength != Strength::tooShort && matches && !tooLong; }

  static Strength strength_of(std::string_view password);
  // The deny-list: widely used passwords, in lower case, 8 to 10 characters
  // each, that rate weak whatever their classes.
  static std::span<const std::string_view> commonPasswords();
  // Whether `text`, lower-cased with the full Unicode mapping, is on the
  // deny-list (looked up in a hash set built once per process).
  static bool is_common(std::string_view text);

  friend bool operator==(const PasswordCheck&, const PasswordCheck&) = default;
};

}  // namespace kova_host_kit
