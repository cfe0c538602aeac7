// The top of the application: owns the model, the setup guide, the account,
// the updater, the window center, the approval and chat presenters and the
// application menus, runs the launch and the termination in their order, and
// carries out the menu commands. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "kova_host_kit/host_service.hpp"
#include "kova_host_ui/window_center.hpp"

class QAction;
class QMenuBar;
class QSettings;

namespace kova_rt {
class Clock;
}

namespace kova_host_kit {
class HostModel;
class HostUpdater;
class SetupGuide;
namespace account {
class HostAccount;
class HostAccountLink;
}  // namespace account
namespace platform {
struct Alert;
class Alerts;
class ContinuousClock;
class UptimeClock;
class Clipboard;
class Updater;
}  // namespace platform
}  // namespace kova_host_kit

namespace kova_host_ui {

class ApprovalPresenter;
class DesktopEnvironmentWatch;
class ChatPresenter;
class StatusItem;
class StatusItemHost;

// Whether the session's autostart started the app: its entry passes the
// login-item argument; anything else (another argument, none) is a start by
// the person.
bool launched_as_login_item(int argc, const char* const* argv);

// The question before every session ends: "End All Sessions" (destructive,
// pressed by no key) or "Cancel" (the Return key's answer).
struct EndAllConfirmation {
  static kova_host_kit::platform::Alert make_alert();
};

// The account model's link to the daemon through the host model: this
// computer's device key hash while connected, and the relay usage.
std::shared_ptr<kova_host_kit::account::HostAccountLink> make_account_link(kova_host_kit::HostModel& model);

// What the delegate is given: the platform seams and the launch's outside
// steps. Every reference must outlive the delegate.
struct AppContext {
  kova_host_kit::platform::ActivationPolicySwitch& policy;
  kova_host_kit::DefaultsStore& defaults;
  QSettings& store;  // the model's remembered choices
  kova_host_kit::platform::ContinuousClock& clock;
  kova_host_kit::platform::UptimeClock& uptime;
  kova_host_kit::platform::Clipboard& clipboard;
  kova_host_kit::Environment environment;
  std::string version;      // the app's short version; "0" when the bundle has none
  bool login_item = false;  // started by the session's autostart
  // True when the app moved itself and a relaunch was started.
  std::function<bool()> move_if_needed = [] { return false; };
  // Registers the host service (only without KOVA_HOST_SOCKET).
  std::function<void()> register_service = [] {};
  // Makes the model for a socket path and version; the real client by default.
  std::function<std::unique_ptr<kova_host_kit::HostModel>(std::string socket, std::string version)> make_model;
  WindowViews views;
  // Where the status item lives; none: no status item.
  StatusItemHost* status_host = nullptr;
  // Makes the account model on the model's link; the app's (keychain and
  // account service) by default.
  std::function<std::shared_ptr<kova_host_kit::account::HostAccount>(
      std::shared_ptr<kova_host_kit::account::HostAccountLink> link)>
      make_account{};
  // Makes the update framework; this platform's (none on Linux) by default.
  std::function<std::unique_ptr<kova_host_kit::platform::Updater>()> make_updater{};
  // Asks before all sessions end; none: the command does nothing.
  kova_host_kit::platform::Alerts* alerts = nullptr;
  // Removes the app (true keeps this computer's Kova ID); ends the app.
  std::function<void(bool keep_data)> uninstall = [](bool) {};
};

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(AppContext context, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence; false when it stopped because the app relaunches.
  bool launch();
  // Stops the model's connection loop; the host service keeps running.
  void terminate();
  // The app was opened again while running: the main window unless one shows.
  void reopen();

  // ---- menu commands
  void copy_kova_id();
  // Confirms, then ends every session; nothing without a session.
  void end_all_sessions();
  // Asks whether to end every session: "End All Sessions" or "Cancel",
  // Return answering Cancel. True for "End All Sessions".
  bool confirm_end_all();
  void show_sessions();
  void show_home();
  void show_permissions();
  void show_settings();
  void show_setup();
  void open_chat(const std::string& session_id);
  // Whether a viewer's new chat line is already in view; otherwise the
  // session's chat tab is remembered for the next opening.
  bool is_chat_visible(const std::string& session_id);

  // The user's update check; empty without an updater (the command is then
  // left out). Creates the updater.
  std::function<void()> check_for_updates_action();
  // The application menus' commands, by name ("command.settings", ...);
  // made with the first menu bar.
  QAction* command(const QString& name) const;
  // A menu bar of the application menu and the "Host" menu over the shared
  // commands, for one window.
  QMenuBar* make_menu_bar(QWidget* parent);
  // The main window's settings page, with the account section (on the
  // delegate's account) first; `sign_in` runs the account's sign-in.
  QWidget* make_settings_page(const kova_host_kit::HostActions& actions, std::function<void()> sign_in);

  kova_host_kit::HostModel& model() { return *model_; }
  kova_host_kit::SetupGuide& guide() { return *guide_; }
  // The account and the updater are made on first use and kept.
  kova_host_kit::account::HostAccount& account();
  const std::shared_ptr<kova_host_kit::account::HostAccount>& shared_account();
  kova_host_kit::HostUpdater& updater();
  // Making the window center makes the account first.
  WindowCenter& windows();
  ApprovalPresenter* presenter() const { return presenter_.get(); }
  ChatPresenter* chats() const { return chats_.get(); }
  StatusItem* status_item() const { return status_item_.get(); }
  const std::string& socket_path() const { return socket_path_; }

 private:
  void make_commands();
  WindowViews views_with_menus();

  AppContext c_;
  std::string socket_path_;
  std::unique_ptr<kova_host_kit::HostModel> model_;
  std::unique_ptr<kova_host_kit::SetupGuide> guide_;
  std::shared_ptr<kova_host_kit::account::HostAccount> account_;
  std::unique_ptr<kova_rt::Clock> updater_clock_;
  std::unique_ptr<kova_host_kit::HostUpdater> updater_;
  std::unique_ptr<WindowCenter> windows_;
  std::unique_ptr<ApprovalPresenter> presenter_;
  std::unique_ptr<DesktopEnvironmentWatch> desktop_;
  std::unique_ptr<ChatPresenter> chats_;
  std::unique_ptr<StatusItem> status_item_;
  std::vector<QAction*> commands_;  // children of the delegate
};

}  // namespace kova_host_ui
