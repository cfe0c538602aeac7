// The main window over a model fed directly: navigation across changes of
// the session list, the home page's cards, the session page's tabs, the
// access rules and chat.
#include "kova_host_ui/host_window.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSettings>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <filesystem>

#include "fake_defaults.hpp"
#include "fake_local_api.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/detail_page.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/home_page.hpp"
#include "kova_host_ui/onboarding_checklist.hpp"
#include "kova_host_ui/session_page.hpp"
#include <QtGui/QMouseEvent>
#include <QtGui/QAction>
#include <QtCore/QPointer>
#include <QtWidgets/QScrollBar>
#include "kova_design/fields.hpp"
#include "kova_host_ui/session_page_parts.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_design/symbols.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

namespace hk = kova_host_kit;
namespace lv1 = kova::local::v1;
using hk::HostDestination;
using hk::SessionTab;
using Purpose = kova::v1::SessionPurpose;

// Runs posted events, the deferred deletions of replaced widgets included.
void pump() {
  // Handling an event can post more events or schedule more deletions, so a single pass may leave
  // work behind. Deferred deletions are sent explicitly because processEvents() does not deliver
  // them when no event loop is running.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Builds one connection as the service would report it. No permission flag is set here, so a test
// that needs a granted permission sets it on the returned message before handing it to the model.
lv1::SessionSummary conn(std::string id, std::string name, Purpose purpose = Purpose::SESSION_PURPOSE_DESKTOP,
                         lv1::CallState call = lv1::CallState::CALL_STATE_NONE) {
  lv1::SessionSummary c;
  c.set_session(std::move(id));
  c.set_viewer_name(std::move(name));
  c.set_purpose(purpose);
  c.set_call(call);
  return c;
}

struct HostWindowFixture : ::testing::Test {
  // The process id in the name keeps test processes that run side by side from sharing a settings
  // file. The order of the members matters too: store is built from file and guide from defaults,
  // so each has to be declared after what it uses.
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-window-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  hk::testing::ManualClock clock;
  hk::fakes::FakeDefaults defaults;
  hk::SetupGuide guide{defaults};
  hk::HostNavigation nav;
  std::shared_ptr<hk::testing::FakeLocalAPI> api = std::make_shared<hk::testing::FakeLocalAPI>();
  std::unique_ptr<hk::HostModel> model;
  std::unique_ptr<HostWindow> window;

  HostWindowFixture() {
    // Has to come before anything that makes a widget, since Qt refuses to create one without an
    // application object.
    test_application();
    // The same manual clock fills both clock parameters, so one clock.advance() moves all of the
    // model's time and no test has to sleep.
    model = std::make_unique<hk::HostModel>(nullptr, nullptr, store, clock, clock);
    // The fake keeps what the model sends in api->requests, which is where the tests look to see
    // what an action did or did not send.
    model->set_api(api);
    model->set_connection(hk::HostModel::Connection::connected());
  }
  ~HostWindowFixture() override {
    // The window holds references to the model, the guide and the navigation, so it goes first.
    // The pump then runs deletions the window left pending while the model still exists, and only
    // after that is the model released.
    window.reset();
    pump();
    model.reset();
    std::filesystem::remove(file);
  }
  // Shows the window over whatever the test has put into the model so far; state may be set before
  // or after this call. It must run before find(), which searches inside the window.
  HostWindow& open() {
    window = std::make_unique<HostWindow>(*model, guide, nav, hk::HostActions{});
    window->resize(900, 600);
    window->show();
    pump();
    // Coming on screen asks for a fresh snapshot once.
    EXPECT_EQ(api->requests.size(), 1u);
    // Dropping the opening request lets a test count from zero, so requests[0] is the first one
    // caused by its own actions.
    api->requests.clear();
    return *window;
  }
  // Looks the session up by its name, so that tests need not know how the model forms its ids. The
  // first match wins, which means names have to differ within a test. An unknown name fails the
  // test and yields an empty id.
  std::string id_of(const std::string& name) const {
    for (const auto& s : model->all_sessions())
      if (s.name == name) return s.id;
    ADD_FAILURE() << "no session " << name;
    return {};
  }
  // Searches all descendants of the window by object name and returns null when there is none or
  // when it is not a W. Several tests rely on that null to show that a part of the page is absent.
  template <class W = QWidget>
  W* find(const char* name) const {
    return window->findChild<W*>(QString::fromLatin1(name));
  }
};

// Follows the stored tabs and the selection while the session list is reordered, shortened and
// emptied. The tabs are kept per session id, so an entry has to go with its session and with no
// other.
TEST_F(HostWindowFixture, AnEndedSessionTakesItsPageAndTabWithItAndOthersStay) {
  model->set_sessions({conn("a", "Ann"), conn("b", "Bob")});
  open();
  const auto a = id_of("Ann"), b = id_of("Bob");
  // set_tab() only stores a tab, while open() also selects the session. Bob therefore has an entry
  // without ever being on screen, which shows that the cleanup covers sessions that are not
  // selected.
  nav.set_tab(b, SessionTab::chat);
  nav.open(a, SessionTab::access);
  pump();
  EXPECT_NE(window->findChild<SessionPage*>(), nullptr);

  // Order alone changes neither the selection nor the tabs.
  model->set_sessions({conn("b", "Bob"), conn("a", "Ann")});
  EXPECT_EQ(nav.selection(), HostDestination::session(a));
  EXPECT_EQ(nav.tabs().size(), 2u);

  // Another session ends: only its tab goes.
  model->set_sessions({conn("a", "Ann")});
  EXPECT_EQ(nav.selection(), HostDestination::session(a));
  // Comparing the whole map shows both halves at once: Bob's entry is gone and Ann's still says
  // access.
  EXPECT_EQ(nav.tabs(), (std::map<std::string, SessionTab>{{a, SessionTab::access}}));

  // The selected one ends: home, and a later session with its id opens on overview.
  model->set_sessions({});
  pump();
  EXPECT_EQ(nav.selection(), HostDestination::home());
  EXPECT_TRUE(nav.tabs().empty());
  EXPECT_NE(window->findChild<HomePage*>(), nullptr);
  EXPECT_NE(find("sidebar.empty"), nullptr);
  model->set_sessions({conn("a", "Ann")});
  // Ann's access entry was erased when her session ended, and a session without an entry reads as
  // overview. Had the entry been left behind, the new session would open on access.
  EXPECT_EQ(nav.tab(a), SessionTab::overview);
}

// Ringing resets the stored tab of both sessions but does not move the selection: Ann's page
// changes to the overview in place, and Bob's page is not brought forward.
TEST_F(HostWindowFixture, ASessionThatStartsRingingShowsItsOverview) {
  model->set_sessions({conn("a", "Ann"), conn("b", "Bob")});
  open();
  const auto a = id_of("Ann"), b = id_of("Bob");
  nav.open(a, SessionTab::chat);
  nav.set_tab(b, SessionTab::access);
  pump();
  auto ring = lv1::CallState::CALL_STATE_RINGING_HOST;
  model->set_sessions({conn("a", "Ann", Purpose::SESSION_PURPOSE_DESKTOP, ring),
                       conn("b", "Bob", Purpose::SESSION_PURPOSE_DESKTOP, ring)});
  pump();
  EXPECT_EQ(nav.tab(a), SessionTab::overview);
  EXPECT_EQ(nav.tab(b), SessionTab::overview);
  EXPECT_EQ(nav.selection(), HostDestination::session(a));
  EXPECT_NE(find("session.overview"), nullptr);

  // Stops ringing, then rings again: overview again.
  nav.set_tab(a, SessionTab::chat);
  model->set_sessions({conn("a", "Ann"), conn("b", "Bob", Purpose::SESSION_PURPOSE_DESKTOP, ring)});
  // Ann has stopped ringing here, so the tab chosen for her stays. The reset belongs to the change
  // from not ringing to ringing, not to each update of the list.
  EXPECT_EQ(nav.tab(a), SessionTab::chat);
  model->set_sessions({conn("a", "Ann", Purpose::SESSION_PURPOSE_DESKTOP, ring),
                       conn("b", "Bob", Purpose::SESSION_PURPOSE_DESKTOP, ring)});
  EXPECT_EQ(nav.tab(a), SessionTab::overview);
}

// The selection names a session the model does not have. The window falls back to the home page
// for display but leaves the navigation as it is, so the sidebar's Home row is not checked. The
// next change of the list corrects the selection itself.
TEST_F(HostWindowFixture, AStaleSelectionShowsHomeUntilTheListChanges) {
  nav.set_selection(HostDestination::session("gone"));
  open();
  EXPECT_NE(window->findChild<HomePage*>(), nullptr);
  EXPECT_FALSE(find<QAbstractButton>("sidebar.home")->isChecked());
  EXPECT_EQ(nav.selection(), HostDestination::session("gone"));
  model->set_sessions({conn("a", "Ann")});
  EXPECT_EQ(nav.selection(), HostDestination::home());
}

TEST_F(HostWindowFixture, SidebarRowsSelectTheirPagesAndCountMissingPermissions) {
  open();
  // With no permission reported there is nothing to count, and the row then has no badge at all
  // rather than one that says 0.
  EXPECT_EQ(find("sidebar.permissions")->findChild<QWidget*>("badge"), nullptr);
  lv1::OsPermissionStatus screen, access;
  screen.set_permission(lv1::OsPermission::OS_PERMISSION_SCREEN);
  access.set_permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY);
  // Neither status has its granted flag set, and an unset flag reads as false, so both count as
  // missing and the badge says 2.
  model->set_os_permissions({screen, access});
  pump();
  auto* badge = find("sidebar.permissions")->findChild<QLabel*>("badge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "2");

  find<QAbstractButton>("sidebar.permissions")->click();
  pump();
  EXPECT_EQ(nav.selection(), HostDestination::permissions());
  auto* page = window->findChild<PermissionsPage*>();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(find<QAbstractButton>("sidebar.permissions")->isChecked());
  // The page holds onboarding's checklist: one row per permission, the
  // missing ones with their button, following the model.
  ASSERT_EQ(page->checklist()->rows().size(), 2u);
  for (auto* row : page->checklist()->rows()) EXPECT_NE(row->turn_on_button(), nullptr);
  // Only the second entry changes. The rows keep the order of the list given to the model, so the
  // button has to disappear from rows()[1] and stay on rows()[0].
  access.set_granted(true);
  model->set_os_permissions({screen, access});
  pump();
  ASSERT_EQ(page->checklist()->rows().size(), 2u);
  EXPECT_NE(page->checklist()->rows()[0]->turn_on_button(), nullptr);
  EXPECT_EQ(page->checklist()->rows()[1]->turn_on_button(), nullptr);
  find<QAbstractButton>("sidebar.settings")->click();
  EXPECT_EQ(nav.selection(), HostDestination::settings());
}

// The device is reported as offline but has a viewer connected. The dot has to show connected, so
// a live session outranks the online flag.
TEST_F(HostWindowFixture, TheFooterCopiesTheIdWithoutBlanksAndShowsTheConnectedDot) {
  lv1::DeviceStatus status;
  status.set_kova_id("123 456 789");
  status.set_online(false);
  model->set_status(status);
  model->set_sessions({conn("a", "Ann")});
  open();
  auto* footer = find<QAbstractButton>("sidebar.footer");
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->findChild<kova_design::StatusDot*>()->status(), kova_design::KovaStatus::connected);
  footer->click();
  // The ID is shown in groups but copied without its blanks: 123 456 789 becomes 123456789.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789");
  pump();
  // The row is looked up again after the pump instead of through the earlier pointer, because a
  // change of its state may replace the widget.
  EXPECT_EQ(find("sidebar.footer")->accessibleName(), "Kova ID copied");
  EXPECT_EQ(find("sidebar.footer")->accessibleDescription(), "Kova ID copied");  // announced from the row
  // The confirmation lasts for a limited time on the manual clock. After 1500 ms the row offers
  // the copy again, under its usual label and with its usual symbol.
  clock.advance(std::chrono::milliseconds(1500));
  pump();
  EXPECT_EQ(find("sidebar.footer")->accessibleName(), "Copy Kova ID 123 456 789");
  EXPECT_EQ(find<kova_design::SymbolView>("sidebar.footer.mark")->symbol(), "doc.on.doc");

  // Without an ID the row offers no copy: no symbol, tip or "Copy" label.
  lv1::DeviceStatus none;
  model->set_status(none);
  pump();
  EXPECT_FALSE(find("sidebar.footer")->isEnabled());
  EXPECT_EQ(find<QLabel>("sidebar.footer.id")->text(), QString::fromUtf8("\u2014"));
  EXPECT_EQ(find("sidebar.footer.mark"), nullptr);
  EXPECT_EQ(find("sidebar.footer")->toolTip(), "");
  EXPECT_EQ(find("sidebar.footer")->accessibleName(), "Kova ID");
  // Setting the first status again checks the way back: the symbol and the tip that were taken
  // away with the ID have to return with it.
  model->set_status(status);
  pump();
  EXPECT_EQ(find<kova_design::SymbolView>("sidebar.footer.mark")->symbol(), "doc.on.doc");
  EXPECT_EQ(find("sidebar.footer")->toolTip(), "Copy Kova ID");
}

