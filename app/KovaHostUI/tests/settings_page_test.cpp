// The settings page, its sheets and the preset picker on the offscreen
// platform, over a host model fed by a scripted local API.
#include "kova_host_ui/settings_page.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtCore/QSettings>
#include <QtGui/QPointingDevice>
#include <QtGui/QKeyEvent>
#include <QtGui/QShortcut>
#include <QtGui/QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>
#include <filesystem>

#include "fake_defaults.hpp"
#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/onboarding_access.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_host_ui/uninstall_sheet.hpp"
#include "kova_design/buttons.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using kova_host_kit::PermissionKind;
using kova_host_kit::PermissionPreset;
using kova_host_kit::testing::FakeAdminAuthorizer;
using kova_host_kit::testing::FakeLocalAPI;
using CallCase = lv1::LocalRequest::CallCase;
using namespace std::chrono_literals;

// A coroutine that finishes with an unavailable error, so a model that calls it gets no
// connection. The tests put the fake API into the model by hand through connect_daemon().
QCoro::Task<HostModel::Connected> never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

// A pointer whose presses come from the X server's XTEST device, as the
// agent's injected input does.
const QPointingDevice* injected_mouse() {
  // Made once and kept until the process ends, so each caller gets the same device and an event
  // can hold the bare pointer. It reports one point and three buttons, as a plain mouse does.
  static auto* device = new QPointingDevice(QStringLiteral("Virtual core XTEST pointer"), 4242,
                                            QInputDevice::DeviceType::Mouse, QPointingDevice::PointerType::Generic,
                                            QInputDevice::Capability::Position, 1, 3);
  return device;
}

// Sends a press and a release at the widget's centre, straight to the widget. With no device given
// they come from the primary pointing device, which stands for the person's own mouse. sendEvent()
// returns after the handlers have run, so a test can check the direct effects on the next line.
void click(QWidget* w, const QPointingDevice* device = nullptr) {
  const QPointF at = QRectF(w->rect()).center();
  const QPointF global = w->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                    device != nullptr ? device : QPointingDevice::primaryPointingDevice());
  // After the release no button is held any more, hence NoButton here where the press lists the
  // left one.
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                      device != nullptr ? device : QPointingDevice::primaryPointingDevice());
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// Delivers the key to this widget whether or not it has the focus. Qt passes a key press the
// widget leaves unaccepted on to its parents, up to the window.
void key(QWidget* w, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// Command-S as the page's shortcut receives it.
void save_shortcut(QWidget* page) {
  for (auto* s : page->findChildren<QShortcut*>()) {
    // Emits the signal directly, so even a disabled shortcut would fire. The page's own handler
    // has to decide whether a save may start.
    if (s->key() == QKeySequence(QKeySequence::Save)) QMetaObject::invokeMethod(s, "activated");
  }
}

// The settings most tests start from. Two viewers leave room to step both up and down, and 90 s is
// no multiple of the 300 s idle step, so a step that adds (390) can be told from one that rounds
// (300).
lv1::PublicSettings daemon_settings() {
  lv1::PublicSettings s;
  s.set_access_mode(lv1::AccessMode::ACCESS_MODE_APPROVAL);
  s.set_max_viewers(2);
  s.set_idle_timeout_s(90);
  s.set_low_cpu(false);
  s.set_telemetry_enabled(true);
  s.set_listen_port(7070);  // never edited, never sent
  return s;
}

// Holds everything a page needs and builds the page itself only on request. Members are
// initialised in the order they are declared, so the file path comes before the store, and the
// store, clock and authorizer come before the model that is built from them.
class SettingsPageTest : public ::testing::Test {
 protected:
  // The locale is pinned because tests compare English texts. The store is cleared in case an
  // earlier process with the same id left its file behind.
  SettingsPageTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    store_.clear();
    model_ = std::make_unique<HostModel>([] { return never_connects(); }, authorizer_, store_, clock_, clock_);
    guide_ = std::make_unique<kova_host_kit::SetupGuide>(defaults_);
  }
  // The page goes first, while the model, the guide and the actions it was built from still exist.
  ~SettingsPageTest() override {
    page_.reset();
    std::filesystem::remove(file_);
  }

  // Puts the model in the connected state by hand: first the API, then the connection, then the
  // settings. No request goes out for this, and tests that expect api_->requests to be empty rely
  // on that.
  void connect_daemon(const lv1::PublicSettings& settings = daemon_settings()) {
    model_->set_api(api_);
    model_->set_connection(HostModel::Connection::connected());
    model_->set_settings(settings);
  }
  // Built on the first call, so a test can fill the model and actions_ beforehand. It is shown at
  // once because isVisible() is false for every child of a hidden window.
  SettingsPage& page() {
    if (!page_) {
      page_ = std::make_unique<SettingsPage>(*model_, *guide_, actions_);
      page_->resize(640, 900);
      page_->show();
    }
    return *page_;
  }
  // The daemon's answers to one protected change and the reload after it.
  // The administrator's challenge and capability, answered before the change.
  void script_admin() {
    // Queued in the order the exchange needs them: the challenge with its nonce first, then the
    // capability with its token. A test adds the answer to the protected request after these two.
    lv1::LocalResponse challenge;
    challenge.mutable_admin_challenge()->set_nonce("nonce");
    api_->answers.push_back(challenge);
    lv1::LocalResponse capability;
    capability.mutable_admin_capability()->set_token("token");
    api_->answers.push_back(capability);
  }
  // Queues four answers: challenge, capability, the result of the change and the snapshot of the
  // reload. The restart flag decides which note the page shows, and the saved settings become the
  // new draft, so a test must pass the values it expects to see afterwards.
  void script_grant(bool restart, const lv1::PublicSettings& saved) {
    script_admin();
    lv1::LocalResponse done;
    done.mutable_mutation()->set_requires_service_restart(restart);
    api_->answers.push_back(done);
    lv1::LocalResponse snapshot;
    *snapshot.mutable_snapshot()->mutable_settings() = saved;
    api_->answers.push_back(snapshot);
  }
  // Copies out the requests of one kind in the order they were sent, so the result stays valid
  // when more requests follow.
  std::vector<lv1::LocalRequest> sent(CallCase c) const {
    std::vector<lv1::LocalRequest> out;
    for (auto& r : api_->requests) {
      if (r.call_case() == c) out.push_back(r);
    }
    return out;
  }

  // The process id keeps test processes that run side by side from sharing one settings file.
  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-settings-page-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  kova_host_kit::testing::ManualClock clock_;
  // Shared with the model, so a test can count the prompts and queue results after the model was
  // built. The fake API below is shared for the same reason.
  std::shared_ptr<FakeAdminAuthorizer> authorizer_ = std::make_shared<FakeAdminAuthorizer>();
  std::shared_ptr<FakeLocalAPI> api_ = std::make_shared<FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
  kova_host_kit::fakes::FakeDefaults defaults_;
  std::unique_ptr<kova_host_kit::SetupGuide> guide_;
  kova_host_kit::HostActions actions_;
  // Declared last, so even without the reset in the destructor it would be destroyed before the
  // objects it uses.
  std::unique_ptr<SettingsPage> page_;
};

