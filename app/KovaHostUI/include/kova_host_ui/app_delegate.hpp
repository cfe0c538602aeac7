// The top of the application: owns the model, the setup guide, the window
// center and the approval presenter, runs the launch and the termination in
// their order, and carries out the menu commands. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QtCore/QObject>

#include "kova_host_kit/host_service.hpp"
#include "kova_host_ui/window_center.hpp"

class QSettings;

namespace kova_host_kit {
class HostModel;
class SetupGuide;
namespace platform {
class ContinuousClock;
class UptimeClock;
class Clipboard;
}  // namespace platform
}  // namespace kova_host_kit

namespace kova_host_ui {

class ApprovalPresenter;
class StatusItem;
class StatusItemHost;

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
  // The status item's popup content, made on first use.
  std::function<QWidget*()> menu = [] { return new QWidget; };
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
  void show_sessions();
  void show_home();
  void show_permissions();
  void show_settings();
  void show_setup();
  void open_chat(const std::string& session_id);
  // Whether a viewer's new chat line is already in view; otherwise the
  // session's chat tab is remembered for the next opening.
  bool is_chat_visible(const std::string& session_id);

  kova_host_kit::HostModel& model() { return *model_; }
  kova_host_kit::SetupGuide& guide() { return *guide_; }
  WindowCenter& windows();
  ApprovalPresenter* presenter() const { return presenter_.get(); }
  StatusItem* status_item() const { return status_item_.get(); }
  const std::string& socket_path() const { return socket_path_; }

 private:
  AppContext c_;
  std::string socket_path_;
  std::unique_ptr<kova_host_kit::HostModel> model_;
  std::unique_ptr<kova_host_kit::SetupGuide> guide_;
  std::unique_ptr<WindowCenter> windows_;
  std::unique_ptr<ApprovalPresenter> presenter_;
  std::unique_ptr<StatusItem> status_item_;
};

}  // namespace kova_host_ui