// Ticking a permission on the home page's request card edits the shown
// prompt: the card stays, and so does its first second already passed. A
// new request gets a card, and a first second, of its own.
TEST_F(HostWindowFixture, TickingAChipOnTheHomeRequestCardKeepsAcceptOpen) {
  // Delivers an approval request the way the service does, as an event applied to the model. The
  // letter is repeated to fill both the request id and the session id, so 'a' and 'b' are two
  // different requests. Both view and control are in the maximum, which gives the card a
  // permission that can be switched off.
  const auto arrive = [&](char id) {
    lv1::PendingApproval p;
    p.set_request(std::string(32, id));
    p.mutable_session()->set_session(std::string(16, id));
    p.mutable_session()->set_viewer_name("Ann");
    hk::set_flag(*p.mutable_maximum(), hk::PermissionKind::view, true);
    hk::set_flag(*p.mutable_maximum(), hk::PermissionKind::control, true);
    // Thirty seconds ahead on the manual clock, so the two advances of one second below never
    // reach the expiry and the card cannot disappear for that reason.
    p.set_expires_monotonic_us(clock.now_us() + 30'000'000);
    lv1::LocalEvent e;
    *e.mutable_approval() = p;
    model->apply(e, clock.now());
    pump();
  };
  open();
  arrive('a');
  // The guarded pointer becomes null if the card is deleted. The later comparison therefore cannot
  // succeed by chance with a new card that happens to sit at the old address.
  QPointer<QWidget> card = find("requestCard");
  ASSERT_TRUE(card);
  // Accept opens only after the card has been up for its first second. The clock has to move
  // before the button can be expected to be enabled.
  clock.advance(std::chrono::seconds(1));
  pump();
  auto* accept = find<QAbstractButton>("requestCard.accept");
  ASSERT_NE(accept, nullptr);
  EXPECT_TRUE(accept->isEnabled());

  // Changes the permissions of the prompt already shown, without a new request. If the page built
  // its card again here, the wait would start over and Accept would be disabled.
  model->edit_prompt([](hk::ApprovalPrompt& p) { hk::set_flag(p.permissions, hk::PermissionKind::control, false); });
  pump();
  EXPECT_EQ(find("requestCard"), card.data());
  EXPECT_TRUE(find("requestCard.accept")->isEnabled());

  // Answers the first request with a no, so that the next one arrives as a prompt of its own
  // rather than behind one still open.
  model->decide(false);
  pump();
  arrive('b');
  // The second already spent on the first card must not carry over: the new card starts with
  // Accept disabled.
  EXPECT_FALSE(find("requestCard.accept")->isEnabled());
  clock.advance(std::chrono::seconds(1));
  pump();
  EXPECT_TRUE(find("requestCard.accept")->isEnabled());
}