// patch_for() compares the draft with the current settings and sets a field only where they
// differ. Equal inputs therefore give the empty patch.
TEST_F(SettingsPageTest, ThePatchHoldsExactlyTheChangedFields) {
  const auto settings = daemon_settings();
  EXPECT_EQ(SettingsPage::patch_for(settings, settings), lv1::SettingsPatch());

  auto draft = settings;
  draft.set_max_viewers(3);
  draft.set_telemetry_enabled(false);
  draft.set_listen_port(9);  // not the page's to send
  lv1::SettingsPatch expected;
  expected.set_max_viewers(3);
  expected.set_telemetry_enabled(false);
  EXPECT_EQ(SettingsPage::patch_for(draft, settings), expected);

  // The three remaining fields the page can edit. Together with the two above, each of the five is
  // seen to enter the patch when it changes.
  draft = settings;
  draft.set_access_mode(lv1::AccessMode::ACCESS_MODE_ORG_ONLY);
  draft.set_idle_timeout_s(390);
  draft.set_low_cpu(true);
  expected = lv1::SettingsPatch();
  expected.set_access_mode(lv1::AccessMode::ACCESS_MODE_ORG_ONLY);
  expected.set_idle_timeout_s(390);
  expected.set_low_cpu(true);
  EXPECT_EQ(SettingsPage::patch_for(draft, settings), expected);
}

