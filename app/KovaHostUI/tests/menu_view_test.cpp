// The menu panel on the manual clock with a scripted local API: the parts
// shown in each state of the daemon and of setup, the header's texts, the
// footer's rows and commands, the setup card and its dismissal, the session
// rows and their controls, the request card's guards and chips, the session
// words shared with the main window, and outside text shown as plain text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <filesystem>
#include <set>

#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_navigation.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/status_item_host.hpp"
#include "kova_design/shortcut_hint.hpp"
#include "kova_design/symbols.hpp"
#include "fake_local_api.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/host_session_ui.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/incoming_request_card.hpp"
#include "kova_host_ui/menu_header.hpp"
#include "kova_host_ui/menu_view.hpp"
#include "kova_host_ui/session_row_controls.hpp"
#include "kova_host_ui/viewer_avatar.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

namespace hk = kova_host_kit;
namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using Purpose = kova::v1::SessionPurpose;
using PK = hk::PermissionKind;
using Connection = hk::HostModel::Connection;

// Markup that a label guessing its own format would render. It goes in as a viewer's name, as the
// daemon's notice and as the not-running message. The tests want it back letter for letter, and
// where they look at the label's format it must be Qt::PlainText.
const QString kHostile = QStringLiteral("<b>x</b><img src=file:///etc/passwd>");

// Runs what the last step posted. processEvents() called outside an event loop leaves
// deleteLater() deletions pending, so they are sent by name. Handling one round can post more,
// such as a new layout after a row is gone, hence three rounds.
void menu_pump() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Sets the listed flags; the others keep the message's default, which is off.
kova::v1::Permissions perms(std::initializer_list<PK> kinds) {
  kova::v1::Permissions p;
  for (auto k : kinds) hk::set_flag(p, k, true);
  return p;
}

// One viewer connection as the daemon would list it. The id is what a disconnect request names
// later. The kova session is left unset, so a test that wants the connection to belong to a kept
// session sets it itself, as the end menu test does.
lv1::SessionSummary link(std::string id, std::string name, Purpose purpose = Purpose::SESSION_PURPOSE_DESKTOP,
                         std::initializer_list<PK> granted = {},
                         lv1::CallState call = lv1::CallState::CALL_STATE_NONE) {
  lv1::SessionSummary c;
  c.set_session(std::move(id));
  c.set_viewer_name(std::move(name));
  c.set_purpose(purpose);
  c.set_permissions(perms(granted));
  c.set_call(call);
  return c;
}

// A session built by hand, without a model, for the functions that turn a session into words and
// icons. With no connections it stands for a kept session whose viewer has gone.
hk::HostSession host_session(std::vector<lv1::SessionSummary> connections, hk::HostSession::Call call = {}) {
  hk::HostSession s;
  s.id = "s";
  s.name = "Sam";
  s.connections = std::move(connections);
  s.call = call;
  return s;
}

// One entry of the daemon's report on the system permissions.
lv1::OsPermissionStatus os(lv1::OsPermission p, bool granted) {
  lv1::OsPermissionStatus s;
  s.set_permission(p);
  s.set_granted(granted);
  return s;
}

// Events the test marks as posted for a viewer carry the tag.
std::set<const QEvent*>& menu_tagged() {
  // Keyed by the event's address, so an event must be taken out before it goes out of scope. A
  // later event on the stack can get the same address and would then count as injected.
  static std::set<const QEvent*> events;
  return events;
}

// A real model and setup guide over fakes: the clock moves when a test says so, the API records
// what it is asked, and the app's commands land in `calls`. The menu is not built here, so a test
// can set the model up first and then call open().
struct MenuFixture : ::testing::Test {
  // The process id is in the name so that test processes running side by side do not share one
  // settings file.
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-menu-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  hk::testing::ManualClock clock;
  hk::fakes::FakeDefaults defaults;
  hk::SetupGuide guide{defaults};
  // Shared with the model. Tests read `requests` to see what would have gone to the daemon and
  // clear it between steps.
  std::shared_ptr<hk::testing::FakeLocalAPI> api = std::make_shared<hk::testing::FakeLocalAPI>();
  std::unique_ptr<hk::HostModel> model;
  std::unique_ptr<MenuView> menu;
  std::vector<std::string> calls;  // the commands the menu asked of the app
  // The answer the confirmation gives when End All asks: false is Cancel, true goes on to end the
  // sessions.
  bool confirm = false;

  // The application object comes first, since widgets cannot exist without it. The store is
  // emptied in case an earlier run with the same process id left its file behind.
  MenuFixture() {
    test_application();
    store.clear();
    // No connector is given, so the tests set the API, the boot id and the connection state by
    // hand instead of waiting for a daemon.
    model = std::make_unique<hk::HostModel>(nullptr, nullptr, store, clock, clock);
    model->set_api(api);
    model->set_boot_id("boot-1");
    model->set_connection(Connection::connected());
    // Untagged events get 7 rather than no value: having user data must not be enough to count as
    // injected, the value has to equal the tag.
    InjectedInput::set_source_user_data([](const QInputEvent& e) -> std::optional<std::uint64_t> {
      if (menu_tagged().contains(&e)) return InjectedInput::tag;
      return std::uint64_t{7};
    });
  }
  // The order matters. The menu holds the model by reference, so it goes first, and the pump runs
  // its pending deletions while the model still lives. The user-data source is shared by the whole
  // process and is taken out so that it does not reach the next test.
  ~MenuFixture() override {
    menu.reset();
    menu_pump();
    model.reset();
    InjectedInput::set_source_user_data({});
    menu_tagged().clear();
    std::filesystem::remove(file);
  }

  // Commands that write down their name and argument instead of acting. Without `updater` the
  // update command stays empty, and the footer then makes no updates row.
  MenuActions actions(bool updater = false) {
    MenuActions a;
    a.open_setup = [this] { calls.push_back("setup"); };
    a.open_settings = [this] { calls.push_back("settings"); };
    if (updater) a.check_for_updates = [this] { calls.push_back("updates"); };
    a.open_chat = [this](const std::string& id) { calls.push_back("chat " + id); };
    a.open_window = [this] { calls.push_back("window"); };
    a.copy_text = [this](const std::string& text) { calls.push_back("copy " + text); };
    a.confirm_end_all = [this] {
      calls.push_back("confirm");
      return confirm;
    };
    a.quit = [this] { calls.push_back("quit"); };
    return a;
  }
  // Builds a new menu on the fixture's model and shows it. Showing asks the daemon for a snapshot;
  // that request is dropped so that a test's counts start at zero.
  MenuView& open(bool updater = false) {
    menu = std::make_unique<MenuView>(*model, guide, actions(updater));
    menu->show();
    menu_pump();
    api->requests.clear();  // the refresh on opening
    return *menu;
  }
  // Null when the panel has no such part. Some parts are made and deleted with the model's state,
  // so after a change and a pump it is better to look a part up again than to keep the old
  // pointer.
  template <class W = QWidget>
  W* find(const char* name) const {
    return menu->findChild<W*>(QString::fromLatin1(name));
  }
  // Asks whether the part would show inside the menu, whatever the menu's own visibility. A part
  // that does not exist and one that is hidden both give false; tests that care about the
  // difference compare find() with null.
  bool shown(const char* name) const {
    auto* w = find(name);
    return w != nullptr && w->isVisibleTo(menu.get());
  }
  // A missing label gives a marker text, so it cannot be mistaken for a label that is there but
  // empty.
  QString text(const char* name) const {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QStringLiteral("<missing>");
  }
  // Starts from an empty status, so fields not listed here, such as a notice, are dropped by each
  // call.
  void set_status(std::string id, bool online = true, bool console = true, bool approval_ui = true) {
    lv1::DeviceStatus s;
    s.set_kova_id(std::move(id));
    s.set_online(online);
    s.set_console_present(console);
    s.set_approval_ui_available(approval_ui);
    model->set_status(s);
  }
  // Finishes setup with nothing missing: access chosen, the guide finished and both permissions
  // granted. Nothing in the fixture takes this back, so a test that needs open setup checks it
  // before this call.
  void setup_done() {
    guide.mark_access_chosen();
    guide.finish();
    model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_SCREEN, true),
                               os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, true)});
  }
  // A left click in the middle of the widget, sent straight to it so that handlers have run when
  // the call returns. Press and release are both tagged when injected, because each event is
  // judged by itself. Unlike QAbstractButton::click(), this passes through the event filters that
  // guard a control.
  static void click(QWidget* w, bool injected = false) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    if (injected) menu_tagged().insert(&press), menu_tagged().insert(&release);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
    // Both events die at the end of this function, so their addresses must leave the set now.
    menu_tagged().erase(&press), menu_tagged().erase(&release);
    menu_pump();
  }
  // Fits the panel to its present content before the grab, so the picture has no leftover space
  // from an earlier state.
  void save_picture(const char* name) {
    menu->adjustSize();
    menu->grab().save(QStringLiteral(KOVA_PICTURES_DIR "/") + QString::fromLatin1(name), "PNG");
  }
};