// The connection flips between connecting and unavailable while the daemon is away. Rebuilding the
// page on each flip would replace widgets for no visible gain, so the test holds on to them and
// checks that only the status dots change.
TEST_F(HostWindowFixture, ReconnectAttemptsWhileTheDaemonIsAwayOnlyTurnTheStatusDots) {
  lv1::DeviceStatus status;
  status.set_kova_id("482913577");
  model->set_status(status);
  model->set_connection(hk::HostModel::Connection::unavailable("down"));
  open();
  // Guarded pointers, so that a widget deleted on the way shows up as null in the comparisons
  // below instead of as a dangling address.
  QPointer<QWidget> hero = find("home.hero");
  QPointer<QWidget> mascot = find("home.mascot");
  QPointer<QWidget> home_row = find("sidebar.home");
  QPointer<QWidget> footer = find("sidebar.footer");
  ASSERT_TRUE(hero && mascot && home_row && footer);
  // Reads the hero's dot and the footer's dot together. They are looked up on each call, so the
  // check concerns what is on screen now and both places have to agree.
  const auto dots = [&] {
    return std::pair{find<kova_design::KovaStatusBadge>("home.status")->dot()->status(),
                     find<kova_design::StatusDot>("sidebar.footer.status")->status()};
  };
  using S = kova_design::KovaStatus;
  for (int attempt = 0; attempt < 3; ++attempt) {
    model->set_connection(hk::HostModel::Connection::connecting());
    pump();
    EXPECT_EQ(dots(), std::pair(S::connecting, S::connecting));
    model->set_connection(hk::HostModel::Connection::unavailable("down"));
    pump();
    EXPECT_EQ(dots(), std::pair(S::offline, S::offline));
  }
  // Nothing was built again: the same hero, mascot, sidebar row and footer.
  EXPECT_EQ(find("home.hero"), hero.data());
  EXPECT_EQ(find("home.mascot"), mascot.data());
  EXPECT_EQ(find("sidebar.home"), home_row.data());
  EXPECT_EQ(find("sidebar.footer"), footer.data());
  // The daemon back: the hero changes its pose, so it is built again.
  model->set_connection(hk::HostModel::Connection::connected());
  pump();
  // The pump has run the deferred deletions, so a null guard proves that the old mascot is really
  // gone and not just hidden under the new one.
  EXPECT_TRUE(mascot.isNull());
  EXPECT_EQ(find<kova_design::MascotView>("home.mascot")->pose(), kova_design::Mascot::waving);
}

// Runs through combinations of connection, missing permission and finished setup, and checks both
// cards each time, so that two cards at once would fail as surely as the wrong one.
TEST_F(HostWindowFixture, TheHomePageShowsAtMostOneActionCard) {
  struct Case {
    hk::HostModel::Connection connection;
    bool missing, finished;
    const char* card;  // null: none
  };
  // The order of the cases matters, because the guide is finished once and not reopened: the cases
  // with unfinished setup have to come first. The first two differ only in the connection. While
  // connected, the warning about permissions takes the place of the setup reminder; while
  // connecting, the reminder shows.
  const Case cases[] = {
      {hk::HostModel::Connection::connected(), true, false, "home.permissionsWarning"},
      {hk::HostModel::Connection::connecting(), true, false, "home.setupReminder"},
      {hk::HostModel::Connection::connected(), true, true, "home.permissionsWarning"},
      {hk::HostModel::Connection::unavailable("down"), true, true, nullptr},
      {hk::HostModel::Connection::connected(), false, true, nullptr},
  };
  open();
  for (const auto& c : cases) {
    model->set_connection(c.connection);
    lv1::OsPermissionStatus access;
    access.set_permission(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY);
    access.set_granted(!c.missing);
    model->set_os_permissions({access});
    // The guard calls finish() only in the first case that needs it; from there on the guide stays
    // finished for the rest of the table.
    if (c.finished && !guide.is_finished()) guide.finish();
    pump();
    const bool warn = find("home.permissionsWarning") != nullptr;
    const bool remind = find("home.setupReminder") != nullptr;
    SCOPED_TRACE(c.card ? c.card : "none");
    // A null card makes both expectations false, so those cases demand that neither card is there.
    EXPECT_EQ(warn, c.card && std::string(c.card) == "home.permissionsWarning");
    EXPECT_EQ(remind, c.card && std::string(c.card) == "home.setupReminder");
  }
  // "Turn On…" opens the permissions page in the same window.
  model->set_connection(hk::HostModel::Connection::connected());
  // The last case left nothing missing and so no card to click. Screen recording without a grant
  // brings the warning back.
  lv1::OsPermissionStatus screen;
  screen.set_permission(lv1::OsPermission::OS_PERMISSION_SCREEN);
  model->set_os_permissions({screen});
  pump();
  find("home.permissionsWarning")->findChild<QAbstractButton*>("home.action")->click();
  pump();
  EXPECT_NE(window->findChild<PermissionsPage*>(), nullptr);
}

// The first half asks the two hero functions directly, with no window open. The model's state
// builds up from step to step, so each expectation also shows which fact outranks the ones set
// before it.
TEST_F(HostWindowFixture, TheHeroFollowsTheConnectionThePromptAndTheViewers) {
  lv1::DeviceStatus status;
  status.set_online(true);
  model->set_status(status);
  EXPECT_EQ(hero_mascot_pose(*model), kova_design::Mascot::waving);
  EXPECT_EQ(hero_status(*model), kova_design::KovaStatus::online);
  model->set_sessions({conn("a", "Ann"), conn("b", "Bob")});
  EXPECT_EQ(hero_mascot_pose(*model), kova_design::Mascot::happy);
  EXPECT_EQ(hero_status(*model), kova_design::KovaStatus::connected);
  // Ann and Bob are still in the list, yet the hero turns sad and offline: a lost connection
  // outranks connected viewers.
  model->set_connection(hk::HostModel::Connection::unavailable("down"));
  EXPECT_EQ(hero_mascot_pose(*model), kova_design::Mascot::sad);
  EXPECT_EQ(hero_status(*model), kova_design::KovaStatus::offline);
  model->set_connection(hk::HostModel::Connection::connecting());
  EXPECT_EQ(hero_status(*model), kova_design::KovaStatus::connecting);

  // Without an ID: "Starting…" until connected, then "Registering…"; no Copy.
  lv1::PublicSettings signalling;
  // With a signalling address set, the missing ID reads as a registration under way. Without one,
  // the connected daemon would be shown as Offline instead.
  signalling.set_signal_url("wss://signal.example:443/v1");
  model->set_settings(signalling);
  open();
  EXPECT_EQ(find<QLabel>("home.id")->text(), QString::fromUtf8("Starting\u2026"));
  EXPECT_TRUE(find("home.copyID")->isHidden());
  model->set_connection(hk::HostModel::Connection::connected());
  pump();
  EXPECT_EQ(find<QLabel>("home.id")->text(), QString::fromUtf8("Registering\u2026"));
  status.set_kova_id("12 3");
  model->set_status(status);
  pump();
  // The accessible name puts a blank between the characters so that the digits are read one by
  // one. The ID's own blank counts as a character, so 12 3 becomes 1 2, three blanks, then 3.
  EXPECT_EQ(find("home.id")->accessibleName(), "Kova ID 1 2   3");
  EXPECT_TRUE(find("home.copyID")->isEnabled());
  EXPECT_FALSE(find("home.copyID")->isHidden());
  EXPECT_EQ(find<kova_design::KovaButton>("home.copyID")->symbol(), "doc.on.doc");
}

