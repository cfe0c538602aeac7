// Key rules of the app's doors (the approval panel, the end-session
// confirmation) that hold whatever has the focus and whatever the platform
// theme: some themes let Return press the focused button, every theme lets
// Space, so a rule kept by the door's own key handler alone only sees the
// keys its focused control ignored.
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

// No key chooses `item` of `menu`: the keys that choose the highlighted
// item are dropped while `item` is highlighted. A click still does. Lives
// as long as `item`.
void chosen_by_pointer_only(QMenu* menu, QAction* item);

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