// ---- the session words

TEST(SessionWords, KindLabelAndSummaryLine) {
  using P = Purpose;
  // The desktop label depends on what is granted: nothing gives the bare word, seeing alone says
  // so, and control wins even when the see flag is missing.
  EXPECT_EQ(kind_label(link("a", "", P::SESSION_PURPOSE_DESKTOP)), "Screen");
  EXPECT_EQ(kind_label(link("a", "", P::SESSION_PURPOSE_DESKTOP, {PK::view})), "Screen, view only");
  EXPECT_EQ(kind_label(link("a", "", P::SESSION_PURPOSE_DESKTOP, {PK::control})), "Screen and control");
  // A purpose value this build does not know, 77 here, is worded like a desktop connection.
  EXPECT_EQ(kind_label(link("a", "", static_cast<P>(77), {PK::view, PK::control})), "Screen and control");
  EXPECT_EQ(kind_label(link("a", "", P::SESSION_PURPOSE_TUNNEL)), "Tunnels");

  struct Case {
    std::vector<lv1::SessionSummary> connections;
    hk::HostSession::Call call;
    const char* line;
  };
  // A chat connection is named only when it is alone, two connections of one kind give one word,
  // different kinds are joined by a middle dot, and a call comes last. With no connections the
  // line is "Kept".
  const Case cases[] = {
      {{link("a", "", P::SESSION_PURPOSE_DESKTOP, {PK::control}), link("b", "", P::SESSION_PURPOSE_COMPANION)},
       {},
       "Screen and control"},
      {{link("b", "", P::SESSION_PURPOSE_COMPANION)}, {}, "Chat only"},
      {{link("a", "", P::SESSION_PURPOSE_FILES), link("b", "", P::SESSION_PURPOSE_FILES)}, {}, "Files"},
      {{link("a", "", P::SESSION_PURPOSE_FILES), link("b", "", P::SESSION_PURPOSE_TERMINAL)},
       {},
       "Files \u00B7 Terminal"},
      {{link("a", "", P::SESSION_PURPOSE_DESKTOP)}, hk::HostSession::Call::incoming, "Screen \u00B7 Calling you"},
      {{}, {}, "Kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(host_session(c.connections, c.call)), QString::fromUtf8(c.line));

  auto kept = host_session({});
  // Measured against the real system clock, not the manual one. The five spare minutes keep the
  // remaining time above three whole hours while the test runs, so the text reads "3 hours" and
  // not "2 hours".
  kept.expires = std::chrono::system_clock::now() + 3h + 5min;
  EXPECT_EQ(summary_line(kept), QString::fromUtf8("Kept \u00B7 ends in 3 hours"));
  // Zero shells are left out, one is singular and two plural. The end time set above is still
  // there, yet kept_text() does not mention it: that part is added by summary_line().
  for (auto [n, words] : {std::pair{0u, "Kept"}, {1u, "Kept \u00B7 1 shell"}, {2u, "Kept \u00B7 2 shells"}}) {
    kept.kept_terminals = n;
    EXPECT_EQ(kept_text(kept), QString::fromUtf8(words));
  }
}

TEST(SessionWords, FingerprintInitialsAndIcons) {
  // Bytes become lowercase hex, with a space after every second byte; five bytes therefore end in
  // a short group, "4e".
  EXPECT_EQ(fingerprint_text(std::string("\x0a\x1b\x2c\x3d\x4e", 5)), "0a1b 2c3d 4e");
  EXPECT_EQ(fingerprint_text(""), "");
  // The length is given because a zero byte would end a plain C string. The result also shows that
  // zeros are padded to two digits.
  EXPECT_EQ(fingerprint_text(std::string("\x00\xff", 2)), "00ff");

  // Punctuation before the first letter is skipped and the letter is raised to upper case, also
  // outside ASCII. A name of dots alone or an empty one gives no initial, and a second word adds
  // none.
  const std::pair<const char*, const char*> names[] = {
      {"(sam)", "S"}, {"\u00e9lodie", "\u00C9"}, {"...", ""}, {"", ""}, {" Sam", " "}, {"ann lee", "A"},
  };
  for (auto [name, initial] : names)
    EXPECT_EQ(ViewerAvatar::initials_of(QString::fromUtf8(name)), QString::fromUtf8(initial)) << name;

  test_application();
  auto ringing = host_session({link("a", "", Purpose::SESSION_PURPOSE_DESKTOP), link("b", "", Purpose::SESSION_PURPOSE_TERMINAL)},
                              hk::HostSession::Call::outgoing);
  // One symbol per kind of connection, then the call's. A call still ringing pulses and has its
  // own symbol; the accessible name says the same in words.
  SessionActivityIcons icons(ringing, 10);
  EXPECT_EQ(icons.symbols(), QStringList({"display", "terminal", "phone.badge.waveform.fill"}));
  EXPECT_TRUE(icons.pulsing());
  EXPECT_EQ(icons.accessibleName(), "Screen, Terminal, Ringing");
  // The icons take the session's state when they are built, so the answered call needs a second
  // object: a plain phone that does not pulse.
  ringing.call = hk::HostSession::Call::active;
  SessionActivityIcons on_call(ringing, 10);
  EXPECT_EQ(on_call.symbols().back(), "phone.fill");
  EXPECT_FALSE(on_call.pulsing());
  EXPECT_EQ(SessionActivityIcons::accessibility_text(host_session({})), "");
}

// ---- the panel in each state

TEST_F(MenuFixture, EachStateShowsItsParts) {
  // One row of the table: the state to set up, then which parts must show and the header's status
  // text.
  struct Case {
    const char* what;
    Connection connection;
    bool setup_finished;
    bool prompt;
    bool request_card, setup_card, sessions, setup_row;
    const char* status;
  };
  // The rows run in order on one open panel, so each also tests the change from the row before.
  // Setup cannot be reopened, so the rows with finished setup come last. The setup row and the
  // setup card take turns, and a held prompt stays on show when the daemon is gone.
  const Case cases[] = {
      {"starting", Connection::connecting(), false, false, false, false, false, true, "Starting\u2026"},
      {"not running", Connection::unavailable("gone"), false, false, false, false, false, true, "Offline"},
      {"not running, prompt held", Connection::unavailable("gone"), false, true, true, false, false, true, "Offline"},
      {"setup open", Connection::connected(), false, false, false, true, true, false, "Online \u00B7 Ready"},
      {"setup done", Connection::connected(), true, false, false, false, true, true, "Online \u00B7 Ready"},
      {"request", Connection::connected(), true, true, true, false, true, true, "Online \u00B7 Ready"},
  };
  set_status("123456789");
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup_finished) setup_done();
    model->set_connection(c.connection);
    if (c.prompt) {
      lv1::PendingApproval p;
      // Sent through apply(), the way a daemon's event comes in. The deadline is in microseconds
      // of the manual clock: 30'000'000 is 30 seconds from now.
      p.set_request(std::string(32, 'r'));
      p.mutable_session()->set_viewer_name("Ann");
      p.set_expires_monotonic_us(clock.now_us() + 30'000'000);
      lv1::LocalEvent e;
      *e.mutable_approval() = p;
      model->apply(e, clock.now());
    } else {
      // Takes away a prompt left by the row before, which would otherwise keep the request card on
      // show.
      model->set_prompt(std::nullopt);
    }
    menu_pump();
    EXPECT_TRUE(shown("menuHeader"));
    EXPECT_EQ(shown("requestCard"), c.request_card);
    EXPECT_EQ(shown("setupCard"), c.setup_card);
    EXPECT_EQ(shown("sessionsSection"), c.sessions);
    EXPECT_EQ(shown("menuFooter.setup"), c.setup_row);
    EXPECT_TRUE(shown("menuView.divider"));
    EXPECT_TRUE(shown("menuFooter.quit"));
    EXPECT_EQ(text("menuHeader.status"), QString::fromUtf8(c.status));
    EXPECT_EQ(menu->width(), MenuView::kWidth);
  }
  // A prompt arriving while the panel is open comes before the setup card.
  auto* layout = menu->layout();
  // Compares places in the layout, not what is visible: by the last row the setup card is hidden
  // but keeps its place below the request card.
  EXPECT_LT(layout->indexOf(find("requestCard")), layout->indexOf(find("setupCard")));
}

