// The permission checklist and the onboarding pages over a host model fed
// by a scripted local API.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QAnimationDriver>
#include <QtCore/QSettings>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <filesystem>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "fake_defaults.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/onboarding.hpp"
#include "kova_host_ui/onboarding_access.hpp"
#include "kova_host_ui/onboarding_add_to_list.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/tokens.hpp"
#include <QtCore/QDir>
#include "kova_host_ui/onboarding_checklist.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include <QtWidgets/QLineEdit>
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using CallCase = lv1::LocalRequest::CallCase;
using namespace std::chrono_literals;

// Every connection attempt fails, so the model cannot obtain a client by itself; the fixture hands
// it the scripted one through set_api.
QCoro::Task<HostModel::Connected> no_daemon() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

// can_request decides what the row's button does: true asks the daemon to show the request, false
// opens the settings pane instead.
lv1::OsPermissionStatus permission(lv1::OsPermission p, bool granted, bool can_request) {
  lv1::OsPermissionStatus s;
  s.set_permission(p);
  s.set_granted(granted);
  s.set_can_request_here(can_request);
  return s;
}

// Builds a model that counts as connected without a daemon: requests land in api_->requests,
// replies come from api_->answers, and time moves only through clock_.advance. Work started by a
// click or a timer runs on the event loop, so tests pump before they look at what was sent.
class OnboardingTest : public ::testing::Test {
 protected:
  OnboardingTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    // The file name is the same for all tests of one process, so values left by an earlier test
    // are dropped before the model reads the store.
    store_.clear();
    model_ = std::make_unique<HostModel>([] { return no_daemon(); }, authorizer_, store_, clock_, clock_);
    model_->set_api(api_);
    // Set by hand, since the fixture never starts the model.
    model_->set_connection(HostModel::Connection::connected());
  }
  ~OnboardingTest() override { std::filesystem::remove(file_); }

  // Counts since the list was last cleared, so a test either compares with an earlier count or
  // clears api_->requests first.
  int sent(CallCase c) const {
    return static_cast<int>(std::count_if(api_->requests.begin(), api_->requests.end(),
                                          [c](const lv1::LocalRequest& r) { return r.call_case() == c; }));
  }

  // Declared before store_ because members are initialised in declaration order and store_ opens
  // this path. The process id keeps test processes running side by side apart.
  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-onboarding-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  kova_host_kit::testing::ManualClock clock_;
  std::shared_ptr<kova_host_kit::testing::FakeAdminAuthorizer> authorizer_ =
      std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>();
  std::shared_ptr<kova_host_kit::testing::FakeLocalAPI> api_ = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  // Declared last so that it is destroyed first, while the store and the clock it was given still
  // exist.
  std::unique_ptr<HostModel> model_;
};

TEST_F(OnboardingTest, ChecklistRowsPollAndTurnOn) {
  std::vector<QString> panes;
  PermissionChecklist list(*model_, true, [&](const QString& url) { panes.push_back(url); });
  // Until the model has been given permissions there are no rows to show, only the waiting label.
  EXPECT_FALSE(list.waiting_label()->isHidden());

  // Given as microphone, screen, accessibility; the rows come out as screen, accessibility,
  // microphone, so the order is the checklist's own and not the daemon's.
  model_->set_os_permissions({permission(lv1::OsPermission::OS_PERMISSION_MICROPHONE, false, false),
                              permission(lv1::OsPermission::OS_PERMISSION_SCREEN, true, false),
                              permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false, true)});
  ASSERT_EQ(list.rows().size(), 3u);
  EXPECT_TRUE(list.waiting_label()->isHidden());
  EXPECT_NE(list.rows()[0]->granted_mark(), nullptr);   // screen first, granted
  EXPECT_FALSE(list.rows()[0]->shows_optional());
  EXPECT_TRUE(list.rows()[2]->shows_optional());       // microphone

  // Microphone cannot be asked for here: its pane is opened.
  list.rows()[2]->turn_on_button()->click();
  kova_host_kit::testing::pump();
  EXPECT_EQ(panes, std::vector<QString>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"});
  // Accessibility is asked of the daemon, which shows the request: no pane.
  lv1::LocalResponse shown;
  shown.mutable_mutation();
  api_->answers.push_back(shown);
  list.rows()[1]->turn_on_button()->click();
  kova_host_kit::testing::pump();
  EXPECT_EQ(sent(CallCase::kRequestOsPermission), 1);
  // Still the one address from the microphone click, so the accessibility click added none.
  EXPECT_EQ(panes.size(), 1u);

  // An unset permission and a number outside the enum both give no address, so callers must handle
  // the empty result.
  EXPECT_FALSE(privacy_settings_url(lv1::OsPermission::OS_PERMISSION_UNSPECIFIED));
  EXPECT_FALSE(privacy_settings_url(static_cast<lv1::OsPermission>(42)));
}