TEST_F(SettingsPageTest, StepperLabelsAndRanges) {
  struct Case {
    std::uint32_t seconds;
    const char* label;
  };
  // The label counts whole minutes and drops the rest: 90 s reads as 1 min and 390 s as 6 min.
  // Zero has a text of its own, since it means no limit.
  for (const Case c : {Case{0, "Never end idle sessions"}, Case{300, "End sessions idle for 5 min"},
                       Case{90, "End sessions idle for 1 min"}, Case{390, "End sessions idle for 6 min"},
                       Case{14'400, "End sessions idle for 240 min"}}) {
    EXPECT_EQ(SettingsPage::idle_label(c.seconds).toStdString(), c.label) << c.seconds;
  }
  // A missing version and a missing build number both read as 0.
  EXPECT_EQ(SettingsPage::version_text(std::nullopt, std::nullopt), "0 (0)");
  EXPECT_EQ(SettingsPage::version_text("1.4", "212"), "1.4 (212)");

  connect_daemon();
  auto& p = page();
  p.idle_stepper()->step_up();  // 90 s: one step is 300 s more
  EXPECT_EQ(p.draft().idle_timeout_s(), 390u);
  EXPECT_EQ(p.idle_stepper()->label(), "End sessions idle for 6 min");
  // Far more steps than the range holds. From 390 s, 46 steps reach 14,190 s; the next would give
  // 14,490 s, so it stops at the limit of 14,400 s and the remaining steps change nothing.
  for (int i = 0; i < 100; ++i) p.idle_stepper()->step_up();
  EXPECT_EQ(p.draft().idle_timeout_s(), 14'400u);
  EXPECT_FALSE(p.idle_stepper()->can_step_up());
  // Twenty steps each way overrun the range from either end, so the count must stop at 1 going
  // down and at 8 going up.
  for (int i = 0; i < 20; ++i) p.viewers_stepper()->step_down();
  EXPECT_EQ(p.draft().max_viewers(), 1u);
  EXPECT_EQ(p.viewers_stepper()->label(), "At most 1 viewer(s) at once");
  for (int i = 0; i < 20; ++i) p.viewers_stepper()->step_up();
  EXPECT_EQ(p.draft().max_viewers(), 8u);
}

// "Lower frame rate" stands under "Use less CPU", clear of the box.
TEST_F(SettingsPageTest, TheLowCpuCaptionStandsUnderTheCheckboxTitle) {
  auto& p = page();
  auto* caption = p.findChild<QWidget*>("settings.lowCpu.caption");
  ASSERT_NE(caption, nullptr);
  QCheckBox* box = p.low_cpu_toggle();
  QStyleOptionButton option;
  // The style places the indicator in the checkbox's own coordinates. Both edges are mapped to the
  // page before they are compared, because the caption and the box are different widgets.
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  const int caption_left = caption->mapTo(&p, caption->contentsRect().topLeft()).x();
  EXPECT_GT(caption_left, box->mapTo(&p, indicator.topRight()).x());
}

// Each of the five editable fields is changed through its own control, so comparing the whole
// draft after the revert shows that none of them was missed.
TEST_F(SettingsPageTest, EditsShowTheBarAndRevertRestoresEverything) {
  connect_daemon();
  auto& p = page();
  EXPECT_FALSE(p.save_bar()->isVisible());
  EXPECT_TRUE(p.access_card(0)->selected());

  click(p.access_card(2));  // password only
  p.viewers_stepper()->step_up();
  p.idle_stepper()->step_up();
  p.low_cpu_toggle()->click();
  p.telemetry_toggle()->click();
  EXPECT_TRUE(p.access_card(2)->selected());
  EXPECT_FALSE(p.access_card(0)->selected());
  EXPECT_TRUE(p.save_bar()->isVisible());
  EXPECT_EQ(p.save_bar_status(), "Saving asks for an administrator.");
  EXPECT_TRUE(p.password_footer()->isVisible());  // no password set yet
  EXPECT_TRUE(p.save_button()->isEnabled());

  // Reverting is local: the draft goes back to the model's settings, and the empty request list
  // below shows the daemon was not asked.
  p.revert();
  EXPECT_FALSE(p.save_bar()->isVisible());
  EXPECT_EQ(p.draft(), daemon_settings());
  EXPECT_FALSE(p.password_footer()->isVisible());
  EXPECT_TRUE(api_->requests.empty());

  // Once a password was set the footer never shows.
  guide_->mark_password_set();
  // This edits the access mode again, so the footer stays hidden because of the password and not
  // because the page has no edits.
  click(p.access_card(1));
  EXPECT_FALSE(p.password_footer()->isVisible());
  EXPECT_EQ(p.password_button()->text(), "Change\u2026");
}

// Two edits go out as one request with one prompt. The bar then outlives the edits:
// has_unsaved_edits() is already false while the note still keeps the bar on screen, without its
// save button.
TEST_F(SettingsPageTest, ASaveSendsOnePatchThenShowsTheNoteForThreeSeconds) {
  connect_daemon();
  auto& p = page();
  p.viewers_stepper()->step_up();
  p.low_cpu_toggle()->click();
  auto saved = daemon_settings();
  saved.set_max_viewers(3);
  saved.set_low_cpu(true);
  // The answers must be queued before the save starts. The true flag is what makes the note speak
  // of a restart.
  script_grant(true, saved);

  save_shortcut(&p);
  // The save goes on in the event loop after the shortcut returns, so nothing may be checked until
  // saving() is false again.
  kova_host_kit::testing::run_until([&] { return !p.saving(); });

  EXPECT_EQ(authorizer_->prompts, 1);
  const auto updates = sent(CallCase::kUpdateSettings);
  ASSERT_EQ(updates.size(), 1u);
  lv1::SettingsPatch expected;
  expected.set_max_viewers(3);
  expected.set_low_cpu(true);
  EXPECT_EQ(updates[0].update_settings().patch(), expected);
  EXPECT_EQ(p.draft(), saved);  // reloaded from the daemon
  EXPECT_FALSE(p.has_unsaved_edits());
  EXPECT_TRUE(p.save_bar()->isVisible());
  EXPECT_EQ(p.save_bar_status(), "Saved. Applies after a restart.");
  EXPECT_FALSE(p.save_button()->isVisible());

  // The clock moves only when told to. At 2,999 ms the note still stands, and one more millisecond
  // completes the three seconds and takes away both note and bar.
  clock_.advance(2999ms);
  EXPECT_TRUE(p.save_bar()->isVisible());
  clock_.advance(1ms);
  EXPECT_FALSE(p.note().has_value());
  EXPECT_FALSE(p.save_bar()->isVisible());
}

// Only the challenge is scripted, because a cancelled prompt ends the exchange there: no
// capability is requested and no update is sent. The draft keeps telemetry off, and the button
// works again for another try.
TEST_F(SettingsPageTest, ACancelledPromptKeepsTheEditsAndShowsTheModelsText) {
  connect_daemon();
  auto& p = page();
  p.telemetry_toggle()->click();
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("nonce");
  api_->answers.push_back(challenge);
  authorizer_->results.push_back(std::unexpected(kova_host_kit::platform::AdminAuthorizationCancelled{}));

  p.save_button()->click();
  kova_host_kit::testing::run_until([&] { return !p.saving(); });
  EXPECT_TRUE(sent(CallCase::kUpdateSettings).empty());
  EXPECT_TRUE(p.has_unsaved_edits());
  EXPECT_FALSE(p.draft().telemetry_enabled());
  ASSERT_TRUE(model_->last_error());
  EXPECT_EQ(p.save_bar_status().toStdString(), *model_->last_error());
  EXPECT_NE(p.save_bar_status().indexOf("cancelled"), -1) << p.save_bar_status().toStdString();
  EXPECT_TRUE(p.save_button()->isEnabled());
  EXPECT_FALSE(p.note().has_value());
}

// A value the daemon refuses: the save bar says which rule it broke, in the
// daemon's words, and the edits stay for mending.
TEST_F(SettingsPageTest, ARefusedValueShowsTheRuleItBreaksAndKeepsTheEdits) {
  connect_daemon();
  auto& p = page();
  p.low_cpu_toggle()->click();
  // The administrator's part succeeds here, so the refusal answers the update itself. That is why
  // one update request is counted below, unlike after a cancelled prompt.
  script_admin();
  lv1::LocalResponse refused;
  refused.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
  auto* text = refused.mutable_error()->mutable_text();
  // The refusal carries a code with arguments and also a ready-made fallback sentence. The text is
  // about other settings than the one edited here; what counts is that the bar shows the daemon's
  // sentence.
  text->set_code("local.error.invalid_setting");
  (*text->mutable_args())["setting"] = "signal_url";
  (*text->mutable_args())["reason"] = "signal_url and directory_key change together";
  text->set_fallback("invalid setting: signal_url and directory_key change together");
  api_->answers.push_back(refused);

  p.save_button()->click();
  kova_host_kit::testing::run_until([&] { return !p.saving(); });
  EXPECT_EQ(sent(CallCase::kUpdateSettings).size(), 1u);
  EXPECT_EQ(p.save_bar_status(), "invalid setting: signal_url and directory_key change together");
  EXPECT_TRUE(p.has_unsaved_edits());
  EXPECT_TRUE(p.save_button()->isEnabled());
}

// Settings that arrive from the daemon replace the draft as a whole. The local edit to 3 viewers
// is lost, the pushed 5 stands, and with nothing left to save the bar goes away.
TEST_F(SettingsPageTest, ADaemonChangeReplacesTheDraftAndSavingNeedsAConnection) {
  connect_daemon();
  auto& p = page();
  p.viewers_stepper()->step_up();
  auto pushed = daemon_settings();
  pushed.set_max_viewers(5);
  model_->set_settings(pushed);
  EXPECT_EQ(p.draft(), pushed);
  EXPECT_FALSE(p.save_bar()->isVisible());

  // A new edit, made while still connected, so that there is something to save when the connection
  // drops.
  p.viewers_stepper()->step_up();
  model_->set_connection(HostModel::Connection::unavailable("down"));
  EXPECT_TRUE(p.save_bar()->isVisible());
  EXPECT_FALSE(p.save_button()->isEnabled());
  EXPECT_FALSE(p.password_button()->isEnabled());
  // Reverting needs no daemon, so it stays possible while saving and setting a password do not.
  EXPECT_TRUE(p.revert_button()->isEnabled());
  save_shortcut(&p);  // Command-S follows the button
  EXPECT_TRUE(api_->requests.empty());
}

// The wheel over the "New requests start with" row scrolls the page, from
// the person's mouse and from a viewer's alike (the row drops a viewer's
// input, and took the page's scrolling with it); neither turns a preset.
TEST_F(SettingsPageTest, TheWheelOverThePresetRowScrollsThePage) {
  connect_daemon();
  auto& p = page();
  // A window this low cannot show the whole form. Without the smaller size the scroll bar might
  // have no range and the wheel could move nothing, which the assertion on the maximum guards
  // against.
  p.resize(640, 320);
  QCoreApplication::processEvents();
  auto* form = p.findChild<QScrollArea*>();
  ASSERT_NE(form, nullptr);
  auto* bar = form->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const auto before = model_->approval_defaults();
  for (auto* device : {QPointingDevice::primaryPointingDevice(), injected_mouse()}) {
    SCOPED_TRACE(device->name().toStdString());
    // Each device is tried over a segment and over the picker around it, since a wheel event
    // starts at the widget under the pointer and climbs from there. That makes four rounds.
    for (QWidget* over : {static_cast<QWidget*>(p.preset_picker()->segment(PermissionPreset::control)),
                          static_cast<QWidget*>(p.preset_picker())}) {
      // Back to the top before each round, so a scroll left from the round before cannot pass for
      // this one.
      bar->setValue(0);
      const QPointF at = QRectF(over->rect()).center();
      // An angle of -120 is one notch of a common wheel, turned so that the page moves down.
      QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized, device);
      // As the window system delivers it (sendEvent would make it synthetic,
      // and a synthetic wheel never travels up to the page).
      QSpontaneKeyEvent::setSpontaneous(&wheel);
      qApp->notify(over, &wheel);
      EXPECT_GT(bar->value(), 0) << over->metaObject()->className();
    }
  }
  EXPECT_EQ(model_->approval_defaults(), before);
}

TEST_F(SettingsPageTest, PermissionDefaultsApplyAtOnceButNotFromInjectedInput) {
  connect_daemon();
  auto& p = page();
  auto* control = p.preset_picker()->segment(PermissionPreset::control);

  // A viewer with control cannot preselect permissions for later requests.
  click(control, injected_mouse());
  // Still the eleven kinds it started with. Had the injected click counted, the control preset
  // would have cut the set to four.
  EXPECT_EQ(model_->approval_defaults().size(), 11u);

  click(control);
  EXPECT_EQ(model_->approval_defaults(), kova_host_kit::kinds(PermissionPreset::control));
  EXPECT_TRUE(control->isChecked());
  // The defaults live in the model and its store, not in the draft. Choosing a preset therefore
  // shows no save bar, asks for no administrator and sends nothing to the daemon.
  EXPECT_FALSE(p.save_bar()->isVisible());
  EXPECT_EQ(authorizer_->prompts, 0);
  EXPECT_TRUE(api_->requests.empty());
  EXPECT_EQ(store_.value("approval.defaults").toStringList().size(), 4);  // kept across launches
}

// The edit brings up the save bar so that it is in the picture, and pump() lets the event loop
// catch up before the grab. The picture is compared with nothing: the test fails only if it cannot
// be written.
TEST_F(SettingsPageTest, PictureOfThePage) {
  connect_daemon();
  page().viewers_stepper()->step_up();
  kova_host_kit::testing::pump();
  EXPECT_TRUE(page().grab().save(QStringLiteral(KOVA_PICTURES_DIR "/settings-page.png")));
}

// ---- the preset picker

TEST(PermissionPresetPickerTest, SegmentsFollowTheSetAndTheSummaryReadsIt) {
  // This test runs without the fixture, so it has to pin the locale for the English texts itself.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  using K = PermissionKind;
  struct Case {
    PermissionSet set;
    std::optional<PermissionPreset> selected;
  };
  const PermissionSet all(kova_host_kit::kAllPermissionKinds.begin(), kova_host_kit::kAllPermissionKinds.end());
  std::vector<PermissionSet> applied;
  PermissionPresetPicker picker({}, true, [&](const PermissionSet& s) { applied.push_back(s); });
  // A preset is checked only when the set equals its kinds exactly. See-screen alone, or with
  // control but without clipboard and sound, matches none of them.
  for (const auto& c : {Case{{K::view, K::audio}, PermissionPreset::viewOnly},
                        Case{{K::view, K::control, K::clipboard, K::audio}, PermissionPreset::control},
                        Case{all, PermissionPreset::everything}, Case{{K::view}, std::nullopt},
                        Case{{K::view, K::control}, std::nullopt}}) {
    picker.set_current(c.set);
    for (auto preset : kova_host_kit::kAllPermissionPresets) {
      // An empty optional equals no preset, so for those sets every segment must be unchecked.
      EXPECT_EQ(picker.segment(preset)->isChecked(), c.selected == preset);
    }
  }
  // Two kinds are joined by "and" alone, three also take commas. The empty and the full set have
  // sentences of their own instead of a list.
  EXPECT_EQ(PermissionSummaryLine::summary({K::audio, K::view}), "See screen and Hear sound");
  EXPECT_EQ(PermissionSummaryLine::summary({K::audio, K::view, K::control}), "See screen, Control, and Hear sound");
  EXPECT_EQ(PermissionSummaryLine::summary({}), "Nothing: they can\u2019t see or do anything.");
  EXPECT_EQ(PermissionSummaryLine::summary(all),
            "Everything, including files, the terminal, restarting and recording.");

  // A preset press hands the caller exactly the preset's kinds, once.
  picker.set_current({K::view});
  // The picker reports the wish but does not select it. The caller owns the set and answers
  // through set_current(); this callback only records, so the segment stays unchecked.
  picker.segment(PermissionPreset::control)->click();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (PermissionSet{K::view, K::control, K::clipboard, K::audio}));
  EXPECT_FALSE(picker.segment(PermissionPreset::control)->isChecked());  // until the caller answers

  // Switching off the last kind in the customiser gives the empty set.
  picker.set_customizing(true);
  ASSERT_NE(picker.customizer(), nullptr);
  // The current set is still see-screen alone, as nobody answered the control press above.
  // Switching that one kind off therefore leaves nothing.
  picker.customizer()->toggle(K::view)->click();
  EXPECT_EQ(applied.back(), PermissionSet{});
  // Plays the caller's part: the summary changes only once the new set is handed back.
  picker.set_current({});
  EXPECT_EQ(picker.summary()->text(), "Nothing: they can\u2019t see or do anything.");

  // With the second argument false the picker has neither the customise button nor the summary
  // line, and both accessors give null. Code that uses them has to check.
  PermissionPresetPicker plain({K::view}, false, [](const PermissionSet&) {});
  EXPECT_EQ(plain.customize_button(), nullptr);
  EXPECT_EQ(plain.summary(), nullptr);
}

// ---- the password sheet

class PasswordSheetTest : public SettingsPageTest {
 protected:
  // Connects first, because saving a password goes through the model. The sheet is opened by way
  // of the page, so its closing can be seen there as password_sheet() turning null.
  SetPasswordSheet& sheet() {
    connect_daemon();
    page().open_password_sheet();
    auto* s = qobject_cast<SetPasswordSheet*>(page().password_sheet());
    EXPECT_NE(s, nullptr);
    return *s;
  }
  // Sets the fields one after the other, so the sheet also passes through the state where only the
  // password is new.
  static void type(SetPasswordSheet& s, const QString& password, const QString& confirmation) {
    s.fields()->password()->setText(password);
    s.fields()->confirmation()->setText(confirmation);
  }
  // True for an empty string as well, so it proves a wipe only on a string known to have held
  // text.
  static bool all_zero(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() == 0; });
  }
};

