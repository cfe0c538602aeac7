// Alerts as the widget toolkit's message boxes.
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "kova_host_kit/platform/alert.hpp"

namespace kova_host_kit::platform {

namespace {

// A destructive answer (ending every session, say) is given by a click
// only: Space, Return and Enter on the focused button are dropped.
class ClickOnly final : public QObject {
 public:
  explicit ClickOnly(QAbstractButton* button) : QObject(button) { button->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select;
  }
};

class MessageBoxAlerts final : public Alerts {
 public:
  std::size_t run_modal(const Alert& alert) override {
    QMessageBox box;
    box.setTextFormat(Qt::PlainText);
    box.setIcon(alert.style == AlertStyle::informational ? QMessageBox::Information
                : alert.style == AlertStyle::warning     ? QMessageBox::Warning
                                                         : QMessageBox::Critical);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (const auto& b : alert.buttons) {
      auto* button = box.addButton(QString::fromStdString(b.title),
                                   b.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
      if (b.is_default) box.setDefaultButton(button);
      if (b.destructive) new ClickOnly(button);
      buttons.push_back(button);
    }
    if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setEscapeButton(buttons.back());
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (box.clickedButton() == buttons[i]) return i;
    }
    return buttons.size() - 1;
  }
};

}  // namespace

std::unique_ptr<Alerts> make_alerts() { return std::make_unique<MessageBoxAlerts>(); }

}  // namespace kova_host_kit::platform