TEST_F(OnboardingTest, ChecklistPollsEveryFiveSecondsOnlyWhileShown) {
  PermissionChecklist list(*model_, false);
  // The checks below are relative to this count, so requests sent while the list was being built
  // do not matter.
  const int before = sent(CallCase::kGetSnapshot);
  list.show();
  kova_host_kit::testing::pump();
  // The first poll goes out on showing, without waiting for the interval to pass.
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 1);
  clock_.advance(4999ms);
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 1);
  // 4999 + 1 = 5000 ms after the first poll, which is exactly when the second is due.
  clock_.advance(1ms);
  kova_host_kit::testing::pump();
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 2);
  list.hide();
  // A timer still running would have come due twelve times in this minute.
  clock_.advance(60s);
  EXPECT_EQ(sent(CallCase::kGetSnapshot), before + 2);
}

// Opened, the disclosure is still its arrow and text, with no button panel
// behind it; the reveal button keeps its text on one line when the help is
// narrow.
TEST(AddToListHelpTest, OpenedDisclosureHasNoPanelAndRevealStaysOnOneLine) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* help = new AddToListHelp(QStringLiteral("/nonexistent.app"), [](const QString&) {}, true, &window);
  layout->addWidget(help);
  window.resize(360, 300);
  window.show();
  // Reads one column of pixels, two in from the disclosure's right edge, from top to bottom. A
  // panel painted behind the text would reach this column and change it, so equal columns before
  // and after opening mean that no panel appeared.
  const auto edge = [&] {
    const QImage shown = help->disclosure()->grab().toImage();
    QList<QRgb> column;
    for (int y = 0; y < shown.height(); ++y) column << shown.pixel(shown.width() - 2, y);
    return column;
  };
  const QList<QRgb> closed = edge();
  help->set_expanded(true);
  EXPECT_EQ(edge(), closed);
  window.resize(200, 300);
  // The resize reaches the layout through events, so they are processed before the button's width
  // is read.
  QCoreApplication::processEvents();
  // A button at least as wide as its size hint has room for its whole text on one line, even in
  // the 200 pixel window.
  EXPECT_GE(help->reveal_button()->width(), help->reveal_button()->sizeHint().width());
}

TEST(AddToListHelpTest, StartsCollapsedRevealsTheInnerBundleWhenPresentAndLoopsItsPhases) {
  const QString bundle = QString::fromStdString(::testing::TempDir()) +
                         QStringLiteral("/kova-bundle-%1.app").arg(::getpid());
  // An inner bundle left behind under the same name would change what the first click reveals.
  QDir(bundle).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(bundle));
  std::vector<QString> revealed;
  AddToListHelp help(bundle, [&](const QString& p) { revealed.push_back(p); });
  EXPECT_FALSE(help.expanded());
  EXPECT_EQ(help.disclosure()->text(), "Orvane Kova Host isn’t in the list?");
  // The label in the subheadline font and the secondary ink, in either appearance.
  EXPECT_EQ(help.disclosure()->font().pointSizeF(), kova_design::Font::kovaSubheadline().pointSizeF());
  EXPECT_EQ(help.disclosure()->palette().color(QPalette::ButtonText),
            kova_design::Color::kovaInk2.resolve(kova_design::Appearance::light));
  // The label has to take the new ink as soon as the value is set: no events are processed before
  // the next check.
  kova_design::setEnvironmentValue(&help, kova_design::EnvironmentKey::darkAppearance, true);
  EXPECT_EQ(help.disclosure()->palette().color(QPalette::ButtonText),
            kova_design::Color::kovaInk2.resolve(kova_design::Appearance::dark));
  help.set_expanded(true);
  // The inner bundle does not exist yet, so this click falls back to the outer one. The same help
  // object reveals the inner one after the folder is made, which shows that the path is chosen at
  // each click and not when the help is built.
  help.reveal_button()->click();
  const QString inner = bundle + "/Contents/Helpers/Orvane Kova Host.app";
  ASSERT_TRUE(QDir().mkpath(inner));
  help.reveal_button()->click();
  EXPECT_EQ(revealed, (std::vector<QString>{bundle, inner}));
  QDir(bundle).removeRecursively();

  using P = AddToListAnimation::Phase;
  // The flag is reduced motion. With it off, four steps walk start, lift, drop, on and back to
  // start, so five phases are recorded with the first.
  AddToListAnimation moving(false);
  std::vector<P> seen{moving.phase()};
  for (int i = 0; i < 4; ++i) {
    moving.advance_phase();
    seen.push_back(moving.phase());
  }
  EXPECT_EQ(seen, (std::vector<P>{P::start, P::lift, P::drop, P::on, P::start}));
  AddToListAnimation still(true);
  still.advance_phase();
  EXPECT_EQ(still.phase(), P::on);  // reduced motion: the finished picture, still
}