// The height must shrink as well as grow: three rows add more than 100 pixels, and once they are
// gone the panel is back at exactly its first height, with the width unchanged.
TEST_F(MenuFixture, ThePanelsHeightFollowsItsContent) {
  setup_done();
  open();
  const int empty = menu->height();
  model->set_sessions({link("a", "Ann"), link("b", "Bob"), link("c", "Cy")});
  menu_pump();
  const int three = menu->height();
  EXPECT_GT(three, empty + 100);
  model->set_sessions({});
  menu_pump();
  EXPECT_EQ(menu->height(), empty);
  EXPECT_EQ(menu->width(), MenuView::kWidth);
}

TEST_F(MenuFixture, OpeningAsksForAFreshSnapshot) {
  // Built without open(), which would clear the very request this test counts. Building asks
  // nothing; each time the panel is shown it asks once, also when the same panel is shown again.
  menu = std::make_unique<MenuView>(*model, guide, actions());
  EXPECT_TRUE(api->requests.empty());
  menu->show();
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_TRUE(api->requests[0].has_get_snapshot());
  menu->hide();
  menu->show();
  menu_pump();
  EXPECT_EQ(api->requests.size(), 2u);
}

TEST_F(MenuFixture, HeaderTextsAndCards) {
  // `viewers` is read as none or some: a value above zero adds one connection. `dot` is the name
  // of the design colour the status dot must have.
  struct Case {
    const char* what;
    std::size_t viewers;
    bool online;
    const char* status;
    const char* dot;
  };
  // A connected viewer comes before the online text. With no viewer the online flag picks both the
  // words and the dot's colour.
  const Case cases[] = {{"one viewer", 1, true, "1 connected", "kovaAccent"},
                        {"online", 0, true, "Online \u00B7 Ready", "kovaSuccess"},
                        {"offline", 0, false, "Offline \u00B7 No internet", "kovaInk2"}};
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_status("123 456 789", c.online);
    model->set_sessions(c.viewers ? std::vector{link("a", "Ann")} : std::vector<lv1::SessionSummary>{});
    menu_pump();
    EXPECT_EQ(text("menuHeader.status"), QString::fromUtf8(c.status));
    EXPECT_EQ(find("menuHeader.dot")->property("color").toString(), c.dot);
    EXPECT_NE(find("kovaIDBadge"), nullptr);
    // With a console and an approval UI present there is nothing to wait for, so the readiness
    // line is absent and not just empty.
    EXPECT_EQ(find("menuHeader.readiness"), nullptr);
  }

  // Not registered yet, no screen helper, a notice: shown as given.
  lv1::PublicSettings signalling;
  // The server address is what tells a missing ID that is still coming from one that is not: with
  // it the card says registering, and without it offline.
  signalling.set_signal_url("wss://signal.example:443/v1");
  model->set_settings(signalling);
  set_status("", true, false, true);
  // Takes the status back from the model so that the notice is added to the fields set just above
  // instead of replacing them.
  lv1::DeviceStatus st = model->status();
  st.mutable_notice()->set_fallback(kHostile.toStdString());
  model->set_status(st);
  menu_pump();
  EXPECT_EQ(find("kovaIDBadge"), nullptr);
  EXPECT_EQ(text("menuHeader.registering"), QString::fromUtf8("Registering\u2026"));
  // With no signalling server to register with, no ID is coming: the card
  // says Offline, as the home page does, instead of registering for good.
  model->set_settings({});
  menu_pump();
  EXPECT_EQ(find("menuHeader.registering"), nullptr);
  EXPECT_EQ(text("menuHeader.offline"), "Offline");
  model->set_settings(signalling);
  EXPECT_EQ(text("menuHeader.readiness"), QString::fromUtf8("Waiting for the screen helper\u2026"));
  EXPECT_EQ(text("menuHeader.notice"), kHostile);
  EXPECT_EQ(find<QLabel>("menuHeader.notice")->textFormat(), Qt::PlainText);
  // Now the screen helper is there and the approval UI is not, which gives the other readiness
  // text. The ID is back too.
  set_status("1", true, true, false);
  menu_pump();
  EXPECT_EQ(text("menuHeader.readiness"), QString::fromUtf8("Getting ready for requests\u2026"));

  // While connecting, the start-up text takes the place of the ID, although the model's last
  // status still holds one.
  model->set_connection(Connection::connecting());
  menu_pump();
  EXPECT_EQ(text("menuHeader.starting"), QString::fromUtf8("Starting Orvane Kova Host\u2026"));
  EXPECT_EQ(find("kovaIDBadge"), nullptr);

  // The reason comes from outside as well, so it is passed as markup and must come out as plain
  // text.
  model->set_connection(Connection::unavailable(kHostile.toStdString()));
  menu_pump();
  EXPECT_EQ(text("menuHeader.notRunning"), "Not running");
  EXPECT_EQ(text("menuHeader.message"), kHostile);
  EXPECT_EQ(text("menuHeader.retrying"), "Retrying automatically.");
  EXPECT_EQ(find("menuHeader.dot")->property("color").toString(), "kovaWarning");
}

TEST_F(MenuFixture, KovaIDBadgeCopiesWithoutBlanksAndShowsCopiedForASecondAndAHalf) {
  // Blanks and a line break inside the ID. The copied text must hold the digits alone, so that it
  // can be pasted where an ID is asked for.
  set_status("123 456\n789");
  open();
  auto* copy = find<QAbstractButton>("kovaIDBadge.copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->accessibleName(), "Copy Kova ID");
  click(copy);
  // The copy is announced to a screen reader from the button.
  EXPECT_EQ(copy->accessibleDescription(), "Kova ID copied");
  EXPECT_EQ(calls, std::vector<std::string>{"copy 123456789"});
  EXPECT_EQ(copy->accessibleName(), "Copied");
  clock.advance(1s);
  click(copy);  // copies again, but does not restart the wait
  EXPECT_EQ(calls.size(), 2u);
  // 1 s and 600 ms make 1.6 s since the first click but 0.6 s since the second. The label is back,
  // so the second and a half runs from the first click.
  clock.advance(600ms);
  EXPECT_EQ(copy->accessibleName(), "Copy Kova ID");
}

// ---- the footer

TEST_F(MenuFixture, FooterRowsFollowTheModel) {
  // No ID to copy and no one to disconnect yet, so those two rows do not show. The updates row is
  // not made at all without an updater.
  open();
  EXPECT_FALSE(shown("menuFooter.copyID"));
  EXPECT_FALSE(shown("menuFooter.endAll"));
  EXPECT_EQ(find("menuFooter.updates"), nullptr);
  EXPECT_TRUE(shown("menuFooter.open"));
  EXPECT_TRUE(shown("menuFooter.settings"));

  // Blanks at both ends and a tab inside: the row below must copy "123456".
  set_status(" 12 34\t56 ");
  model->set_sessions({link("a", "Ann")});
  menu_pump();
  EXPECT_TRUE(shown("menuFooter.copyID"));
  EXPECT_TRUE(shown("menuFooter.endAll"));
  EXPECT_EQ(find<QAbstractButton>("menuFooter.copyID")->shortcut(), QKeySequence("Ctrl+Shift+C"));
  EXPECT_EQ(find<QAbstractButton>("menuFooter.endAll")->shortcut(), QKeySequence("Ctrl+Alt+E"));
  EXPECT_EQ(find<QAbstractButton>("menuFooter.open")->findChild<QWidget*>("menuRow.shortcut") != nullptr, true);
  EXPECT_EQ(find<QAbstractButton>("menuFooter.setup")->findChild<QWidget*>("menuRow.shortcut"), nullptr);
  // The hints name the keys this keyboard has: the command key is Ctrl here.
  EXPECT_EQ(static_cast<kova_design::ShortcutHint*>(find("menuFooter.open")->findChild<QWidget*>("menuRow.shortcut"))->keys(),
            QStringList({"Ctrl", "O"}));
  EXPECT_EQ(static_cast<kova_design::ShortcutHint*>(find("menuFooter.endAll")->findChild<QWidget*>("menuRow.shortcut"))->keys(),
            QStringList({"Ctrl", "Alt", "E"}));

  // The rows are pressed in this order and the recorded commands must match it, one command per
  // press and nothing else.
  for (const char* row : {"menuFooter.open", "menuFooter.copyID", "menuFooter.settings", "menuFooter.quit"})
    find<QAbstractButton>(row)->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"window", "copy 123456", "settings", "quit"}));

  // A viewer's injected click, or Return on the focused row, asks nothing
  // and ends nothing.
  calls.clear();
  // Confirmation is set to yes on purpose. If injected input got through, it would both be
  // recorded and send a disconnect, so the empty lists below prove that it stopped at the row.
  confirm = true;
  click(find("menuFooter.endAll"), true);
  find("menuFooter.endAll")->setFocus(Qt::TabFocusReason);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  menu_tagged().insert(&key);
  QCoreApplication::sendEvent(find("menuFooter.endAll"), &key);
  // The same key event is used again below as the person's own. Taking it out of the set is the
  // whole difference between the two.
  menu_tagged().erase(&key);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(api->requests.empty());
  confirm = false;

  // Cancel sends nothing (the person's own Return asks); confirming ends
  // the sessions.
  QCoreApplication::sendEvent(find("menuFooter.endAll"), &key);
  EXPECT_EQ(calls, std::vector<std::string>{"confirm"});
  EXPECT_TRUE(api->requests.empty());
  confirm = true;
  find<QAbstractButton>("menuFooter.endAll")->click();
  menu_pump();
  ASSERT_FALSE(api->requests.empty());
  EXPECT_TRUE(api->requests[0].has_disconnect());

  // Without sessions the command asks nothing.
  calls.clear();
  model->set_sessions({});
  menu_pump();
  // Called directly, since the row is hidden without sessions. The confirmation would still say
  // yes here, so it is the empty session list that stops the command before it asks.
  find<MenuFooter>("menuFooter")->end_all();
  EXPECT_TRUE(calls.empty());
}

