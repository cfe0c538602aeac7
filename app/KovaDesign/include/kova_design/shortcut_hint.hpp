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

// The caps of a shortcut: the modifier glyphs in the order ⌃ ⌥ ⇧ ⌘, then
// the key's glyph or its character in upper case.
QStringList shortcutKeys(const KeyboardShortcut& shortcut);

class ShortcutHint : public QWidget {
  Q_OBJECT
 public:
  explicit ShortcutHint(const QStringList& keys, QWidget* parent = nullptr);
  explicit ShortcutHint(const KeyboardShortcut& shortcut, QWidget* parent = nullptr);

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