TEST(ConfettiBurstTest, PiecesRingOutwardsAndReducedMotionShowsNone) {
  // Piece 0 of 14 lies at angle 0, so its whole distance of 96 falls on x and none on y. Piece 7
  // is 7/14 of a turn further, where the cosine is -1, and its shorter distance of 78 gives x =
  // -78.
  const auto first = ConfettiBurst::piece(0, 14);
  EXPECT_EQ(first.size, QSizeF(5, 10));
  EXPECT_NEAR(first.offset.x(), 96, 1e-9);
  EXPECT_NEAR(first.offset.y(), 0, 1e-9);
  EXPECT_TRUE(first.success);
  const auto quarter = ConfettiBurst::piece(7, 14);  // half way round, odd: short and near
  EXPECT_EQ(quarter.size, QSizeF(5, 6));
  EXPECT_NEAR(quarter.offset.x(), -78, 1e-9);
  EXPECT_FALSE(quarter.success);
  EXPECT_TRUE(ConfettiBurst::piece(3, 14).success);

  // The second argument is reduced motion. Showing the widget starts the burst, except when that
  // flag is set: then there is no burst and no piece is held.
  ConfettiBurst moving(14, false);
  moving.show();
  EXPECT_TRUE(moving.burst());
  EXPECT_EQ(moving.shown_pieces(), 14);
  ConfettiBurst still(14, true);
  still.show();
  EXPECT_FALSE(still.burst());
  EXPECT_EQ(still.shown_pieces(), 0);
}

// Animation time that moves only when the test says so.
class SteppedAnimationDriver final : public QAnimationDriver {
 public:
  qint64 now = 0;
  qint64 elapsed() const override { return now; }
  void step_to(qint64 ms) {
    // The time is set before advance(), because the animations updated by that call read it
    // through elapsed().
    now = ms;
    advance();
  }
};

// Counts the paint events of the object it is installed on.
class PaintCounter final : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false passes the event on, so the watched widget still paints as usual.
    return false;
  }
};