// Without a Kova ID the hero says what the menu says for the same state:
// starting, not running, registering, or offline when the daemon has no
// signalling server to register with. The line follows the reconnect loop's
// attempts in place, and there is no Copy ID while there is nothing to copy.
TEST_F(HostWindowFixture, TheHeroWithoutAnIDSaysWhatTheMenuSays) {
  using Connection = hk::HostModel::Connection;
  lv1::PublicSettings signalling;
  signalling.set_signal_url("wss://signal.example:443/v1");
  struct Case {
    const char* name;
    Connection connection;
    bool signalling_set;
    const char* line;
  };
  // The last two cases differ only in the signalling address. That isolates the rule that a
  // connected daemon without an address is offline, not registering.
  const Case cases[] = {
      {"starting", Connection::connecting(), true, "Starting\u2026"},
      {"not-running", Connection::unavailable("gone"), true, "Not running"},
      {"registering", Connection::connected(), true, "Registering\u2026"},
      {"signalling-off", Connection::connected(), false, "Offline"},
  };
  open();
  const auto dir = QDir(QCoreApplication::applicationDirPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty settings clear the address set by an earlier case; leaving the old ones in place would
    // let one case leak into the next.
    model->set_settings(c.signalling_set ? signalling : lv1::PublicSettings{});
    model->set_connection(c.connection);
    pump();
    EXPECT_EQ(find<QLabel>("home.id")->text(), QString::fromUtf8(c.line));
    EXPECT_TRUE(find("home.copyID")->isHidden());
    // Saves a picture of each state beside the test binary, named after the case. save() returns
    // false when the file cannot be written, so that folder has to be writable for the test to
    // pass.
    EXPECT_TRUE(find("home.hero")->grab().save(dir.filePath(QStringLiteral("home_hero_%1.png").arg(c.name))));
  }
  // The reconnect loop's attempts while the daemon is away.
  model->set_connection(Connection::connecting());
  pump();
  // Taken only after the page has settled in the connecting state. The comparison below then
  // covers just the step to unavailable, where the text changes but the hero widget stays.
  QPointer<QWidget> hero = find("home.hero");
  model->set_connection(Connection::unavailable("gone"));
  pump();
  EXPECT_EQ(find<QLabel>("home.id")->text(), "Not running");
  EXPECT_EQ(find("home.hero"), hero.data());
}

// Separates the tab that is stored from the tab that is shown. When the stored one does not apply,
// the page shows another but leaves the stored value alone, so it can come back later.
TEST_F(HostWindowFixture, TheStoredTabComesBackWhenItAppliesAgain) {
  model->set_sessions({conn("a", "Ann")});
  open();
  const auto a = id_of("Ann");
  nav.open(a, SessionTab::access);
  pump();
  EXPECT_NE(find("session.access"), nullptr);
  EXPECT_NE(find("session.tabs"), nullptr);

  // A kept session whose viewer left: overview only, no strip.
  lv1::KovaSessionSummary kept;
  kept.set_handle("k");
  kept.set_viewer_name("Kim");
  kept.set_created_unix_ms(1'700'000'000'000);
  // The session is known only through this list; the list of connections is emptied next. The
  // model still has to offer Kim as a session, now one without a viewer.
  model->set_kova_sessions({kept});
  model->set_sessions({});
  const auto k = id_of("Kim");
  // Access needs a connection to act on and Kim has none. The request is stored all the same,
  // while the page shows the overview and leaves out the tab strip.
  nav.open(k, SessionTab::access);
  pump();
  EXPECT_EQ(find("session.tabs"), nullptr);
  EXPECT_NE(find("session.overview"), nullptr);
  EXPECT_NE(find("session.scroll"), nullptr);
  EXPECT_EQ(nav.tab(k), SessionTab::access);

  // Chat available: Overview and Chat; the chat tab is fixed, with the away line.
  model->set_chat_available(true);
  // Writing needs a viewer, but the conversation can still be read, so the chat tab opens with a
  // line saying that the viewer is away. It sits in the fixed area, not in the scrolling one.
  nav.set_tab(k, SessionTab::chat);
  pump();
  EXPECT_NE(find("chat.away"), nullptr);
  EXPECT_NE(find("session.fixed"), nullptr);

  // The viewer comes back: the stored Access shows again.
  auto back = conn("c", "Kim");
  // The link is made on both sides: the connection names the session it belongs to, and the kept
  // session lists the connection. With that the viewer returns to the same session k.
  back.set_kova_session("k");
  kept.add_connections("c");
  model->set_kova_sessions({kept});
  model->set_sessions({back});
  // The chat step above replaced the stored tab, so access has to be stored again before it can be
  // expected on screen.
  nav.set_tab(k, SessionTab::access);
  pump();
  EXPECT_NE(find("session.access"), nullptr);
}

// The Access tab's scroll bar lies over the page's margin: the tab strip
// stays where it is when the window gets short enough to scroll, and where
// the chat tab (which never scrolls) has it.
TEST_F(HostWindowFixture, TheScrollBarMovesNothingOnTheSessionPage) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  open();
  const auto a = id_of("Ann");
  nav.open(a, SessionTab::access);
  // Tall enough for the whole Access tab, so that no scroll bar is needed and the strip's position
  // can serve as the reference.
  window->resize(900, 1600);
  pump();
  // The strip's position is mapped into the window, so the comparison does not depend on which
  // container holds it. The size is included because a bar that took up room would narrow the
  // strip without moving it.
  const auto strip = [&] {
    auto* tabs = find("session.tabs");
    return QRect(tabs->mapTo(window.get(), QPoint(0, 0)), tabs->size());
  };
  const QRect tall = strip();
  auto* bar = find("session.scrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible());
  window->resize(900, 300);
  pump();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(strip(), tall);
  // It scrolls the page and follows the page's own scrolling.
  auto* overlay = static_cast<QScrollBar*>(bar);
  auto* inner = find<QScrollArea>("session.scroll")->verticalScrollBar();
  EXPECT_EQ(overlay->value(), 0);
  EXPECT_EQ(overlay->maximum(), inner->maximum());
  // The visible bar and the scroll area's own bar are kept equal in both directions: setting the
  // first moves the second, and resetting the second brings the first back to 0.
  overlay->setValue(overlay->maximum());
  EXPECT_EQ(inner->value(), inner->maximum());
  inner->setValue(0);
  EXPECT_EQ(overlay->value(), 0);
  // The chat tab has no scrolling container, so this compares two different page layouts, with the
  // window still at the small height.
  nav.set_tab(a, SessionTab::chat);
  pump();
  EXPECT_EQ(strip(), tall);
}

// The device key opens in a popover inside the window, below the More
// button, whatever the window's width; a click elsewhere closes it.
TEST_F(HostWindowFixture, TheDeviceKeyPopoverStaysInTheWindowBelowItsButton) {
  model->set_sessions({conn("a", "Ann")});
  open();
  nav.open(id_of("Ann"), SessionTab::overview);
  // The second width leaves less room beside the button, so the popover may have to shift sideways
  // to stay inside the window.
  for (int width : {900, 620}) {
    window->resize(width, 600);
    pump();
    auto* more = find("session.more");
    auto* key = window->findChild<QAction*>("session.showKey");
    ASSERT_TRUE(more && key);
    key->trigger();
    pump();
    QPointer<QWidget> pop = find("session.deviceKey");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(pop->window(), window.get());
    EXPECT_TRUE(QRect(QPoint(0, 0), window->size()).contains(pop->geometry())) << width;
    // The middle of the button's bottom edge in window coordinates, the same system the popover's
    // geometry uses as a child of that window.
    const QPoint below = more->mapTo(window.get(), QPoint(more->width() / 2, more->height()));
    // Ten pixels of overlap are allowed, so the popover may reach slightly over the button's lower
    // edge. Sideways it only has to span the button's middle, since it need not be centred there.
    EXPECT_GE(pop->y(), below.y() - 10);
    EXPECT_TRUE(pop->geometry().left() < below.x() && below.x() < pop->geometry().right());
    // A press built by hand and sent straight to the title, a widget outside the popover.
    // sendEvent() does no hit testing, so the receiver is chosen by the call below and not by
    // these coordinates.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(window->mapToGlobal(QPoint(5, 5))),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(find("session.title"), &press);
    pump();
    // Closing may either hide the popover or delete it, and both count. The guard is checked first
    // so that a deleted one is not asked whether it is visible.
    EXPECT_TRUE(pop.isNull() || !pop->isVisible());
  }
  // Another tab builds the page again: the popover goes with its button.
  window->findChild<QAction*>("session.showKey")->trigger();
  pump();
  QPointer<QWidget> pop = find("session.deviceKey");
  ASSERT_NE(pop, nullptr);
  nav.set_tab(id_of("Ann"), SessionTab::access);
  pump();
  EXPECT_TRUE(pop.isNull() || !pop->isVisible());
}

