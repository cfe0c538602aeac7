// The delegate's launch order and first window, the status item and its
// fallback, and the menu commands, over fakes on the manual clock.
#include "kova_host_ui/app_delegate.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtWidgets/QLabel>
#include <filesystem>

#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/menu_bar_label.hpp"
#include "kova_host_ui/status_item_host.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

using kova_host_kit::HostDestination;
using kova_host_kit::HostModel;

QCoro::Task<HostModel::Connected> delegate_never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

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

struct DelegateFixture : ::testing::Test {
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-delegate-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  kova_host_kit::fakes::Journal journal;
  kova_host_kit::fakes::FakeActivationPolicy policy{journal};
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::testing::ManualClock clock;
  kova_host_kit::testing::FakeClipboard clipboard;
  FakeStatusHost tray;
  int registrations = 0;
  std::string socket_seen;

  DelegateFixture() {
    test_application();
    store.clear();
  }
  ~DelegateFixture() override { std::filesystem::remove(file); }

  std::unique_ptr<AppDelegate> make(kova_host_kit::Environment env, bool login_item) {
    AppContext c{policy, defaults, store, clock, clock, clipboard, std::move(env), "", login_item};
    c.register_service = [this] { ++registrations; };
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
    c.status_host = &tray;
    return std::make_unique<AppDelegate>(std::move(c));
  }
};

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
    if (*c.setup) defaults.values[std::string("setup.") + c.setup] = "true";
    tray.tray = c.tray;
    auto app = make({{"HOME", "/home/ada"}, {"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, c.login_item);
    ASSERT_TRUE(app->launch());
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
  const auto first = app->model().menu_bar_state();
  EXPECT_EQ(tray.name, MenuBarLabel::accessibility_text(first));
  app->model().set_boot_id("other");  // no change of state: nothing redrawn
  EXPECT_EQ(tray.shows, 1);
  app->model().set_connection(HostModel::Connection::connected());
  kova::local::v1::DeviceStatus status;
  status.set_online(true);
  app->model().set_status(status);
  const auto now = app->model().menu_bar_state();
  ASSERT_NE(now, first);
  EXPECT_EQ(tray.shows, 2);
  EXPECT_EQ(tray.name, MenuBarLabel::accessibility_text(now));
}

TEST_F(DelegateFixture, CopyKovaIDDropsBlanksAndLeavesTheClipboardWithoutAnID) {
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  app->copy_kova_id();
  EXPECT_FALSE(clipboard.text);
  kova::local::v1::DeviceStatus status;
  status.set_kova_id("123 456\t789");
  app->model().set_status(status);
  app->copy_kova_id();
  EXPECT_EQ(clipboard.text, "123456789");
}

TEST_F(DelegateFixture, SessionsOpensHomeWithoutSessions) {
  defaults.values["setup.finished"] = "true";
  auto app = make({{"KOVA_HOST_SOCKET", "/tmp/kova.sock"}}, true);
  app->show_settings();
  app->show_sessions();
  EXPECT_EQ(app->windows().nav().selection(), HostDestination::home());
}

}  // namespace
}  // namespace kova_host_ui
