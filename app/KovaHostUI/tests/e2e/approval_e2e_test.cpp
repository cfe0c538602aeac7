// The application's main road against the real programs: the delegate runs
// on the offscreen platform against kova-hostd in development mode, a
// viewer asks to connect, the request shows as the approval panel, and the
// panel's buttons admit or refuse the viewer.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include "e2e_support.hpp"
#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "kova_host_kit/account/host_account.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "test_application.hpp"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace kova_e2e;
using kova_host_kit::HostModel;

// Runs the event loop until `done`, at most `limit`.
bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void click(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}

// kova-hostd in approval mode with the application's delegate on it.
struct ApprovalApp {
  HostFiles f;
  std::optional<Process> hostd;
  std::optional<DevHost> host;
  kova_host_kit::fakes::Journal journal;
  kova_host_kit::fakes::FakeActivationPolicy policy{journal};
  kova_host_kit::fakes::FakeDefaults defaults;
  std::optional<QSettings> store;
  std::unique_ptr<kova_host_kit::platform::ContinuousClock> clock = kova_host_kit::platform::make_continuous_clock();
  std::unique_ptr<kova_host_kit::platform::UptimeClock> uptime = kova_host_kit::platform::make_uptime_clock();
  kova_host_kit::testing::FakeClipboard clipboard;
  bool registered = false;
  std::optional<kova_host_ui::AppDelegate> app;

  // Starts both; false (with the failure reported) when either does not come up.
  bool start() {
    kova_host_ui::test_application();
    f.with_agent();
    std::ofstream(f.data / "host.toml") << "access_mode = \"approval\"\n";
    hostd.emplace(f.hostd_args());
    EXPECT_TRUE(hostd->wait_for("development host", kStartLimit)) << hostd->output();
    EXPECT_TRUE(hostd->wait_for(kAgentAdmitted, kStartLimit)) << hostd->output();
    host = dev_host(hostd->output());
    if (!host) {
      ADD_FAILURE() << hostd->output();
      return false;
    }
    store.emplace(QString::fromStdString((f.tmp.path() / "app.ini").string()), QSettings::IniFormat);
    kova_host_ui::AppContext context{policy,
                                     defaults,
                                     *store,
                                     *clock,
                                     *uptime,
                                     clipboard,
                                     {{"KOVA_HOST_SOCKET", (f.data / "run" / "control.sock").string()}},
                                     "1.0",
                                     true,
                                     [] { return false; },
                                     [this] { registered = true; },
                                     {},
                                     {}};
    context.views.main = [](kova_host_kit::HostNavigation&, const kova_host_kit::HostActions&) -> QWidget* {
      return new QLabel;
    };
    context.views.setup = [](std::function<void()>) -> QWidget* { return new QLabel; };
    // No keychain and no account service in tests.
    context.make_account = [](std::shared_ptr<kova_host_kit::account::HostAccountLink> link) {
      return kova_host_kit::account::HostAccount::preview(std::move(link), std::nullopt, std::nullopt);
    };
    app.emplace(std::move(context));
    if (!app->launch()) {
      ADD_FAILURE() << "the app did not launch";
      return false;
    }
    EXPECT_FALSE(registered);  // the socket is given: the service is left alone
    const bool up = pump_until([&] { return model().connection() == HostModel::Connection::connected(); },
                               kStartLimit);
    EXPECT_TRUE(up) << hostd->output();
    return up;
  }
  ~ApprovalApp() {
    if (app) app->terminate();
    if (hostd) {
      hostd->signal(SIGTERM);
      EXPECT_TRUE(hostd->wait_exit(kStopLimit));
    }
  }

  HostModel& model() { return app->model(); }
  bool panel_up() { return app->presenter()->panel() && app->presenter()->panel()->isVisible(); }
  Process viewer(const std::string& name, int stay_s) {
    return Process({kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host->port), "--host-key", host->key,
                    "--keys", f.keys.string(), "--approval", "--name", name, "--stay", std::to_string(stay_s)});
  }
  // Clicks `button` of the panel once it takes clicks (Accept opens one
  // second after the panel appeared).
  void press(const char* button) {
    auto* b = app->presenter()->panel()->findChild<QAbstractButton*>(button);
    EXPECT_TRUE(pump_until([&] { return b->isEnabled(); }, 5s));
    click(b);
  }
};

TEST(ApprovalE2e, TheAppAdmitsAndRefusesAViewerThroughTheApprovalPanel) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  ApprovalApp a;
  ASSERT_TRUE(a.start());

  const auto answer = [&](const char* button, const std::string& name) -> Ran {
    Process viewer = a.viewer(name, 1);
    Ran r;
    EXPECT_TRUE(pump_until([&] { return a.panel_up(); }, 20s)) << viewer.output() << a.hostd->output();
    if (!a.panel_up()) return r;
    EXPECT_NE(
        a.app->presenter()->panel()->findChild<QLabel*>("approvalTitle")->text().indexOf(QString::fromStdString(name)),
        -1);
    a.press(button);
    EXPECT_TRUE(pump_until(
        [&] {
          r.code = viewer.wait_exit(1ms);
          return r.code.has_value();
        },
        kStartLimit));
    viewer.wait_for("\x01never", 1s);
    r.out = viewer.output();
    return r;
  };

  const Ran admitted = answer("approvalAccept", "Ada");
  EXPECT_EQ(admitted.code, 0) << admitted.out << a.hostd->output();
  EXPECT_NE(admitted.out.find("session=ready"), std::string::npos) << admitted.out;
  EXPECT_TRUE(pump_until([&] { return !a.panel_up(); }, 5s));

  const Ran refused = answer("approvalDeny", "Mallory");
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.out.find("session=ready"), std::string::npos) << refused.out;
}

// A viewer waiting for the person's answer is a request, not a connection:
// the daemon lists its session from the start, and the request names that
// session, so the model counts it only once it is admitted.
TEST(ApprovalE2e, AWaitingViewerIsARequestUntilAccepted) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  ApprovalApp a;
  ASSERT_TRUE(a.start());
  HostModel& m = a.model();

  Process viewer = a.viewer("Ada", 60);
  ASSERT_TRUE(pump_until([&] { return a.panel_up(); }, 20s)) << viewer.output() << a.hostd->output();
  ASSERT_EQ(m.queue().size(), 1u);
  // The daemon lists the waiting session under the id the request names.
  const std::string waiting = m.queue()[0].session().session();
  EXPECT_EQ(waiting.size(), 16u);
  EXPECT_TRUE(pump_until([&] { return m.sessions().size() == 1; }, 5s));
  ASSERT_EQ(m.sessions().size(), 1u);
  EXPECT_EQ(m.sessions()[0].session(), waiting);
  EXPECT_EQ(m.connected_count(), 0u);
  EXPECT_TRUE(m.all_sessions().empty());
  EXPECT_EQ(m.menu_bar_state().kind, HostModel::MenuBarState::Kind::attention);
  EXPECT_EQ(m.menu_bar_state().connected_count, 0u);

  a.press("approvalAccept");
  ASSERT_TRUE(pump_until([&] { return m.connected_count() == 1; }, kStartLimit))
      << viewer.output() << a.hostd->output();
  EXPECT_TRUE(m.queue().empty());
  const auto all = m.all_sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, waiting);
  EXPECT_EQ(m.menu_bar_state().kind, HostModel::MenuBarState::Kind::connected);
  EXPECT_EQ(m.menu_bar_state().connected_count, 1u);
}

}  // namespace
