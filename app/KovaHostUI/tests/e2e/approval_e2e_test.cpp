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

TEST(ApprovalE2e, TheAppAdmitsAndRefusesAViewerThroughTheApprovalPanel) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  kova_host_ui::test_application();
  HostFiles f;
  f.with_agent();
  std::ofstream(f.data / "host.toml") << "access_mode = \"approval\"\n";
  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host) << hostd.output();

  kova_host_kit::fakes::Journal journal;
  kova_host_kit::fakes::FakeActivationPolicy policy{journal};
  kova_host_kit::fakes::FakeDefaults defaults;
  QSettings store(QString::fromStdString((f.tmp.path() / "app.ini").string()), QSettings::IniFormat);
  auto clock = kova_host_kit::platform::make_continuous_clock();
  auto uptime = kova_host_kit::platform::make_uptime_clock();
  kova_host_kit::testing::FakeClipboard clipboard;
  bool registered = false;
  kova_host_ui::AppContext context{policy,
                                   defaults,
                                   store,
                                   *clock,
                                   *uptime,
                                   clipboard,
                                   {{"KOVA_HOST_SOCKET", (f.data / "run" / "control.sock").string()}},
                                   "1.0",
                                   true,
                                   [] { return false; },
                                   [&registered] { registered = true; },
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
  kova_host_ui::AppDelegate app(std::move(context));
  ASSERT_TRUE(app.launch());
  EXPECT_FALSE(registered);  // the socket is given: the service is left alone
  ASSERT_TRUE(pump_until([&] { return app.model().connection() == HostModel::Connection::connected(); }, kStartLimit))
      << hostd.output();

  const auto panel_up = [&] { return app.presenter()->panel() && app.presenter()->panel()->isVisible(); };
  const auto answer = [&](const char* button, const std::string& name) -> Ran {
    Process viewer({kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host->port), "--host-key", host->key,
                    "--keys", f.keys.string(), "--approval", "--name", name, "--stay", "1"});
    Ran r;
    EXPECT_TRUE(pump_until(panel_up, 20s)) << viewer.output() << hostd.output();
    if (!panel_up()) return r;
    EXPECT_NE(app.presenter()->panel()->findChild<QLabel*>("approvalTitle")->text().indexOf(QString::fromStdString(name)),
              -1);
    // Accept opens one second after the panel appeared.
    auto* b = app.presenter()->panel()->findChild<QAbstractButton*>(button);
    EXPECT_TRUE(pump_until([&] { return b->isEnabled(); }, 5s));
    click(b);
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
  EXPECT_EQ(admitted.code, 0) << admitted.out << hostd.output();
  EXPECT_NE(admitted.out.find("SessionReady"), std::string::npos) << admitted.out;
  EXPECT_TRUE(pump_until([&] { return !panel_up(); }, 5s));

  const Ran refused = answer("approvalDeny", "Mallory");
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.out.find("SessionReady"), std::string::npos) << refused.out;

  app.terminate();
  hostd.signal(SIGTERM);
  EXPECT_TRUE(hostd.wait_exit(kStopLimit));
}

}  // namespace