TEST_F(PasswordSheetTest, HintsAndTheSaveButtonFollowTheCheck) {
  auto& s = sheet();
  // isVisibleTo() asks whether the row would show if the sheet did, so the check does not depend
  // on the sheet being on screen.
  EXPECT_FALSE(s.fields()->strength_row()->isVisibleTo(&s));
  EXPECT_FALSE(s.save_button()->isEnabled());
  struct Case {
    QString password, confirmation;
    const char* hint;
    bool can_save;
  };
  // These two sit on either side of the upper limit: 129 characters are refused, while 127 plus
  // the exclamation mark make 128 and can be saved.
  const QString long_password(129, QChar(u'x'));
  const QString longest = QString(127, QChar(u'y')) + u'!';
  // The length is checked before the match: "abc" with "abd" gives the length hint, not the
  // mismatch. An empty confirmation is not called a mismatch yet, but it still keeps the save
  // button off.
  for (const auto& c : {Case{"abc", "abc", "At least 8 characters", false},
                        Case{"abc", "abd", "At least 8 characters", false},
                        Case{"correct horse 9!", "correct horse 9?", "Passwords don\u2019t match", false},
                        Case{"correct horse 9!", "", nullptr, false},
                        Case{long_password, long_password, "Too long", false},
                        Case{longest, longest, nullptr, true}}) {
    type(s, c.password, c.confirmation);
    EXPECT_TRUE(s.fields()->strength_row()->isVisibleTo(&s));
    if (c.hint != nullptr) {
      EXPECT_EQ(s.fields()->hint().toStdString(), c.hint) << c.password.size();
    } else {
      // No hint given in the case means only that these two must not appear. The hint may still
      // hold some other text.
      EXPECT_NE(s.fields()->hint(), "Passwords don\u2019t match");
      EXPECT_NE(s.fields()->hint(), "Too long");
    }
    EXPECT_EQ(s.save_button()->isEnabled(), c.can_save) << c.password.size();
  }
  type(s, "abc", "");
  EXPECT_EQ(s.fields()->meter()->filled_segments(), 0);
}

