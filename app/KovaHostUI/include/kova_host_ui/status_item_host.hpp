// The status item: the menu-bar glyph in the system tray, with the menu
// panel as a frameless popup under it. Where the desktop has no tray
// (offscreen, a bare X server) there is no status item and the app shows its
// main window instead. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include "kova_host_kit/host_model.hpp"

namespace kova_host_ui {

// Where the status item lives; the tray by default, a stand-in in tests.
class StatusItemHost {
 public:
  virtual ~StatusItemHost() = default;
  virtual bool available() const = 0;
  virtual void show(const QIcon& icon, const QString& name) = 0;
  // Called with the icon's rectangle on screen when the person clicks it.
  std::function<void(QRect)> on_activated;
};
std::unique_ptr<StatusItemHost> make_tray_status_item_host();

// Where a popup of `popup` size opens for a tray icon at `icon`: centred
// under the icon (above it when the tray is at the bottom), moved as little
// as needed to lie wholly inside `screen`, the available area of the
// screen that holds the icon.
QPoint popup_origin(QRect icon, QSize popup, QRect screen);

class StatusItem final : public QObject {
  Q_OBJECT

 public:
  // `popup` makes the menu panel on first use. The model and host outlive
  // the status item.
  StatusItem(kova_host_kit::HostModel& model, StatusItemHost& host, std::function<QWidget*()> popup,
             QObject* parent = nullptr);
  ~StatusItem() override;

  bool available() const { return host_.available(); }
  const kova_host_kit::HostModel::MenuBarState& shown_state() const { return state_; }
  QWidget* popup() const { return popup_; }
  // Opens the popup by the icon at `icon`, or closes it when it is open.
  void toggle(QRect icon);

 private:
  void update();

  kova_host_kit::HostModel& model_;
  StatusItemHost& host_;
  std::function<QWidget*()> make_popup_;
  QPointer<QWidget> popup_;
  kova_host_kit::HostModel::MenuBarState state_;
  bool shown_ = false;
};

}  // namespace kova_host_ui
