// The delegate's launch order and first window, the status item and its
// fallback, the account, updater and chat panels it owns, the application
// menus and their commands, over fakes on the manual clock.
#include "kova_host_ui/app_delegate.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QSettings>
#include <QtGui/QAction>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <filesystem>

#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "fake_updater.hpp"
#include "kova_host_kit/account/host_account.hpp"
#include "kova_host_ui/account_section.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "kova_test/fake_daemon.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_kit/status_text.hpp"
#include "kova_host_ui/chat_presenter.hpp"
#include "kova_host_ui/menu_bar_label.hpp"
#include "kova_host_ui/status_item_host.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

using kova_host_kit::HostDestination;
using kova_host_kit::HostModel;

// Fails at once with an unavailable error, so a model built on it does not connect by itself.
// Tests set the connection, status, sessions and API on the model directly.
QCoro::Task<HostModel::Connected> delegate_never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

// Records what the delegate shows instead of touching a real tray. Setting tray to false plays a
// desktop without one, and shows counts redraws.
class FakeStatusHost final : public StatusItemHost {
 public:
  bool tray = true;
  int shows = 0;
  QString name;
  bool available() const override { return tray; }
  void show(const QIcon&, const QString& n) override {
    ++shows;
    name = n;
  }
};

// Owns the fakes that the delegate refers to. Each test keeps its delegate as a local, which is
// destroyed before these members; a delegate stored beyond the test body would be left with
// dangling references.
struct DelegateFixture : ::testing::Test {
  // The process id keeps test processes that run side by side from sharing a settings file.
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-delegate-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  // Must stay declared before policy, which is constructed from it.
  kova_host_kit::fakes::Journal journal;
  kova_host_kit::fakes::FakeActivationPolicy policy{journal};
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::testing::ManualClock clock;
  kova_host_kit::testing::FakeClipboard clipboard;
  FakeStatusHost tray;
  kova_host_kit::testing::FakeAlerts alerts;
  kova_host_kit::fakes::FakeUpdater::Counts updates;
  bool with_updater = false;
  int registrations = 0;
  std::string socket_seen;

  DelegateFixture() {
    test_application();
    // The file name is the same for each test in this process, so entries left by an earlier test
    // have to go.
    store.clear();
  }
  ~DelegateFixture() override { std::filesystem::remove(file); }

  // Builds a delegate on the fakes without launching it. The environment decides which socket is
  // used and login_item whether this counts as an automatic start. The one manual clock fills both
  // clock slots, so advancing it moves both together.
  std::unique_ptr<AppDelegate> make(kova_host_kit::Environment env, bool login_item) {
    AppContext c{policy, defaults, store, clock, clock, clipboard, std::move(env), "", login_item,
                 [] { return false; }, [] {}, {}, {}};
    c.register_service = [this] { ++registrations; };
    // Keeps the socket path the delegate worked out, for tests to compare, and builds a model that
    // does not open it.
    c.make_model = [this](std::string socket, std::string) {
      socket_seen = socket;
      return std::make_unique<HostModel>([] { return delegate_never_connects(); },
                                         std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>(), store, clock,
                                         clock);
    };
    c.views.main = [](kova_host_kit::HostNavigation&, const kova_host_kit::HostActions&) -> QWidget* {
      return new QLabel;
    };
    c.views.setup = [](std::function<void()>) -> QWidget* { return new QLabel; };
    c.make_account = [](std::shared_ptr<kova_host_kit::account::HostAccountLink> link) {
      return kova_host_kit::account::HostAccount::preview(std::move(link), std::nullopt, std::nullopt);
    };
    // with_updater is read when this factory runs, so a test sets it before calling make. Without
    // it the Linux updater is used, with which the menus carry no update command.
    c.make_updater = [this]() -> std::unique_ptr<kova_host_kit::platform::Updater> {
      if (!with_updater) return kova_host_kit::platform::make_linux_updater();
      return std::make_unique<kova_host_kit::fakes::FakeUpdater>(updates);
    };
    c.alerts = &alerts;
    c.status_host = &tray;
    return std::make_unique<AppDelegate>(std::move(c));
  }
};