// The strength row showing up makes the sheet taller, never the fields
// lower.
TEST_F(PasswordSheetTest, TheStrengthRowLeavesTheFieldsTheirHeight) {
  auto& s = sheet();
  s.show();
  QCoreApplication::processEvents();
  QWidget* box = s.fields()->password()->parentWidget();
  const int before = box->height();
  // Makes sure the box has its full height to begin with. If it were already squeezed, the same
  // height afterwards would prove nothing.
  EXPECT_GE(before, box->sizeHint().height());
  type(s, "abc", "");
  QCoreApplication::processEvents();
  ASSERT_TRUE(s.fields()->strength_row()->isVisible());
  EXPECT_EQ(box->height(), before);
  EXPECT_EQ(s.fields()->confirmation()->parentWidget()->height(), before);
}

// Text put into the fields from a literal (read-only data) is cleared on
// Cancel without being written over.
TEST_F(PasswordSheetTest, CancelClearsTextSetFromALiteral) {
  auto& s = sheet();
  s.fields()->password()->setText(QStringLiteral("kova-pass"));
  s.fields()->confirmation()->setText(QStringLiteral("kova-pass"));
  s.reject();
  EXPECT_TRUE(s.fields()->password()->text().isEmpty());
  EXPECT_TRUE(s.fields()->confirmation()->text().isEmpty());
}