// The viewer's name comes from outside and must not be read as markup.
TEST_F(HostWindowFixture, OutsideTextsStayPlain) {
  model->set_sessions({conn("a", "<b>Eve</b>")});
  open();
  nav.open(id_of("<b>Eve</b>"), SessionTab::overview);
  pump();
  // A QLabel guesses its format by default and would turn such a name into bold text. The check
  // covers each label in the window, so a new label on this page needs its format set to plain as
  // well.
  for (auto* label : window->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  auto* title = find<QLabel>("session.title");
  ASSERT_NE(title, nullptr);
  // The tags appear literally inside the curly quotes. Had they been interpreted, the title would
  // read Eve in bold.
  EXPECT_EQ(title->text(), QString::fromUtf8("\u201C<b>Eve</b>\u201D"));
}

// ---- access

struct AccessFixture : HostWindowFixture {
  // What the replaced hook reports. Tests set it to true to make the current input count as
  // produced by software rather than by someone at the machine.
  bool injected = false;
  AccessFixture() {
    // The hook is global and the lambda keeps a pointer to this fixture, so it must not outlive
    // it. The tests can flip the flag at any time without installing the hook again.
    current_input_injected = [this] { return injected; };
  }
  // Puts a function in place that needs no fixture. Otherwise the hook would read a member of a
  // destroyed object the next time a later test asks about the input.
  ~AccessFixture() override { current_input_injected = [] { return false; }; }
  // The kinds asked for in request number i. The result is compared with ordered lists, so the
  // expected kinds have to be written in the order enabled() returns them. An index past the last
  // request throws.
  std::vector<hk::PermissionKind> sent(std::size_t i) const {
    return hk::enabled(api->requests.at(i).set_permissions().requested());
  }
};

// The connection holds view and control. Asking for files as well would widen that and needs local
// input, while dropping to view alone is let through from any source.
TEST_F(AccessFixture, InjectedInputCannotWidenButCanNarrow) {
  test_application();
  auto c = conn("a", "Ann");
  hk::set_flag(*c.mutable_permissions(), hk::PermissionKind::view, true);
  hk::set_flag(*c.mutable_permissions(), hk::PermissionKind::control, true);
  SessionAccess access(*model, "Ann", c, false);
  injected = true;
  // The whole change is refused, not just the added kind: nothing is sent, and a notice asks for
  // local input.
  EXPECT_FALSE(access.apply({hk::PermissionKind::view, hk::PermissionKind::files}));
  EXPECT_TRUE(access.needs_local());
  EXPECT_NE(access.findChild<QWidget*>("access.needsLocal"), nullptr);
  EXPECT_TRUE(api->requests.empty());

  // A change that goes through also clears the earlier notice, so it does not linger after the
  // matter is settled.
  EXPECT_TRUE(access.apply({hk::PermissionKind::view}));
  EXPECT_FALSE(access.needs_local());
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(sent(0), std::vector{hk::PermissionKind::view});

  // No current event counts as local.
  injected = false;
  EXPECT_TRUE(access.apply({hk::kAllPermissionKinds.begin(), hk::kAllPermissionKinds.end()}));
  // Fixes the number of permission kinds at eleven; a kind added to or taken from the list has to
  // be reflected here.
  EXPECT_EQ(sent(1).size(), 11u);
}

// While a call is on, the microphone cannot be taken away from this tab: its box is ticked but
// locked, and a preset that does not contain it still leaves it in.
TEST_F(AccessFixture, TheMicrophoneStaysDuringACall) {
  test_application();
  auto c = conn("a", "Ann");
  hk::set_flag(*c.mutable_permissions(), hk::PermissionKind::microphone, true);
  SessionAccess in_call(*model, "Ann", c, true);
  auto* mic = in_call.findChild<QCheckBox*>("access.microphone");
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(mic->isChecked());
  EXPECT_FALSE(mic->isEnabled());
  in_call.findChild<QAbstractButton*>("access.preset.viewOnly")->click();
  ASSERT_EQ(api->requests.size(), 1u);
  // The preset itself stands for view and audio. The microphone is added because it was granted
  // before and the call needs it; without that step the click would cut off the call's sound.
  EXPECT_EQ(sent(0), (std::vector{hk::PermissionKind::view, hk::PermissionKind::audio, hk::PermissionKind::microphone}));

  // Not granted before the call: shown on, but never added.
  SessionAccess without(*model, "Ann", conn("b", "Ann"), true);
  EXPECT_TRUE(without.is_on(hk::PermissionKind::microphone));
  // The tick shown during the call is for display only. If it were copied into the request,
  // changing another permission would quietly grant the microphone.
  without.apply({hk::PermissionKind::view});
  EXPECT_EQ(sent(1), std::vector{hk::PermissionKind::view});

  // A companion connection shows only the microphone and terminal rows.
  SessionAccess companion(*model, "Ann", conn("c", "Ann", Purpose::SESSION_PURPOSE_COMPANION), false);
  EXPECT_EQ(companion.findChildren<QCheckBox*>().size(), 2);
  EXPECT_EQ(companion.findChild<QWidget*>("access.preset.viewOnly"), nullptr);
}

TEST_F(AccessFixture, ThePresetsAreTheAppsOneTableAndRowsCarrySymbolAndDetail) {
  test_application();
  using PK = hk::PermissionKind;
  // A preset is shown as selected only when the granted kinds equal its set exactly. View alone is
  // part of each preset but equal to none, so no segment is checked.
  const struct {
    std::vector<PK> granted;
    const char* checked;  // the segment shown selected, if any
  } cases[] = {
      {{PK::view, PK::audio}, "access.preset.viewOnly"},
      {{PK::view, PK::control, PK::clipboard, PK::audio}, "access.preset.control"},
      {{hk::kAllPermissionKinds.begin(), hk::kAllPermissionKinds.end()}, "access.preset.everything"},
      {{PK::view}, nullptr},  // narrowed: no preset matches
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto connection = conn("a", "Ann");
    for (auto k : c.granted) hk::set_flag(*connection.mutable_permissions(), k, true);
    SessionAccess access(*model, "Ann", connection, false);
    for (const char* name : {"access.preset.viewOnly", "access.preset.control", "access.preset.everything"}) {
      auto* segment = access.findChild<QAbstractButton*>(name);
      ASSERT_NE(segment, nullptr) << name;
      // Checks the segments that should be off as well, so two selected at once would fail too.
      EXPECT_EQ(segment->isChecked(), c.checked != nullptr && std::string(c.checked) == name) << name;
    }
  }
  // The segments say what the settings page says.
  SessionAccess access(*model, "Ann", conn("a", "Ann"), false);
  EXPECT_EQ(access.findChild<QAbstractButton*>("access.preset.control")->text(), "Control");
  EXPECT_EQ(access.findChild<QAbstractButton*>("access.preset.viewOnly")->text(), "View only");
  // Each row: the kind's own symbol and its one-line detail.
  auto* row = access.findChild<kova_design::KovaInfoRow*>("access.row.files");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->detailText(), nullptr);
  // Both the row and its tick box are compared with permission_detail(), so the wording has a
  // single source and can change without touching this test.
  EXPECT_EQ(row->detailText()->text(), permission_detail(PK::files));
  auto symbols = row->findChildren<kova_design::SymbolView*>();
  ASSERT_EQ(symbols.size(), 1);
  EXPECT_EQ(symbols[0]->symbol(), "folder");
  EXPECT_EQ(access.findChild<QCheckBox*>("access.files")->toolTip(), permission_detail(PK::files));
}

