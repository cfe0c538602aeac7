#include "kova_host_kit/setup_guide.hpp"

#include <gtest/gtest.h>

#include <array>

#include "fake_defaults.hpp"

namespace kova_host_kit {
namespace {

using Step = SetupGuide::Step;

// Counts the announcements of one guide, by signal.
struct Announcements {
  int step = 0;
  int finished = 0;
  int postponed = 0;
  int access = 0;
  int password = 0;
  int card = 0;

  explicit Announcements(SetupGuide& g) {
    QObject::connect(&g, &SetupGuide::step_changed, [this] { ++step; });
    QObject::connect(&g, &SetupGuide::finished_changed, [this] { ++finished; });
    QObject::connect(&g, &SetupGuide::postponed_changed, [this] { ++postponed; });
    QObject::connect(&g, &SetupGuide::access_chosen_changed, [this] { ++access; });
    QObject::connect(&g, &SetupGuide::password_set_changed, [this] { ++password; });
    QObject::connect(&g, &SetupGuide::card_dismissed_changed, [this] { ++card; });
  }
};

TEST(SetupGuide, ProgressResumesInANewGuideOverTheSameStore) {
  fakes::FakeDefaults defaults;
  {
    SetupGuide guide(defaults);
    EXPECT_EQ(guide.step(), Step::welcome);
    EXPECT_TRUE(guide.should_show_on_launch());
    EXPECT_TRUE(guide.is_first_step());
    guide.advance();
    guide.advance();
    guide.mark_access_chosen();
    guide.postpone();
  }
  EXPECT_EQ(defaults.values.at("setup.step"), "2");

  SetupGuide again(defaults);
  EXPECT_EQ(again.step(), Step::permissions);
  EXPECT_TRUE(again.access_chosen());
  EXPECT_TRUE(again.is_postponed());
  EXPECT_FALSE(again.password_set());
  EXPECT_FALSE(again.is_finished());
  EXPECT_FALSE(again.should_show_on_launch());
  again.go_back();
  EXPECT_EQ(SetupGuide(defaults).step(), Step::access);
}

TEST(SetupGuide, AStoredStepOutsideItsRangeReadsAsAbsent) {
  const std::pair<const char*, Step> cases[] = {
      {"0", Step::welcome},   {"1", Step::access},   {"2", Step::permissions}, {"3", Step::done},
      {"-1", Step::welcome},  {"4", Step::welcome},  {"99", Step::welcome},    {"2147483648", Step::welcome},
      {"2.0", Step::welcome}, {" 2", Step::welcome}, {"two", Step::welcome},   {"", Step::welcome},
  };
  for (const auto& [stored, step] : cases) {
    fakes::FakeDefaults defaults;
    defaults.values["setup.step"] = stored;
    SetupGuide guide(defaults);
    EXPECT_EQ(guide.step(), step) << '"' << stored << '"';
    guide.advance();  // moving on from there works and replaces the bad value
    EXPECT_EQ(defaults.values.at("setup.step"), std::to_string(static_cast<int>(guide.step())));
  }
}

TEST(SetupGuide, StoredFlagsAndCardStateLoad) {
  fakes::FakeDefaults defaults;
  defaults.values = {{"setup.finished", "true"},
                     {"setup.postponed", "false"},
                     {"setup.passwordSet", "true"},
                     {"setup.cardDismissed", "finished-1"}};
  SetupGuide guide(defaults);
  EXPECT_TRUE(guide.is_finished());
  EXPECT_FALSE(guide.is_postponed());
  EXPECT_FALSE(guide.access_chosen());
  EXPECT_TRUE(guide.password_set());
  EXPECT_EQ(guide.card_dismissed(), "finished-1");
  EXPECT_FALSE(guide.should_show_card(1));
}

TEST(SetupGuide, MovesAtTheEndsStoreTheStepWithoutAnnouncing) {
  fakes::FakeDefaults defaults;
  SetupGuide guide(defaults);
  Announcements seen(guide);
  guide.go_back();
  EXPECT_EQ(guide.step(), Step::welcome);
  EXPECT_EQ(defaults.values.at("setup.step"), "0");
  EXPECT_EQ(seen.step, 0);

  for (int i = 0; i < 3; ++i) guide.advance();
  EXPECT_EQ(seen.step, 3);
  defaults.values.erase("setup.step");
  guide.advance();
  EXPECT_EQ(guide.step(), Step::done);
  EXPECT_EQ(defaults.values.at("setup.step"), "3");
  EXPECT_EQ(seen.step, 3);
  EXPECT_FALSE(guide.is_first_step());
}

TEST(SetupGuide, FinishingAndReopening) {
  fakes::FakeDefaults defaults;
  SetupGuide guide(defaults);
  Announcements seen(guide);

  guide.go_to(Step::done);
  guide.reopen();  // not finished: stays
  EXPECT_EQ(guide.step(), Step::done);

  guide.go_to(Step::permissions);
  guide.finish();
  EXPECT_TRUE(guide.is_finished());
  EXPECT_EQ(guide.step(), Step::done);
  EXPECT_EQ(defaults.values.at("setup.finished"), "true");
  EXPECT_FALSE(guide.should_show_on_launch());

  guide.go_to(Step::permissions);
  guide.reopen();  // finished but not at the last page: stays
  EXPECT_EQ(guide.step(), Step::permissions);
  guide.go_to(Step::done);
  guide.reopen();
  EXPECT_EQ(guide.step(), Step::access);
  EXPECT_EQ(SetupGuide(defaults).step(), Step::access);

  guide.finish();  // a second finish announces no change of the flag
  EXPECT_EQ(seen.finished, 1);
}

TEST(SetupGuide, FlagsOnlyTurnTrueAndAnnounceOnce) {
  fakes::FakeDefaults defaults;
  SetupGuide guide(defaults);
  Announcements seen(guide);
  for (int i = 0; i < 2; ++i) {
    guide.postpone();
    guide.mark_access_chosen();
    guide.mark_password_set();
  }
  EXPECT_EQ((std::array{seen.postponed, seen.access, seen.password, seen.finished}), (std::array{1, 1, 1, 0}));
  for (const char* key : {"setup.postponed", "setup.accessChosen", "setup.passwordSet"}) {
    EXPECT_EQ(defaults.values.at(key), "true") << key;
  }
  EXPECT_FALSE(defaults.values.contains("setup.finished"));
}

TEST(SetupGuide, ADismissedCardReturnsWhenItsStateChanges) {
  fakes::FakeDefaults defaults;
  SetupGuide guide(defaults);
  Announcements seen(guide);
  EXPECT_EQ(guide.card_state(2), "open-2");
  EXPECT_TRUE(guide.should_show_card(2));

  guide.set_card_dismissed(2);
  EXPECT_EQ(defaults.values.at("setup.cardDismissed"), "open-2");
  EXPECT_FALSE(guide.should_show_card(2));
  EXPECT_FALSE(SetupGuide(defaults).should_show_card(2));  // kept across launches
  EXPECT_TRUE(guide.should_show_card(1));                  // one permission granted

  guide.set_card_dismissed(1);
  EXPECT_FALSE(guide.should_show_card(1));
  guide.finish();
  EXPECT_EQ(guide.card_state(1), "finished-1");
  EXPECT_TRUE(guide.should_show_card(1));  // finished with one still missing

  guide.set_card_dismissed(0);
  guide.set_card_dismissed(0);
  EXPECT_EQ(seen.card, 3);
  for (int missing : {0, -1}) EXPECT_FALSE(guide.should_show_card(missing));
  fakes::FakeDefaults fresh;
  SetupGuide finished(fresh);
  finished.finish();
  EXPECT_FALSE(finished.should_show_card(0));  // never shown, even undismissed
}

}  // namespace
}  // namespace kova_host_kit
