// Rates a host password and its confirmation as the person types them. All
// lengths count user-perceived characters (extended grapheme clusters).
#pragma once

#include <cstddef>
#include <string_view>

namespace kova_host_kit {

struct PasswordCheck {
  enum class Strength { tooShort = 0, weak = 1, fair = 2, strong = 3 };
  static constexpr std::size_t kMinimumLength = 8;
  static constexpr std::size_t kMaximumLength = 128;

  PasswordCheck(std::string_view password, std::string_view confirmation);

  Strength strength;
  bool matches;  // not empty, and canonically equal to the confirmation
  bool too_long;

  bool is_acceptable() const { return strength != Strength::tooShort && matches && !too_long; }
  static Strength strength_of(std::string_view password);

  friend bool operator==(const PasswordCheck&, const PasswordCheck&) = default;
};

}  // namespace kova_host_kit