// A request for a permission is not proof that it was granted. The tab waits for the model to show
// the new kind, and names what is still missing when the time is up.
TEST_F(AccessFixture, KindsTheConnectionDoesNotTakeAreNamed) {
  test_application();
  using PK = hk::PermissionKind;
  auto connection = conn("a", "Ann");
  hk::set_flag(*connection.mutable_permissions(), PK::view, true);
  // The answer is judged by the model's list of sessions, so the connection has to be in it. Here
  // it holds view only and stays that way, which plays the service that drops the request.
  model->set_sessions({connection});
  SessionAccess access(*model, "Ann", connection, false);
  access.findChild<QCheckBox*>("access.control")->click();
  ASSERT_EQ(api->requests.size(), 1u);
  // A tick sends the full set wanted from now on, the view already held plus control, and not just
  // the difference.
  EXPECT_EQ(sent(0), (std::vector{PK::view, PK::control}));
  EXPECT_EQ(access.findChild<QWidget*>("access.notTaken"), nullptr);
  // The service dropped it: a moment later the tab says so.
  clock.advance(SessionAccess::kTakenWithin);
  pump();
  auto* note = access.findChild<QWidget*>("access.notTaken");
  ASSERT_NE(note, nullptr);
  auto texts = note->findChildren<QLabel*>();
  ASSERT_EQ(texts.size(), 1);
  EXPECT_TRUE(texts[0]->text().contains("Control")) << texts[0]->text().toStdString();

  // Taken in time: no note.
  SessionAccess other(*model, "Ann", connection, false);
  other.findChild<QCheckBox*>("access.files")->click();
  auto granted = connection;
  hk::set_flag(*granted.mutable_permissions(), PK::files, true);
  // The grant arrives through the model before the clock moves, so the tab finds files in place
  // when it checks and stays quiet.
  model->set_sessions({granted});
  clock.advance(SessionAccess::kTakenWithin);
  pump();
  EXPECT_EQ(other.findChild<QWidget*>("access.notTaken"), nullptr);
}

// ---- chat

TEST_F(HostWindowFixture, TheMessageFieldGrowsFromOneLineToFive) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  ChatView chat(*model, id_of("Ann"), true);
  chat.resize(500, 400);
  chat.show();
  pump();
  // The height with one line, measured instead of assumed because it depends on the font. The
  // heights below are built on it.
  const int one = chat.field()->height();
  // The editor lays its lines out a whole pixel apart.
  const int line = static_cast<int>(std::ceil(QFontMetricsF(chat.field()->font()).lineSpacing()));
  EXPECT_EQ(chat.field_lines(), 1);
  EXPECT_LT(one, 2 * line + 16);  // opens one line tall
  const struct {
    QString text;
    int lines;
  } cases[] = {{"one", 1}, {"one\ntwo\nthree", 3}, {"1\n2\n3\n4\n5\n6\n7\n8", 5}, {"", 1}};
  for (const auto& c : cases) {
    chat.set_draft(c.text);
    pump();
    EXPECT_EQ(chat.field_lines(), c.lines) << c.text.toStdString();
    // Each line after the first adds exactly one line height: three lines give the base plus 2 *
    // line, five give the base plus 4 * line.
    EXPECT_EQ(chat.field()->height(), one + (c.lines - 1) * line) << c.text.toStdString();
    // Text that fits shows whole, without a scroll bar.
    if (c.lines < ChatView::kFieldMaxLines) {
      EXPECT_EQ(chat.field()->verticalScrollBar()->maximum(), 0) << c.text.toStdString();
    }
  }
  // In the rounded field look, whose box grows with it and is disabled with it.
  auto* box = chat.findChild<kova_design::KovaField*>("chat.fieldBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->editor(), chat.field());
  EXPECT_EQ(box->cornerRadius(), 16);
  chat.set_draft("one\ntwo");
  pump();
  const int margin = static_cast<int>(chat.field()->document()->documentMargin());
  // The document's own margin counts towards the 16 pixels around the text. With a margin of 4,
  // for example, the box is 16 - 8 = 8 taller than the field.
  EXPECT_EQ(box->height(), chat.field()->height() + 16 - 2 * margin);
  // With the session gone there is no one to write to. The whole box is disabled, not only the
  // editor in it, and a graphics effect marks it.
  model->set_sessions({});
  pump();
  EXPECT_FALSE(box->isEnabled());
  EXPECT_NE(box->graphicsEffect(), nullptr);
}

TEST_F(HostWindowFixture, ChatSendsOnlyRealTextOnceAtATime) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  const auto a = id_of("Ann");
  ChatView chat(*model, a, true);
  chat.show();
  pump();
  EXPECT_EQ(chat.findChild<QLabel*>("chat.status")->text(), "Connected to this Mac");

  // Only blanks and a line break, which counts as nothing to send. Return must then neither send
  // nor clear the draft, and must not add a line break to it either.
  chat.set_draft(" \n ");
  EXPECT_FALSE(chat.can_send());
  auto* field = chat.findChild<QPlainTextEdit*>("chat.field");
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Sent directly to the editor, so the test does not depend on the window having keyboard focus.
  QCoreApplication::sendEvent(field, &ret);
  EXPECT_TRUE(api->requests.empty());
  EXPECT_EQ(chat.draft(), " \n ");

  // Shift-Return is the field's own line break.
  QKeyEvent shift(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier);
  chat.set_draft("  hi ");
  field->moveCursor(QTextCursor::End);
  QCoreApplication::sendEvent(field, &shift);
  EXPECT_TRUE(api->requests.empty());
  EXPECT_TRUE(chat.draft().contains('\n'));

  // Sent as typed; a success clears the draft.
  chat.set_draft("  hi ");
  // The blanks around the text decide whether it may be sent, but are not a reason to refuse it:
  // one request goes out. The draft is cleared only once the answer is in, which the pump allows
  // for.
  QCoreApplication::sendEvent(field, &ret);
  pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(chat.draft(), "");
  EXPECT_FALSE(chat.sending());

  // A refused send keeps the draft.
  lv1::LocalResponse refused;
  refused.mutable_error()->mutable_text()->set_fallback("no");
  // Queued before the send, so that it is the answer this send receives. The earlier send had
  // nothing queued and succeeded.
  api->answers.push_back(refused);
  chat.set_draft("again");
  chat.send();
  pump();
  // Clearing the field at the moment of sending would lose the text here; it has to wait for a
  // success so that the user can try again.
  EXPECT_EQ(chat.draft(), "again");
}

// Messages count as read only when a chat view is actually on screen. Building the view is not
// enough.
TEST_F(HostWindowFixture, AnOpenChatReadsItsLinesAtOnce) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  const auto a = id_of("Ann");
  lv1::SessionChat line;
  line.set_session("a");
  line.set_text("hello");
  line.set_from_viewer(true);
  model->receive_chat(line);
  ASSERT_EQ(model->unread().count(a), 1u);
  {
    // Built for the same session but never shown, so the second message raises the count from 1 to
    // 2.
    ChatView hidden(*model, a, false);
    model->receive_chat(line);
    EXPECT_EQ(model->unread().at(a), 2);  // not shown: nothing read
  }
  ChatView chat(*model, a, false);
  chat.show();
  pump();
  // A session without unread messages may be missing from the map or stand there with 0. The check
  // accepts both, and asks count() first because at() throws on a missing key.
  EXPECT_EQ(model->unread().count(a) ? model->unread().at(a) : 0, 0);
  model->receive_chat(line);
  pump();
  EXPECT_EQ(model->unread().count(a) ? model->unread().at(a) : 0, 0);
  // Three messages arrived: one before any view, one while the first view was hidden, one with
  // this view open. This view has to show them all, so the lines come from the model and not from
  // what it received itself.
  EXPECT_EQ(chat.findChildren<QWidget*>("chat.bubble").size(), 3);

  // The session goes: the lines stay, writing stops.
  model->set_sessions({});
  EXPECT_FALSE(chat.connected());
  EXPECT_FALSE(chat.findChild<QPlainTextEdit*>("chat.field")->isEnabled());
}

// ---- pictures with sample data, for a look by eye

