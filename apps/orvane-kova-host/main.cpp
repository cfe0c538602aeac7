// Orvane Kova Host: the menu-bar application. Builds the Linux stand-ins of
// the platform, hands them to the delegate and runs the event loop.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtWidgets/QApplication>

#include "kova_host_kit/account/account_api.hpp"
#include "kova_host_kit/account/web_sign_in.hpp"
#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/account/browser_session_runner.hpp"
#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_kit/platform/clipboard.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "kova_host_kit/platform/service_registration.hpp"
#include "kova_host_kit/platform/tool_runner.hpp"
#include "kova_host_kit/platform/workspace.hpp"
#include "kova_host_kit/uninstall.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/onboarding.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "kova_host_ui/status_item_host.hpp"

// Runs in one of two modes. A start carrying --auth-callback passes the value on and exits before
// any Qt object exists. A normal start builds the platform objects as locals of main, wires them
// into closures and a context, and constructs the delegate last, so that it is destroyed before
// everything it borrows. The closures are made before the delegate, so they share the pointer
// "running", which is null until the delegate exists and is read only when a closure is called.
extern char** environ;

namespace {

// The applications folder of the user's desktop entries.
std::string applications_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored, as if it were unset.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/applications";
  const char* home = std::getenv("HOME");
  // With HOME=/home/u this gives /home/u/.local/share/applications. Without an absolute HOME the
  // result is empty, which both callers test for before they use the folder.
  return home != nullptr && home[0] == '/' ? std::string(home) + "/.local/share/applications" : std::string();
}

}  // namespace

