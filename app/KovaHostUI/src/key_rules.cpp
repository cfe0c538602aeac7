#include "kova_host_ui/key_rules.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

#include "kova_host_ui/injected_input.hpp"

namespace kova_host_ui {
namespace {

bool is_key_event(const QEvent* event) {
  return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
}

// The keys with which a focused button is pressed or a menu's highlighted
// item chosen.
bool is_press_key(const QEvent* event) {
  if (!is_key_event(event)) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select;
}

// Watches the application's events, which it sees before the receiver
// does: a key goes to the focused widget first and to its parents only
// when that widget ignores it.
class KeysRun final : public QObject {
 public:
  KeysRun(QWidget* root, QList<int> keys, std::function<void()> action)
      : QObject(root), root_(root), keys_(std::move(keys)), action_(std::move(action)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!is_key_event(event) || !watched->isWidgetType()) return false;
    // A viewer's injected key goes on to the window, which drops it.
    if (InjectedInput::is_injected(*event)) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!keys_.contains(key->key()) || key->modifiers() & ~(Qt::KeypadModifier)) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget != root_ && !root_->isAncestorOf(widget)) return false;
    // Run once the key has been delivered: the action may take the focused
    // widget (the receiver still held by the event's delivery) away.
    if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
      QMetaObject::invokeMethod(this, [this] { action_(); }, Qt::QueuedConnection);
    return true;
  }

 private:
  QWidget* root_;
  QList<int> keys_;
  std::function<void()> action_;
};

// Takes the keys of a press: each press runs `ask` (from the event loop,
// once the key has been delivered), or nothing without one; the key never
// reaches the control.
class PressKeys : public QObject {
 public:
  PressKeys(QObject* owner, std::function<void()> ask) : QObject(owner), ask_(std::move(ask)) {}

 protected:
  bool take(QEvent* event) {
    if (!is_press_key(event)) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (ask_ && event->type() == QEvent::KeyPress && !key->isAutoRepeat() && !InjectedInput::is_injected(*event))
      QMetaObject::invokeMethod(this, [this] { ask_(); }, Qt::QueuedConnection);
    return true;
  }

 private:
  std::function<void()> ask_;
};

class ButtonKeys final : public PressKeys {
 public:
  ButtonKeys(QAbstractButton* button, std::function<void()> ask) : PressKeys(button, std::move(ask)) {
    button->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override { return take(event); }
};

// A popup menu has the keyboard while it is open; the arrows still move
// the highlight over the item, only what choosing it with a key does
// differs.
class ItemKeys final : public PressKeys {
 public:
  ItemKeys(QMenu* menu, QAction* item, std::function<void()> ask)
      : PressKeys(menu, std::move(ask)), menu_(menu), item_(item) {
    menu->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The menu's own events come here too, its last ones from its
    // destructor: only a key looks at it.
    return is_press_key(event) && item_ && menu_->activeAction() == item_ && take(event);
  }

 private:
  QMenu* menu_;
  QPointer<QAction> item_;
};

class FocusOnShow final : public QObject {
 public:
  FocusOnShow(QWidget* window, QWidget* first) : QObject(window), first_(first) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The window's focus widget is what activation hands the focus to.
    if (event->type() == QEvent::Show && first_) first_->setFocus(Qt::ActiveWindowFocusReason);
    return false;
  }

 private:
  QPointer<QWidget> first_;
};

}  // namespace

void focus_on_show(QWidget* window, QWidget* first) { new FocusOnShow(window, first); }

bool return_presses_focused(QWidget* root, QKeyEvent* event) {
  const int key = event->key();
  auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
  if ((key != Qt::Key_Return && key != Qt::Key_Enter) || (event->modifiers() & ~Qt::KeypadModifier) || !button ||
      !root->isAncestorOf(button) || !button->isEnabled())
    return false;
  if (!event->isAutoRepeat()) button->click();
  return true;
}

void keys_run(QWidget* root, std::initializer_list<int> keys, std::function<void()> action) {
  new KeysRun(root, QList<int>(keys), std::move(action));
}

void pressed_by_pointer_only(QAbstractButton* button) { new ButtonKeys(button, nullptr); }

void asked_by_keys(QAbstractButton* button, std::function<void()> ask) { new ButtonKeys(button, std::move(ask)); }

void asked_by_keys(QMenu* menu, QAction* item, std::function<void()> ask) {
  new ItemKeys(menu, item, std::move(ask));
}

}  // namespace kova_host_ui