TEST(ConfettiBurstTest, TheBurstEndsOnceFadedAndNothingWakesItAgain) {
  SteppedAnimationDriver driver;
  // Installed before the confetti is made, so that its animation follows the stepped time from its
  // first frame.
  driver.install();
  {
    // The inner block destroys the page and its animation before the driver is uninstalled and
    // goes out of scope.
    QWidget page;
    page.resize(240, 200);
    auto* confetti = new ConfettiBurst(14, false, &page);
    PaintCounter counter;
    confetti->installEventFilter(&counter);
    page.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(confetti->animating());
    // Steps of 16 ms, about one frame at 60 Hz; 75 of them land exactly on 1200 ms, by which time
    // the burst must have ended.
    for (qint64 ms = 0; ms <= 1200; ms += 16) {
      driver.step_to(ms);
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(confetti->animating());
    // Paints during the burst are expected, so the count restarts and covers only the time after
    // it.
    counter.paints = 0;
    // Goes on from the time already reached, as animation time should not run backwards. A timer
    // or animation left running would cause a repaint in these 4.8 seconds.
    for (qint64 ms = 1200; ms <= 6000; ms += 100) {
      driver.step_to(ms);
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(counter.paints, 0);
    // Shown again, it plays once more.
    page.hide();
    page.show();
    EXPECT_TRUE(confetti->animating());
  }
  driver.uninstall();
}

// The table fixes which condition wins. A save in progress refuses even with the daemon away, as
// in the last row. Otherwise the password check counts only when the daemon is connected, the mode
// admits by password and no earlier password is kept; then it must be strong enough, match and not
// be too long.
TEST(AccessStepTest, CanContinueTable) {
  using S = kova_host_kit::PasswordCheck::Strength;
  // The results are filled in by hand, so the table does not depend on how strength is measured.
  // Each variant below differs from the good check in one field.
  kova_host_kit::PasswordCheck good("", "");
  good.strength = S::fair;
  good.matches = true;
  auto weak_short = good;
  weak_short.strength = S::tooShort;
  auto mismatch = good;
  mismatch.matches = false;
  auto too_long = good;
  too_long.tooLong = true;
  struct Case {
    bool connected, admits, keeps, saving;
    kova_host_kit::PasswordCheck check;
    bool expected;
  };
  for (const auto& c : {
           Case{true, true, false, false, good, true},
           Case{true, true, false, true, good, false},
           Case{true, true, false, false, weak_short, false},
           Case{true, true, false, false, mismatch, false},
           Case{true, true, false, false, too_long, false},
           Case{true, true, true, false, weak_short, true},    // keeps the password set before
           Case{true, false, false, false, weak_short, true},  // approval only: no password
           Case{false, true, false, false, weak_short, true},  // daemon away: moves on
           Case{false, false, false, true, good, false},
       }) {
    EXPECT_EQ(AccessStep::can_continue(c.connected, c.admits, c.keeps, c.saving, c.check), c.expected)
        << c.connected << c.admits << c.keeps << c.saving;
  }
}

// Adds a setup guide over in-memory defaults and the view that follows it. A test writes defaults_
// before calling open(), because the guide is built from them there.
class OnboardingViewTest : public OnboardingTest {
 protected:
  std::unique_ptr<OnboardingView> open() {
    // Replaces the guide of an earlier call. A view refers to its guide, so the earlier view has
    // to be gone before open() is called again.
    guide_ = std::make_unique<kova_host_kit::SetupGuide>(defaults_);
    auto view = std::make_unique<OnboardingView>(*model_, *guide_, [this] { ++closed_; });
    view->show();
    return view;
  }
  kova_host_kit::fakes::FakeDefaults defaults_;
  std::unique_ptr<kova_host_kit::SetupGuide> guide_;
  // Totals the calls of the view's close callback over the whole test; opening another view does
  // not reset it.
  int closed_ = 0;
};

TEST_F(OnboardingViewTest, ResumesAtTheStoredPageAndReadsAWrongValueAsAbsent) {
  // Only numbers of existing pages count: 7 and -1 are out of range and "two" is no number, so all
  // three start at page 0, the one page here without a back button.
  for (const auto& [stored, expected] : std::vector<std::pair<std::string, int>>{
           {"2", 2}, {"1", 1}, {"7", 0}, {"two", 0}, {"-1", 0}}) {
    defaults_.values["setup.step"] = stored;
    auto view = open();
    EXPECT_EQ(view->dots()->current(), expected) << stored;
    EXPECT_EQ(view->current_frame()->back_button() == nullptr, expected == 0) << stored;
  }
}

TEST_F(OnboardingViewTest, LaterPostponesAndDoneFinishesThenReopensAtAccess) {
  auto view = open();
  view->current_frame()->primary_button()->click();  // Get started
  EXPECT_EQ(guide_->step(), kova_host_kit::SetupGuide::Step::access);
  // The step is stored as soon as it changes, as its number in text, which is the form the resume
  // test reads back.
  EXPECT_EQ(defaults_.values["setup.step"], "1");
  view->current_frame()->later_button()->click();
  EXPECT_TRUE(guide_->is_postponed());
  EXPECT_EQ(closed_, 1);

  guide_->go_to(kova_host_kit::SetupGuide::Step::done);
  // The guide was moved directly and not through a button, so the view gets a turn of the event
  // loop to change its page.
  kova_host_kit::testing::pump();
  EXPECT_EQ(view->current_frame()->later_button(), nullptr);
  view->current_frame()->primary_button()->click();  // Done
  EXPECT_TRUE(guide_->is_finished());
  // One call from the later button and one from here: finishing closes the window as well.
  EXPECT_EQ(closed_, 2);

  // open() replaces the guide that this view refers to, so the view is dropped first.
  view.reset();
  auto again = open();
  // The defaults still say finished, so the new guide opens at page 1 and skips the welcome; with
  // setup done, the later button only closes.
  EXPECT_EQ(again->dots()->current(), 1);
  EXPECT_EQ(again->current_frame()->later_button()->text(), "Close");
}

TEST_F(OnboardingViewTest, PermissionsContinueWaitsForTheRequiredOnes) {
  defaults_.values["setup.step"] = "2";
  // Accessibility alone is not enough while the screen permission is missing. The microphone is
  // not in the list at all, and its absence does not hold the button back later.
  model_->set_os_permissions({permission(lv1::OsPermission::OS_PERMISSION_SCREEN, false, false),
                              permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, true, false)});
  auto view = open();
  EXPECT_FALSE(view->current_frame()->primary_button()->isEnabled());
  model_->set_os_permissions({permission(lv1::OsPermission::OS_PERMISSION_SCREEN, true, false),
                              permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, true, false)});
  // No events are processed since the change, so the button must follow the model directly.
  EXPECT_TRUE(view->current_frame()->primary_button()->isEnabled());
}

