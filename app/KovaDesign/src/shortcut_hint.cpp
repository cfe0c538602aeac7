/*
 * Turns a keyboard shortcut into a list of key names and paints each name in a rounded cap. A Qt
 * key combination is first mapped to the shortcut's own modifiers, then to glyphs or words. One
 * method lays out the caps from the stored names, and both the size hint and the painting use it,
 * so the two agree.
 */
#include "kova_design/shortcut_hint.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>

#include "kova_design/tokens.hpp"

namespace kova_design {
namespace {

// Gap between caps, space on each side of a key's text, and least width and height of a cap.
constexpr double kCapSpacing = 3;
constexpr double kCapPadding = 5;
constexpr double kCapMinimum = 20;

QFont capFont() { return withWeight(Font::kovaCaption(), QFont::Medium); }

}  // namespace

KeyboardShortcut KeyboardShortcut::fromKeyCombination(QKeyCombination combination) {
  KeyboardShortcut out;
  out.key = combination.key();
  const Qt::KeyboardModifiers m = combination.keyboardModifiers();
  // Qt on macOS reports the Command key as ControlModifier and the Control key as MetaModifier,
  // hence the crossed names. Elsewhere ControlModifier is the Ctrl key, which the word names print
  // for command: Ctrl+Shift+K becomes Ctrl, Shift, K.
  if (m & Qt::MetaModifier) out.modifiers |= control;
  if (m & Qt::AltModifier) out.modifiers |= option;
  if (m & Qt::ShiftModifier) out.modifiers |= shift;
  if (m & Qt::ControlModifier) out.modifiers |= command;
  return out;
}

KeyNames platformKeyNames() {
#ifdef Q_OS_MACOS
  return KeyNames::glyphs;
#else
  return KeyNames::words;
#endif
}

QStringList shortcutKeys(const KeyboardShortcut& shortcut, KeyNames names) {
  QStringList keys;
  const bool glyphs = names == KeyNames::glyphs;
  auto name = [glyphs](char16_t glyph, const char* word) {
    return glyphs ? QString(QChar(glyph)) : QString::fromLatin1(word);
  };
  if (glyphs) {
    if (shortcut.modifiers & KeyboardShortcut::control) keys << name(0x2303, "");
    if (shortcut.modifiers & KeyboardShortcut::option) keys << name(0x2325, "");
    if (shortcut.modifiers & KeyboardShortcut::shift) keys << name(0x21E7, "");
    if (shortcut.modifiers & KeyboardShortcut::command) keys << name(0x2318, "");
  } else {
    if (shortcut.modifiers & KeyboardShortcut::command) keys << QStringLiteral("Ctrl");
    if (shortcut.modifiers & KeyboardShortcut::option) keys << QStringLiteral("Alt");
    if (shortcut.modifiers & KeyboardShortcut::shift) keys << QStringLiteral("Shift");
    if (shortcut.modifiers & KeyboardShortcut::control) keys << QStringLiteral("Super");
  }
  // The keys listed here return at once, so a character set on the shortcut counts only for other
  // keys.
  switch (shortcut.key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: keys << name(0x21A9, "Enter"); return keys;
    case Qt::Key_Escape: keys << QStringLiteral("esc"); return keys;
    case Qt::Key_Backspace: keys << name(0x232B, "Backspace"); return keys;
    case Qt::Key_Delete: keys << name(0x2326, "Del"); return keys;
    case Qt::Key_Tab: keys << name(0x21E5, "Tab"); return keys;
    case Qt::Key_Space: keys << name(0x2423, "Space"); return keys;
    case Qt::Key_Up: keys << QString(QChar(0x2191)); return keys;
    case Qt::Key_Down: keys << QString(QChar(0x2193)); return keys;
    case Qt::Key_Left: keys << QString(QChar(0x2190)); return keys;
    case Qt::Key_Right: keys << QString(QChar(0x2192)); return keys;
    default: break;
  }
  // A given character wins over the key code. Qt's codes below 0x01000000 are Unicode values, such
  // as 0x4B for K; function keys lie above, so without a character they add no name and only the
  // modifiers remain.
  if (!shortcut.character.isEmpty()) {
    keys << shortcut.character.toUpper();
  } else if (shortcut.key != Qt::Key_unknown && shortcut.key < 0x01000000) {
    const char32_t c = static_cast<char32_t>(shortcut.key);
    keys << QString::fromUcs4(&c, 1).toUpper();
  }
  return keys;
}

ShortcutHint::ShortcutHint(const QStringList& keys, QWidget* parent) : QWidget(parent), keys_(keys) {
  // The caps are painted, not made of labels, so assistive tools get the names from here.
  setAccessibleName(keys_.join(QLatin1Char(' ')));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

ShortcutHint::ShortcutHint(const KeyboardShortcut& shortcut, QWidget* parent, KeyNames names)
    : ShortcutHint(shortcutKeys(shortcut, names), parent) {}

QList<QRectF> ShortcutHint::capRects() const {
  QFontMetricsF metrics(capFont());
  QList<QRectF> rects;
  double x = 0;
  for (const QString& key : keys_) {
    // A text 7.4 wide gives 8 + 10 = 18 and is raised to 20; one 24.2 wide gives 25 + 10 = 35.
    // Side by side they start at 0 and 23, and the row ends at 58.
    const double w = std::max(kCapMinimum, std::ceil(metrics.horizontalAdvance(key)) + 2 * kCapPadding);
    const double h = std::max(kCapMinimum, std::ceil(metrics.height()));
    rects << QRectF(x, 0, w, h);
    x += w + kCapSpacing;
  }
  return rects;
}

QSize ShortcutHint::sizeHint() const {
  const QList<QRectF> rects = capRects();
  if (rects.isEmpty()) return QSize(0, 0);
  return QSize(static_cast<int>(std::ceil(rects.back().right())), static_cast<int>(std::ceil(rects.back().height())));
}

void ShortcutHint::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(capFont());
  // Centres the row when the widget is given more height than it asked for.
  const double top = (height() - sizeHint().height()) / 2.0;
  const QList<QRectF> rects = capRects();
  for (int i = 0; i < rects.size(); ++i) {
    const QRectF cap = rects[i].translated(0, top);
    QPainterPath shape;
    shape.addRoundedRect(cap, 6, 6);
    painter.fillPath(shape, Color::kovaSurface2.resolve(this));
    QPainterPath border;
    // Drawn half a pixel inside the cap, a pen 1 wide stays within the filled shape; the radius
    // shrinks by the same half to keep the corners parallel.
    border.addRoundedRect(cap.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
    painter.strokePath(border, QPen(Color::kovaStroke.resolve(this), 1));
    painter.setPen(Color::kovaInk2.resolve(this));
    painter.drawText(cap, Qt::AlignCenter, keys_[i]);
  }
}

}  // namespace kova_design
