// Our own vector drawings for the symbol names the views use ("keyboard",
// "star.fill", "arrow.up.circle.fill" and so on), drawn on a 24-unit grid
// scaled into any square. An unknown name draws a plain rounded square.
#pragma once

#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

class QPainter;
class QPixmap;

namespace kova_design {

// Draws `name` centred in the largest square of `box`. `secondary` is the
// second layer of two-layer symbols (the disc of "arrow.up.circle.fill").
void drawSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& primary,
                const QColor& secondary = QColor());
bool isKnownSymbol(const QString& name);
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
