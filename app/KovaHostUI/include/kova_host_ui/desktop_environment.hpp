// The design environment taken from the desktop: dark or light after the
// desktop's colour scheme, reduce motion after its animation switch, and
// both followed while the app runs. Qt 6.4's platform theme hands over its
// palette but names neither setting, so the desktop's settings portal
// (org.freedesktop.portal.Settings on the session bus) says what it states,
// and the palette decides the appearance where the portal states nothing.
#pragma once

#include <optional>

#include <QtCore/QObject>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>

#include "kova_design/tokens.hpp"

class QPalette;
class QWidget;

namespace kova_host_ui {

// What the desktop's settings portal states; none: it states nothing.
struct DesktopPreferences {
  std::optional<bool> prefersDark;  // org.freedesktop.appearance color-scheme: 1 dark, 2 light
  std::optional<bool> animations;   // org.gnome.desktop.interface enable-animations
};

// `base` with the appearance and reduce motion of the desktop: `palette` is
// the platform theme's, dark when its window is darker than its text.
kova_design::KovaEnvironment desktopEnvironment(const QPalette& palette, const DesktopPreferences& preferences,
                                                kova_design::KovaEnvironment base);

// Sets the process's design environment from the desktop and keeps it in
// step: a palette change of the platform theme, a setting the portal
// announces. Every window gets Qt's palette of the design's appearance
// (kova_design::kovaPalette), so that the widgets Qt draws itself read on
// the design's surfaces whatever the theme's palette is. Main thread only;
// the environment stays as last set after it goes.
class DesktopEnvironmentWatch : public QObject {
  Q_OBJECT

 public:
  DesktopEnvironmentWatch();
  ~DesktopEnvironmentWatch() override;

  const DesktopPreferences& preferences() const { return preferences_; }
  // Whether the portal's SettingChanged signal reaches this watch.
  bool subscribed() const { return subscribed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void settingChanged(const QDBusMessage& message);

 private:
  void take(const QString& group, const QString& key, const QVariant& value);
  void apply();
  void paint(QWidget* window);

  DesktopPreferences preferences_;
  bool subscribed_ = false;
};

}  // namespace kova_host_ui