// The first card is shown selected in every case, whatever mode the daemon reports. Continuing
// must not save that mere default over the daemon's mode; only a tap makes it a choice, even a tap
// on the card already selected.
TEST_F(OnboardingViewTest, AccessContinueSavesOnlyWhatChanged) {
  struct Case {
    lv1::AccessMode daemon;
    // Only its presence matters: a tap always selects the approval mode, whatever the number.
    std::optional<int> tap;
    int expected_updates;
  };
  // A fresh daemon (unspecified) or a managed one is left alone unless a card was tapped.
  for (const auto& c : {Case{lv1::AccessMode::ACCESS_MODE_UNSPECIFIED, std::nullopt, 0},
                        Case{lv1::AccessMode::ACCESS_MODE_ORG_ONLY, std::nullopt, 0},
                        Case{lv1::AccessMode::ACCESS_MODE_ORG_ONLY, 0, 1},
                        Case{lv1::AccessMode::ACCESS_MODE_APPROVAL, std::nullopt, 0}}) {
    // Cleared for each case, so that the update count below belongs to this case alone.
    api_->requests.clear();
    defaults_.values.clear();
    defaults_.values["setup.step"] = "1";
    lv1::PublicSettings settings;
    settings.set_access_mode(c.daemon);
    model_->set_settings(settings);
    auto view = open();
    auto* step = qobject_cast<AccessStep*>(view->current_page());
    ASSERT_NE(step, nullptr);
    EXPECT_TRUE(step->card(0)->selected());
    if (c.tap) step->select(lv1::AccessMode::ACCESS_MODE_APPROVAL);
    lv1::LocalResponse challenge;
    challenge.mutable_admin_challenge()->set_nonce("n");
    lv1::LocalResponse capability;
    capability.mutable_admin_capability()->set_token("t");
    // The two replies an administrator proof needs, in the order they are asked for: first the
    // challenge, then the capability.
    api_->answers = {challenge, capability};
    step->continue_tapped();
    // Continuing may have to wait for replies, so the loop runs until the guide has moved on,
    // which marks the end of the save.
    kova_host_kit::testing::run_until([&] { return guide_->step() == kova_host_kit::SetupGuide::Step::permissions; });
    EXPECT_EQ(sent(CallCase::kUpdateSettings), c.expected_updates) << static_cast<int>(c.daemon);
    EXPECT_TRUE(guide_->access_chosen());
    // Replies that a case did not use must not reach the next one.
    api_->answers.clear();
  }
}

