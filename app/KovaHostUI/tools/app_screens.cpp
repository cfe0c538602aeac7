// kova-app-screens: the app's screens for review. Runs the application's
// delegate against the scripted daemon (a Kova ID, a connected session with
// chat, a kept one, then an approval request), shows each screen in turn,
// saves it as <out>/<name>.png and, with --seconds N, measures the process's
// CPU time over N seconds while that screen is shown and idle. Run it on a
// real X server (Xvfb) for figures that include painting.
//
//   kova-app-screens --out build/screens --seconds 30
//   kova-app-screens --seconds 30 --screen onboarding-done --trace
//   kova-app-screens --out build/screens-dark --appearance dark
//   dbus-run-session -- env XDG_CURRENT_DESKTOP=GNOME kova-app-screens --portal dark
//
// --portal dark|light serves the desktop's settings portal on the session
// bus with that colour scheme, as GNOME and KDE do (start the tool on a bus
// of its own, and for KDE with its kdeglobals in XDG_CONFIG_HOME and
// KDE_SESSION_VERSION=5).
// --screen NAME (repeatable) measures only the named screens (the others are
// still shown on the way, as the later screens build on them); --trace also
// counts, over the measured seconds, the paint events by widget class and the
// timer events by receiver, which says what wakes and what repaints.
// --x-server PID also measures that process (the X server the app draws on)
// over the same seconds, since frames copied there cost its CPU, not ours.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QEventLoop>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QPaintEvent>
#include <QtGui/QPalette>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/clipboard.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/menu_view.hpp"
#include "kova_host_ui/onboarding.hpp"
#include "kova_host_ui/onboarding_add_to_list.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "kova_host_ui/window_center.hpp"
#include "fake_portal.hpp"
#include "kova_test/fake_daemon.hpp"

namespace {

namespace lv1 = kova::local::v1;
namespace hk = kova_host_kit;

void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The user and system time of another process, from /proc; -1 when it
// cannot be read.
double process_cpu_seconds(long pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // The fields after the command name, which may hold spaces itself.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// Counts paint and timer events by the receiver's class while on.
class EventCounter final : public QObject {
 public:
  bool on = false;
  std::map<std::string, long> paints;
  std::map<std::string, long> timers;
  long paintedPixels = 0;

  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (!on) return false;
    if (event->type() == QEvent::Paint) {
      const QRect r = static_cast<QPaintEvent*>(event)->rect();
      ++paints[receiver->metaObject()->className()];
      paintedPixels += long(r.width()) * r.height();
    } else if (event->type() == QEvent::Timer) {
      ++timers[receiver->metaObject()->className()];
    }
    return false;
  }

  void print(double seconds) const {
    for (const auto& [name, n] : paints) std::printf("    paint %-32s %6.1f/s\n", name.c_str(), double(n) / seconds);
    for (const auto& [name, n] : timers) std::printf("    timer %-32s %6.1f/s\n", name.c_str(), double(n) / seconds);
    std::printf("    painted %.0f widget pixels/s\n", double(paintedPixels) / seconds);
  }
};

lv1::SessionSummary summary(char id, const char* name, kova::v1::SessionPurpose purpose, bool verified) {
  lv1::SessionSummary s;
  s.set_session(std::string(16, id));
  s.set_viewer_name(name);
  s.set_purpose(purpose);
  s.set_org_verified(verified);
  s.set_viewer_fingerprint(std::string("\x01\xab\xcd\xef\x10\x20\x30\x40", 8));
  return s;
}

lv1::LocalSnapshot scenario() {
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id(std::string(16, '\x42'));
  snapshot.mutable_status()->set_kova_id("482913577");
  snapshot.mutable_status()->set_online(true);
  // A host at rest: its screen helper runs and requests can be answered.
  snapshot.mutable_status()->set_console_present(true);
  snapshot.mutable_status()->set_approval_ui_available(true);
  auto ann = summary('a', "Ann Lee", kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP, true);
  for (auto k : {hk::PermissionKind::view, hk::PermissionKind::control, hk::PermissionKind::clipboard,
                 hk::PermissionKind::audio}) {
    hk::set_flag(*ann.mutable_permissions(), k, true);
  }
  ann.set_kova_session("kova-ann");
  snapshot.add_sessions(ann);
  auto files = summary('f', "Ann Lee", kova::v1::SessionPurpose::SESSION_PURPOSE_FILES, true);
  files.set_kova_session("kova-ann");
  snapshot.add_sessions(files);
  lv1::KovaSessionSummary kept;
  kept.set_handle("kova-ann");
  kept.set_viewer_name("Ann Lee");
  kept.set_org_verified(true);
  kept.add_connections(std::string(16, 'a'));
  kept.add_connections(std::string(16, 'f'));
  kept.set_kept_terminals(1);
  kept.set_created_unix_ms(1'765'700'000'000);
  snapshot.add_kova_sessions(kept);
  lv1::KovaSessionSummary away;
  away.set_handle("kova-bo");
  away.set_viewer_name("Bo Berg");
  away.set_kept_terminals(2);
  away.set_last_active_unix_ms(1'765'760'000'000);
  away.set_expires_unix_ms(1'765'900'000'000);
  snapshot.add_kova_sessions(away);
  for (auto [p, granted] : {std::pair{lv1::OsPermission::OS_PERMISSION_SCREEN, true},
                            std::pair{lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, true},
                            std::pair{lv1::OsPermission::OS_PERMISSION_MICROPHONE, false},
                            std::pair{lv1::OsPermission::OS_PERMISSION_LOCAL_NETWORK, true}}) {
    lv1::OsPermissionStatus status;
    status.set_permission(p);
    status.set_granted(granted);
    snapshot.add_os_permissions(status);
  }
  snapshot.mutable_settings()->set_access_mode(lv1::AccessMode::ACCESS_MODE_APPROVAL);
  snapshot.mutable_settings()->set_max_viewers(4);
  snapshot.set_settings_revision(1);
  return snapshot;
}

}  // namespace

