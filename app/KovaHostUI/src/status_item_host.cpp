#include "kova_host_ui/status_item_host.hpp"

#include <QtWidgets/QSystemTrayIcon>

#include "kova_host_ui/menu_bar_label.hpp"

namespace kova_host_ui {

namespace {

class TrayStatusItemHost final : public StatusItemHost {
 public:
  TrayStatusItemHost() {
    QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason) {
      const QRect at = tray_.geometry();
      if (on_activated) on_activated(QPoint(at.center().x(), at.bottom()));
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
  host_.on_activated = [this](QPoint anchor) { toggle(anchor); };
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this] { update(); });
  update();
}

StatusItem::~StatusItem() {
  host_.on_activated = nullptr;
  delete popup_;
}

void StatusItem::update() {
  if (!host_.available()) return;
  const auto state = model_.menu_bar_state();
  if (shown_ && state == state_) return;
  state_ = state;
  shown_ = true;
  host_.show(MenuBarLabel::icon(state), MenuBarLabel::accessibility_text(state));
}

void StatusItem::toggle(QPoint anchor) {
  if (popup_ && popup_->isVisible()) {
    popup_->hide();
    return;
  }
  if (!popup_) {
    popup_ = make_popup_();
    popup_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    popup_->setObjectName(QStringLiteral("statusItemPopup"));
  }
  popup_->adjustSize();
  popup_->move(anchor.x() - popup_->width() / 2, anchor.y());
  popup_->show();
}

}  // namespace kova_host_ui
