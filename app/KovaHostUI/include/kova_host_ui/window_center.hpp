// Owns the app's two ordinary windows, the main window and the setup window:
// makes each on first use and keeps it, brings it to the front on demand, and
// keeps the application regular only while a titled window is open (an
// accessory, menu-bar only, otherwise). Panels (approval, chat) are not its
// windows and never change the policy. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "kova_host_kit/host_actions.hpp"
#include "kova_host_kit/host_navigation.hpp"

#include <QtWidgets/QWidget>

namespace kova_host_kit {
class DefaultsStore;
namespace platform {
class ActivationPolicySwitch;
}
}  // namespace kova_host_kit

namespace kova_host_ui {

// The root views of the two windows; they capture the model, the setup guide
// and the account themselves.
struct WindowViews {
  // The main window's content, reading `nav` and `actions` (both outlive it).
  std::function<QWidget*(kova_host_kit::HostNavigation& nav, const kova_host_kit::HostActions& actions)> main;
  // The setup window's content; it calls `close` when setup is finished or left.
  std::function<QWidget*(std::function<void()> close)> setup;
};

class WindowCenter final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 760, kMinHeight = 520;
  static constexpr int kWidth = 880, kHeight = 600;
  // The preferences key under which the main window's frame is kept.
  static constexpr const char* kFrameName = "OrvaneKovaHostMain";

  // `policy` and `defaults` must outlive the window center. Watches every
  // window's closing from here on.
  WindowCenter(kova_host_kit::platform::ActivationPolicySwitch& policy, kova_host_kit::DefaultsStore& defaults,
               WindowViews views, QObject* parent = nullptr);
  ~WindowCenter() override;

  kova_host_kit::HostNavigation& nav() { return nav_; }
  // Replaced by the delegate right after creation; read when the main window is made.
  kova_host_kit::HostActions actions;

  // Selects `destination` when given, then shows the main window in front.
  void show_main(std::optional<kova_host_kit::HostDestination> destination = std::nullopt);
  void show_setup();
  // The main window is open, on screen and not covered, and shows that session.
  bool is_showing(const std::string& session_id) const;

  QWidget* main_window() const { return main_; }
  QWidget* setup_window() const { return setup_; }

  // Whether a shown window is actually seen (not minimised, not covered).
  // Exposure by default; tests replace it to play an occluded window.
  std::function<bool(const QWidget*)> on_screen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void make_main_window();
  void make_setup_window();
  void bring_to_front(QWidget* window);
  void update_activation_policy();
  void save_main_frame();

  kova_host_kit::platform::ActivationPolicySwitch& policy_;
  kova_host_kit::DefaultsStore& defaults_;
  WindowViews views_;
  kova_host_kit::HostNavigation nav_;
  QPointer<QWidget> main_;
  QPointer<QWidget> setup_;
};

}  // namespace kova_host_ui