// Unfinished setup opens the setup window even on a login start. With setup finished, a login
// start opens nothing as long as there is a tray. An ordinary start opens the main window, here
// with setup postponed, and so does a login start without a tray, where no status item could lead
// to the app.
TEST_F(DelegateFixture, TheFirstWindowFollowsSetupLoginItemAndTray) {
  struct Case {
    const char* setup;  // "", "finished" or "postponed"
    bool login_item;
    bool tray;
    const char* shown;  // "setup", "main" or ""
  };
  for (const Case c : {Case{"", true, true, "setup"}, Case{"finished", true, true, ""},
                       Case{"postponed", false, true, "main"}, Case{"finished", true, false, "main"}}) {
    SCOPED_TRACE(std::string(c.setup) + (c.login_item ? " login" : "") + (c.tray ? " tray" : ""));
    defaults.values.clear();
    // The stored key is "setup.finished" or "setup.postponed"; the first case stores neither, as
    // on a first run.
    if (*c.setup) defaults.values[std::string("setup.") + c.setup] = "true";
    tray.tray = c.tray;
    auto app = make({{"HOME", "/home/ada"}, {"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, c.login_item);
    ASSERT_TRUE(app->launch());
    // The windows are built on first showing, so the pointer is tested before its visibility: no
    // window at all also counts as not shown.
    const bool main = app->windows().main_window() && app->windows().main_window()->isVisible();
    const bool setup = app->windows().setup_window() && app->windows().setup_window()->isVisible();
    EXPECT_EQ(main, std::string(c.shown) == "main");
    EXPECT_EQ(setup, std::string(c.shown) == "setup");
    EXPECT_TRUE(app->model().running());
    EXPECT_NE(app->presenter(), nullptr);
  }
  EXPECT_EQ(registrations, 0);  // the socket was given every time
  EXPECT_EQ(socket_seen, "/tmp/kova.sock");
}

// With no KOVA_HOST_SOCKET in the environment, the delegate registers the service once and derives
// the socket path from HOME.
TEST_F(DelegateFixture, WithoutAGivenSocketTheServiceIsRegisteredAndTheUsersSocketUsed) {
  auto app = make({{"HOME", "/home/ada"}}, true);
  ASSERT_TRUE(app->launch());
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(socket_seen, "/home/ada/Library/Application Support/Kova Host Dev/run/control.sock");
}

TEST_F(DelegateFixture, TheStatusItemFollowsTheMenuBarState) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  ASSERT_TRUE(app->launch());
  EXPECT_EQ(tray.shows, 1);
  // Taken before any change, so that the later state can be compared with it.
  const auto first = app->model().menu_bar_state();
  EXPECT_EQ(tray.name, MenuBarLabel::accessibility_text(first));
  app->model().set_boot_id("other");  // no change of state: nothing redrawn
  EXPECT_EQ(tray.shows, 1);
  app->model().set_connection(HostModel::Connection::connected());
  kova::local::v1::DeviceStatus status;
  status.set_online(true);
  app->model().set_status(status);
  const auto now = app->model().menu_bar_state();
  // Guards the counts that follow: if the state had not changed, a second redraw would be wrong.
  // Connecting and going online together add just one show, from 1 to 2.
  ASSERT_NE(now, first);
  EXPECT_EQ(tray.shows, 2);
  EXPECT_EQ(tray.name, MenuBarLabel::accessibility_text(now));
}

TEST_F(DelegateFixture, CopyKovaIDDropsBlanksAndLeavesTheClipboardWithoutAnID) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  // No status has arrived yet, so there is no ID, and the clipboard must stay unset rather than
  // receive an empty text.
  app->copy_kova_id();
  EXPECT_FALSE(clipboard.text);
  kova::local::v1::DeviceStatus status;
  // Holds both a space and a tab, to show that each kind of blank is dropped: the copy reads
  // "123456789".
  status.set_kova_id("123 456\t789");
  app->model().set_status(status);
  app->copy_kova_id();
  EXPECT_EQ(clipboard.text, "123456789");
}

TEST_F(DelegateFixture, SessionsOpensHomeWithoutSessions) {
  defaults.values["setup.finished"] = "true";
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  // Moves the selection to settings first, so the check for home cannot pass on a selection that
  // show_sessions left alone.
  app->show_settings();
  app->show_sessions();
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::home());
}