TEST_F(OnboardingViewTest, APasswordModeSendsTheTypedPasswordThenWipesIt) {
  defaults_.values["setup.step"] = "1";
  auto view = open();
  auto* step = qobject_cast<AccessStep*>(view->current_page());
  ASSERT_NE(step, nullptr);
  step->select(lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  // This mode admits by password and none has been set before, so the empty fields block the
  // button.
  EXPECT_FALSE(step->can_continue());
  step->fields()->password()->setText("correct horse 9!");
  step->fields()->confirmation()->setText("correct horse 9!");
  EXPECT_TRUE(step->can_continue());
  // QString shares its buffer between copies, so this one points at the same characters as the
  // field. Wiping them in place therefore shows up here, while merely clearing the field would
  // leave this copy readable.
  const QString held = step->fields()->password()->text();
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("n");
  lv1::LocalResponse capability;
  capability.mutable_admin_capability()->set_token("t");
  lv1::LocalResponse done;
  done.mutable_mutation();
  // Two changes are sent, the secret and the settings, and each takes its own challenge,
  // capability and closing reply: 2 x 3 = 6 answers.
  api_->answers = {challenge, capability, done, challenge, capability, done};
  step->continue_tapped();
  kova_host_kit::testing::run_until([&] { return guide_->step() == kova_host_kit::SetupGuide::Step::permissions; });
  EXPECT_EQ(sent(CallCase::kWriteSecret), 1);
  EXPECT_EQ(sent(CallCase::kUpdateSettings), 1);
  EXPECT_TRUE(guide_->password_set());
  // The 16 characters are still there but all zero, so the shared buffer was overwritten and not
  // just released.
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](QChar ch) { return ch.unicode() == 0; }));
}

TEST_F(OnboardingViewTest, TheWelcomePageIsCentredWithItsTitleBelowTheMascot) {
  auto view = open();
  // A smaller, a taller and a narrower window, since the title may wrap differently at each width.
  for (const QSize size : {QSize(560, 520), QSize(640, 720), QSize(420, 520)}) {
    view->resize(size);
    kova_host_kit::testing::pump();
    auto* mascot = view->findChild<QWidget*>("welcome.mascot");
    auto* title = view->findChild<QLabel*>("welcome.title");
    ASSERT_NE(mascot, nullptr);
    ASSERT_NE(title, nullptr);
    // Both rectangles are mapped to this common ancestor, as positions taken from different
    // parents cannot be compared.
    auto* page = title->parentWidget()->parentWidget();  // the page's scrolled holder
    const QRect m(mascot->mapTo(page, QPoint()), mascot->size());
    const QRect t(title->mapTo(page, QPoint()), title->size());
    // The title lies below the mascot and is tall enough for its lines.
    EXPECT_GE(t.top(), m.bottom()) << size.width();
    // heightForWidth gives the height of the wrapped text at this width; a smaller label would cut
    // off its last lines.
    EXPECT_GE(t.height(), title->heightForWidth(t.width())) << size.width();
    // The two sit in the middle of the page's height, not at its top.
    const int above = m.top(), below = page->height() - t.bottom();
    // A difference of 40 puts the pair 20 pixels off centre: 100 above and 140 below would still
    // pass.
    EXPECT_LE(std::abs(above - below), 40) << above << " above, " << below << " below";
  }
}

// The done page shows the ID as the large badge with its copy button.
TEST_F(OnboardingViewTest, DonePageShowsTheProminentKovaIDBadge) {
  lv1::DeviceStatus status;
  status.set_kova_id("123456789");
  model_->set_status(status);
  auto view = open();
  guide_->go_to(kova_host_kit::SetupGuide::Step::done);
  kova_host_kit::testing::pump();
  auto* badge = view->findChild<QWidget*>("kovaIDBadge");
  ASSERT_NE(badge, nullptr);
  auto* id = badge->findChild<QLabel*>("kovaIDBadge.id");
  ASSERT_NE(id, nullptr);
  // The nine digits are shown in groups of three, although the status carries them without spaces.
  EXPECT_EQ(id->text(), "123 456 789");
  EXPECT_GT(id->font().pointSizeF(), kova_design::Font::kovaTitle3MonoMedium().pointSizeF());
  EXPECT_NE(badge->findChild<QAbstractButton*>("kovaIDBadge.copy"), nullptr);
}

