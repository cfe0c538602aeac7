/*
 * Keeps a tray icon in step with the host model and opens a popup window beside it. StatusItem
 * pushes an icon and a text to its StatusItemHost when the menu bar state changes, and the host
 * calls `on_activated` with the icon's rectangle when it is pressed, which opens or closes the
 * popup. The host is only borrowed and has to outlive the StatusItem, whose destructor still
 * writes to it.
 */
#include "kova_host_ui/status_item_host.hpp"

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QSystemTrayIcon>

#include <algorithm>

#include "kova_host_ui/menu_bar_label.hpp"

namespace kova_host_ui {

namespace {

class TrayStatusItemHost final : public StatusItemHost {
 public:
  TrayStatusItemHost() {
    // The reason is not looked at, so each way of activating the icon does the same. Capturing
    // `this` without a context object works because `tray_` is a member: the connection ends with
    // it.
    QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason) {
      // Some trays do not tell where the icon is: the pointer is on it then.
      QRect at = tray_.geometry();
      if (!at.isValid()) at = QRect(QCursor::pos(), QSize(1, 1));
      if (on_activated) on_activated(at);
    });
  }
  bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void show(const QIcon& icon, const QString& name) override {
    tray_.setIcon(icon);
    tray_.setToolTip(name);
    tray_.show();
  }

 private:
  QSystemTrayIcon tray_;
};

}  // namespace

std::unique_ptr<StatusItemHost> make_tray_status_item_host() { return std::make_unique<TrayStatusItemHost>(); }

StatusItem::StatusItem(kova_host_kit::HostModel& model, StatusItemHost& host, std::function<QWidget*()> popup,
                       QObject* parent)
    : QObject(parent), model_(model), host_(host), make_popup_(std::move(popup)) {
  host_.on_activated = [this](QRect icon) { toggle(icon); };
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this] { update(); });
  update();
}

StatusItem::~StatusItem() {
  // The callback captured `this`, so it has to go before the object does; the host may live on and
  // be activated again.
  host_.on_activated = nullptr;
  delete popup_;
}

void StatusItem::update() {
  if (!host_.available()) return;
  const auto state = model_.menu_bar_state();
  // `shown_` makes the first call go through even if the state equals the initial value of
  // `state_`. While no tray is available nothing is recorded, so a later change tries again.
  if (shown_ && state == state_) return;
  state_ = state;
  shown_ = true;
  host_.show(MenuBarLabel::icon(state), MenuBarLabel::accessibility_text(state));
}

// QRect's right() and bottom() are the last pixels inside, hence the + 1. On a 900 high screen, an
// icon at y 876 to 899 and a popup 400 high give y = 900, which does not fit, so it becomes 876 -
// 400 = 476.
QPoint popup_origin(QRect icon, QSize popup, QRect screen) {
  int x = icon.center().x() - popup.width() / 2;
  // Below the icon when it fits there (a tray at the top), else above it.
  int y = icon.bottom() + 1;
  if (y + popup.height() > screen.bottom() + 1 && icon.top() - popup.height() >= screen.top()) {
    y = icon.top() - popup.height();
  }
  // The left and top limits are applied last, so a popup larger than the screen keeps its top left
  // corner in view.
  x = std::max(screen.left(), std::min(x, screen.right() + 1 - popup.width()));
  y = std::max(screen.top(), std::min(y, screen.bottom() + 1 - popup.height()));
  return QPoint(x, y);
}

void StatusItem::toggle(QRect icon) {
  if (popup_ && popup_->isVisible()) {
    popup_->hide();
    return;
  }
  if (!popup_) {
    // Made at the first press and then reused. The function has to return a widget, as the result
    // is used at once.
    popup_ = make_popup_();
    popup_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    popup_->setObjectName(QStringLiteral("statusItemPopup"));
  }
  // The origin depends on the popup's size, so that is settled before placing it.
  popup_->adjustSize();
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  // The available area leaves out the panel that holds the tray, so the
  // popup never covers it.
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(icon.topLeft(), popup_->size());
  popup_->move(popup_origin(icon, popup_->size(), area));
  popup_->show();
}

}  // namespace kova_host_ui