// Follows one delegate through its whole life: launch starts the updater, the account's runner and
// the model, and terminate stops the runner and the model again.
TEST_F(DelegateFixture, LaunchMakesTheAccountUpdaterAndPresentersAndTerminateStopsThem) {
  with_updater = true;
  defaults.values["setup.finished"] = "true";
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  ASSERT_TRUE(app->launch());
  EXPECT_EQ(updates.started, 1);
  EXPECT_TRUE(app->account().runner_active());
  EXPECT_NE(app->chats(), nullptr);
  EXPECT_TRUE(app->model().running());
  // The views get the update check; it reaches the framework.
  ASSERT_TRUE(app->windows().actions.check_for_updates);
  app->windows().actions.check_for_updates();
  EXPECT_EQ(updates.checks, 1);
  app->terminate();
  EXPECT_FALSE(app->account().runner_active());
  EXPECT_FALSE(app->model().running());
}

TEST_F(DelegateFixture, TheMenusCarryTheCommandsWithTheirShortcuts) {
  defaults.values["setup.finished"] = "true";
  for (const bool updater : {false, true}) {
    SCOPED_TRACE(updater ? "with updater" : "without updater");
    with_updater = updater;
    // Setup is finished and this is no login start, so launch opens the main window. The lines
    // below use that window without a null check.
    auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, false);
    ASSERT_TRUE(app->launch());
    auto* bar = app->windows().main_window()->findChild<QMenuBar*>("menuBar");
    ASSERT_NE(bar, nullptr);
    auto titles = [&](const char* menu) {
      std::vector<std::string> out;
      // Flattens each action to its text and shortcut, with "-" for a separator. toString() gives
      // the portable form, which says Ctrl on macOS too, and trimmed() drops the space left behind
      // when an action has no shortcut.
      for (QAction* a : bar->findChild<QMenu*>(menu)->actions())
        out.push_back(a->isSeparator() ? "-" : (a->text() + " " + a->shortcut().toString()).trimmed().toStdString());
      return out;
    };
    std::vector<std::string> app_menu{"Settings\u2026 Ctrl+,", "-", "Quit Orvane Kova Host Ctrl+Q"};
    // The update command comes first in the menu and is absent without an updater, as is the
    // action handed to the views.
    if (updater) app_menu.insert(app_menu.begin(), "Check for Updates\u2026");
    EXPECT_EQ(titles("menu.app"), app_menu);
    EXPECT_EQ(titles("menu.host"),
              (std::vector<std::string>{"Copy Kova ID Ctrl+Shift+C", "End All Sessions\u2026 Ctrl+Alt+E", "-",
                                        "Home Ctrl+1", "Sessions Ctrl+2", "Permissions Ctrl+3", "-",
                                        "Setup Guide\u2026"}));
    EXPECT_EQ(app->windows().actions.check_for_updates != nullptr, updater);
    for (QAction* a : bar->findChildren<QAction*>()) {
      if (!a->shortcut().isEmpty()) {
        // With this context a shortcut works whichever of the app's windows is active; the default
        // context would tie it to the window that holds the action.
        EXPECT_EQ(a->shortcutContext(), Qt::ApplicationShortcut);
      }
    }
    // The setup window carries the same commands.
    app->show_setup();
    EXPECT_NE(app->windows().setup_window()->findChild<QMenuBar*>("menuBar"), nullptr);
  }
}