TEST_F(HostWindowFixture, GrabsTheHomeAndASessionPage) {
  lv1::DeviceStatus status;
  status.set_kova_id("482913075");
  status.set_online(true);
  model->set_status(status);
  model->set_chat_available(true);
  model->set_sessions_available(true);
  auto a = conn("a", "Ann Example");
  hk::set_flag(*a.mutable_permissions(), hk::PermissionKind::view, true);
  hk::set_flag(*a.mutable_permissions(), hk::PermissionKind::control, true);
  a.set_viewer_fingerprint("\x12\x34\xab\xcd\x56\x78");
  model->set_sessions({a, conn("b", "Bo Files", Purpose::SESSION_PURPOSE_FILES)});
  open();
  // The pictures go beside the test binary under fixed names, so each run replaces those of the
  // run before.
  const auto dir = QDir(QCoreApplication::applicationDirPath());
  EXPECT_TRUE(window->grab().save(dir.filePath("host_window_home.png")));
  nav.open(id_of("Ann Example"), SessionTab::overview);
  pump();
  EXPECT_TRUE(window->grab().save(dir.filePath("host_window_session.png")));
}

// The device key keeps to one line while it fits in 240 wide, and wraps
// inside those 240 when it is longer.
TEST_F(HostWindowFixture, TheDeviceKeyWrapsOnlyPastItsWidth) {
  model->set_sessions_available(true);
  for (const bool long_key : {false, true}) {
    auto a = conn("a", "Ann Example");
    // Eight bytes make a key that fits on one line; 32 bytes are enough to force a wrap. The
    // length is passed for the short key because these are raw bytes, not text.
    a.set_viewer_fingerprint(long_key ? std::string(32, '\x5a') : std::string("\x01\xab\xcd\xef\x10\x20\x30\x40", 8));
    model->set_sessions({a});
    // Called once per round: the new window is made and then replaces the old one. open() expects
    // exactly one request in total, so the previous round must not leave any behind.
    open();
    window->resize(980, 680);
    nav.open(id_of("Ann Example"), SessionTab::overview);
    pump();
    auto* key = find<QLabel>("overview.key");
    ASSERT_NE(key, nullptr);
    const int line = QFontMetrics(key->font()).lineSpacing();
    // Asks how high the text would be at the width the label really has. Comparing with two line
    // heights, rather than exactly one, leaves room for the label's own margins.
    const int height = key->heightForWidth(key->width());
    if (long_key) {
      // The long key uses the full width before it wraps, so the label must not settle for a
      // narrower shape with more lines.
      EXPECT_EQ(key->width(), 240);
      EXPECT_GE(height, 2 * line);
    } else {
      EXPECT_LE(key->width(), 240);
      EXPECT_LT(height, 2 * line) << key->text().toStdString() << " in " << key->width();
    }
  }
}

}  // namespace
}  // namespace kova_host_ui

namespace kova_host_ui {
namespace {

// The two setters differ: set_tab() announces even when the value stays the same, while set_tabs()
// compares the whole map first. The counter goes 1, 2, stays at 2 for the equal map and reaches 3
// for the empty one.
TEST(HostNavigationTabs, WholeMapsAnnounceOnlyChangesAndRawValuesAreExact) {
  hk::HostNavigation nav;
  int announced = 0;
  QObject::connect(&nav, &hk::HostNavigation::tabs_changed, [&] { ++announced; });
  nav.set_tab("a", SessionTab::chat);
  nav.set_tab("a", SessionTab::chat);  // in place: always announced
  EXPECT_EQ(announced, 2);
  nav.set_tabs({{"a", SessionTab::chat}});
  EXPECT_EQ(announced, 2);
  nav.set_tabs({});
  EXPECT_EQ(announced, 3);
  EXPECT_EQ(hk::session_tab("access"), SessionTab::access);
  // The raw values are matched exactly, capital letters included. An unknown one gives no tab at
  // all instead of falling back to overview, so the caller has to decide what to do.
  EXPECT_EQ(hk::session_tab("Access"), std::nullopt);
  EXPECT_EQ(hk::raw_value(SessionTab::overview), "overview");
}

// The draft lives in the view, so it survives only if the view itself is kept when the session
// changes underneath it.
TEST_F(HostWindowFixture, ADraftOnTheChatTabSurvivesModelChanges) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  open();
  const auto a = id_of("Ann");
  nav.open(a, SessionTab::chat);
  pump();
  auto* chat = window->findChild<ChatView*>();
  ASSERT_NE(chat, nullptr);
  chat->set_draft("half a thought");
  auto changed = conn("a", "Ann");
  // A changed permission makes this a real update of the session while leaving the chat tab as
  // available as before.
  hk::set_flag(*changed.mutable_permissions(), hk::PermissionKind::view, true);
  model->set_sessions({changed});
  pump();
  auto* after = window->findChild<ChatView*>();
  ASSERT_NE(after, nullptr);
  // The same object, not an equal one: a view built again with the draft copied over would still
  // lose the cursor and the scroll position.
  EXPECT_EQ(after, chat);
  EXPECT_EQ(after->draft(), "half a thought");
  EXPECT_TRUE(after->isVisible());
}

TEST_F(HostWindowFixture, TheWindowCenterViewBuildsTheHostWindow) {
  auto view = host_window_view(*model, guide);
  // The view is a function that makes a new window on each call. The test owns the result, so the
  // window is gone before the fixture tears down the model.
  std::unique_ptr<QWidget> made(view(nav, hk::HostActions{}));
  EXPECT_NE(dynamic_cast<HostWindow*>(made.get()), nullptr);
}

}  // namespace
}  // namespace kova_host_ui

