// Key rules of the app's doors (the approval panel, the end-session
// confirmation) that hold whatever has the focus and whatever the platform
// theme: some themes let Return press the focused button, every theme lets
// Space, so a rule kept by the door's own key handler alone only sees the
// keys its focused control ignored. A control that ends something at once
// asks first when a key presses it, so that no stray key ends a session.
#pragma once

#include <functional>
#include <initializer_list>

#include <QtCore/QObject>

class QAbstractButton;
class QAction;
class QKeyEvent;
class QMenu;
class QWidget;

namespace kova_host_ui {

// `keys` pressed anywhere in `root`'s window part (root and the widgets
// inside it, not the windows it opens) never reach the focused control,
// their releases neither; each press runs `action` from the event loop
// right after. Lives as long as `root`.
void keys_run(QWidget* root, std::initializer_list<int> keys, std::function<void()> action);

// No key presses `button`: the keys that press a focused button (Space,
// Return, Enter, Select) are dropped on their way to it. A click still does.
void pressed_by_pointer_only(QAbstractButton* button);

// The keys that press a focused button run `ask` from the event loop
// instead of pressing `button` (a viewer's injected key does neither); a
// click still presses it.
void asked_by_keys(QAbstractButton* button, std::function<void()> ask);

// The keys that choose the highlighted item run `ask` from the event loop
// instead of choosing `item` of `menu` while it is highlighted (a viewer's
// injected key does neither); a click still chooses it. Lives as long as
// `item`.
void asked_by_keys(QMenu* menu, QAction* item, std::function<void()> ask);

// Each time `window` is shown, `first` has the focus, whatever the theme's
// or the dialog's own choice would be. Lives as long as `window`.
void focus_on_show(QWidget* window, QWidget* first);

// For `root`'s key handler: Return and Enter press the focused enabled
// button inside `root` as Space does (some desktop themes let the button
// take them itself, the others pass them up to here); true when `event`
// was one of them. Pressed while the key is the input being handled, so
// that a viewer's injected key is known as such.
bool return_presses_focused(QWidget* root, QKeyEvent* event);

}  // namespace kova_host_ui
