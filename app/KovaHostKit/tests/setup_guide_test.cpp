// First-run setup progress, the password check and the permission presets.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

#include "kova/v1/auth.kova.hpp"
#include "kova_host_kit/password_check.hpp"
#include "kova_host_kit/permission_preset.hpp"
#include "kova_host_kit/setup_guide.hpp"

namespace kova_host_kit {
namespace {

using S = PasswordCheck::Strength;

TEST(PasswordCheck, StrengthByCharactersNotBytes) {
  const std::string flag = "\U0001F1EB\U0001F1F7";        // one character of two code points
  const std::string accented = "e\u0301";                 // one character, decomposed
  // The grades fit one point each for lower case, upper case, digits and other characters, plus
  // one at 12 and one at 16 characters: two points are weak, three fair, four strong. Abcdefg12
  // earns three, and the ! in Abcdefg12! adds the fourth. PassW0rd would earn three as well, but
  // the common list holds it at weak. Below 8 characters the grade is tooShort whatever the mix.
  const struct {
    std::string password;
    S strength;
  } cases[] = {
      {"Ab1!xyz", S::tooShort},
      {"abcdefghijkl", S::weak},                          // lower case and 12 characters: 2 points
      {"abcdefghijklmnop", S::fair},                      // and 16: 3 points
      {"Abcdefg12", S::fair},
      {"Abcdefg12!", S::strong},
      {"PassW0rd", S::weak},                              // on the common list, whatever the case
      {"QWERTYUIOP", S::weak},
      {"abababababab", S::weak},                          // two distinct characters
      {std::string(10, 'z'), S::weak},
      {flag + flag + flag + "aB1", S::tooShort},         // 6 characters, though 27 bytes
      {flag + flag + "abcdefG", S::fair},                 // flags are neither letter nor number
      {"\u0661\u0662\u0663abcdEF", S::fair},             // Arabic-Indic digits earn the number point
      {accented + accented + accented + "bcdeFG", S::weak},  // letters of two classes only
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordCheck::strength_of(c.password), c.strength) << c.password;
}

TEST(PasswordCheck, MatchingLengthAndAcceptance) {
  // Precomposed and decomposed forms are the same password.
  const PasswordCheck composed("caf\u00e9-Latte9!", "cafe\u0301-Latte9!");
  EXPECT_TRUE(composed.matches);
  EXPECT_TRUE(composed.is_acceptable());
  // Two empty fields are equal but do not count as a match.
  EXPECT_FALSE(PasswordCheck("", "").matches);
  EXPECT_FALSE(PasswordCheck("Abcdefg12!", "abcdefg12!").matches);  // case matters
  EXPECT_FALSE(PasswordCheck("Abc1!xy", "Abc1!xy").is_acceptable());  // too short
  std::string emoji_128;
  // Each round adds two characters, an emoji of 4 bytes and a decomposed letter of 3, so 64 rounds
  // make 128 characters in 448 bytes. The limit counts characters: 128 still fit, and the x below
  // makes 129.
  for (int i = 0; i < 64; ++i) emoji_128 += "\U0001F600e\u0301";
  EXPECT_FALSE(PasswordCheck(emoji_128, emoji_128).too_long);
  EXPECT_TRUE(PasswordCheck(emoji_128 + "x", emoji_128 + "x").too_long);
}

TEST(PermissionPreset, PresetsAndGroups) {
  using K = PermissionKind;
  // View alone belongs to no preset; viewOnly also includes audio, as the next line shows.
  EXPECT_FALSE(matching_preset(std::set{K::view}));
  EXPECT_EQ(matching_preset(std::set{K::audio, K::view}), PermissionPreset::viewOnly);
  EXPECT_EQ(matching_preset(permissions(PermissionPreset::everything)), PermissionPreset::everything);
  // The comparison is of vectors, so the order of the kinds counts too.
  EXPECT_EQ(enabled(permissions(PermissionPreset::control)), (std::vector{K::view, K::control, K::clipboard, K::audio}));
  std::size_t total = 0;
  for (auto g : kAllPermissionGroups) total += kinds(g).size();
  // Changes when a permission kind is added to a group or taken out of one.
  EXPECT_EQ(total, 11u);
}

TEST(SetupGuide, ProgressIsKeptAcrossLaunches) {
  const auto file = std::filesystem::path(::testing::TempDir()) / ("kova-setup-" + std::to_string(::getpid()) + ".ini");
  {
    QSettings store(QString::fromStdString(file.string()), QSettings::IniFormat);
    store.setValue("setup.step", 7);  // out of range
    SetupGuide guide(store);
    EXPECT_EQ(guide.step(), SetupGuide::Step::welcome);
    EXPECT_TRUE(guide.should_show_on_launch());
    // Already at the first step, so the guide stays there, and the write replaces the stray 7 with
    // 0.
    guide.go_back();
    EXPECT_EQ(store.value("setup.step").toInt(), 0);  // stored although unchanged
    guide.advance();
    guide.advance();
    EXPECT_EQ(guide.step(), SetupGuide::Step::permissions);
    guide.reopen();  // not finished: nothing
    EXPECT_EQ(guide.step(), SetupGuide::Step::permissions);
    // A dismissal holds for the number of open items it was made at: dismissed at 2, the card
    // comes back at 1. It is stored as open-2, as the second launch sees.
    guide.set_card_dismissed(2);
    EXPECT_FALSE(guide.should_show_card(2));
    EXPECT_TRUE(guide.should_show_card(1));
    // Stops the guide from opening at launch but keeps the step, which the next scope reads back.
    guide.postpone();
    EXPECT_FALSE(guide.should_show_on_launch());
  }
  {
    // A new store on the same file plays the next launch. The first one was destroyed with its
    // scope, which wrote its pending changes to the file.
    QSettings store(QString::fromStdString(file.string()), QSettings::IniFormat);
    SetupGuide guide(store);
    EXPECT_EQ(guide.step(), SetupGuide::Step::permissions);
    EXPECT_TRUE(guide.is_postponed());
    EXPECT_EQ(guide.card_dismissed(), "open-2");
    guide.finish();
    EXPECT_EQ(guide.step(), SetupGuide::Step::done);
    // Finished or not, the card follows the open items: one left shows it, none hides it.
    EXPECT_TRUE(guide.should_show_card(1));
    EXPECT_FALSE(guide.should_show_card(0));
    // Works now that the guide is done, and starts at access, not at welcome.
    guide.reopen();
    EXPECT_EQ(guide.step(), SetupGuide::Step::access);
    store.setValue("setup.step", -1);
  }
  QSettings store(QString::fromStdString(file.string()), QSettings::IniFormat);
  // The -1 stored above falls below the range and is treated like the 7 at the start.
  EXPECT_EQ(SetupGuide(store).step(), SetupGuide::Step::welcome);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kova_host_kit