// Exits with 0 when the callback was handed over or the delegate declines to launch, with 1 when
// the handover fails, and otherwise with the event loop's code.
int main(int argc, char** argv) {
  // A start by the browser's scheme handler only hands the sign-in callback
  // to the running app, which waits for it.
  for (int i = 1; i + 1 < argc; ++i) {
    // The loop stops one short of argc, so argv[i + 1] exists here. A trailing --auth-callback
    // with no value is not matched, and the app starts normally.
    if (std::strcmp(argv[i], "--auth-callback") == 0) {
      return kova_host_kit::account::send_auth_callback(
                 kova_host_kit::account::BrowserSessionRunner::default_inbox_name(), argv[i + 1])
                 ? 0
                 : 1;
    }
  }
  // Has to come before the tray, the widgets and the application path lookups below. Qt keeps a
  // reference to argc and may remove the options it handles itself, so the login-item check
  // further down sees the reduced list.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane Kova Host"));
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setQuitOnLastWindowClosed(false);  // the app lives on without windows

  const bool login_item = kova_host_ui::launched_as_login_item(argc, argv);

  kova_host_kit::Environment environment;
  // The array ends with a null pointer. Each entry is split at its first '=', so "A=b=c" becomes
  // the name A with the value b=c, and an entry without '=' is skipped.
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) environment.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }

  auto policy = kova_host_kit::platform::make_linux_activation_policy();
  auto defaults = kova_host_kit::make_settings_defaults("Orvane", "Orvane Kova Host");
  // Lives on main's stack and is lent to the delegate through the context, so it must stay
  // declared above the delegate. It uses the same organization and application names as the
  // defaults made just before.
  QSettings store(QStringLiteral("Orvane"), QStringLiteral("Orvane Kova Host"));
  auto clock = kova_host_kit::platform::make_continuous_clock();
  auto uptime = kova_host_kit::platform::make_uptime_clock();
  auto clipboard = kova_host_kit::platform::make_clipboard();
  auto bundle = kova_host_kit::platform::make_bundle();

  // The windows' views read the delegate's model and setup guide, which
  // exist once the delegate does; the views are made only after launch.
  kova_host_ui::AppDelegate* running = nullptr;
  // Signing in to the account: the service's start page in the browser,
  // whose callback comes back through the app's scheme handler.
  kova_host_kit::account::BrowserSessionRunner web_session;
  const std::string app_program = QCoreApplication::applicationFilePath().toStdString();
  // Captures "running" by reference because it is still null here; a copy would stay null for
  // good. The program path is captured by value. The closure itself is copied into the views, and
  // both captured locals outlive them.
  auto sign_in = [&running, &web_session, app_program] {
    if (running == nullptr) return;
    const std::string applications = applications_folder();
    // Without an applications folder the scheme handler is not installed, but the sign-in below is
    // still started.
    if (!applications.empty()) {
      QDir().mkpath(QString::fromStdString(applications));
      // The callback runs xdg-mime and blocks until it ends. QProcess::execute gives a negative
      // number when the program cannot start or crashes, so only a clean exit with code 0 counts
      // as success.
      kova_host_kit::account::install_scheme_handler(app_program, applications, [](const std::vector<std::string>& args) {
        QStringList list;
        for (const auto& a : args) list << QString::fromStdString(a);
        return QProcess::execute(QStringLiteral("xdg-mime"), list) == 0;
      });
    }
    auto task = kova_host_kit::account::sign_in_through_web(
        running->account(), std::string(kova_host_kit::account::AccountAPI::default_base_url()), web_session);
  };
  kova_host_ui::WindowViews views;
  // host_window_view returns a callable, which is invoked at once with this window's navigation
  // and actions.
  views.main = [&running, sign_in](kova_host_kit::HostNavigation& nav,
                                   const kova_host_kit::HostActions& actions) -> QWidget* {
    kova_host_ui::HostPages pages;
    // Takes a copy of the actions, since this closure can run after the call that received them by
    // reference has returned.
    pages.settings = [&running, sign_in, actions]() -> QWidget* { return running->make_settings_page(actions, sign_in); };
    return kova_host_ui::host_window_view(running->model(), running->guide(), std::move(pages))(nav, actions);
  };
  views.setup = [&running](std::function<void()> close) -> QWidget* {
    return new kova_host_ui::OnboardingView(running->model(), running->guide(), std::move(close));
  };

  // The host service: a user unit running kova-hostd from the app's folder.
  auto tools = kova_host_kit::platform::make_linux_tool_runner();
  kova_host_kit::platform::LinuxServiceSetup setup;
  setup.config_folder = kova_host_kit::platform::linux_config_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))
                            .value_or(std::string());
  // The daemon is expected beside this executable, so the two programs must be installed in the
  // same folder.
  const std::string folder = QCoreApplication::applicationDirPath().toStdString();
  setup.daemon_program = folder + "/kova-hostd";
  setup.app_program = QCoreApplication::applicationFilePath().toStdString();
  setup.app_name = "Orvane Kova Host";
  setup.systemctl_path = "/usr/bin/systemctl";
  auto registration = kova_host_kit::platform::make_linux_service_registration(setup, *tools);
  // The registration, tools and defaults are declared above the service and so are destroyed after
  // it. A missing build number is passed as an empty string.
  kova_host_kit::HostService service({*registration, *tools, *defaults, setup.systemctl_path,
                                      bundle->info().build.value_or(std::string()), bundle->info().path});

  // The values are matched to the context's members by position, so their order must follow the
  // struct. The environment and the views are moved in, and the locals must not be read
  // afterwards.
  kova_host_ui::AppContext context{*policy,
                                   *defaults,
                                   store,
                                   *clock,
                                   *uptime,
                                   *clipboard,
                                   std::move(environment),
                                   bundle->info().short_version.value_or("0"),
                                   login_item,
                                   [] { return false; },
                                   [&service] { service.register_host_service(); },
                                   {},
                                   std::move(views)};
  auto tray = kova_host_ui::make_tray_status_item_host();
  // Only a plain pointer is handed over; the local "tray" keeps ownership and must outlive the
  // delegate. The same holds for the alerts below.
  context.status_host = tray.get();
  auto alerts = kova_host_kit::platform::make_alerts();
  context.alerts = alerts.get();

  // Removing the app: the service, its data, the files it installed and the
  // program itself, then quit.
  auto workspace = kova_host_kit::platform::make_linux_workspace("Orvane Kova Host");
  // Reads the environment from the context because the local one has been moved from, and has to
  // happen before the context itself is moved into the delegate.
  const auto home = kova_host_kit::home_folder(context.environment);
  std::vector<kova_host_kit::RemovalItem> installed;
  // Asks for the folder in the same way as sign_in, so the entry to remove is looked for where the
  // scheme handler is installed.
  if (const std::string applications = applications_folder(); !applications.empty()) {
    installed.push_back({applications + "/" + std::string(kova_host_kit::account::kSchemeHandlerEntry), applications});
  }
  // The home folder and the item list are captured by value, everything else by reference to
  // main's locals. Quitting is posted as a queued call, so the removal returns to the event loop
  // before the app ends.
  context.uninstall = [&, home, installed](bool keep_data) {
    kova_host_kit::UninstallContext removal{[&running] {
                                              if (running) running->model().stop();
                                            },
                                            service,
                                            *tools,
                                            kova_host_kit::platform::linux_tool_paths(),
                                            *defaults,
                                            *workspace,
                                            home,
                                            bundle->info().identifier.value_or(std::string()),
                                            bundle->info().path,
                                            [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
                                            *alerts,
                                            installed};
    kova_host_kit::uninstall(removal, keep_data);
  };
  // Every context member has to be filled in by now, since the context is moved away here.
  kova_host_ui::AppDelegate delegate(std::move(context));
  // Set before launch, so that a view or sign-in requested during launch already finds the
  // delegate.
  running = &delegate;
  // When launch declines, main returns without entering the event loop, and terminate is not
  // called because it is connected only below.
  if (!delegate.launch()) return 0;
  // The signal comes as the event loop ends, while all the locals are still alive, so terminate
  // can still use what the context lent.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.terminate(); });
  return QApplication::exec();
}