TEST_F(PasswordSheetTest, ASaveWipesEveryCopyAndMarksThePasswordSet) {
  auto& s = sheet();
  type(s, "correct horse 9!", "correct horse 9!");
  // Because the storage is shared, zeros written in place show up in these copies too. A wipe that
  // first made its own copy would leave the old text here and fail the checks below.
  const QString held_password = s.fields()->password()->text();  // shares the field's storage
  const QString held_confirmation = s.fields()->confirmation()->text();
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("nonce");
  api_->answers.push_back(challenge);
  lv1::LocalResponse capability;
  capability.mutable_admin_capability()->set_token("token");
  api_->answers.push_back(capability);

  // Return in the confirmation field starts the save, with no click on the button.
  key(s.fields()->confirmation(), Qt::Key_Return);
  // The wait looks at the page and not at the sheet, since a successful save ends with the page
  // letting go of it.
  kova_host_kit::testing::run_until([&] { return page().password_sheet() == nullptr; });

  EXPECT_TRUE(guide_->password_set());
  const auto writes = sent(CallCase::kWriteSecret);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(sent(CallCase::kUpdateSettings).empty());  // no access mode given
  EXPECT_TRUE(all_zero(held_password));
  EXPECT_TRUE(all_zero(held_confirmation));
  EXPECT_EQ(page().password_button()->text(), "Change\u2026");
}

