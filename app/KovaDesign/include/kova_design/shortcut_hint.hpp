// ShortcutHint: a keyboard shortcut as a row of key caps, read by assistive
// technologies as one element.
#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

namespace kova_design {

// A keyboard shortcut with the Mac's modifiers. `key` is a Qt key; for a
// character key it may instead hold the character in `character`.
struct KeyboardShortcut {
  enum Modifier { control = 1, option = 2, shift = 4, command = 8 };
  Qt::Key key = Qt::Key_unknown;
  QString character;
  int modifiers = 0;

  // Qt's convention for the Mac: Control is command, Meta is control.
  static KeyboardShortcut fromKeyCombination(QKeyCombination combination);
};

// How keys are named on the caps: the Mac's glyphs (⌃ ⌥ ⇧ ⌘, ↩ …), or the
// words printed on other keyboards, where command is the Ctrl key, option
// is Alt and control is Super (Ctrl, Alt, Shift, Super, Enter …).
enum class KeyNames { glyphs, words };
// The names of the platform the program runs on.
KeyNames platformKeyNames();

// The caps of a shortcut: the modifiers in the order ⌃ ⌥ ⇧ ⌘ (Ctrl, Alt,
// Shift, Super in words), then the key's name or its character in upper case.
QStringList shortcutKeys(const KeyboardShortcut& shortcut, KeyNames names = platformKeyNames());

class ShortcutHint : public QWidget {
  Q_OBJECT
 public:
  explicit ShortcutHint(const QStringList& keys, QWidget* parent = nullptr);
  explicit ShortcutHint(const KeyboardShortcut& shortcut, QWidget* parent = nullptr,
                        KeyNames names = platformKeyNames());

  const QStringList& keys() const { return keys_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<QRectF> capRects() const;
  QStringList keys_;
};

}  // namespace kova_design
