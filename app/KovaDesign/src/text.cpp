#include "kova_design/text.hpp"

namespace kova_design {

KovaText::KovaText(const QString& text, const QFont& font, ColorToken color, QWidget* parent)
    : QLabel(parent), color_(color) {
  setTextFormat(Qt::PlainText);
  setFont(font);
  setText(text);
}

void KovaText::setColorToken(ColorToken color) {
  color_ = color;
  update();
}

void KovaText::setOpacity(double opacity) {
  opacity_ = opacity;
  update();
}

void KovaText::paintEvent(QPaintEvent* event) {
  // The colour follows the environment, which can change without telling
  // this label; the palette is only touched when it differs.
  QColor color = color_.resolve(this);
  color.setAlphaF(color.alphaF() * opacity_);
  if (palette().color(QPalette::WindowText) != color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
  }
  QLabel::paintEvent(event);
}

KovaText* kovaIDText(const QString& id, const QFont& font, QWidget* parent) {
  return new KovaText(kovaIDString(id), font, Color::kovaInk, parent);
}

}  // namespace kova_design