TEST_F(DelegateFixture, TheCommandsOpenTheirDestinations) {
  defaults.values["setup.finished"] = "true";
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, false);
  ASSERT_TRUE(app->launch());
  // Looks the command up by name and triggers it as a menu click would. A failed ASSERT_NE leaves
  // only this lambda, so the null action is not triggered but the test goes on.
  auto run = [&](const char* name) {
    QAction* a = app->command(QString::fromLatin1(name));
    ASSERT_NE(a, nullptr) << name;
    a->trigger();
  };
  run("command.permissions");
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::permissions());
  run("command.settings");
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::settings());
  // The same command is run twice: with no sessions it lands on home, and once conn-a exists it
  // lands on that session.
  run("command.sessions");
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::home());
  kova::local::v1::SessionSummary s;
  s.set_session("conn-a");
  s.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  app->model().set_sessions({s});
  run("command.sessions");
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::session("conn-a"));
  run("command.home");
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::home());
  app->windows().main_window()->hide();
  run("command.setupGuide");
  EXPECT_TRUE(app->windows().setup_window()->isVisible());
}

// Covers three calls: without sessions there is no question, Cancel sends nothing, and the
// destructive button sends one disconnect request.
TEST_F(DelegateFixture, EndAllAsksFirstAndEndsOnlyOnTheDestructiveAnswer) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  auto api = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  app->model().set_api(api);
  app->end_all_sessions();
  EXPECT_TRUE(alerts.shown.empty());  // nothing to end: no question

  kova::local::v1::SessionSummary s;
  s.set_session("conn-a");
  s.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  app->model().set_sessions({s});
  // Button indexes, used up in order: the first question gets 1, Cancel, and the second gets 0,
  // the destructive button.
  alerts.answers = {1, 0};
  app->end_all_sessions();  // Cancel
  ASSERT_EQ(alerts.shown.size(), 1u);
  // Refers into the list of shown alerts, so it is read only before the next end_all_sessions
  // call, which may add to that list.
  const auto& alert = alerts.shown[0];
  EXPECT_EQ(alert.message, "End all sessions?");
  EXPECT_EQ(alert.informative, "Ends every session, including shells kept on this Mac, and disconnects everyone.");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_TRUE(alert.buttons[0].destructive);
  EXPECT_FALSE(alert.buttons[0].is_default);  // Return never ends everything
  EXPECT_TRUE(alert.buttons[1].is_default);
  EXPECT_TRUE(api->requests.empty());
  app->end_all_sessions();  // End All Sessions
  // The request is not sent within the call itself, so the event loop has to run before the fake
  // API is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_TRUE(api->requests[0].has_disconnect());
}

// Checks both sides of one decision: the same line opens a panel while no window shows the chat,
// and leaves the panel closed once the main window is on it.
TEST_F(DelegateFixture, AViewersLineOpensAChatPanelUnlessTheWindowShowsThatChat) {
  defaults.values["setup.finished"] = "true";
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);  // no window at launch
  ASSERT_TRUE(app->launch());
  app->model().set_chat_available(true);
  kova::local::v1::SessionSummary s;
  s.set_session("conn-a");
  s.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  app->model().set_sessions({s});
  kova::local::v1::SessionChat line;
  line.set_session("conn-a");
  line.set_text("hi");
  line.set_from_viewer(true);
  app->model().receive_chat(line);
  ASSERT_NE(app->chats()->panel("conn-a"), nullptr);
  EXPECT_TRUE(app->chats()->panel("conn-a")->isVisible());
  // The next opening of the session lands on its chat.
  EXPECT_EQ(app->windows().nav().tab("conn-a"), kova_host_kit::SessionTab::chat);

  // With the window on that session's chat, no panel comes up.
  app->chats()->panel("conn-a")->close();
  // Brings up the main window with conn-a selected, two of the conditions that
  // WindowCenter::is_showing tests.
  app->open_chat("conn-a");
  // Replaces the exposure test, whose answer depends on the platform the tests run on, so that the
  // window counts as seen.
  app->windows().on_screen = [](const QWidget*) { return true; };
  app->model().receive_chat(line);
  EXPECT_FALSE(app->chats()->panel("conn-a")->isVisible());
}