TEST_F(MenuFixture, FooterOffersUpdatesOnlyWithAnUpdaterAndRowsLightUnderThePointer) {
  open(true);
  ASSERT_TRUE(shown("menuFooter.updates"));
  find<QAbstractButton>("menuFooter.updates")->click();
  EXPECT_EQ(calls, std::vector<std::string>{"updates"});

  auto* first = find<MenuRow>("menuFooter.open");
  auto* second = find<MenuRow>("menuFooter.settings");
  // There is no real pointer in the test, so enter and leave are sent by hand. A row follows its
  // own two events: the first goes dark because it gets the leave, not because the second lights
  // up.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(first, &enter);
  EXPECT_TRUE(first->hovering());
  QCoreApplication::sendEvent(first, &leave);
  QCoreApplication::sendEvent(second, &enter);
  EXPECT_FALSE(first->hovering());
  EXPECT_TRUE(second->hovering());
}

// ---- the setup card

TEST_F(MenuFixture, SetupCardStepsDismissalAndClicks) {
  guide.mark_access_chosen();
  // The microphone and the local network are reported too, but they are not steps of the card. The
  // three steps are the access choice, the screen and accessibility; the first two are done, hence
  // "2 of 3".
  model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_MICROPHONE, false),
                             os(lv1::OsPermission::OS_PERMISSION_SCREEN, true),
                             os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false),
                             os(lv1::OsPermission::OS_PERMISSION_LOCAL_NETWORK, true)});
  open();
  ASSERT_TRUE(shown("setupCard"));
  EXPECT_EQ(text("setupCard.count"), "2 of 3");
  EXPECT_EQ(find("setupCard")->accessibleName(), "Finish setup, 2 of 3 done");
  // Collected in the order of the card, so the comparison checks the order of the steps as well as
  // their titles and marks.
  std::vector<std::pair<QString, bool>> rows;
  for (auto* row : find("setupCard")->findChildren<QWidget*>("setupCard.step"))
    rows.emplace_back(row->findChild<QLabel*>("setupCard.stepTitle")->text(), row->property("done").toBool());
  EXPECT_EQ(rows, (std::vector<std::pair<QString, bool>>{{"Choose how people connect", true},
                                                         {"Screen & System Audio Recording", true},
                                                         {"Accessibility", false}}));

  // The card's gaps take the click; the close button does not open setup.
  click(find("setupCard"));
  EXPECT_EQ(calls, std::vector<std::string>{"setup"});
  // The button lies on the card, which is itself clickable. The count stays at one because the
  // click must not travel on to the card and open setup again.
  click(find("setupCard.dismiss"));
  EXPECT_EQ(calls.size(), 1u);
  // What is stored names the state that was dismissed: setup open with one permission missing.
  // With two missing the state no longer matches, which is why the card comes back below.
  EXPECT_EQ(guide.card_dismissed(), std::optional<std::string>("open-1"));
  EXPECT_FALSE(shown("setupCard"));
  EXPECT_TRUE(shown("menuFooter.setup"));

  // One more missing permission brings it back and takes the row away.
  model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_SCREEN, false),
                             os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false)});
  menu_pump();
  EXPECT_TRUE(shown("setupCard"));
  EXPECT_FALSE(shown("menuFooter.setup"));
  // Both permissions are missing now, so of the three steps the access choice alone is done.
  EXPECT_EQ(text("setupCard.count"), "1 of 3");

  // Finished with one missing, dismissed; nothing missing keeps it hidden.
  guide.finish();
  model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_SCREEN, true),
                             os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false)});
  menu_pump();
  click(find("setupCard.dismiss"));
  EXPECT_FALSE(shown("setupCard"));
  // The missing count changes again, from one to none, but a finished setup with nothing missing
  // has nothing to show, so the card stays away.
  model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_SCREEN, true),
                             os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, true)});
  menu_pump();
  EXPECT_FALSE(shown("setupCard"));
}

TEST_F(MenuFixture, SetupCardBeforeTheDaemonReportsPermissionsHasOneStep) {
  // With no permissions reported, the access choice is the one step there is, and it has not been
  // made.
  open();
  EXPECT_EQ(text("setupCard.count"), "0 of 1");
}

// ---- sessions

QWidget* row_named(QWidget* root, const QString& title) {
  // Finds a row by the exact text it shows. An unverified viewer's name stands in curly quotes and
  // must be looked up with them; a verified one's does not. Null when no row matches.
  for (auto* row : root->findChildren<QWidget*>("sessionRow"))
    if (auto* name = row->findChild<QLabel*>("sessionRow.name"); name && name->text() == title) return row;
  return nullptr;
}

