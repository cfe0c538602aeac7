// The symbol names the views use ("keyboard", "star.fill",
// "arrow.up.circle.fill" and so on), drawn from a packaged icon theme. One
// table in the resource bundle (symbols.txt) maps each name to a theme icon,
// to a small composition of theme icons (an icon cut out of a disc, inside a
// ring, with a badge), or to a hand drawing for the few no theme has. Every
// symbol is tinted with the colour it is drawn in. An unknown name draws a
// plain rounded square and is remembered, so that tests can fail on it.
#pragma once

#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

class QPainter;
class QPixmap;

namespace kova_design {

// Draws `name` centred in the largest square of `box`. `secondary` is the
// second layer of two-layer symbols (the disc of "arrow.up.circle.fill");
// without it the inner glyph is cut out of the disc.
void drawSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& primary,
                const QColor& secondary = QColor());
bool isKnownSymbol(const QString& name);
// Every name of the table, in its order.
QStringList symbolNames();
// The unknown names asked for since the program started (drawn as squares).
QStringList missingSymbols();
// The symbol drawn on a transparent pixmap `side` pixels square.
QPixmap symbolPixmap(const QString& name, const QColor& color, int side);

// A symbol as a widget: `side` points square, in a colour token.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(const QString& name, double side, ColorToken color, QWidget* parent = nullptr);

  void setSymbol(const QString& name);
  void setColorToken(ColorToken color);
  void setColors(const QColor& primary, const QColor& secondary);  // fixed colours instead of the token
  const QString& symbol() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  double side_;
  ColorToken color_;
  QColor primary_, secondary_;
};

}  // namespace kova_design