TEST_F(PasswordSheetTest, CancelWipesARefusalKeepsTheTextsAndShowsTheModelsWords) {
  auto& s = sheet();
  type(s, "correct horse 9!", "correct horse 9!");
  lv1::LocalResponse challenge;
  challenge.mutable_admin_challenge()->set_nonce("nonce");
  api_->answers.push_back(challenge);
  authorizer_->results.push_back(std::unexpected(kova_host_kit::platform::AdminAuthorizationCancelled{}));
  s.save();
  kova_host_kit::testing::run_until([&] { return !s.saving(); });
  ASSERT_TRUE(model_->last_error());
  EXPECT_EQ(s.error().toStdString(), *model_->last_error());
  // A refusal is not a cancel: the texts stay so that the person can try again without typing them
  // anew.
  EXPECT_EQ(s.fields()->password()->text(), "correct horse 9!");
  EXPECT_TRUE(s.save_button()->isEnabled());
  EXPECT_FALSE(guide_->password_set());

  // Lost daemon: the fixed text.
  model_->set_api(nullptr);
  // With no API in the model the save fails in another way, and the sheet shows its own fixed
  // sentence.
  s.save();
  kova_host_kit::testing::run_until([&] { return !s.saving(); });
  EXPECT_EQ(s.error(), "Orvane Kova Host isn\u2019t running. Try again in a moment.");

  // Taken after both failed tries, so the zeros seen below can only come from closing the sheet
  // with Escape.
  const QString held = s.fields()->password()->text();
  key(s.fields()->confirmation(), Qt::Key_Escape);
  EXPECT_TRUE(all_zero(held));
  EXPECT_EQ(page().password_sheet(), nullptr);
  EXPECT_TRUE(sent(CallCase::kWriteSecret).empty());
}