TEST(LoginItemLaunch, OnlyTheAutostartArgumentCounts) {
  struct Case {
    std::vector<const char*> args;
    bool login_item;
  };
  // The argument must match as a whole, wherever it stands after the program name: a longer word
  // or an added "=1" does not count.
  for (const auto& c : {Case{{"app"}, false}, Case{{"app", "--login-item"}, true},
                        Case{{"app", "-platform", "offscreen", "--login-item"}, true},
                        Case{{"app", "--login-items"}, false}, Case{{"app", "--login-item=1"}, false},
                        Case{{"--login-item"}, false}}) {  // the program's own name is no argument
    EXPECT_EQ(launched_as_login_item(static_cast<int>(c.args.size()), c.args.data()), c.login_item)
        << c.args.back();
  }
}

// Runs the event loop until done() holds, and gives up with false after 20 seconds, so a daemon
// that stays silent fails the test instead of hanging it. It measures real time, because the
// manual clock moves only when told to.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// The launched app on its real client against the scripted daemon: a
// viewer's chat line brings up the session's panel and a request the
// approval panel.
TEST_F(DelegateFixture, TheLaunchedAppFollowsTheDaemon) {
  const auto socket = std::filesystem::path(::testing::TempDir()) / ("kova-delegate-" + std::to_string(::getpid()) + ".sock");
  kova_test::FakeDaemon daemon;
  kova::local::v1::LocalHelloResult hello;
  hello.set_major_(1);
  kova::local::v1::LocalFeatureVersion chat;
  chat.set_feature(kova::local::v1::LocalFeature::LOCAL_FEATURE_CHAT);
  chat.set_version(1);
  hello.add_features(chat);
  daemon.set_hello(hello);
  kova::local::v1::LocalSnapshot snapshot;
  snapshot.mutable_status()->set_device_key_hash("hash-1");
  kova::local::v1::SessionSummary ada;
  // The chat line and the approval request below use this same 16-character id, which ties them to
  // the session in the snapshot.
  ada.set_session(std::string(16, 'a'));
  ada.set_viewer_name("Ada");
  ada.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  snapshot.add_sessions(ada);
  daemon.set_snapshot(snapshot);
  ASSERT_TRUE(daemon.listen(socket.string()));

  defaults.values["setup.finished"] = "true";
  // This test waits on a real socket and nothing advances a manual clock, so it uses real ones.
  // They are declared before the delegate and so outlive it.
  auto real_clock = kova_host_kit::platform::make_continuous_clock();
  auto uptime = kova_host_kit::platform::make_uptime_clock();
  // Built by hand rather than through make(), because make() would install the model that does not
  // connect. make_model stays unset here, so the delegate supplies its own.
  AppContext c{policy, defaults, store, *real_clock, *uptime, clipboard, {{"KOVA_HOST_SOCKET", socket.string()}},
               "1.0", true, [] { return false; }, [] {}, {}, {}};
  c.views.main = [](kova_host_kit::HostNavigation&, const kova_host_kit::HostActions&) -> QWidget* {
    return new QLabel;
  };
  c.make_account = [](std::shared_ptr<kova_host_kit::account::HostAccountLink> link) {
    return kova_host_kit::account::HostAccount::preview(std::move(link), std::nullopt, std::nullopt);
  };
  c.status_host = &tray;
  AppDelegate app(std::move(c));
  ASSERT_TRUE(app.launch());
  // The key hash is checked only after this, since the account link reports none while the model
  // is not connected.
  ASSERT_TRUE(pump_until([&] { return app.model().connection() == HostModel::Connection::connected(); }));
  EXPECT_EQ(make_account_link(app.model())->device_key_hash(), "hash-1");

  kova::local::v1::LocalEvent line;
  line.mutable_chat()->set_session(std::string(16, 'a'));
  line.mutable_chat()->set_text("<b>hi</b>");
  line.mutable_chat()->set_from_viewer(true);
  daemon.push_event(line);
  ASSERT_TRUE(pump_until([&] { return app.chats()->panel(std::string(16, 'a')) != nullptr; }));
  EXPECT_TRUE(app.chats()->panel(std::string(16, 'a'))->isVisible());

  kova::local::v1::LocalEvent request;
  request.mutable_approval()->set_request(std::string(32, 'r'));
  *request.mutable_approval()->mutable_session() = ada;
  request.mutable_approval()->mutable_maximum()->set_view(true);
  // The expiry is in microseconds on the uptime clock: now plus 60,000,000 is 60 seconds ahead,
  // well beyond the 20 seconds that pump_until may wait, so the request cannot run out first.
  request.mutable_approval()->set_expires_monotonic_us(uptime->now_us() + 60'000'000);
  daemon.push_event(request);
  ASSERT_TRUE(pump_until([&] { return app.presenter()->panel() && app.presenter()->panel()->isVisible(); }));
  app.terminate();
  std::filesystem::remove(socket);
}

