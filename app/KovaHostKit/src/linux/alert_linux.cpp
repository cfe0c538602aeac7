// Alerts as the widget toolkit's message boxes, with the app's own buttons:
// a destructive answer filled with the danger colour, the others quiet, as
// the app's other questions draw theirs.
#include <QKeyEvent>
#include <QMessageBox>

#include <algorithm>
#include <vector>

#include "kova_design/buttons.hpp"
#include "kova_host_kit/platform/alert.hpp"

namespace kova_host_kit::platform {

namespace {

namespace kd = kova_design;

// Return and Enter give the default answer whatever else has the focus (the
// buttons are no push buttons, and some themes let the focused button take
// Return), and nothing without one; a destructive answer takes them, as it
// takes Space, only while it has the focus and shows its ring. The box
// opens with the focus on the default answer, so no single key gives a
// destructive one.
class AlertKeys final : public QObject {
 public:
  AlertKeys(QMessageBox& box, QAbstractButton* answer) : QObject(&box), answer_(answer) {
    box.installEventFilter(this);
  }
  void watch(QAbstractButton* button, bool destructive) {
    button->installEventFilter(this);
    if (destructive) destructive_.push_back(button);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == parent() && answer_) answer_->setFocus(Qt::ActiveWindowFocusReason);
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The key goes to the focused button first.
    const bool on_destructive = std::find(destructive_.begin(), destructive_.end(), watched) != destructive_.end();
    QAbstractButton* to = on_destructive ? static_cast<QAbstractButton*>(watched) : answer_;
    // Answered once the key has been delivered: the answer closes the box.
    if (to && event->type() == QEvent::KeyPress && !key->isAutoRepeat())
      QMetaObject::invokeMethod(to, &QAbstractButton::click, Qt::QueuedConnection);
    return true;
  }

 private:
  QAbstractButton* answer_;  // none: Return answers nothing
  std::vector<QObject*> destructive_;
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
    const std::vector<AlertButton> given =
        alert.buttons.empty() ? std::vector<AlertButton>{{QMessageBox::tr("OK").toStdString(), false, true}}
                              : alert.buttons;
    std::vector<QAbstractButton*> buttons;
    QAbstractButton* answer = nullptr;
    for (const auto& b : given) {
      auto* button = new kd::KovaButton(QString::fromStdString(b.title),
                                        b.destructive ? kd::KovaButton::Style::primary : kd::KovaButton::Style::secondary,
                                        &box);
      if (b.destructive) button->setRole(kd::ButtonRole::destructive);
      // Each title on one line: the box grows rather than squeezing them.
      button->setMinimumWidth(button->sizeHint().width());
      box.addButton(button, b.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
      if (b.is_default && !b.destructive) answer = button;
      buttons.push_back(button);
    }
    auto* keys = new AlertKeys(box, answer);
    for (std::size_t i = 0; i < buttons.size(); ++i) keys->watch(buttons[i], given[i].destructive);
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