TEST_F(MenuFixture, SessionsSectionListsRowsWithTheirControls) {
  setup_done();
  // What the daemon can do decides which controls the rows get: chat gives the chat button, and
  // session support gives kept sessions their end menu.
  model->set_chat_available(true);
  model->set_sessions_available(true);
  open();
  EXPECT_EQ(text("sessionsSection.title"), "Sessions");
  EXPECT_EQ(find("sessionsSection.count"), nullptr);
  EXPECT_EQ(text("sessionsSection.empty"), "No one is connected");

  // Five permissions against room for three chips, so the row shows three and "+2".
  auto verified = link("v", "Vera", Purpose::SESSION_PURPOSE_DESKTOP, {PK::view, PK::control, PK::files, PK::audio, PK::terminal});
  verified.set_org_verified(true);
  // A session the daemon keeps without a connection. It names none, so it gets a row of its own
  // beside the connected viewers.
  lv1::KovaSessionSummary kept;
  kept.set_handle("k");
  kept.set_viewer_name("Kim");
  kept.set_kept_terminals(2);
  model->set_kova_sessions({kept});
  model->set_sessions({link("s", kHostile.toStdString(), Purpose::SESSION_PURPOSE_DESKTOP, {PK::view}),
                       verified,
                       link("o", "Otto", Purpose::SESSION_PURPOSE_DESKTOP, {}, lv1::CallState::CALL_STATE_RINGING_VIEWER),
                       link("i", "Ida", Purpose::SESSION_PURPOSE_DESKTOP, {}, lv1::CallState::CALL_STATE_RINGING_HOST),
                       link("f", "Fay", Purpose::SESSION_PURPOSE_FILES)});
  menu_pump();
  // Five connections that belong to no kept session and the one kept session make six rows.
  EXPECT_EQ(text("sessionsSection.count"), "6");

  // A name shown as given, in quotes, without a seal; only the screen: no icons.
  auto* hostile = row_named(menu.get(), QStringLiteral("\u201C") + kHostile + QStringLiteral("\u201D"));
  ASSERT_NE(hostile, nullptr);
  EXPECT_EQ(hostile->findChild<QLabel*>("sessionRow.name")->textFormat(), Qt::PlainText);
  EXPECT_EQ(hostile->findChild<QWidget*>("verifiedSeal"), nullptr);
  EXPECT_EQ(hostile->findChild<QWidget*>("activityIcons"), nullptr);
  EXPECT_NE(hostile->findChild<QWidget*>("permissionsMenu"), nullptr);
  EXPECT_NE(hostile->findChild<QWidget*>("chatButton"), nullptr);
  EXPECT_NE(hostile->findChild<QWidget*>("sessionRow.end"), nullptr);

  auto* vera = row_named(menu.get(), "Vera");
  ASSERT_NE(vera, nullptr);
  EXPECT_EQ(vera->findChild<QWidget*>("verifiedSeal")->accessibleName(), "Verified organisation");
  auto* summary = vera->findChild<QWidget*>("permissionSummary");
  EXPECT_EQ(summary->findChildren<QWidget*>(QRegularExpression("^permissionChip\\.")).size(), 3);
  EXPECT_EQ(summary->findChild<QLabel*>("permissionSummary.more")->text(), "+2");

  auto* otto = row_named(menu.get(), QString::fromUtf8("\u201COtto\u201D"));
  // The call state is named from who is being rung. Ringing at the viewer is the host's own call,
  // which the row can stop. Ringing at the host is the viewer's call, for which the row shows
  // words but no button.
  EXPECT_EQ(otto->findChild<QLabel*>("sessionRow.call")->text(), "Ringing");
  EXPECT_EQ(otto->findChild<QWidget*>("callStateButton")->toolTip(), "Stop ringing");
  EXPECT_EQ(otto->findChild<QWidget*>("permissionsMenu"), nullptr);
  auto* ida = row_named(menu.get(), QString::fromUtf8("\u201CIda\u201D"));
  EXPECT_EQ(ida->findChild<QLabel*>("sessionRow.call")->text(), "Calling you");
  EXPECT_NE(ida->findChild<QWidget*>("permissionsMenu"), nullptr);
  EXPECT_EQ(ida->findChild<QWidget*>("callStateButton"), nullptr);
  auto* fay = row_named(menu.get(), QString::fromUtf8("\u201CFay\u201D"));
  // A purpose other than the screen does get an icon; the row above with just the screen has none.
  EXPECT_EQ(static_cast<SessionActivityIcons*>(fay->findChild<QWidget*>("activityIcons"))->symbols(),
            QStringList{"folder"});

  // The kept session: muted, its shells, only the end menu.
  auto* kim = row_named(menu.get(), QString::fromUtf8("\u201CKim\u201D"));
  ASSERT_NE(kim, nullptr);
  EXPECT_TRUE(static_cast<ViewerAvatar*>(kim->findChild<QWidget*>("viewerAvatar"))->muted());
  EXPECT_EQ(kim->findChild<QLabel*>("sessionRow.kept")->text(), QString::fromUtf8("Kept \u00B7 2 shells"));
  EXPECT_EQ(kim->findChild<QWidget*>("permissionsMenu"), nullptr);
  EXPECT_EQ(kim->findChild<QWidget*>("chatButton"), nullptr);
  auto* end_menu = static_cast<EndSessionMenu*>(kim->findChild<QWidget*>("endSessionMenu"));
  ASSERT_NE(end_menu, nullptr);
  // Nothing is connected, so there is nothing to disconnect and the menu has one entry. Its text
  // counts the shells that end with the session.
  ASSERT_EQ(end_menu->menu()->actions().size(), 1);
  EXPECT_EQ(end_menu->menu()->actions()[0]->text(), "End Session and 2 shells");
  end_menu->menu()->actions()[0]->trigger();
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  // A kept session is ended by its handle; a live connection is ended below by the connection's
  // id.
  EXPECT_EQ(api->requests[0].end_kova_session().handle(), "k");

  // Without the daemon's session support every row ends with the plain End.
  api->requests.clear();
  // The kept session stays in the model and keeps its row; what changes is the control at its end.
  // The rows are looked up again, since the old pointers may be gone after the pump.
  model->set_sessions_available(false);
  menu_pump();
  kim = row_named(menu.get(), QString::fromUtf8("\u201CKim\u201D"));
  EXPECT_EQ(kim->findChild<QWidget*>("endSessionMenu"), nullptr);
  auto* end = kim->findChild<QAbstractButton*>("sessionRow.end");
  ASSERT_NE(end, nullptr);
  // The accessible name uses the name alone, without the quotes that mark it as unverified on
  // screen.
  EXPECT_EQ(end->accessibleName(), "End session with Kim");
  auto* fay_end = row_named(menu.get(), QString::fromUtf8("\u201CFay\u201D"))->findChild<QAbstractButton*>("sessionRow.end");
  click(fay_end, true);  // a viewer's injected click ends nothing
  EXPECT_TRUE(api->requests.empty());
  // Nor does an injected key, which does not even ask.
  fay_end->setFocus();
  // A button is pressed by Space going down and clicked by Space coming up, so both events are
  // tagged; tagging the press alone would leave the release to act.
  for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    menu_tagged().insert(&space);
    QCoreApplication::sendEvent(fay_end, &space);
    menu_tagged().erase(&space);
  }
  menu_pump();
  EXPECT_TRUE(api->requests.empty());
  // Sending no request is not enough: a confirmation left open by the injected key would also be
  // wrong, so no message box may be on show.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
  click(fay_end);
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(api->requests[0].disconnect().session(), "f");
}

TEST_F(MenuFixture, ChatButtonsNeedChatAndFollowUnreadLines) {
  setup_done();
  model->set_sessions({link("a", "Ann")});
  open();
  // Looks the row up at each use, because a change in the chat state or the lines can replace it.
  auto row = [&] { return row_named(menu.get(), QString::fromUtf8("\u201CAnn\u201D")); };
  EXPECT_EQ(row()->findChild<QWidget*>("chatButton"), nullptr);  // the daemon lacks chat

  model->set_chat_available(true);
  menu_pump();
  auto* chat = row()->findChild<QAbstractButton*>("chatButton");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->accessibleName(), "Chat");
  // Twelve lines from the viewer with the chat closed. The badge has room for one digit and shows
  // "9+", while the accessible name gives the full number.
  for (int i = 0; i < 12; ++i) {
    lv1::SessionChat line;
    line.set_session("a");
    line.set_text("hi");
    line.set_from_viewer(true);
    model->receive_chat(line);
  }
  menu_pump();
  chat = row()->findChild<QAbstractButton*>("chatButton");
  EXPECT_EQ(chat->accessibleName(), "Chat, 12 unread");
  EXPECT_EQ(chat->property("badge").toString(), "9+");
  chat->click();
  ASSERT_EQ(calls.size(), 1u);
  // rfind() from position 0 tests that the text starts with "chat "; the id after it is not
  // checked here.
  EXPECT_EQ(calls[0].rfind("chat ", 0), 0u);

  model->set_chat_available(false);
  menu_pump();
  EXPECT_EQ(row()->findChild<QWidget*>("chatButton"), nullptr);
}

TEST_F(MenuFixture, EndMenuOfAConnectedKeptSession) {
  setup_done();
  model->set_sessions_available(true);
  // The session and its connection name each other: the session lists "k1" and the connection
  // carries the handle "k". Together they make one row with an end menu instead of two rows.
  lv1::KovaSessionSummary kept;
  kept.set_handle("k");
  kept.set_viewer_name("Kim");
  kept.add_connections("k1");
  auto live = link("k1", "Kim");
  live.set_kova_session("k");
  model->set_kova_sessions({kept});
  model->set_sessions({live});
  open();
  auto* end = static_cast<EndSessionMenu*>(menu->findChild<QWidget*>("endSessionMenu"));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->toolTip(), "Disconnect or end this session");
  EXPECT_EQ(end->accessibleName(), "End session with Kim");
  const auto items = end->menu()->actions();
  // With a live connection there are two ways out: drop the connection, or end the session itself.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text(), "Disconnect");
  EXPECT_EQ(items[1]->text(), "End Session");

  // Chosen by a viewer's injected key: nothing ends.
  QKeyEvent tagged_key(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  menu_tagged().insert(&tagged_key);
  QCoreApplication::sendEvent(end->menu(), &tagged_key);
  // The tag is gone before the entry is chosen. That nothing ends shows the menu judged the key
  // when it arrived, not when the entry fired.
  menu_tagged().erase(&tagged_key);
  items[1]->trigger();
  menu_pump();
  EXPECT_TRUE(api->requests.empty());
  // Disconnect goes out although no key of the person's own came in between. The request names the
  // connection, "k1", and not the session's handle.
  items[0]->trigger();
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(api->requests[0].disconnect().session(), "k1");
}