// Lets a plain test body await usage(). A QCoro task starts running when called, so an answer that
// needs no waiting is in out on return. Both arguments are references and must outlive the task.
QCoro::Task<void> read_usage(kova_host_kit::account::HostAccountLink& link,
                             std::optional<std::expected<kova::local::v1::HostUsage, QString>>& out) {
  out = co_await link.usage();
}

TEST_F(DelegateFixture, TheSettingsPageShowsTheAccountSectionFirstOnTheDelegatesAccount) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  int sign_ins = 0;
  // The page is made without a parent, so the test owns it and deletes it.
  std::unique_ptr<QWidget> page(app->make_settings_page({}, [&sign_ins] { ++sign_ins; }));
  auto* section = page->findChild<AccountSection*>();
  ASSERT_NE(section, nullptr);
  // Compares addresses: the section must work on the delegate's own account, not on a second one
  // with equal contents.
  EXPECT_EQ(&section->account(), &app->account());
  ASSERT_NE(section->sign_in_button(), nullptr);
  if (section->sign_in_button()->isEnabled()) {
    section->sign_in_button()->click();
    EXPECT_EQ(sign_ins, 1);
  }
}

// The link reads the model at each call, so the one made here follows later changes to status,
// connection and API without being rebuilt.
TEST_F(DelegateFixture, TheAccountLinkReadsTheModel) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  auto link = make_account_link(app->model());
  kova::local::v1::DeviceStatus status;
  status.set_device_key_hash("hash-1");
  app->model().set_status(status);
  EXPECT_EQ(link->device_key_hash(), "");  // not connected: nothing to tell
  app->model().set_connection(HostModel::Connection::connected());
  EXPECT_EQ(link->device_key_hash(), "hash-1");

  std::optional<std::expected<kova::local::v1::HostUsage, QString>> got;
  auto t0 = read_usage(*link, got);
  // Two layers: the optional is filled once the coroutine has finished, and the expected inside it
  // then holds an error, as no API is set yet.
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().contains("service is not running"));

  auto api = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  app->model().set_api(api);
  kova::local::v1::LocalResponse with_usage;
  with_usage.mutable_usage()->set_today_minutes(12);
  api->answers.push_back(with_usage);
  // Cleared so that the earlier result cannot satisfy the next check.
  got.reset();
  auto t1 = read_usage(*link, got);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->today_minutes(), 12u);
  EXPECT_TRUE(api->requests.back().has_get_usage());

  got.reset();  // an answer of another kind
  auto t2 = read_usage(*link, got);
  ASSERT_TRUE(got && !*got);
  // An answer without usage is reported as a protocol error, in the same words that status_text
  // gives elsewhere, not as a usage of zero.
  EXPECT_EQ(got->error().toStdString(),
            kova_host_kit::status_text(kova_host_kit::LocalAPIError::protocol("no usage")));
}

}  // namespace
}  // namespace kova_host_ui