int main(int argc, char** argv) {
  QString out = QStringLiteral("build/screens");
  int seconds = 0;
  bool trace = false;
  bool dark = false;
  long x_server = 0;
  const char* portal_scheme = nullptr;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
    else if (i + 1 >= argc) break;
    else if (std::strcmp(argv[i], "--out") == 0) out = QString::fromLocal8Bit(argv[++i]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--screen") == 0) only.insert(argv[++i]);
    else if (std::strcmp(argv[i], "--appearance") == 0) dark = std::strcmp(argv[++i], "dark") == 0;
    else if (std::strcmp(argv[i], "--x-server") == 0) x_server = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--portal") == 0) portal_scheme = argv[++i];
  }
  QDir().mkpath(out);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // A dark desktop as its platform theme hands it over: the app follows the
  // theme's palette.
  if (dark) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, QColor(0x24, 0x24, 0x24));
    palette.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    palette.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
    palette.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    palette.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    QApplication::setPalette(palette);
  }
  std::unique_ptr<kova_host_ui::testing::FakePortal> portal;
  if (portal_scheme) {
    portal = std::make_unique<kova_host_ui::testing::FakePortal>();
    portal->hold(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                 QVariant(std::strcmp(portal_scheme, "dark") == 0 ? 1u : 2u));
    if (!portal->serve()) {
      std::fprintf(stderr, "cannot serve the settings portal on the session bus\n");
      return 1;
    }
  }
  EventCounter counter;
  if (trace) app.installEventFilter(&counter);

  const std::string socket = QDir::temp().filePath(QStringLiteral("kova-app-screens-%1.sock").arg(::getpid())).toStdString();
  auto daemon = std::make_unique<kova_test::FakeDaemon>();
  lv1::LocalHelloResult hello;
  hello.set_major_(1);
  hello.set_daemon_boot_id(std::string(16, '\x42'));
  for (auto f : {lv1::LocalFeature::LOCAL_FEATURE_CHAT, lv1::LocalFeature::LOCAL_FEATURE_SESSIONS}) {
    lv1::LocalFeatureVersion v;
    v.set_feature(f);
    v.set_version(1);
    hello.add_features(v);
  }
  daemon->set_hello(hello);
  daemon->set_snapshot(scenario());
  if (!daemon->listen(socket)) {
    std::fprintf(stderr, "cannot listen on %s\n", socket.c_str());
    return 1;
  }

  auto policy = hk::platform::make_linux_activation_policy();
  const QString ini = QDir::temp().filePath(QStringLiteral("kova-app-screens-%1.ini").arg(::getpid()));
  QSettings store(ini, QSettings::IniFormat);
  auto defaults = hk::make_settings_defaults("Orvane", "Orvane Kova Host screens");
  defaults->set_string("setup.finished", "true");
  auto clock = hk::platform::make_continuous_clock();
  auto uptime = hk::platform::make_uptime_clock();
  auto clipboard = hk::platform::make_clipboard();

  kova_host_ui::AppDelegate* running = nullptr;
  kova_host_ui::WindowViews views;
  views.main = [&running](hk::HostNavigation& nav, const hk::HostActions& actions) -> QWidget* {
    kova_host_ui::HostPages pages;
    pages.settings = [&running, actions]() -> QWidget* { return running->make_settings_page(actions, [] {}); };
    return kova_host_ui::host_window_view(running->model(), running->guide(), std::move(pages))(nav, actions);
  };
  views.setup = [&running](std::function<void()> close) -> QWidget* {
    return new kova_host_ui::OnboardingView(running->model(), running->guide(), std::move(close));
  };
  kova_host_ui::AppContext context{*policy, *defaults, store, *clock, *uptime, *clipboard,
                                   {{"KOVA_HOST_SOCKET", socket}, {"HOME", "/nonexistent"}}, "1.0", false,
                                   [] { return false; }, [] {}, {}, std::move(views)};
  kova_host_ui::AppDelegate delegate(std::move(context));
  running = &delegate;
  if (!delegate.launch()) return 1;
  QElapsedTimer waited;
  waited.start();
  while (delegate.model().kova_id().empty() && waited.elapsed() < 10000) run_for(50);
  if (delegate.model().kova_id().empty()) {
    std::fprintf(stderr, "the app never connected\n");
    return 1;
  }
  lv1::LocalEvent chat;
  chat.mutable_chat()->set_session(std::string(16, 'a'));
  chat.mutable_chat()->set_from_viewer(true);
  chat.mutable_chat()->set_text("Hi! Can you see my cursor?");
  daemon->push_event(chat);
  chat.mutable_chat()->set_from_viewer(false);
  chat.mutable_chat()->set_text("Yes, it's on the blue window.");
  daemon->push_event(chat);
  run_for(500);

  QWidget* menu = kova_host_ui::menu_for(delegate)();
  menu->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  auto& windows = delegate.windows();
  const std::string ann = "kova-ann";

  std::vector<std::pair<const char*, double>> figures;
  auto screen = [&](const char* name, const std::function<QWidget*()>& show) {
    QWidget* widget = show();
    run_for(1500);
    if (widget == nullptr) {
      std::fprintf(stderr, "%s: nothing to grab\n", name);
      return;
    }
    widget->grab().save(out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
    if (seconds > 0 && (only.empty() || only.contains(name))) {
      run_for(2000);  // let any animation of the change settle
      counter.paints.clear();
      counter.timers.clear();
      counter.paintedPixels = 0;
      counter.on = trace;
      const double before = cpu_seconds();
      const double server_before = x_server > 0 ? process_cpu_seconds(x_server) : -1;
      QElapsedTimer wall;
      wall.start();
      run_for(seconds * 1000);
      const double spent = cpu_seconds() - before;
      const double server_after = x_server > 0 ? process_cpu_seconds(x_server) : -1;
      const double elapsed = double(wall.elapsed()) / 1000.0;
      counter.on = false;
      const double share = 100.0 * spent / elapsed;
      figures.emplace_back(name, share);
      if (server_before >= 0 && server_after >= 0) {
        const double server = 100.0 * (server_after - server_before) / elapsed;
        std::printf("%-22s %.2f%% of a core, X server %.2f%%, together %.2f%%\n", name, share, server,
                    share + server);
      } else {
        std::printf("%-22s %.2f%% of a core\n", name, share);
      }
      if (trace) counter.print(elapsed);
      std::fflush(stdout);
    }
  };

  screen("menu", [&] {
    // The menu on its own: the main window the launch opened is closed.
    if (windows.main_window() != nullptr) windows.main_window()->hide();
    menu->adjustSize();
    menu->show();
    return menu;
  });
  screen("home", [&] {
    menu->hide();
    windows.show_main(hk::HostDestination::home());
    windows.main_window()->resize(980, 680);
    return windows.main_window();
  });
  screen("session-overview", [&] {
    windows.show_main(hk::HostDestination::session(ann));
    windows.nav().set_tab(ann, hk::SessionTab::overview);
    return windows.main_window();
  });
  screen("device-key", [&]() -> QWidget* {
    auto* key = windows.main_window()->findChild<QAction*>("session.showKey");
    if (key == nullptr) return nullptr;
    key->trigger();
    return windows.main_window();
  });
  screen("session-chat", [&] {
    windows.nav().set_tab(ann, hk::SessionTab::chat);
    return windows.main_window();
  });
  screen("session-access", [&] {
    windows.nav().set_tab(ann, hk::SessionTab::access);
    return windows.main_window();
  });
  screen("permissions", [&] {
    windows.show_main(hk::HostDestination::permissions());
    return windows.main_window();
  });
  kova_host_ui::SettingsPage* settings = nullptr;
  screen("settings", [&] {
    windows.show_main(hk::HostDestination::settings());
    run_for(300);
    settings = windows.main_window()->findChild<kova_host_ui::SettingsPage*>();
    return windows.main_window();
  });
  screen("settings-end", [&]() -> QWidget* {
    // The form scrolled to its end: the App section and Uninstall.
    if (settings == nullptr) return nullptr;
    if (auto* form = settings->findChild<QScrollArea*>()) form->verticalScrollBar()->setValue(form->verticalScrollBar()->maximum());
    return windows.main_window();
  });
  screen("password-sheet", [&]() -> QWidget* {
    if (settings == nullptr) return nullptr;
    settings->open_password_sheet();
    // A weak password typed once the sheet is up, as a person types: grown
    // while the window manager was still placing it, the sheet could land
    // in the screen's corner.
    run_for(500);
    if (auto* sheet = qobject_cast<kova_host_ui::SetPasswordSheet*>(settings->password_sheet()))
      sheet->fields()->password()->setText(QStringLiteral("kova-pass"));
    return settings->password_sheet();
  });
  screen("uninstall-sheet", [&]() -> QWidget* {
    if (settings == nullptr) return nullptr;
    if (settings->password_sheet()) settings->password_sheet()->reject();
    run_for(300);
    settings->open_uninstall_sheet();
    return settings->uninstall_sheet();
  });
  screen("onboarding", [&]() -> QWidget* {
    if (settings && settings->uninstall_sheet()) settings->uninstall_sheet()->reject();
    windows.main_window()->hide();
    delegate.guide().go_to(hk::SetupGuide::Step::welcome);
    windows.show_setup();
    return windows.setup_window();
  });
  screen("onboarding-access", [&]() -> QWidget* {
    delegate.guide().go_to(hk::SetupGuide::Step::access);
    return windows.setup_window();
  });
  screen("onboarding-permissions", [&]() -> QWidget* {
    delegate.guide().go_to(hk::SetupGuide::Step::permissions);
    run_for(300);
    // With the help for a permission list opened.
    if (auto* help = windows.setup_window()->findChild<kova_host_ui::AddToListHelp*>()) {
      help->set_expanded(true);
      run_for(100);
      for (QWidget* w = help->parentWidget(); w != nullptr; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(help);
    }
    return windows.setup_window();
  });
  screen("onboarding-done", [&]() -> QWidget* {
    delegate.guide().go_to(hk::SetupGuide::Step::done);
    return windows.setup_window();
  });
  // A viewer asks to connect: the card in the menu and the panel.
  screen("request-card", [&] {
    if (windows.setup_window()) windows.setup_window()->hide();
    lv1::LocalEvent approval;
    auto* p = approval.mutable_approval();
    p->set_request(std::string(32, 'w'));
    *p->mutable_session() = summary('w', "Wes Park", kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP, false);
    for (auto k : {hk::PermissionKind::view, hk::PermissionKind::control, hk::PermissionKind::files,
                   hk::PermissionKind::audio}) {
      hk::set_flag(*p->mutable_maximum(), k, true);
    }
    p->set_expires_monotonic_us(uptime->now_us() + 120'000'000);
    daemon->push_event(approval);
    run_for(500);
    menu->adjustSize();
    menu->show();
    return menu;
  });
  screen("approval-panel", [&]() -> QWidget* {
    return delegate.presenter() ? static_cast<QWidget*>(delegate.presenter()->panel()) : nullptr;
  });
  screen("daemon-stopped", [&] {
    if (auto t = delegate.model().decide(false); true) {}
    run_for(300);
    menu->hide();
    daemon.reset();  // the daemon goes away
    run_for(1000);
    windows.show_main(hk::HostDestination::home());
    return windows.main_window();
  });
  screen("daemon-stopped-menu", [&] {
    windows.main_window()->hide();
    menu->adjustSize();
    menu->show();
    return menu;
  });
  QFile::remove(ini);
  defaults->remove_domain();
  delegate.terminate();
  return 0;
}