// ---- the uninstall sheet

TEST_F(SettingsPageTest, UninstallFollowsTheSessionsAndIgnoresInjectedClicks) {
  std::vector<bool> calls;
  // Set before the first call to page(), which builds the page from actions_. The action only
  // records its argument, so the sheet stays open and can be clicked again.
  actions_.uninstall = [&](bool keep) { calls.push_back(keep); };
  lv1::SessionSummary viewer;
  viewer.set_session(std::string(16, 'a'));
  model_->set_sessions({viewer});
  page().open_uninstall_sheet();
  auto* sheet = qobject_cast<UninstallSheet*>(page().uninstall_sheet());
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->explanation(), "Everyone connected is disconnected, and nobody can connect afterwards.");
  // The sheet is already open when the last session ends, so its explanation has to follow the
  // model and not just the state at opening.
  model_->set_sessions({});
  EXPECT_EQ(sheet->explanation(), "Nobody can connect to this Mac afterwards.");

  key(sheet, Qt::Key_Return);  // Return confirms nothing
  // Nor does any key on the focused Uninstall button, Space included.
  for (const int k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Select}) key(sheet->uninstall_button(), k);
  // Cancel is the design's secondary button, as on the other sheets.
  auto* cancel = qobject_cast<kova_design::KovaButton*>(sheet->cancel_button());
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->style(), kova_design::KovaButton::Style::secondary);
  click(sheet->uninstall_button(), injected_mouse());
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(page().uninstall_sheet(), nullptr);

  // The keep choice starts switched on, so the first click reports true. After the toggle the
  // second reports false, which gives the list {true, false}.
  click(sheet->uninstall_button());
  sheet->keep_toggle()->click();
  click(sheet->uninstall_button());
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));

  key(sheet, Qt::Key_Escape);
  EXPECT_EQ(page().uninstall_sheet(), nullptr);
}

}  // namespace
}  // namespace kova_host_ui