// The mascot stands in the middle of the confetti's burst.
TEST_F(OnboardingViewTest, DonePageCentresTheMascotOnTheConfetti) {
  auto view = open();
  guide_->go_to(kova_host_kit::SetupGuide::Step::done);
  kova_host_kit::testing::pump();
  auto* mascot = view->findChild<QWidget*>("done.mascot");
  auto* confetti = view->findChild<ConfettiBurst*>();
  ASSERT_TRUE(mascot && confetti);
  // geometry() is relative to the parent, so the centres below can be compared only because the
  // parent is shared.
  EXPECT_EQ(mascot->parentWidget(), confetti->parentWidget());
  EXPECT_EQ(mascot->geometry().center(), confetti->geometry().center());
  // Tall enough for the top and the bottom of the bounce, inside the burst.
  EXPECT_EQ(mascot->height(), 120 + 2 * kova_design::MascotView::bobRoom(kova_design::Mascot::celebrating));
  EXPECT_TRUE(confetti->geometry().contains(mascot->geometry()));
}

// Reduce motion set for the window: the done page's confetti holds nothing
// and the permission step's help stands still; turned off while shown, the
// help moves again, and turned on mid-burst the confetti goes.
TEST_F(OnboardingViewTest, ReduceMotionStillsTheConfettiAndTheListHelp) {
  auto view = open();
  // Set before the done page is reached, so the burst never starts, instead of being stopped on
  // the way.
  kova_design::setEnvironmentValue(view.get(), kova_design::EnvironmentKey::reduceMotion, true);
  guide_->go_to(kova_host_kit::SetupGuide::Step::done);
  kova_host_kit::testing::pump();
  auto* confetti = view->findChild<ConfettiBurst*>();
  ASSERT_NE(confetti, nullptr);
  EXPECT_FALSE(confetti->burst());
  EXPECT_EQ(confetti->shown_pieces(), 0);

  guide_->go_to(kova_host_kit::SetupGuide::Step::permissions);
  kova_host_kit::testing::pump();
  auto* help = view->findChild<AddToListAnimation*>();
  ASSERT_NE(help, nullptr);
  using P = AddToListAnimation::Phase;
  // Under reduced motion the help rests on its last phase, and advancing it changes nothing.
  EXPECT_EQ(help->phase(), P::on);
  help->advance_phase();
  EXPECT_EQ(help->phase(), P::on);
  kova_design::setEnvironmentValue(view.get(), kova_design::EnvironmentKey::reduceMotion, false);
  // Motion allowed again restarts the loop from its first phase instead of going on from the still
  // picture.
  EXPECT_EQ(help->phase(), P::start);
  help->advance_phase();
  EXPECT_EQ(help->phase(), P::lift);

  guide_->go_to(kova_host_kit::SetupGuide::Step::done);
  kova_host_kit::testing::pump();
  // Looked up again, so that no pointer is carried over from the first visit to this page.
  confetti = view->findChild<ConfettiBurst*>();
  ASSERT_NE(confetti, nullptr);
  EXPECT_EQ(confetti->shown_pieces(), 14);
  // This time the burst is already running, so the value has to stop it and drop its pieces at
  // once.
  kova_design::setEnvironmentValue(view.get(), kova_design::EnvironmentKey::reduceMotion, true);
  EXPECT_FALSE(confetti->animating());
  EXPECT_EQ(confetti->shown_pieces(), 0);
}

// Renders each page to an image file and checks only that the file could be written; the pictures
// are not compared with anything.
TEST_F(OnboardingViewTest, PicturesOfEveryPage) {
  // One row of each kind for the picture: granted, to be asked of the daemon, and to be turned on
  // in the settings pane.
  model_->set_os_permissions({permission(lv1::OsPermission::OS_PERMISSION_SCREEN, true, false),
                              permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false, true),
                              permission(lv1::OsPermission::OS_PERMISSION_MICROPHONE, false, false)});
  lv1::DeviceStatus status;
  status.set_kova_id("123456789");
  model_->set_status(status);
  auto view = open();
  for (int step = 0; step < OnboardingView::kPageCount; ++step) {
    // The page index is cast straight to the step, so the steps have to be numbered from 0 without
    // gaps.
    guide_->go_to(static_cast<kova_host_kit::SetupGuide::Step>(step));
    kova_host_kit::testing::pump();
    // The macro must be a string literal, since it is joined to the file name at compile time. The
    // directory has to exist already, as save() does not create it.
    const QString path = QStringLiteral(KOVA_PICTURES_DIR "/onboarding-%1.png").arg(step);
    EXPECT_TRUE(view->grab().save(path)) << path.toStdString();
  }
}

}  // namespace
}  // namespace kova_host_ui