namespace kova_host_ui {
namespace {

// One kept session with two connections of different kinds. The page has to list each connection
// on its own while treating both as the same session.
TEST_F(HostWindowFixture, TheOverviewListsConnectionsCallsShellsAndAbout) {
  model->set_sessions_available(true);
  lv1::KovaSessionSummary kept;
  kept.set_handle("k");
  kept.set_viewer_name("Kim");
  kept.add_connections("c1");
  kept.add_connections("c2");
  auto c1 = conn("c1", "Kim");
  c1.set_kova_session("k");
  hk::set_flag(*c1.mutable_permissions(), hk::PermissionKind::view, true);
  hk::set_flag(*c1.mutable_permissions(), hk::PermissionKind::control, true);
  auto c2 = conn("c2", "Kim", Purpose::SESSION_PURPOSE_FILES);
  c2.set_kova_session("k");
  model->set_kova_sessions({kept});
  model->set_sessions({c1, c2});
  open();
  const auto k = id_of("Kim");
  nav.open(k, SessionTab::overview);
  pump();
  auto rows = window->findChildren<QWidget*>("overview.connection");
  ASSERT_EQ(rows.size(), 2);
  // Each row is titled with the one kind label the header's summary uses.
  auto titled = [](QWidget* row, const QString& title) {
    for (auto* l : row->findChildren<QLabel*>()) {
      if (l->text() == title) return true;
    }
    return false;
  };
  EXPECT_TRUE(titled(rows[0], "Screen and control"));
  EXPECT_TRUE(titled(rows[1], "Files"));
  for (auto [purpose, title] : {std::pair{Purpose::SESSION_PURPOSE_TUNNEL, "Tunnels"},
                                std::pair{Purpose::SESSION_PURPOSE_COMPANION, "Chat only"}}) {
    // A copy of the second connection in which only the purpose differs, so the change of title
    // can have no other cause. The rows are looked up again each time, since an update may replace
    // them.
    auto other = c2;
    other.set_purpose(purpose);
    model->set_sessions({c1, other});
    pump();
    rows = window->findChildren<QWidget*>("overview.connection");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(titled(rows[1], title)) << title;
  }
  model->set_sessions({c1, c2});
  pump();
  rows = window->findChildren<QWidget*>("overview.connection");
  ASSERT_EQ(rows.size(), 2);
  auto* second = rows[1]->findChild<QAbstractButton*>("overview.disconnect");
  EXPECT_EQ(second->toolTip(), "Close this connection; the session stays");
  second->click();
  pump();
  ASSERT_EQ(api->requests.size(), 1u);
  // The request carries the id of the connection, c2, and not the session's handle k. Sending the
  // session would end the first connection as well.
  EXPECT_EQ(api->requests[0].disconnect().session(), "c2");
  EXPECT_NE(find("overview.call"), nullptr);

  // Shells: none, one, two.
  const std::pair<int, const char*> shells[] = {{0, "No shells running"}, {1, "1 shell running"}, {2, "2 shells running"}};
  for (auto [n, text] : shells) {
    // Only the number changes from one round to the next. The three values cover the separate
    // wording for none, the singular and the plural.
    kept.set_kept_terminals(n);
    model->set_kova_sessions({kept});
    pump();
    auto* row = find("overview.shellsRow");
    ASSERT_NE(row, nullptr);
    bool found = false;
    for (auto* l : row->findChildren<QLabel*>()) found |= l->text() == text;
    EXPECT_TRUE(found) << text;
  }

  // Without the service's session features: no Call and no Shells cards.
  model->set_sessions_available(false);
  pump();
  EXPECT_EQ(find("overview.call"), nullptr);
  EXPECT_EQ(find("overview.shells"), nullptr);
  EXPECT_EQ(find<QAbstractButton>("overview.disconnect")->toolTip(), "Close this connection");
}

// Presses `key` on a dialog and waits for its button's animated click.
// The dialog may delete itself once answered: it is watched through a guard.
void press_and_wait(QWidget* widget, int key) {
  // Answering the dialog can delete it while the loop below still runs. The guard turns null then,
  // which ends the loop before the widget is asked anything more.
  const QPointer<QWidget> dialog(widget);
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(dialog, &press);
  // Measures real time, not the manual clock, because the button's animated click runs on Qt's
  // timers. The limit of two seconds keeps a dialog that never closes from hanging the run; the
  // caller's own checks then fail.
  QElapsedTimer waited;
  waited.start();
  while (dialog && dialog->isVisible() && waited.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(HostWindowFixture, EndingASessionAsksFirstAndCancelLeavesItAlone) {
  model->set_sessions({conn("a", "Ann")});
  open();
  nav.open(id_of("Ann"), SessionTab::overview);
  pump();
  auto* page = window->findChild<SessionPage*>();
  // The first click only opens the question. Nothing may reach the service before it is answered,
  // which the two cancelled rounds confirm.
  find<QAbstractButton>("overview.endSession")->click();
  pump();
  EXPECT_TRUE(page->confirming_end());
  auto* box = window->findChild<QMessageBox*>("session.endConfirmation");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "End the session with Ann?");
  EXPECT_EQ(box->informativeText(), "They are disconnected from this Mac.");
  // The question once, not again as the window's title; the design's
  // buttons, End Session drawn as destructive.
  EXPECT_EQ(box->windowTitle().indexOf("End the session"), -1);
  auto* end = box->findChild<kova_design::KovaButton*>("session.endConfirmation.end");
  auto* cancel = box->findChild<kova_design::KovaButton*>("session.endConfirmation.cancel");
  ASSERT_TRUE(end && cancel);
  // The destructive button stands out by its look and its role, and cancel carries no icon. The
  // role also matters further down, where it is used to find the button.
  EXPECT_TRUE(end->isDestructive());
  EXPECT_EQ(box->buttonRole(end), QMessageBox::DestructiveRole);
  EXPECT_TRUE(cancel->icon().isNull());
  // Return answers the safe button; Escape cancels too.
  EXPECT_EQ(box->escapeButton(), cancel);
  // Return is the key most easily pressed by accident, so it has to lead to cancel: the question
  // closes and no request is sent.
  press_and_wait(box, Qt::Key_Return);
  EXPECT_FALSE(page->confirming_end());
  EXPECT_TRUE(api->requests.empty());
  find<QAbstractButton>("overview.endSession")->click();
  pump();
  // Each click asks with a box of its own. The pointer from the round before may refer to a
  // deleted one, so the box is looked up again.
  box = window->findChild<QMessageBox*>("session.endConfirmation");
  ASSERT_NE(box, nullptr);
  press_and_wait(box, Qt::Key_Escape);
  EXPECT_FALSE(page->confirming_end());
  EXPECT_TRUE(api->requests.empty());

  find<QAbstractButton>("overview.endSession")->click();
  pump();
  box = window->findChild<QMessageBox*>("session.endConfirmation");
  ASSERT_NE(box, nullptr);
  // Finds the button by its role instead of its name or place, so the step does not depend on the
  // order in which the platform arranges the buttons.
  for (auto* b : box->buttons())
    if (box->buttonRole(b) == QMessageBox::DestructiveRole) b->click();
  pump();
  // One request in total over all three rounds: the two cancelled ones sent nothing and the
  // confirmed one sent a single request.
  EXPECT_EQ(api->requests.size(), 1u);
}

TEST_F(HostWindowFixture, UnreadMessagesShowOnTheRowAndTheChatTab) {
  model->set_chat_available(true);
  model->set_sessions({conn("a", "Ann")});
  lv1::SessionChat line;
  line.set_session("a");
  line.set_text("hi");
  line.set_from_viewer(true);
  // The messages arrive before there is a window, so the row has to take its count from the model
  // when it is built.
  for (int i = 0; i < 3; ++i) model->receive_chat(line);
  open();
  auto rows = window->findChildren<SessionSidebarRow*>();
  ASSERT_EQ(rows.size(), 1);
  // The number is given twice, as a badge to look at and as a value for screen readers, and both
  // have to agree.
  EXPECT_EQ(rows[0]->accessibility_value(), "3 unread");
  EXPECT_EQ(rows[0]->findChild<QLabel*>("badge")->text(), "3");
  // Opens the overview and not the chat, since a chat on screen would mark the messages as read.
  nav.open(id_of("Ann"), SessionTab::overview);
  pump();
  auto* strip = find<kova_design::KovaTabStrip>("session.tabs");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->tabs().size(), 3);
}

}  // namespace
}  // namespace kova_host_ui

namespace kova_host_ui {
namespace {

// Builds the button for each state of a call directly, without a window, and checks its name,
// whether it can be used, its tip and its symbol.
TEST_F(HostWindowFixture, TheCallButtonFollowsTheCall) {
  model->set_sessions_available(true);
  struct Case {
    hk::HostSession::Call call;
    const char* name;
    bool enabled;
    const char* help;
    const char* symbol;
  };
  // The session has no connections, so a call cannot be started and the first case is disabled
  // with the reason in its tip. While a call rings or runs the control is enabled, though what it
  // offers differs.
  const Case cases[] = {
      {hk::HostSession::Call::none, "call.start", false,
       "They need Orvane Kova open with chat or the screen to take a call.", "phone.fill"},
      {hk::HostSession::Call::incoming, "call.ringing", true, "Answer it in the request that appeared",
       "phone.badge.waveform.fill"},
      {hk::HostSession::Call::outgoing, "call.stop", true, "Click to stop ringing", "phone.badge.waveform.fill"},
      {hk::HostSession::Call::active, "call.end", true, "", "phone.down.fill"},
  };
  // Filled in by hand and never given to the model, so the result depends on nothing but these
  // fields.
  hk::HostSession s;
  s.id = "x";
  s.name = "Ann";
  for (const auto& c : cases) {
    s.call = c.call;
    // Made without a parent, so the test has to delete it, and the pointer does so at the end of
    // each round.
    std::unique_ptr<QWidget> w(make_call_button(*model, s, true, nullptr));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w->objectName(), c.name);
    EXPECT_EQ(w->isEnabled(), c.enabled);
    EXPECT_EQ(w->toolTip(), c.help);
    // Not each state gives a KovaButton. For the one that does not, the symbol is read from the
    // SymbolView inside the widget.
    if (auto* b = qobject_cast<kova_design::KovaButton*>(w.get())) {
      EXPECT_EQ(b->symbol(), c.symbol);
    } else {
      auto* symbol = w->findChild<kova_design::SymbolView*>();
      ASSERT_NE(symbol, nullptr);
      EXPECT_EQ(symbol->symbol(), c.symbol);
    }
  }
  s.call = hk::HostSession::Call::incoming;
  std::unique_ptr<QWidget> ringing(make_call_button(*model, s, true, nullptr));
  EXPECT_EQ(ringing->accessibleName(), "Ann is calling. Answer it in the request.");
  // An incoming call is answered in the request that appeared, not here. The widget only tells of
  // it, and not being a button keeps it from offering a click that would do nothing.
  EXPECT_EQ(qobject_cast<QAbstractButton*>(ringing.get()), nullptr);
}

}  // namespace
}  // namespace kova_host_ui