TEST(SessionRowControls, BadgesSummariesAndCallButton) {
  test_application();
  // The edges of the badge: nothing and an empty bubble at 0, the last exact number at 9, and "9+"
  // from 10 on.
  for (auto [unread, badge, symbol] : {std::tuple{0, "", "bubble.left"}, {9, "9", "bubble.left.fill"},
                                       {10, "9+", "bubble.left.fill"}}) {
    ChatButton b(unread, {});
    EXPECT_EQ(ChatButton::badge_text(unread), badge);
    EXPECT_EQ(b.symbol(), symbol);
  }
  // `limit` is the number of chips that fit and `more` the text of the pill that counts the rest.
  struct Case {
    std::vector<PK> kinds;
    int limit;
    int chips;
    const char* more;  // null: no pill
  };
  // With exactly as many kinds as the limit there is no pill. Five kinds with room for three leave
  // "+2", and a limit of 0 puts everything into the pill. With no kinds at all a separate label
  // stands in for the chips.
  const Case cases[] = {{{}, 3, 0, nullptr},
                        {{PK::view, PK::control, PK::files}, 3, 3, nullptr},
                        {{PK::view, PK::control, PK::files, PK::audio, PK::record}, 3, 3, "+2"},
                        {{PK::view, PK::control}, 0, 0, "+2"}};
  for (const auto& c : cases) {
    PermissionSummary s(c.kinds, c.limit);
    EXPECT_EQ(s.findChildren<QWidget*>(QRegularExpression("^permissionChip\\.")).size(), c.chips);
    auto* more = s.findChild<QLabel*>("permissionSummary.more");
    EXPECT_EQ(more ? more->text().toStdString() : std::string(), c.more ? c.more : "");
    EXPECT_EQ(s.findChild<QLabel*>("permissionSummary.none") != nullptr, c.kinds.empty());
  }
  // Four kinds and room for three: the accessible name still lists the fourth, which on screen is
  // hidden behind the pill.
  PermissionSummary all({PK::view, PK::control, PK::files, PK::audio}, 3);
  EXPECT_EQ(all.accessibleName(), "See screen, Control, Files, Hear sound");

  // A chat connection can be given the microphone and a terminal and nothing else. A purpose this
  // build does not know is offered eleven kinds instead of an empty menu.
  EXPECT_EQ(PermissionsMenu::offered(link("c", "", Purpose::SESSION_PURPOSE_COMPANION)),
            (std::vector<PK>{PK::microphone, PK::terminal}));
  EXPECT_EQ(PermissionsMenu::offered(link("c", "", static_cast<Purpose>(99))).size(), 11u);
}

TEST_F(MenuFixture, InjectedInputNeverWidensAccessButMayNarrowIt) {
  setup_done();
  model->set_sessions_available(true);
  model->set_sessions({link("a", "Ann", Purpose::SESSION_PURPOSE_DESKTOP, {PK::view}, lv1::CallState::CALL_STATE_ACTIVE)});
  open();
  auto* row = row_named(menu.get(), QString::fromUtf8("\u201CAnn\u201D"));
  auto* call = row->findChild<QAbstractButton*>("callStateButton");
  EXPECT_EQ(call->toolTip(), "End Call");
  call->click();
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(api->requests[0].end_call().session(), "a");
  api->requests.clear();

  // Built apart from the row, with its own copy of the connection, so the test can reach its
  // actions without opening the popup.
  PermissionsMenu permissions(*model, link("a", "Ann", Purpose::SESSION_PURPOSE_DESKTOP, {PK::view}));
  auto* qmenu = permissions.menu();
  // Finds an entry by its object name, which does not depend on the words shown; null when the
  // menu does not offer that kind.
  auto action = [&](const char* name) {
    for (auto* a : qmenu->actions())
      if (a->objectName() == name) return a;
    return static_cast<QAction*>(nullptr);
  };
  ASSERT_NE(action("permissionsMenu.control"), nullptr);
  EXPECT_FALSE(action("permissionsMenu.control")->isChecked());
  EXPECT_TRUE(action("permissionsMenu.view")->isChecked());

  // An injected key press, then the toggle: on is refused, off goes out.
  QKeyEvent tagged_key(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  menu_tagged().insert(&tagged_key);
  QCoreApplication::sendEvent(qmenu, &tagged_key);
  action("permissionsMenu.control")->trigger();
  menu_pump();
  EXPECT_TRUE(api->requests.empty());
  // trigger() ticks a checkable action before anyone can object, so a refusal has to take the tick
  // back. Otherwise the menu would show a right that was not given.
  EXPECT_FALSE(action("permissionsMenu.control")->isChecked());
  // The same injected key still stands as the last input. Taking a right away is let through,
  // since that cannot give a viewer more than they had.
  action("permissionsMenu.view")->trigger();  // off
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_FALSE(api->requests[0].set_permissions().requested().view());
  menu_tagged().erase(&tagged_key);

  // The person's own key press widens.
  api->requests.clear();
  // An untagged key replaces the earlier mark, so the same entry that was refused above now goes
  // out.
  QKeyEvent own_key(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  QCoreApplication::sendEvent(qmenu, &own_key);
  action("permissionsMenu.control")->trigger();
  menu_pump();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_TRUE(api->requests[0].set_permissions().requested().control());
  // The request carries the full set wanted, not the one change. Seeing is on in it although it
  // was switched off above: the fake daemon never confirmed that, so the set starts again from
  // what is granted.
  EXPECT_TRUE(api->requests[0].set_permissions().requested().view());
}

// ---- the request card

struct RequestCardFixture : MenuFixture {
  // A member of the derived fixture, so it is destroyed before the base destructor takes the model
  // away.
  std::unique_ptr<IncomingRequestCard> card;

  // Delivers a prompt the way the daemon does. The letter is repeated to fill the request's 32
  // bytes and the session's 16, so a different letter makes a different request. `maximum` is the
  // most the person can allow, and the deadline is 30 seconds away.
  void arrive(char id, std::string name, bool verified, std::initializer_list<PK> maximum,
              Purpose purpose = Purpose::SESSION_PURPOSE_DESKTOP, bool permissions_only = false) {
    lv1::PendingApproval p;
    p.set_request(std::string(32, id));
    p.mutable_session()->set_session(std::string(16, id));
    p.mutable_session()->set_viewer_name(std::move(name));
    p.mutable_session()->set_org_verified(verified);
    p.mutable_session()->set_purpose(purpose);
    for (auto k : maximum) hk::set_flag(*p.mutable_maximum(), k, true);
    p.set_permissions_only(permissions_only);
    p.set_expires_monotonic_us(clock.now_us() + 30'000'000);
    lv1::LocalEvent e;
    *e.mutable_approval() = p;
    model->apply(e, clock.now());
    menu_pump();
  }
  // The card is shown by itself, without the menu around it. Its own first second starts here,
  // which matters to the tests that press Accept.
  void show_card() {
    card = std::make_unique<IncomingRequestCard>(*model);
    card->resize(296, 200);
    card->show();
    menu_pump();
  }
  template <class W = QWidget>
  W* in_card(const char* name) const {
    return card->findChild<W*>(QString::fromLatin1(name));
  }
  QString card_text(const char* name) const {
    auto* l = in_card<QLabel>(name);
    return l ? l->text() : QStringLiteral("<missing>");
  }
  // Counts the answers alone, so other requests in the fake's list do not disturb the check.
  std::size_t decisions() const {
    std::size_t n = 0;
    for (const auto& r : api->requests) n += r.has_decide_approval() ? 1 : 0;
    return n;
  }
};

TEST_F(RequestCardFixture, TheHomePageShowsTheSameCard) {
  hk::HostNavigation nav;
  HostWindow window(*model, guide, nav, hk::HostActions{});
  window.resize(900, 600);
  window.show();
  menu_pump();
  EXPECT_EQ(window.findChild<QWidget*>("requestCard"), nullptr);
  arrive('a', "Ann", true, {PK::view, PK::control});
  menu_pump();
  auto* on_home = window.findChild<QWidget*>("requestCard");
  ASSERT_NE(on_home, nullptr);
  EXPECT_EQ(on_home->findChild<QLabel*>("requestCard.title")->text(), "Ann");
  // A chip switched on the home page shows on the model's one prompt.
  const bool control = model->prompt()->permissions.control();
  on_home->findChild<QAbstractButton*>("requestChip.control")->click();
  EXPECT_NE(model->prompt()->permissions.control(), control);
  // Answering through the model, not the card, must still make the card on the home page go away.
  model->decide(false);
  menu_pump();
  EXPECT_EQ(window.findChild<QWidget*>("requestCard"), nullptr);
}

TEST_F(RequestCardFixture, NothingWithoutAPrompt) {
  show_card();
  EXPECT_EQ(in_card("requestCard.accept"), nullptr);
  // Without a prompt the card asks for no room, so it leaves no gap where it stands in a layout.
  EXPECT_TRUE(card->sizeHint().isEmpty());
}

TEST_F(RequestCardFixture, TextsByKindAndVerification) {
  show_card();
  arrive('a', kHostile.toStdString(), false, {PK::view, PK::control, PK::microphone});
  EXPECT_EQ(card_text("requestCard.title"), QStringLiteral("\u201C") + kHostile + QStringLiteral("\u201D"));
  EXPECT_EQ(in_card<QLabel>("requestCard.title")->textFormat(), Qt::PlainText);
  EXPECT_EQ(card_text("requestCard.line"), QString::fromUtf8("Wants to connect \u00B7 Unverified"));
  // The symbol belongs to calls; a request to connect has none.
  EXPECT_EQ(in_card("requestCard.symbol"), nullptr);
  auto* avatar = static_cast<ViewerAvatar*>(in_card("viewerAvatar"));
  EXPECT_EQ(avatar->tint(), kova_design::Color::kovaWarning);
  EXPECT_NE(in_card("requestChips"), nullptr);
  EXPECT_EQ(in_card<QAbstractButton>("requestCard.accept")->accessibleDescription(),
            "Allows this device to connect with the permissions above");
  EXPECT_FALSE(in_card("requestCard.queue")->isVisibleTo(card.get()));

  // A call: its symbol and words, and no chips even with a maximum.
  model->decide(false);
  // The prompt is answered and the old card content cleared before the next request, so each part
  // found below belongs to the new one.
  menu_pump();
  // Marked as permissions only, with the microphone as its maximum, the request is worded as a
  // call. It is answered as a whole, so there are no chips to choose from.
  arrive('c', "Cal", true, {PK::microphone}, Purpose::SESSION_PURPOSE_DESKTOP, true);
  EXPECT_EQ(card_text("requestCard.title"), "Cal");
  EXPECT_EQ(static_cast<kova_design::SymbolView*>(in_card("requestCard.symbol"))->symbol(), "phone.fill");
  EXPECT_EQ(in_card<QAbstractButton>("requestCard.deny")->text(), "Decline");
  EXPECT_EQ(in_card<QAbstractButton>("requestCard.accept")->text(), "Answer");
  EXPECT_EQ(in_card<QAbstractButton>("requestCard.accept")->accessibleDescription(),
            "Answers the call: you talk with them through this Mac");
  EXPECT_EQ(in_card("requestChips"), nullptr);
  EXPECT_EQ(static_cast<ViewerAvatar*>(in_card("viewerAvatar"))->tint(), kova_design::Color::kovaAccent);

  // A chat with an empty maximum: no chips; three waiting: "2 more waiting".
  model->decide(false);
  menu_pump();
  arrive('d', "Dee", true, {}, Purpose::SESSION_PURPOSE_COMPANION);
  EXPECT_EQ(in_card("requestChips"), nullptr);
  lv1::PendingApproval q;
  q.set_request("x");
  // The queue includes the request on show, so three entries mean two more waiting. The two added
  // ones can share an id because the label needs just their number.
  model->set_queue({model->prompt()->pending, q, q});
  menu_pump();
  EXPECT_TRUE(in_card("requestCard.queue")->isVisibleTo(card.get()));
  EXPECT_EQ(card_text("requestCard.queue"), "2 more waiting");
}

TEST_F(RequestCardFixture, CountdownAndTheDoubleOneSecondGuard) {
  arrive('a', "Ann", true, {PK::view});
  clock.advance(2s);  // the prompt has been shown a while ...
  show_card();        // ... but the card only now shows it
  auto* accept = in_card<QAbstractButton>("requestCard.accept");
  EXPECT_FALSE(accept->isEnabled());
  // Goes past the button to the method behind it. The switched-off button is one guard and the
  // method's own check the other, so a caller that skips the button gets nowhere either.
  card->answer(true);
  EXPECT_EQ(decisions(), 0u);
  // The card looks at the clock every quarter second: still off after 750 ms, on when the full
  // second is reached.
  clock.advance(750ms);
  EXPECT_FALSE(accept->isEnabled());
  clock.advance(250ms);
  EXPECT_TRUE(accept->isEnabled());

  // Closed and opened again: the card's own first second again.
  card->hide();
  // Time spent hidden does not count. The two seconds here are longer than the guard, yet Accept
  // is off again when the card returns.
  clock.advance(2s);
  card->show();
  menu_pump();
  EXPECT_FALSE(in_card("requestCard.accept")->isEnabled());
  clock.advance(1s);
  EXPECT_TRUE(in_card("requestCard.accept")->isEnabled());

  // Past the deadline: 0 seconds, Accept off, Deny on.
  clock.advance(model->prompt()->deadline - clock.now());
  clock.advance(250ms);
  EXPECT_EQ(card_text("requestCard.countdown"), "0s");
  EXPECT_EQ(in_card("requestCard.countdown")->accessibleName(), "0 seconds left");
  EXPECT_FALSE(accept->isEnabled());
  // Denying gives nothing away, so it stays possible after the deadline.
  EXPECT_TRUE(in_card("requestCard.deny")->isEnabled());

  // A new request while the card shows: its own first second again.
  model->decide(false);
  menu_pump();
  arrive('b', "Bea", true, {PK::view});
  // Half a second is too early and a full one is enough, counted from the new request's arrival
  // and not from when the card was first shown.
  clock.advance(500ms);
  EXPECT_FALSE(in_card("requestCard.accept")->isEnabled());
  clock.advance(500ms);
  EXPECT_TRUE(in_card("requestCard.accept")->isEnabled());
}

TEST_F(RequestCardFixture, CountdownReadsFiveSecondsJustOverFourBeforeTheDeadline) {
  arrive('a', "Ann", true, {PK::view});
  show_card();
  // The tick lands every quarter second: 4.25 s before the deadline.
  clock.advance(model->prompt()->deadline - clock.now() - 4250ms);
  EXPECT_EQ(card_text("requestCard.countdown"), "5s");
  EXPECT_EQ(in_card("requestCard.countdown")->accessibleName(), "5 seconds left");
}

TEST_F(RequestCardFixture, InjectedClicksNeverAnswerAndChipsChangeTheOnePrompt) {
  arrive('a', "Ann", true, {PK::view, PK::control, PK::files});
  show_card();
  // Gets past the first second, so that what stops the clicks below is the tag and not the guard
  // that keeps Accept off.
  clock.advance(1s);
  auto* accept = in_card<QAbstractButton>("requestCard.accept");
  ASSERT_TRUE(accept->isEnabled());

  click(accept, true);
  // Denying is an answer too: a viewer's input may not turn another request away any more than it
  // may accept one.
  click(in_card("requestCard.deny"), true);
  EXPECT_EQ(decisions(), 0u);
  EXPECT_TRUE(model->prompt().has_value());

  // Chips: an injected tap changes nothing; every chip off makes 0 and
  // leaves Accept on.
  const auto count = [&] { return card_text("requestChips.count"); };
  const auto before = count();
  click(in_card("requestChip.control"), true);
  EXPECT_EQ(count(), before);
  for (const char* chip : {"requestChip.view", "requestChip.control", "requestChip.files"}) {
    // Clicks just the chips that are on, so the test ends with none allowed whatever the prompt
    // starts with.
    if (in_card(chip)->property("on").toBool()) click(in_card(chip));
  }
  // The 3 is the number of kinds in the request's maximum, not the number switched on.
  EXPECT_EQ(count(), QString::fromUtf8("0 of 3 allowed \u00B7 tap to change"));
  EXPECT_TRUE(hk::enabled(model->prompt()->permissions).empty());
  EXPECT_TRUE(in_card<QAbstractButton>("requestCard.accept")->isEnabled());
  // One chip back on shows the way back: the click changes the model's prompt, and the chip then
  // shows what the prompt holds.
  click(in_card("requestChip.files"));
  EXPECT_TRUE(model->prompt()->permissions.files());
  EXPECT_TRUE(in_card("requestChip.files")->property("on").toBool());

  // The person's own click answers, once.
  click(in_card("requestCard.accept"));
  ASSERT_EQ(decisions(), 1u);
  // Answering takes the prompt out of the model, and the card hides itself once it is gone.
  EXPECT_FALSE(model->prompt().has_value());
  EXPECT_FALSE(card->isVisible());
}

TEST_F(RequestCardFixture, AChipTappedAfterTheAnswerChangesNothing) {
  arrive('a', "Ann", true, {PK::view, PK::control});
  show_card();
  auto* chips = card->findChild<RequestPermissionChips*>("requestChips");
  ASSERT_NE(chips, nullptr);
  model->decide(false);
  // No pump between the answer and this call, so the chips still exist while the prompt they would
  // change does not. The toggle must neither touch the missing prompt nor bring one back.
  chips->toggle(PK::view);
  EXPECT_FALSE(model->prompt().has_value());
}

// ---- the status item's panel

QCoro::Task<hk::HostModel::Connected> menu_never_connects() {
  // A connector that fails at once, so the delegate's model can start without a daemon. The test
  // then sets the connection state itself.
  co_return hk::HostModel::Connected{std::unexpected(hk::LocalAPIError::unavailable("test"))};
}

// A tray that claims to be there and draws nothing. The test plays the click by calling
// on_activated() with the place of the icon.
class MenuStatusHost final : public StatusItemHost {
 public:
  bool available() const override { return true; }
  void show(const QIcon&, const QString&) override {}
};

TEST(MenuInTheStatusItem, ThePopupStaysOnTheScreenThatHoldsTheIcon) {
  const QRect screen(0, 24, 1920, 1056);     // a panel of 24 at the top
  const QRect second(1920, 0, 1280, 1024);   // a second screen to the right
  const QSize popup(360, 500);
  const struct {
    // `screen` is the part of the screen a popup may cover, without the panel, and `origin` the
    // expected top left corner of the popup.
    QRect icon;
    QRect screen;
    QPoint origin;
  } cases[] = {
      {QRect(900, 2, 20, 20), screen, QPoint(729, 24)},        // centred under the icon
      {QRect(1890, 2, 20, 20), screen, QPoint(1560, 24)},      // at the right edge: pulled in
      {QRect(4, 2, 20, 20), screen, QPoint(0, 24)},            // at the left edge
      {QRect(3170, 0, 20, 20), second, QPoint(2840, 20)},      // the second screen's right edge
      {QRect(1890, 1058, 20, 20), QRect(0, 0, 1920, 1056), QPoint(1560, 556)},  // a tray at the bottom: above
      {QRect(900, 2, 20, 20), QRect(0, 24, 1920, 300), QPoint(729, 24)},         // too tall: top of the screen
  };
  for (const auto& c : cases) {
    // For the first case the icon's middle is x 909 and half the popup is 180, which gives 729;
    // the icon ends above the panel's edge, so y becomes 24. At the right edge 1899 - 180 = 1719
    // would run past 1920, so x is 1920 - 360 = 1560. With the tray at the bottom, 1058 - 500 =
    // 558 would pass the edge at 1056, so y is 556.
    const QPoint origin = popup_origin(c.icon, popup, c.screen);
    EXPECT_EQ(origin, c.origin) << c.icon.x() << "," << c.icon.y();
    // A popup of 500 cannot fit into the last case's 300, so there just the corner is checked.
    if (c.screen.height() >= popup.height()) {
      EXPECT_TRUE(c.screen.contains(QRect(origin, popup)));
    }
  }
}

TEST(MenuInTheStatusItem, TheDelegatesPopupIsTheMenuOnItsModel) {
  test_application();
  const auto file = std::filesystem::path(::testing::TempDir()) / ("kova-menu-app-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  hk::fakes::Journal journal;
  hk::fakes::FakeActivationPolicy policy{journal};
  hk::fakes::FakeDefaults defaults;
  defaults.values["setup.finished"] = "true";
  hk::testing::ManualClock clock;
  hk::testing::FakeClipboard clipboard;
  MenuStatusHost tray;
  int mains = 0;
  {
    // The app lives in this inner block, so it is gone before the tray, the clock and the settings
    // it was built on.
    AppContext c{policy, defaults, store, clock, clock, clipboard, {{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, "", true,
                 [] { return false; }, [] {}, {}, {}};
    c.make_model = [&](std::string, std::string) {
      return std::make_unique<hk::HostModel>([] { return menu_never_connects(); }, nullptr, store, clock, clock);
    };
    // Counts how often the main view is built; the last step of the test reads it.
    c.views.main = [&mains](hk::HostNavigation&, const hk::HostActions&) -> QWidget* {
      ++mains;
      return new QLabel;
    };
    c.views.setup = [](std::function<void()>) -> QWidget* { return new QLabel; };
    c.status_host = &tray;
    AppDelegate app(std::move(c));
    ASSERT_TRUE(app.launch());
    // The connector fails, so the ID and the connected state are put in by hand. Without an ID
    // there would be nothing for the copy row to copy.
    lv1::DeviceStatus status;
    status.set_kova_id("123 456 789");
    app.model().set_status(status);
    app.model().set_connection(Connection::connected());

    // The rectangle is where the icon stands; the popup is placed by it, and the first click also
    // has to make the popup.
    tray.on_activated(QRect(390, 0, 20, 20));
    menu_pump();
    QWidget* popup = app.status_item()->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->objectName(), "statusItemPopup");
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* copy = popup->findChild<QAbstractButton*>("menuFooter.copyID");
    ASSERT_NE(copy, nullptr);
    // Runs the whole way from the footer's row through the delegate's own actions to the
    // clipboard, where the other tests stop at a recorded command.
    copy->click();
    EXPECT_EQ(clipboard.text, std::optional<std::string>("123456789"));
    tray.on_activated(QRect(390, 0, 20, 20));  // a second click closes it
    EXPECT_FALSE(popup->isVisible());
    tray.on_activated(QRect(390, 0, 20, 20));
    // The popup is kept when it closes and the same one is shown again, so the pointers taken
    // above still hold.
    EXPECT_EQ(app.status_item()->popup(), popup);
    popup->findChild<QAbstractButton*>("menuFooter.open")->click();
    menu_pump();
    EXPECT_EQ(mains, 1);
  }
  // Runs the deletions the app left pending while the objects it used are still there, and just
  // then removes the settings file.
  menu_pump();
  std::filesystem::remove(file);
}

// ---- pictures for review

TEST_F(MenuFixture, MenuPictures) {
  set_status("123456789");
  // One permission is missing and setup is not finished, so the first picture has the setup card
  // in it.
  model->set_os_permissions({os(lv1::OsPermission::OS_PERMISSION_SCREEN, true),
                             os(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, false)});
  model->set_chat_available(true);
  model->set_sessions_available(true);
  open(true);
  save_picture("menu-setup.png");

  setup_done();
  auto verified = link("v", "Vera Lee", Purpose::SESSION_PURPOSE_DESKTOP, {PK::view, PK::control, PK::files, PK::audio});
  verified.set_org_verified(true);
  model->set_sessions({verified, link("t", "Tom", Purpose::SESSION_PURPOSE_TERMINAL, {PK::terminal}),
                       link("o", "Otto", Purpose::SESSION_PURPOSE_DESKTOP, {PK::view}, lv1::CallState::CALL_STATE_ACTIVE)});
  lv1::PendingApproval p;
  // A request together with sessions, to have the card and the rows in one picture. The name holds
  // an apostrophe, and the maximum has five kinds of chip.
  p.set_request(std::string(32, 'r'));
  p.mutable_session()->set_viewer_name("Ann's MacBook");
  p.set_maximum(perms({PK::view, PK::control, PK::clipboard, PK::files, PK::audio}));
  p.set_expires_monotonic_us(clock.now_us() + 30'000'000);
  lv1::LocalEvent e;
  *e.mutable_approval() = p;
  model->apply(e, clock.now());
  menu_pump();
  save_picture("menu-sessions-request.png");

  // The prompt is still held, so the request card stays in this picture too, above the not-running
  // text.
  model->set_connection(Connection::unavailable("The host service is not running."));
  menu_pump();
  save_picture("menu-not-running.png");
  EXPECT_TRUE(QFile::exists(QStringLiteral(KOVA_PICTURES_DIR "/menu-not-running.png")));

  // Connected, signalling off: no ID is coming.
  model->set_sessions({});
  // The held prompt would otherwise still be in the last picture. No signalling server was set in
  // this test, so the empty ID below reads as offline and not as registering.
  model->set_prompt(std::nullopt);
  set_status("", false);
  model->set_connection(Connection::connected());
  menu_pump();
  save_picture("menu-signalling-off.png");
}

}  // namespace
}  // namespace kova_host_ui
